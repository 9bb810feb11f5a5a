/*
 * Drives the link commands against a scripted port and checks both directions: the four-byte
 * request frames that go out and the values decoded from the replies. Replies are built from
 * four-byte groups by the helpers below and must be scripted, or a responder set, before the
 * command runs. Many commands take the number of attempts by reference and overwrite it with 0 or
 * an error code; others raise EQMCommsException or return the code. The codes met here are 4 for
 * silence, 5 for a wrong echo, 7 for undecodable content, 10 for a wrong length, 11 for a refused
 * port or contact and 12 for a bad CRC.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/base/ControlUnit.h"
#include "link/QMComms.h"
#include "link/QM_Calculator.h"
#include "link/tests/LinkFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Replies carry the control unit number with the top bit set, requests the plain number: unit 1 is
// addressed as 1 and answers as 0x81.
int A(int cu) { return cu + 0x80; }

// Echo and four 12-bit values in groups 1 to 4, then a last group (RVD, RSD, RZD, XTR).
Bytes FourValues12(uint8_t cmd, int cu, int x1, int x2, int x3, int x4) {
  // Six groups make 24 bytes, with the four values in bytes 4 to 19. The tests that cut replies
  // short rely on these offsets.
  return Join({Group(cmd, 1, 0, A(cu)), Value12(x1, A(cu)), Value12(x2, A(cu)), Value12(x3, A(cu)),
               Value12(x4, A(cu)), Group(0, 0, 0, A(cu))});
}

// Echo, 16-bit value groups and, for the CRC set, the CRC group.
Bytes Extended(uint8_t cmd, int cu, std::vector<int> values, bool extraGroup = false) {
  Bytes r = Group(cmd, 0, 1, A(cu));
  for (int v : values) {
    Bytes g = Value16(v, A(cu));
    r.insert(r.end(), g.begin(), g.end());
  }
  if (IsCrcCommand(cmd)) {
    // The CRC group goes in with zero CRC bytes first, so the calculation runs on a reply of full
    // length. The result then replaces the two middle bytes, high byte first: with four values the
    // reply has 24 bytes and the CRC sits in bytes 21 and 22, before the address in byte 23.
    r.insert(r.end(), {4, 0, 0, static_cast<uint8_t>(A(cu))});
    uint16_t crc = TQMResponse(r).CalculateCRC();
    r[r.size() - 3] = static_cast<uint8_t>(crc >> 8);
    r[r.size() - 2] = static_cast<uint8_t>(crc);
  } else if (extraGroup) {
    // Reached for commands without a CRC; for a CRC command the flag has no effect.
    r.insert(r.end(), {0, 0, 0, static_cast<uint8_t>(A(cu))});
  }
  return r;
}

Bytes Ack(uint8_t cmd, int cu) { return Group(cmd, 0, 0, A(cu)); }
// Flipping the lowest bit guarantees a command byte other than the one sent, for example 0x51 for
// 0x50, while the address stays right. The attempt therefore fails on the echo, with code 5.
Bytes BadEcho(uint8_t cmd, int cu) { return Group(cmd ^ 1, 0, 0, A(cu)); }

class LinkCommands : public LinkFixture {};

}  // namespace

// The four counts are taps of a stack, so a cell is the difference between neighbouring taps and
// the last cell is the last tap itself: 3000, 2000, 1000, 500 give 1000, 1000, 500 and 500 counts,
// each divided by the firmware's multiplier.
TEST_F(LinkCommands, VoltagesFromTapsInSingleAndDoublePrecision) {
  for (const char* firmware : {"02.03", "02.20"}) {
    const float m = TDCM::GetVoltageMultiplier(firmware);
    port->Script({FourValues12(0x64, 1, 3000, 2000, 1000, 500), FourValues12(0x6A, 1, 3000, 2000, 1000, 500)});
    TLinkValues rvd{}, rsd{};
    int attempts = 1;
    RequestVoltageData(2, 1, 3, attempts, rvd, firmware);
    EXPECT_EQ(attempts, 0);
    // The first call has overwritten the variable with 0, so the number of attempts must be set
    // again before the next command.
    attempts = 1;
    ReadSnapshotData(2, 1, 3, attempts, rsd, firmware);
    EXPECT_EQ(attempts, 0);
    // RVD works in single precision, RSD in double.
    const float t1 = 3000 / m, t2 = 2000 / m, t3 = 1000 / m, t4 = 500 / m;
    // The comparison is exact. The expected values divide first and subtract afterwards, in the
    // command's own precision; another order or precision can change the last bits and fail the
    // test.
    EXPECT_EQ(rvd, (TLinkValues{float(t1 - t2), float(t2 - t3), float(t3 - t4), t4})) << firmware;
    const double d = m;
    EXPECT_EQ(rsd, (TLinkValues{3000 / d - 2000 / d, 2000 / d - 1000 / d, 1000 / d - 500 / d, 500 / d})) << firmware;
    EXPECT_NEAR(rvd[0], 1000 / d, 1e-4);
    EXPECT_EQ(port->sent[0].frame, (Bytes{0x64, 1, 3, 1}));
    EXPECT_EQ(port->sent[1].frame, (Bytes{0x6A, 1, 3, 1}));
    // Frames accumulate in the port, so without this the indexes 0 and 1 would still show the
    // frames of the first firmware.
    port->sent.clear();
  }
}

TEST_F(LinkCommands, AReplyCutShortAfterItsCheckedGroupsIsNotDecoded) {
  // Echo and group 1 are all the pattern compares; groups 2 to 5 never arrived.
  Bytes full = FourValues12(0x64, 1, 3000, 2000, 1000, 500);
  // The first reply ends after the second value; the second holds all four values and lacks just
  // the closing group. Both attempts are refused, which gives code 7 and leaves the sevens in
  // place.
  port->Script({Bytes(full.begin(), full.begin() + 12), Bytes(full.begin(), full.begin() + 20)});
  TLinkValues v{7, 7, 7, 7};
  int attempts = 2;
  RequestVoltageData(2, 1, 3, attempts, v, "02.03");
  EXPECT_EQ(attempts, 7);
  EXPECT_EQ(v, (TLinkValues{7, 7, 7, 7}));
  Bytes rzd = FourValues12(0x60, 1, 1000, 1000, 1000, 1000);
  port->Script({Bytes(rzd.begin(), rzd.begin() + 16)});
  attempts = 1;
  EXPECT_EQ(RequestOhmicData(2, 1, 3, 100, attempts, "02.03", 1), 0);
  EXPECT_EQ(attempts, 7);
}

TEST_F(LinkCommands, ControlUnitAnalogueBlockByFirmware) {
  // The first two values are signed around count 2048. Firmware 02.20 and 03.01 halve the
  // distance, so 2148 gives 50 and 2038 gives -5, while 01.01 turns 41 counts into about 100.1.
  // Temperature is the count divided by 50 for 02.20 (1250 gives 25) and a scaled count less 273
  // for 01.01 (2500 gives about 32.2).
  struct Case {
    const char* firmware;
    int x[4];
    TLinkValues values;
  } cases[] = {
      {"02.20", {2048, 2148, 1250, 0}, {0, 50, 25.0, 0}},
      {"01.01", {2048 + 41, 0, 2500, 0}, {41.0 / 4096 * 5 * 2 / 0.001, -5000, 2500 * 0.12207034 - 273, -273}},
      // No temperature conversion is known for other firmware: the values stay as they were.
      {"03.01", {2058, 2038, 1250, 1250}, {5, -5, -99, -99}},
  };
  for (const auto& c : cases) {
    port->Script({FourValues12(0x64, 2, c.x[0], c.x[1], c.x[2], c.x[3])});
    // -99 marks the values the command did not write, which the 03.01 case depends on.
    TLinkValues v{-99, -99, -99, -99};
    int attempts = 1;
    // Unit 0 selects the control unit's own block: the same command byte that returns cell taps
    // for a DCM is decoded differently here.
    RequestVoltageData(2, 2, 0, attempts, v, c.firmware);
    ASSERT_EQ(attempts, 0);
    for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(v[i], c.values[i]) << c.firmware << " value " << i + 1;
  }
}

TEST_F(LinkCommands, ExtraDataNeedsExactly24Bytes) {
  Bytes reply = FourValues12(0x6B, 1, 2148, 1948, 1250, 1300);
  reply[0] = 0x00;  // XTR checks no echo
  port->Script({reply});
  TLinkValues v{};
  int attempts = 2;
  EXPECT_TRUE(RequestExtraData(2, 1, v, attempts));
  EXPECT_EQ(attempts, 0);
  const TLinkValues expected{50, -50, 25, 26};
  for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(v[i], expected[i]);

  // Twenty bytes still contain all four values, yet the missing last group makes both attempts
  // fail with code 10.
  Bytes shortReply(reply.begin(), reply.begin() + 20);
  port->Script({shortReply, shortReply});
  attempts = 2;
  EXPECT_FALSE(RequestExtraData(2, 1, v, attempts));
  EXPECT_EQ(attempts, 10);
  // One frame from the successful call, which did not use its second attempt, and two from the
  // failed one.
  EXPECT_EQ(port->sent.size(), 3u);
}

TEST(LinkCalculator, CountsToOhmicValues) {
  // With 02.20, counts totalling 4000 give 6.3 and a lone 400 in the fourth place gives 0.63, so
  // the result follows the total and not the last count alone. The same counts give a different
  // value under 02.03, because the scale depends on the firmware.
  struct Case {
    const char* firmware;
    std::array<int32_t, 4> counts;
    TReading_type type;
    float z;
  } cases[] = {
      {"02.03", {1000, 1000, 1000, 1000}, z_reading, 1.95499f},
      {"02.20", {1000, 1000, 1000, 1000}, z_reading, 6.3f},
      {"02.20", {0, 0, 0, 0}, z_reading, 0},
      {"02.20", {0, 0, 0, 400}, z_reading, 0.63f},
      {"02.20", {1000, 1000, 1000, 1000}, v_reading, 0},  // stored, not computed
  };
  for (const auto& c : cases) {
    TQM_Calculator calc;
    TDcm_reading r;
    r.reading_type = c.type;
    r.hardware_version = c.firmware;
    r.chan_cts = c.counts;
    calc.Setdcm_reading(r);
    EXPECT_NEAR(calc.Z_value(), c.z, 1e-5) << c.firmware;
    EXPECT_EQ(calc.dcm_reading().chan_cts, c.counts);
  }
}

TEST_F(LinkCommands, OhmicReadFillsTheControllersCalculator) {
  TQM_Calculator controllers;
  // From here on an ohmic read also leaves its reading in this object, besides returning the
  // value.
  SetLinkCalculator(&controllers);
  port->Script({FourValues12(0x60, 1, 1000, 1000, 1000, 1000)});
  int attempts = 1;
  double z = RequestOhmicData(2, 1, 4, 15000, attempts, "02.03", 2);
  EXPECT_EQ(attempts, 0);
  EXPECT_NEAR(z, 1.95499, 1e-5);
  EXPECT_FLOAT_EQ(controllers.Z_value(), static_cast<float>(z));
  // The channel travels in the upper half of byte 1, counted from 0: channel 2 becomes 0x10.
  EXPECT_EQ(port->sent[0].frame, (Bytes{0x60, 0x10, 4, 1}));
  // Every attempt failed: 0 and the last code.
  port->Script({});
  attempts = 2;
  EXPECT_EQ(RequestOhmicData(2, 1, 4, 15000, attempts, "02.03", 2), 0);
  EXPECT_EQ(attempts, 4);
  // The link layer still points at a local object, so it must be detached before that object goes
  // out of scope.
  SetLinkCalculator(nullptr);
}

TEST_F(LinkCommands, RetriesSendTheSameChannelByte) {
  // Channel 3 is sent as (3 - 1) * 16 = 0x20. A retry that converted the already converted number
  // would send something else. The five commands report the failure in different ways: through the
  // attempts variable, by exception or as return code 5.
  struct Case {
    const char* name;
    std::function<void()> send;
  } cases[] = {
      {"RZD", [] { int a = 2; RequestOhmicData(2, 1, 1, 100, a, "02.03", 3); }},
      {"RZN", [] { EXPECT_THROW(RequestOhmicValueRZN(2, 1, 1, 100, 2, 3), EQMCommsException); }},
      {"GZH", [] { EXPECT_THROW(ReadOhmicValueGZH(2, 1, 1, 100, 2, 3), EQMCommsException); }},
      {"SDC", [] { EXPECT_EQ(SetVoltFreeContact(2, 1, 0, 2, 3), 5); }},
      {"CDC", [] { EXPECT_EQ(ClearVoltFreeContact(2, 1, 0, 2, 3), 5); }},
  };
  for (const auto& c : cases) {
    port->sent.clear();
    port->responder = [](const Bytes& f) { return BadEcho(f[0], 1); };
    c.send();
    ASSERT_EQ(port->sent.size(), 2u) << c.name;
    for (const auto& s : port->sent) EXPECT_EQ(s.frame[1], 0x20) << c.name;
  }
}

TEST_F(LinkCommands, ContactsOutsideTheFramesNibbleAreNeverSent) {
  port->responder = [](const Bytes& f) { return Ack(f[0], 1); };
  // Contact n is sent as (n - 1) * 16, so 1 to 16 fill 0x00 to 0xF0. Outside that range the byte
  // would wrap onto a real contact: 17 would give 0x00, which is contact 1, and both 0 and 256
  // would give 0xF0, which is contact 16. Hence code 11 with no frame sent.
  struct Case {
    int relay;
    int result;
    int byte1;  // -1: nothing sent
  } cases[] = {{1, 0, 0x00}, {16, 0, 0xF0}, {0, 11, -1}, {17, 11, -1}, {-1, 11, -1}, {256, 11, -1}};
  for (const auto& c : cases) {
    for (bool set : {true, false}) {
      port->sent.clear();
      const int result = set ? SetVoltFreeContact(2, 1, 0, 2, c.relay) : ClearVoltFreeContact(2, 1, 0, 2, c.relay);
      EXPECT_EQ(result, c.result) << c.relay;
      if (c.byte1 < 0) {
        EXPECT_TRUE(port->sent.empty()) << c.relay;
      } else {
        ASSERT_EQ(port->sent.size(), 1u) << c.relay;
        EXPECT_EQ(port->sent[0].frame, (Bytes{static_cast<uint8_t>(set ? 0x42 : 0x40), static_cast<uint8_t>(c.byte1), 0, 1}));
      }
    }
  }
}

TEST_F(LinkCommands, LedCodesCountFromOppositeEndsOnUnitsAndDcms) {
  // On unit 0 the code is channel - 1, so channel 4 gives 0x30. On a DCM it is 4 - channel, so
  // channel 1 gives 0x30 and channel 4 gives 0x00.
  struct Case {
    int unit, channel;
    uint8_t byte1;
  } cases[] = {{0, 1, 0x00}, {0, 4, 0x30}, {2, 1, 0x30}, {2, 4, 0x00}, {1, 2, 0x20}};
  for (const auto& c : cases) {
    port->sent.clear();
    port->responder = [](const Bytes& f) { return Ack(f[0], 1); };
    int attempts = 1;
    SetLedOnly(2, 1, c.unit, attempts, c.channel);
    EXPECT_EQ(attempts, 0);
    attempts = 1;
    SetLedAndBuzzer(2, 1, c.unit, attempts, c.channel);
    ASSERT_EQ(port->sent.size(), 2u);
    EXPECT_EQ(port->sent[0].frame, (Bytes{0x44, c.byte1, static_cast<uint8_t>(c.unit), 1}));
    EXPECT_EQ(port->sent[1].frame, (Bytes{0x46, c.byte1, static_cast<uint8_t>(c.unit), 1}));
  }
}

TEST_F(LinkCommands, IdentityReplies) {
  // RVU: version bytes read as decimal digits.
  port->Script({Join({Group(0x66, 1, 0, 0x81), Group('"', 0x02, 0x20, 0x81)})});
  std::string version = "old";
  int attempts = 1;
  // The bytes 0x02 and 0x20 are read digit by digit as "02.20", not as 2 and 32; the returned
  // number is that text as a decimal, 2.2.
  EXPECT_DOUBLE_EQ(RequestUnitVersion(2, 1, 0, attempts, version), 2.2);
  EXPECT_EQ(version, "02.20");
  // A letter in a version byte is a corrupted reply: the attempt fails, the next one counts.
  port->Script({Join({Group(0x66, 1, 0, 0x81), Group('"', 0x0A, 0x20, 0x81)}),
                Join({Group(0x66, 1, 0, 0x81), Group('"', 0x02, 0x03, 0x81)})});
  attempts = 2;
  EXPECT_DOUBLE_EQ(RequestUnitVersion(2, 1, 0, attempts, version), 2.03);
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(version, "02.03");
  port->Script({Join({Group(0x66, 1, 0, 0x81), Group('"', 0x02, 0xE0, 0x81)})});
  attempts = 1;
  EXPECT_EQ(RequestUnitVersion(2, 1, 0, attempts, version), -1);
  EXPECT_EQ(attempts, 7);
  EXPECT_EQ(version, "02.03");  // untouched

  struct TypeCase {
    uint8_t digit;
    char letter;
    int type;
    const char* text;
  } types[] = {{0, 'C', 1, "C"}, {0, 'T', 2, "T"}, {0, 'V', 3, "V"}, {4, 'Z', 4, "4Z"}, {3, 'Z', 4, "3Z"}, {0, 'Q', 0, "Q"}};
  // The digit becomes part of the text when it is not zero, and does not affect the type: 4Z and
  // 3Z are both type 4. An unknown letter gives type 0 but is still returned as text.
  for (const auto& t : types) {
    port->Script({Join({Group(0x68, 1, 2, 0x81), Group('$', t.digit, t.letter, 0x81)})});
    std::string text = "x";
    attempts = 1;
    EXPECT_EQ(RequestUnitType(2, 1, 2, attempts, text), t.type);
    EXPECT_EQ(text, t.text);
  }
  port->Script({});
  std::string text = "x";
  attempts = 2;
  EXPECT_EQ(RequestUnitType(2, 1, 2, attempts, text), 0);
  // Silence also returns 0, but here the text is emptied, which tells it apart from an unknown
  // letter. The version request above leaves its text untouched instead.
  EXPECT_EQ(text, "");
  EXPECT_EQ(attempts, 4);

  // SFU: the low half of byte 5 and byte 6.
  port->Script({Join({Group(0x94, 1, 2, 0x81), Group(0x94, 0x13, 0x01, 0x81)})});
  std::string firmware;
  RequestFirmwareVersion(2, 1, 2, firmware);
  EXPECT_EQ(firmware, "03.01");
  // The second group must repeat the command byte; 0x95 in place of 0x94 makes the reply
  // undecodable, and this command raises the code.
  port->Script({Join({Group(0x94, 1, 2, 0x81), Group(0x95, 0x13, 0x01, 0x81)})});
  try {
    RequestFirmwareVersion(2, 1, 2, firmware);
    FAIL() << "no exception";
  } catch (const EQMCommsException& e) {
    EXPECT_EQ(e.ErrorNo, 7);
  }
}

TEST_F(LinkCommands, FirmwareVersionOfADcm5) {
  port->Script({Extended(0xB0, 1, {0x0210})});
  int major = 0, minor = 0;
  GetFirmwareVersion(2, 1, 3, major, minor, 1);
  // 0x0210 holds the digits 02 and 10, so the minor version is 10 and not 16.
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 10);
  EXPECT_EQ(port->sent[0].frame, (Bytes{0xB0, 0, 3, 1}));
  // A letter in either byte fails the attempt (7); after the last one the sender raises.
  port->Script({Extended(0xB0, 1, {0x021A}), Extended(0xB0, 1, {0x0A10})});
  try {
    GetFirmwareVersion(2, 1, 3, major, minor, 2);
    FAIL() << "no exception";
  } catch (const EQMCommsException& e) {
    EXPECT_EQ(e.ErrorNo, 7);
  }
  EXPECT_EQ(major, 2);
}

TEST_F(LinkCommands, SnapshotBlocks) {
  // The reply length is 4 bytes of echo, 4 per value and 4 of CRC: nine values give 44. Voltages
  // are taps in units of 2 mV, so steps of 1500 are 3.0 V; ripple 12 becomes 0.012 and temperature
  // 2350 becomes 23.5.
  struct Case {
    int block;
    std::vector<int> values;
    int expected;
  } cases[] = {
      {0, {6000, 4500, 3000, 1500}, 24},
      {1, {12}, 12},
      {2, {2350, 2400, 2450, 2500}, 24},
      {3, {6000, 4500, 3000, 1500, 12, 2350, 2400, 2450, 2500}, 44},
  };
  for (const auto& c : cases) {
    port->sent.clear();
    Bytes reply = Extended(0xBC, 1, c.values);
    ASSERT_EQ(static_cast<int>(reply.size()), c.expected);
    port->Script({reply});
    TSnapshotResult r;
    // -1 marks the fields that a block does not carry, which the read must leave alone.
    r.Voltage = {{-1, -1, -1, -1}};
    r.Temp = {{-1, -1, -1, -1}};
    r.Ripple = -1;
    ReadSnapshotBlock(2, 1, 5, r, 1, c.block);
    EXPECT_EQ(port->sent[0].frame, (Bytes{0xBC, static_cast<uint8_t>(c.block), 5, 1}));
    const bool v = c.block == 0 || c.block == 3, rip = c.block == 1 || c.block == 3, t = c.block == 2 || c.block == 3;
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(r.Voltage[i], v ? 3.0 : -1, 1e-9) << c.block;
      EXPECT_NEAR(r.Temp[i], t ? 23.5 + 0.5 * static_cast<double>(i) : -1, 1e-9) << c.block;
    }
    EXPECT_NEAR(r.Ripple, rip ? 0.012 : -1, 1e-12) << c.block;
  }
  TSnapshotResult r;
  // A block number above 3 is a mistake of the caller and raises a different exception type from a
  // failed exchange.
  EXPECT_THROW(ReadSnapshotBlock(2, 1, 5, r, 1, 4), std::invalid_argument);
  port->Script({});
  try {
    ReadSnapshotBlock(2, 1, 5, r, 2, 0);
    FAIL() << "no exception";
  } catch (const EQMCommsException& e) {
    EXPECT_EQ(e.ErrorNo, 4);
  }
}

TEST_F(LinkCommands, ExtendedReads) {
  // RVN and GVH: 16-bit taps in units of 2 mV.
  port->Script({Extended(0x8C, 1, {4200, 3150, 2100, 1050}, true), Extended(0xB8, 1, {4200, 3150, 2100, 1050})});
  TLinkValues v{};
  RequestVoltagesRVN(2, 1, 2, v, 1);
  EXPECT_EQ(port->sent[0].frame, (Bytes{0x8C, 0, 2, 1}));
  // Neighbouring taps are 1050 units apart and the last tap is itself 1050, so all four cells come
  // to 1050 * 0.002 = 2.1.
  for (double x : v) EXPECT_NEAR(x, 2.1, 1e-9);
  v = {};
  ReadVoltagesGVH(2, 1, 2, v, 1);
  for (double x : v) EXPECT_NEAR(x, 2.1, 1e-9);

  // GZH and RZN in micro-ohms, returned in milliohms.
  port->Script({Extended(0xBA, 1, {3800}), Join({Group(0x8E, 0, 1, 0x81), Value16(4100, 0x81)})});
  EXPECT_DOUBLE_EQ(ReadOhmicValueGZH(2, 1, 2, -1, 1, 1), 3.8);
  EXPECT_DOUBLE_EQ(RequestOhmicValueRZN(2, 1, 2, -1, 1, 1), 4.1);
  // The frames of this test are not cleared in between: RVN is index 0, GVH 1 and GZH 2.
  EXPECT_EQ(port->sent[2].frame, (Bytes{0xBA, 0x00, 2, 1}));

  // GTU: the abilities whose bits are set.
  port->Script({Extended(0xB2, 1, {1 | 2 | 16 | 64})});
  TDCMOptionSet o = GetUnitOptions(2, 1, 2, 5);
  // The reply also has bit 64 set, which does not appear in the result: a bit outside the known
  // options is dropped.
  EXPECT_EQ(o, (TDCMOptionSet{1, 2, 16}));
  EXPECT_EQ(port->sent.back().frame, (Bytes{0xB2, 1, 2, 1}));

  // GSF reports a failure in its result instead of raising.
  port->Script({Extended(0xC2, 1, {225})});
  int result = -1;
  EXPECT_EQ(GetOhmicFrequency(2, 1, 2, 1, result), 225);
  EXPECT_EQ(result, 0);
  Bytes bad = Extended(0xC2, 1, {225});
  // The reply has 12 bytes, and byte 10 is the low byte of its CRC. The value 225 arrives intact,
  // yet the read returns 0 with code 12.
  bad[10] ^= 0xFF;
  port->Script({bad});
  EXPECT_EQ(GetOhmicFrequency(2, 1, 2, 1, result), 0);
  EXPECT_EQ(result, 12);

  // Raw extended values are cleared before the attempts and raised on failure.
  port->Script({});
  TExtendedValues raw{1, 2, 3, 4};
  EXPECT_THROW(ReadExtendedValues(2, 1, 2, raw, 100, 1, 1, 0xC2, 0), EQMCommsException);
  EXPECT_EQ(raw, (TExtendedValues{0, 0, 0, 0}));
}

TEST_F(LinkCommands, LoopCommands) {
  // ILA succeeds whether anything comes back or not; a port that does not open is not success.
  int result = -1;
  port->Script({});
  InitialiseLoopAddress(2, result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(port->sent.back().frame, (Bytes{0x4C, 1, 0, 0}));
  port->Script({Group(0x4C, 1, 0, 0x80)});
  InitialiseLoopAddress(2, result);
  EXPECT_EQ(result, 0);
  ResetControlUnits(2);
  EXPECT_EQ(port->sent.back().frame, (Bytes{0x4E, 0x55, 0xAA, 0}));

  // SUA: the count of units behind the control unit.
  port->Script({Group(0x61, 1, 17, 0x83)});
  int count = -1, attempts = 2;
  SetUnitAddress(2, 3, count, attempts);
  EXPECT_EQ(attempts, 0);
  // The frame sends address 1 and the reply brings back 17; the count is one less than the
  // returned number.
  EXPECT_EQ(count, 16);
  EXPECT_EQ(port->sent.back().frame, (Bytes{0x61, 1, 0, 3}));

  // SVD: 200 ms between attempts.
  port->sent.clear();
  port->Script({BadEcho(0x50, 3), Bytes{}, Ack(0x50, 3)});
  attempts = 3;
  SnapshotVoltageData(2, 3, attempts);
  EXPECT_EQ(attempts, 0);
  ASSERT_EQ(port->sent.size(), 3u);
  // The first pause follows a wrong echo and the second one silence, so the wait is checked after
  // both kinds of failure.
  EXPECT_GE(port->sent[1].atNanos - port->sent[0].atNanos, 200'000'000);
  EXPECT_GE(port->sent[2].atNanos - port->sent[1].atNanos, 200'000'000);

  // MSG: the counters are byte 2 of groups 1 to 7.
  Bytes msg = Group(0x67, 0, 0, 0x83);
  for (int i = 1; i <= 7; ++i) msg.insert(msg.end(), {0, 0, static_cast<uint8_t>(i * 3), 0x83});
  // The second reply lacks its last byte, 31 instead of 32, and must be refused.
  port->Script({msg, Bytes(msg.begin(), msg.end() - 1)});
  TErrorCounters words{};
  EXPECT_TRUE(RequestErrorCounters(2, 3, words));
  // The seven counters 3 to 21 land in elements 1 to 7; element 0 is 3 as well, the number of the
  // control unit asked.
  EXPECT_EQ(words, (TErrorCounters{3, 3, 6, 9, 12, 15, 18, 21}));
  EXPECT_FALSE(RequestErrorCounters(2, 3, words));

  // CPF carries its channel as it is.
  port->Script({Ack(0x4A, 3)});
  attempts = 1;
  CheckPowerFail(2, 3, 1, attempts, 2);
  EXPECT_EQ(attempts, 0);
  // Channel 2 goes out as 0x02, where the ohmic commands would send 0x10.
  EXPECT_EQ(port->sent.back().frame, (Bytes{0x4A, 2, 1, 3}));
}

TEST_F(LinkCommands, OhmicFrequencyIsSetWithItsPayload) {
  port->Script({Ack(0xC0, 1), Ack(0x02, 1)});
  int result = -1;
  SetOhmicFrequency(2, 1, 4, 2, 0x1234, result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(port->sent.size(), 2u);
  EXPECT_EQ(port->sent[0].frame, (Bytes{0xC0, 0, 4, 1}));
  // The value follows in a second frame, high byte first, after the first frame is acknowledged;
  // that frame needs its own acknowledgement, echoing 0x02.
  EXPECT_EQ(port->sent[1].frame, (Bytes{0x02, 0x12, 0x34, 1}));
  // No acknowledgement of SSF: no payload.
  port->sent.clear();
  port->Script({});
  SetOhmicFrequency(2, 1, 4, 2, 0x1234, result);
  EXPECT_EQ(result, 4);
  // Both frames are attempts at the first step.
  EXPECT_EQ(port->sent.size(), 2u);
  for (const auto& s : port->sent) EXPECT_EQ(s.frame[0], 0xC0);
}

TEST_F(LinkCommands, PortsAreSwitchedPerCommandAndFailuresLeaveValuesAlone) {
  port->openable = {{2, true}, {5, true}, {6, false}};
  port->Script({FourValues12(0x64, 1, 100, 100, 100, 100)});
  TLinkValues v{7, 7, 7, 7};
  int attempts = 0;  // 0 attempts means one
  RequestVoltageData(5, 1, 1, attempts, v, "02.03");
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(port->GetComPort(), 5);
  EXPECT_EQ(port->sent.back().port, 5);

  const size_t frames = port->sent.size();
  v = {7, 7, 7, 7};
  attempts = 3;
  RequestVoltageData(6, 1, 1, attempts, v, "02.03");
  // A port that does not open ends the command with code 11 before any frame is sent, however many
  // attempts were allowed.
  EXPECT_EQ(attempts, 11);
  EXPECT_EQ(v, (TLinkValues{7, 7, 7, 7}));
  EXPECT_EQ(port->sent.size(), frames);
  EXPECT_FALSE(PortConnected());

  TPortNumberArray found{};
  port->openable = {{3, true}, {16, true}};
  ScanComPorts(found);
  for (int n = 1; n <= 16; ++n) EXPECT_EQ(found[static_cast<size_t>(n - 1)], n == 3 || n == 16) << n;
  // The scan does not return to the earlier port; the number stays at the last one it tried.
  EXPECT_EQ(port->GetComPort(), 16);
}
