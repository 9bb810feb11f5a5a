/*
 * Exercises one command exchange at a time on a fake port and a manual clock, and compares result
 * codes, reply text, waiting times and log output. A test scripts the bytes that come back, sends
 * a command, and then has CheckReply, CheckExtendedReply or GetReplyGroups look at the reply.
 * Those calls work on what the link recorded in its last exchange, so the send has to come first.
 * The pacing tests measure a rest as the distance from a clock reading to the stamp of the last
 * written frame.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/base/Log.h"
#include "link/QMComms.h"
#include "link/tests/LinkFixture.h"
#include "testsupport/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A correct RVD reply of unit 1: echo, four 12-bit values, a last group.
Bytes GoodRvd() {
  // Six groups of four bytes make 24, the length that the tests pass as expected. 0x81 is address
  // 1 with the top bit set, which tells a reply from the frame sent, whose address byte is plain
  // 1.
  return Join({Group(0x64, 1, 2, 0x81), Value12(3000, 0x81), Value12(2000, 0x81), Value12(1000, 0x81),
               Value12(500, 0x81), Group(0, 0, 0, 0x81)});
}

// An entry of -1 accepts whatever byte stands there. The pattern covers the echo and the first
// value group, and names none of the other sixteen bytes of the reply.
const std::vector<int> kRvdPattern = {0x64, -1, -1, 0x81, 0, -1, -1, 0x81};

class LinkExchange : public LinkFixture {};

}  // namespace

TEST(LinkResultText, CodesAndTheirTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{0, "OK"},
               {4, "No loop back"},
               {5, "Echo data incorrect, No DCM data"},
               {8, "Unit too warm"},
               {10, "Incomplete reply from XTR cmd"},
               {11, "Command not sent to control unit"},
               {12, "Echo OK, DCM CRC incorrect"},
               {13, "Err code 13"},
               {14, "Err no 14"},
               {-1, "Err no -1"}};
  for (const auto& c : cases) EXPECT_EQ(CommsErrorText(c.code), c.text) << c.code;
  EXPECT_EQ(ChargeTypeNames[ctRecharge], "Recharge");
  EXPECT_EQ(ChargeTypeNames[ctDischarge], "Discharge");
}

// A mismatch in the echo alone gives 5, in the data alone 7, in both 9. A pattern that runs past
// the recorded bytes gives 6, or 5 if the echo is wrong too. A second group starting with '('
// carries a DCM error number in its third byte: 1 gives 8 whatever the echo, while 3 counts as
// wrong data and gives 7, or 9 with a bad echo.
TEST_F(LinkExchange, ReplyChecks) {
  struct Case {
    const char* name;
    Bytes reply;
    int expected;
    std::vector<int> pattern;
    int code, dcmError;
  } cases[] = {
      {"good", GoodRvd(), 24, kRvdPattern, 0, 0},
      {"wrong echo", Join({Group(0x65, 1, 2, 0x81), Value12(1, 0x81)}), 24, kRvdPattern, 5, 0},
      {"echo address", Join({Group(0x64, 1, 2, 0x82), Value12(1, 0x81)}), 24, kRvdPattern, 5, 0},
      {"wrong data", Join({Group(0x64, 1, 2, 0x81), Group(1, 0, 0, 0x81)}), 24, kRvdPattern, 7, 0},
      {"both wrong", Join({Group(0x60, 1, 2, 0x81), Group(0, 0, 0, 0x01)}), 24, kRvdPattern, 9, 0},
      // A short reply compares as the buffer's 0xFF filling.
      {"echo only", Group(0x64, 1, 2, 0x81), 24, kRvdPattern, 7, 0},
      {"bad echo only", Group(0x64, 1, 2, 0x80), 24, kRvdPattern, 9, 0},
      // The pattern asks for more than the exchange recorded.
      {"beyond the reply", Group(0x61, 1, 5, 0x81), 4, {0x61, -1, -1, 0x81, -1, 3}, 6, 0},
      {"beyond, bad echo", Group(0x62, 1, 5, 0x81), 4, {0x61, -1, -1, 0x81, -1, 3}, 5, 0},
      {"too warm", Join({Group(0x64, 1, 2, 0x81), Group('(', 0, 1, 0x81)}), 24, kRvdPattern, 8, 1},
      {"too warm, bad echo", Join({Group(0x44, 1, 2, 0x81), Group('(', 9, 1, 0x81)}), 24, kRvdPattern, 8, 1},
      {"DCM error 3", Join({Group(0x64, 1, 2, 0x81), Group('(', 0, 3, 0x81)}), 24, kRvdPattern, 7, 3},
      {"DCM error 3, bad echo", Join({Group(0x66, 1, 2, 0x81), Group('(', 0, 3, 0x81)}), 24, kRvdPattern, 9, 3},
      // '(' with error 0 is no DCM error.
      {"paren without code", Join({Group(0x64, 1, 2, 0x81), Group('(', 0, 0, 0x81)}), 24,
       {0x64, -1, -1, 0x81}, 0, 0},
  };
  // The exchange ends with 0 for bad and short replies too: it reports that something came back,
  // and the verdict is left to the check.
  for (const auto& c : cases) {
    port->Script({c.reply});
    int code = -1;
    SendCommand(0x64, 1, 2, 100, code, c.expected, 1);
    ASSERT_EQ(code, 0) << c.name;
    int result = -1;
    EXPECT_EQ(CheckReply(c.pattern, result), c.dcmError) << c.name;
    EXPECT_EQ(result, c.code) << c.name;
  }
}

TEST_F(LinkExchange, ExtendedReplyChecksAndCrc) {
  // Appends the CRC group with its marker 4, then fills in the CRC, high byte first. The
  // placeholder group must be there before the calculation, because CalculateCRC leaves out the
  // last group and would otherwise skip a value group. With one value the reply has 12 bytes and
  // the CRC lands at indexes 9 and 10.
  auto withCrc = [](Bytes reply) {
    reply.insert(reply.end(), {4, 0, 0, reply[3]});
    TQMResponse r(reply);
    uint16_t crc = r.CalculateCRC();
    reply[reply.size() - 3] = static_cast<uint8_t>(crc >> 8);
    reply[reply.size() - 2] = static_cast<uint8_t>(crc);
    return reply;
  };
  Bytes good = withCrc(Join({Group(0xBA, 0x20, 1, 0x81), Value16(0x1234, 0x81)}));
  Bytes badCrc = good;
  // Index 10 is the low CRC byte, so the value group stays intact and only the CRC comparison can
  // fail.
  badCrc[10] ^= 0x01;
  Bytes crcMarker = good;
  // Index 8 is the marker of the CRC group. The CRC still matches, so this must come out as 7 and
  // not as 12.
  crcMarker[8] = 5;
  // The CRC is calculated over the leading 1 as well and is therefore correct; only the marker, 0
  // in a value group, is wrong.
  Bytes valueMarker = withCrc(Join({Group(0xBA, 0x20, 1, 0x81), Group(1, 0x12, 0x34, 0x81)}));
  // 0x8C is not in the CRC set, so a last group of 0x77 bytes must not matter.
  Bytes rvn = Join({Group(0x8C, 0, 1, 0x81), Value16(1, 0x81), Value16(2, 0x81), Value16(3, 0x81), Value16(4, 0x81),
                    Group(0x77, 0x77, 0x77, 0x77)});
  struct Case {
    const char* name;
    Bytes reply;
    TDCMCommand command;
    int values;
    int code;
  } cases[] = {
      {"good", good, 0xBA, 1, 0},
      {"crc", badCrc, 0xBA, 1, 12},
      {"crc group marker", crcMarker, 0xBA, 1, 7},
      {"value group marker", valueMarker, 0xBA, 1, 7},
      {"no crc for RVN", rvn, 0x8C, 4, 0},
      {"short", Bytes(good.begin(), good.begin() + 8), 0xBA, 1, 7},
  };
  for (const auto& c : cases) {
    port->Script({c.reply});
    int code = -1;
    // At least 12 bytes are expected, which makes the 8-byte row a reply that broke off before its
    // CRC group.
    SendCommand(c.command, 0, 1, 100, code, static_cast<int>(c.reply.size() < 12 ? 12 : c.reply.size()), 1);
    ASSERT_EQ(code, 0) << c.name;
    EXPECT_EQ(CheckExtendedReply(c.command, 1, c.values), c.code) << c.name;
  }
}

// In full duplex the frame comes back ahead of the reply, and the returned count leaves those four
// bytes out. An echo with nothing after it is the same as silence, code 4. Half an echo gives
// count 0 but code 0, and only the check then finds the fault, 5.
TEST_F(LinkExchange, FullDuplexDropsTheFramesOwnEcho) {
  SetRS485Mode(rsFullDuplex);
  struct Case {
    const char* name;
    Bytes arriving;  // everything that comes back, the frame's echo included
    // check is the result wanted from CheckReply; -1 skips that call.
    int count, code, check;
  } cases[] = {
      {"echo and reply", Join({Group(0x50, 1, 0, 1), Group(0x50, 1, 0, 0x81)}), 4, 0, 0},
      {"echo only", Group(0x50, 1, 0, 1), 0, 4, -1},
      {"nothing", {}, 0, 4, -1},
      {"part of the echo", {0x50, 1}, 0, 0, 5},
  };
  for (const auto& c : cases) {
    port->Script({c.arriving});
    int code = -1;
    EXPECT_EQ(SendCommand(0x50, 1, 0, 100, code, 4, 1), c.count) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    if (c.check >= 0) {
      int result = -1;
      CheckReply(std::vector<int>{0x50, -1, -1, 0x81}, result);
      EXPECT_EQ(result, c.check) << c.name;
    }
  }
  // The longest reply (44 bytes) fits with its echo.
  Bytes gsd = Join({Group(0xBC, 3, 1, 1), Group(0xBC, 3, 1, 0x81)});
  // Four bytes of echo, then 44 of reply, padded with 0x81. The 44 bytes are 11 groups, so the
  // last index is 10, and group 0 must end in the reply's 81, not in the frame's 01.
  gsd.resize(4 + 44, 0x81);
  port->Script({gsd});
  int code = -1;
  EXPECT_EQ(SendCommand(0xBC, 3, 1, 100, code, 44, 1), 44);
  TReplyGroups groups;
  int last = -2;
  GetReplyGroups(groups, last);
  EXPECT_EQ(last, 10);
  EXPECT_EQ(groups[0], "BC030181");
}

TEST_F(LinkExchange, HalfDuplexReplyGroupsAsText) {
  port->Script({GoodRvd()});
  int code = -1;
  EXPECT_EQ(SendCommand(0x64, 1, 2, 100, code, 24, 1), 24);
  TReplyGroups groups;
  int last = -2;
  // Each group becomes eight hex digits, and last is the index of the final group, not their
  // number: 24 bytes give 5. 3000 is 0x0BB8, hence 00 0B B8 81.
  GetReplyGroups(groups, last);
  ASSERT_EQ(last, 5);
  EXPECT_EQ(groups[0], "64010281");
  EXPECT_EQ(groups[1], "000BB881");  // 3000
  // Nothing received: no groups.
  port->Script({});
  SendCommand(0x64, 1, 2, 100, code, 24, 1);
  EXPECT_EQ(code, 4);
  GetReplyGroups(groups, last);
  EXPECT_EQ(last, -1);
}

TEST_F(LinkExchange, AClosedPortSendsNothingAndLeavesNoReplyToDecode) {
  port->Script({GoodRvd()});
  int code = -1;
  SendCommand(0x64, 1, 2, 100, code, 24, 1);
  ASSERT_EQ(code, 0);
  port->Disconnect();
  const size_t frames = port->sent.size();
  // 99 lies above the 51 bytes the link records at most, so it cannot be taken for a count of
  // received bytes.
  EXPECT_EQ(SendCommand(0x64, 1, 2, 100, code, 24, 1), 99);
  EXPECT_EQ(code, 11);
  EXPECT_EQ(port->sent.size(), frames);
  // The earlier reply is gone: a check after the failed exchange cannot pass.
  int result = -1;
  CheckReply(kRvdPattern, result);
  EXPECT_NE(result, 0);
  TReplyGroups groups;
  int last = 0;
  GetReplyGroups(groups, last);
  EXPECT_EQ(last, -1);
}

TEST_F(LinkExchange, AnIncompleteWriteIsResult11AndStillBecomesThePreviousCommand) {
  // RVD to unit 1 leaves its 10 ms rest; an SVD that is only half written follows.
  int code = -1;
  SendCommand(0x64, 1, 2, 100, code, 24, 1);
  // Two of the frame's four bytes get out before the write stops.
  port->writeLimit = 2;
  EXPECT_EQ(SendCommand(0x50, 1, 0, 100, code, 4, 1), 99);
  EXPECT_EQ(code, 11);
  port->writeLimit = -1;
  // The next command follows the SVD, of which unit 1 has no reply: it does not wait for the RVD's
  // rest.
  const int64_t before = NowNanos();
  SendCommand(0x64, 1, 2, 100, code, 24, 1);
  // An SVD that had gone out whole would cost 100 ms here.
  EXPECT_EQ(WaitedMs(before), 0);
}

TEST_F(LinkExchange, ExpectedLengthsAreBoundedByTheReplyBuffer) {
  // The port offers 200 bytes for each frame, so the counts show the link's own bounds: 51 in half
  // duplex, 47 in full duplex, where the four echo bytes take up room, and 0 for a negative
  // length.
  port->responder = [](const Bytes& frame) { return Bytes(200, frame[0]); };
  int code = -1;
  EXPECT_EQ(SendCommand(0x64, 1, 2, 100, code, 500, 1), 51);
  EXPECT_EQ(code, 0);
  SetRS485Mode(rsFullDuplex);
  EXPECT_EQ(SendCommand(0x64, 1, 2, 100, code, 500, 1), 47);
  EXPECT_EQ(SendCommand(0x64, 1, 2, 100, code, -3, 1), 0);
  // A pattern longer than the buffer finds nothing recorded beyond it.
  std::vector<int> longPattern(60, -1);
  // The other 59 entries accept anything; this one, at index 59, asks for a byte past the buffer.
  longPattern.back() = 0x64;
  int result = -1;
  CheckReply(longPattern, result);
  EXPECT_EQ(result, 6);
  // A length greater than the frame holds breaks a precondition, so it ends in an assertion and
  // not in a result code.
  EXPECT_THROW(TransmitFrame(TSerialDataTransmit{1, 2, 3}, 4, code, 100), EAssertionFailed);
}

TEST_F(LinkExchange, StaleBytesAreDroppedBeforeEachExchange) {
  // Left in place, these three bytes would push the reply back by three. The count would still be
  // 24, so it is the pattern check that proves they were dropped.
  port->rx.assign({0xAA, 0xBB, 0xCC});
  port->Script({GoodRvd()});
  int code = -1;
  EXPECT_EQ(SendCommand(0x64, 1, 2, 100, code, 24, 1), 24);
  int result = -1;
  CheckReply(kRvdPattern, result);
  EXPECT_EQ(result, 0);
}

namespace {

struct Step {
  int command;
  int address;
  int advanceMs;  // clock moves on before this step
};

struct PacingCase {
  const char* name;
  std::vector<Step> steps;  // the last step is measured
  double waitMs;
};

}  // namespace

TEST_F(LinkExchange, PacingBeforeEachCommand) {
  // The wait is what remains of the rest: 60 ms after an SVD leave 40 of 100, and 200 ms after an
  // ILA leave 300 of 500. Rests are kept for each unit: when unit 2 gets its SVD 150 ms after unit
  // 3, unit 3 is free again while unit 2 still needs the full 100 ms.
  const PacingCase cases[] = {
      {"SVD rest to the same unit", {{0x50, 3, 0}, {0x64, 3, 0}}, 100},
      {"SVD rest counts from that unit's own SVD", {{0x50, 3, 0}, {0x50, 2, 150}, {0x64, 3, 0}}, 0},
      {"SVD rest of another unit", {{0x50, 3, 0}, {0x50, 2, 150}, {0x64, 2, 0}}, 100},
      {"RZD rest", {{0x60, 1, 0}, {0x64, 1, 0}}, 50},
      {"GZH rest", {{0xBA, 1, 0}, {0x64, 1, 0}}, 50},
      {"RVU rest", {{0x66, 1, 0}, {0x64, 1, 0}}, 25},
      {"RTU rest", {{0x68, 1, 0}, {0x64, 1, 0}}, 25},
      {"RVD rest", {{0x64, 1, 0}, {0x64, 1, 0}}, 10},
      {"rest partly over", {{0x50, 1, 0}, {0x64, 1, 60}}, 40},
      {"ILA rest for every unit", {{0x4C, 0, 0}, {0x64, 4, 0}}, 500},
      {"ILA rest partly over", {{0x4C, 0, 0}, {0x64, 1, 200}}, 300},
      {"SUA rest of the same unit", {{0x61, 2, 0}, {0x64, 2, 0}}, 2000},
      {"SUA rest of another unit", {{0x61, 2, 0}, {0x64, 1, 0}}, 0},
      {"broadcast has no unit rest", {{0x50, 1, 0}, {0x4E, 0, 0}}, 0},
      {"first exchange", {{0x64, 1, 0}}, 0},
      {"code above the table", {{0xF0, 1, 0}, {0x64, 1, 0}}, 0},
      {"code below the table", {{0x01, 1, 0}, {0x64, 1, 0}}, 0},
      {"CRC-set code beyond the table", {{0xC4, 1, 0}, {0x64, 1, 0}}, 0},
  };
  for (const auto& c : cases) {
    // Starting the link again drops the rests of the previous row. The 3 s then pass the rests
    // that count from that start, which would otherwise be measured instead.
    InitializeLink();
    clock_.Advance(std::chrono::seconds(3));
    int64_t before = 0;
    for (const auto& s : c.steps) {
      clock_.Advance(std::chrono::milliseconds(s.advanceMs));
      // Read after the step's own advance, so that the difference holds only the wait the link
      // adds. The last pass leaves the reading for the final step.
      before = NowNanos();
      int code = -1;
      SendCommandCode(s.command, 1, 0, 100, code, 4, static_cast<uint8_t>(s.address));
    }
    EXPECT_DOUBLE_EQ(WaitedMs(before), c.waitMs) << c.name;
  }
}

TEST_F(LinkExchange, RestsThatCountFromTheStartOfTheLink) {
  InitializeLink();
  // No ILA and no SUA yet: both rests count from the link's start.
  int64_t start = NowNanos();
  int code = -1;
  SendCommand(0x64, 1, 0, 100, code, 4, 1);
  // The two rests run side by side: 2000 ms, not the 2500 of both added up.
  EXPECT_DOUBLE_EQ(WaitedMs(start), 2000);
}

TEST_F(LinkExchange, SleepsAreLoggedInDebugMode) {
  qmtest::ScopedHome home;
  {
    TLogfile_manager log;
    log.SetDebugMode(true);
    SetLogManager(&log);
    int code = -1;
    // A sleep is logged under the command whose rest it is, not the one that waits. The 100 ms
    // before the first RVD therefore appear as CMD 50.
    SendCommand(0x50, 1, 0, 100, code, 4, 3);
    SendCommand(0x64, 1, 0, 100, code, 4, 3);
    SendCommandCode(0x46, 0, 0, 100, code, 4, 3);
    SendCommand(0x64, 1, 0, 100, code, 4, 3);
    // The link was given a pointer to a local object, so it is taken back before log goes out of
    // scope.
    SetLogManager(nullptr);
    std::string text = qmtest::ReadFile(log.GetLogFileName(plat::Now()));
    EXPECT_NE(text.find("CMD 50 (SVD) Sleeping for 100ms (total required: 100ms).."), std::string::npos) << text;
    EXPECT_NE(text.find("CMD 46 (\?\?\?) Sleeping for 10ms (total required: 10ms).."), std::string::npos) << text;
  }
}

TEST_F(LinkExchange, RawTrafficGoesToItsFileOnlyWhenTheFileExists) {
  qmtest::ScopedHome home;
  const auto raw = home / "Raw485data.txt";
  SetLogRaw485Data(true);
  port->Script({GoodRvd()});
  int code = -1;
  SendCommand(0x64, 1, 2, 100, code, 24, 1);
  // Logging is on, yet the link does not create the file; its presence is the second switch.
  EXPECT_FALSE(std::filesystem::exists(raw));

  qmtest::WriteFile(raw, "");
  port->readTime = std::chrono::milliseconds(7);
  port->Script({Group(0x50, 1, 0, 0x81)});
  SendCommand(0x50, 1, 0, 100, code, 4, 1);
  LogTickCount();
  SetLogRaw485Data(false);
  SendCommand(0x64, 1, 2, 100, code, 24, 1);

  const std::string text = qmtest::ReadFile(raw);
  const std::regex expected(
      "\r\n"
      "Tick count = [0-9]+ at [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\(\\+[0-9]+ms\\)\r\n"
      "Sending: 50010001\r\n"
      "Received\\[4\\] : 50010081\r\n"
      "Elapsed time : 7 mSecs \\(TX @ [0-9]+, RX @ [0-9]+ ticks\\)\r\n"
      "Tick count = [0-9]+ at [0-9:.]+\\(\\+0ms\\)\r\n");
  // The whole text has to match, so a line from the exchange before the file existed, or from the
  // one after logging was switched off, would fail here. Tick counts and clock times are matched
  // by shape, the traffic and the 7 ms exactly.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}
