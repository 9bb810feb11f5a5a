/*
 * Checks the byte rules beneath the link without a port or a clock: how a command frame is laid
 * out, which commands carry a CRC, and how replies and packets are taken apart. Frames and replies
 * are written out by hand, so the layout is tested against fixed bytes and not against the link's
 * own helpers.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "link/QMFrame.h"

TEST(LinkFrame, GroupsCarryTheCommandOnceAndTheAddressInEveryGroup) {
  EXPECT_EQ(BuildFrame(0x64, 1, 3, 1, 2), (TSerialDataTransmit{0x64, 1, 3, 2}));
  EXPECT_EQ(BuildFrame(0x60, 0x20, 4, 3, 7),
            (TSerialDataTransmit{0x60, 0x20, 4, 7, 0, 0, 0, 7, 0, 0, 0, 7}));
  // The fourth argument is the number of groups, and a frame needs at least one.
  EXPECT_THROW(BuildFrame(0x64, 1, 0, 0, 1), EAssertionFailed);
  EXPECT_THROW(BuildFrame(0x64, 1, 0, -1, 1), EAssertionFailed);
}

TEST(LinkFrame, CrcSetHoldsTheExtendedCommandsOnly) {
  for (int c = 0; c < 256; ++c) {
    const bool inSet = c == 0xB0 || c == 0xB2 || c == 0xB6 || c == 0xB8 || c == 0xBA || c == 0xBC ||
                       c == 0xC2 || c == 0xC4;
    EXPECT_EQ(IsCrcCommand(static_cast<uint8_t>(c)), inSet) << c;
  }
}

TEST(LinkCrc, XmodemCheckValueAndTheGroupsItCovers) {
  const std::string_view check = "123456789";
  EXPECT_EQ(Crc16Xmodem({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0x31C3);
  // No input returns the start value of the CRC, 0.
  EXPECT_EQ(Crc16Xmodem({}), 0);

  // Echo, one value group [0, 0x12, 0x34, a], CRC group: the CRC covers 00 12 34 only.
  const uint8_t covered[] = {0x00, 0x12, 0x34};
  const uint16_t crc = Crc16Xmodem(covered);
  TQMResponse reply(std::vector<uint8_t>{0xBA, 0x20, 0x01, 0x81, 0x00, 0x12, 0x34, 0x81, 0x04,
                                          static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc), 0x81});
  EXPECT_EQ(reply.CalculateCRC(), crc);
  EXPECT_EQ(reply.CRC(), crc);
  // Neither the echo nor the address bytes count.
  TQMResponse otherEcho(std::vector<uint8_t>{0xB0, 0x99, 0x99, 0x85, 0x00, 0x12, 0x34, 0x85, 0x04, 0, 0, 0x85});
  EXPECT_EQ(otherEcho.CalculateCRC(), crc);
}

// Calculated and carried CRC fail separately. With only an echo and a CRC group there is nothing
// to cover, so the first is 0 while the second still reads 0x1234.
TEST(LinkCrc, MalformedLengthsGiveZero) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t calculated, carried;
  } cases[] = {
      {{}, 0, 0},
      {{0xB0, 0, 0, 0x81, 0x04, 0x12, 0x34, 0x81}, 0, 0x1234},          // two groups: no value group
      {{0xB0, 0, 0, 0x81, 0, 1, 2, 0x81, 0x04, 0x12, 0x34, 0x81, 9}, 0, 0},  // not a multiple of 4
      {{1, 2, 3}, 0, 0},
  };
  for (const auto& c : cases) {
    TQMResponse r(c.bytes);
    EXPECT_EQ(r.CalculateCRC(), c.calculated) << c.bytes.size();
    EXPECT_EQ(r.CRC(), c.carried) << c.bytes.size();
  }
}

TEST(LinkPacket, FieldsAndValuesBeyondTheFrame) {
  // GetData joins the two middle bytes of a group: 0A BC becomes 0x0ABC. Two groups allow the
  // indexes 0 and 1; others give 0.
  TQMDataPacket p(std::vector<uint8_t>{0x64, 1, 5, 3, 0, 0x0A, 0xBC, 0x83});
  EXPECT_EQ(p.CUNo(), 3);
  EXPECT_EQ(p.DCMNo(), 5);
  EXPECT_EQ(p.GetData(0), 0x0105);
  EXPECT_EQ(p.GetData(1), 0x0ABC);
  EXPECT_EQ(p.GetData(2), 0);
  EXPECT_EQ(p.GetData(-1), 0);
  TQMDataPacket empty;
  EXPECT_EQ(empty.CUNo(), 0);
  EXPECT_EQ(empty.GetData(0), 0);
}
