// Every command through the serial port to the simulator and back.
#include <gtest/gtest.h>

#include <functional>

#include "link/QM_Calculator.h"
#include "link/tests/SimulatorFixture.h"

namespace {

// Starts the simulator with StartLoop's defaults before each test. Tests that need other loop
// options use SimulatorFixture itself and call StartLoop on their own.
class LinkOnSimulator : public SimulatorFixture {
 protected:
  void SetUp() override { StartLoop(); }
};

// The voltage resolution of a 12-bit tap at about 63 counts a volt.
constexpr double kTapStep = 0.02;

}  // namespace

TEST_F(LinkOnSimulator, LoopStartUpAndIdentities) {
  int result = -1;
  InitialiseLoopAddress(2, result);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(PortConnected());
  EXPECT_EQ(port_->GetComPort(), 2);

  struct Sua {
    // Unit 9 does not answer: its single try ends with 4, and count reads -1.
    int cu, count, result;
  } suas[] = {{1, 4, 0}, {2, 1, 0}, {9, -1, 4}};
  for (const auto& s : suas) {
    // attempts is the number of tries on the way in and the result code on the way out, so it is
    // set afresh for each unit.
    int count = -1, attempts = 1;
    SetUnitAddress(2, s.cu, count, attempts);
    EXPECT_EQ(attempts, s.result) << s.cu;
    EXPECT_EQ(count, s.count) << s.cu;
  }

  // A dcm of 0 asks the control unit itself. The type number does not tell the DCM models apart:
  // three rows share type 4 and differ only in their text.
  struct Type {
    int cu, dcm, type;
    const char* text;
  } types[] = {{1, 0, 1, "C"}, {2, 0, 2, "T"}, {1, 1, 4, "Z"}, {1, 2, 4, "3Z"}, {1, 3, 4, "4Z"}};
  for (const auto& t : types) {
    std::string text;
    int attempts = 2;
    EXPECT_EQ(RequestUnitType(2, t.cu, t.dcm, attempts, text), t.type);
    EXPECT_EQ(text, t.text);
  }

  std::string version;
  int attempts = 1;
  EXPECT_DOUBLE_EQ(RequestUnitVersion(2, 1, 0, attempts, version), 2.2);
  EXPECT_EQ(version, "02.20");
  EXPECT_DOUBLE_EQ(RequestUnitVersion(2, 1, 1, attempts, version), 2.03);
  std::string firmware;
  RequestFirmwareVersion(2, 1, 2, firmware);
  EXPECT_EQ(firmware, "03.01");
  int major = 0, minor = 0;
  GetFirmwareVersion(2, 1, 3, major, minor, 1);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 10);
  EXPECT_EQ(GetUnitOptions(2, 1, 3, 1), (TDCMOptionSet{1, 2, 4, 8}));
  TErrorCounters counters{};
  ASSERT_TRUE(RequestErrorCounters(2, 1, counters));
  EXPECT_EQ(counters, (TErrorCounters{1, 0, 0, 1, 0, 0, 2, 0}));
  // The simulator keeps its own count of commands that came too early, so the pacing is judged at
  // the receiving end.
  const std::string stats = sim_.Command("stats");
  EXPECT_NE(stats.find(" gap-violations=0 "), std::string::npos) << stats;
}

TEST_F(LinkOnSimulator, ReadingsInEngineeringUnits) {
  TLinkValues v{};
  int attempts = 2;
  // The last argument is the firmware version of the unit asked; it selects the scaling from
  // counts to volts.
  RequestVoltageData(2, 1, 1, attempts, v, "02.03");
  ASSERT_EQ(attempts, 0);
  const double dcm1[] = {2.101, 2.102, 2.103, 2.104};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(v[i], dcm1[i], kTapStep) << i;

  // The control unit's own block, by its firmware, through RVD and through XTR.
  attempts = 2;
  RequestVoltageData(2, 1, 0, attempts, v, "02.20");
  EXPECT_EQ(v, (TLinkValues{12.5, -30, 24.5, 26}));
  attempts = 2;
  ASSERT_TRUE(RequestExtraData(2, 1, v, attempts));
  EXPECT_EQ(v, (TLinkValues{12.5, -30, 24.5, 26}));
  attempts = 2;
  RequestVoltageData(2, 2, 0, attempts, v, "01.01");
  // The tolerance is just over one count, so a value rounded to the neighbouring count still
  // passes.
  EXPECT_NEAR(v[0], 100, 2.5);  // 2.44 A a count on this firmware
  EXPECT_NEAR(v[2], 30, 0.13);

  // SVD holds the voltages that RSD reads; RVD reads them as they are now.
  attempts = 2;
  SnapshotVoltageData(2, 1, attempts);
  ASSERT_EQ(attempts, 0);
  // Changed between the SVD and the two reads: held must still show 2.101 to 2.104 while now shows
  // 1.8. Without the change both reads would agree and the test would not show which command reads
  // the held values.
  ASSERT_EQ(sim_.Command("set CU1.DCM1 Voltage=1.8"), "ok");
  TLinkValues held{}, now{};
  attempts = 2;
  ReadSnapshotData(2, 1, 1, attempts, held, "02.03");
  attempts = 2;
  RequestVoltageData(2, 1, 1, attempts, now, "02.03");
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(held[i], dcm1[i], kTapStep);
    EXPECT_NEAR(now[i], 1.8, kTapStep);
  }

  // Ohmic values by each model's command.
  attempts = 2;
  EXPECT_NEAR(RequestOhmicData(2, 1, 1, -1, attempts, "02.03", 2), 3.9, 0.002);
  // The link's shared calculator still holds the value of the last ohmic request.
  EXPECT_NEAR(LinkCalculator().Z_value(), 3.9, 0.002);
  EXPECT_DOUBLE_EQ(RequestOhmicValueRZN(2, 1, 2, -1, 1, 3), 4.2);
  int result = -1;
  SetOhmicFrequency(2, 1, 3, 2, 300, result);
  EXPECT_EQ(result, 0);
  // Reading the frequency back shows that the 300 reached the DCM; the result code shows only that
  // the exchange went well.
  EXPECT_EQ(GetOhmicFrequency(2, 1, 3, 2, result), 300);
  EXPECT_DOUBLE_EQ(ReadOhmicValueGZH(2, 1, 3, -1, 1, 4), 3.8);

  // dcm3s and DCM5 voltages in 2 mV steps; the DCM5 snapshot with temperatures and ripple.
  RequestVoltagesRVN(2, 1, 2, v, 1);
  // One step of 2 mV and a little room for rounding.
  EXPECT_NEAR(v[0], 2.05, 0.0021);
  ReadVoltagesGVH(2, 1, 3, v, 1);
  EXPECT_NEAR(v[3], 2.23, 0.0021);
  TSnapshotResult snap;
  ReadSnapshotBlock(2, 1, 3, snap, 2, 3);
  EXPECT_NEAR(snap.Voltage[1], 2.21, 0.0021);
  EXPECT_DOUBLE_EQ(snap.Temp[2], 24.5);
  EXPECT_DOUBLE_EQ(snap.Ripple, 0.015);

  // Outputs.
  EXPECT_EQ(SetVoltFreeContact(2, 1, 0, 1, 14), 0);
  EXPECT_EQ(SetVoltFreeContact(2, 1, 2, 1, 1), 0);
  EXPECT_EQ(ClearVoltFreeContact(2, 1, 2, 1, 1), 0);
  // The result codes above show only that replies came. The simulator's own state shows that the
  // commands took effect.
  EXPECT_EQ(sim_.Command("get CU1 Contacts"), "ok 0/14");
  attempts = 1;
  SetLedAndBuzzer(2, 1, 3, attempts, 1);
  EXPECT_EQ(attempts, 0);
  EXPECT_EQ(sim_.Command("get CU1 Led"), "ok 3/3");
  EXPECT_EQ(sim_.Command("get CU1 Buzzer"), "ok 1");
}

TEST_F(LinkOnSimulator, InjectedFaultsGiveTheirResultCodes) {
  // A missing reply ends with 4. A short one counts as wrong data, 7, for RVD, since the absent
  // bytes do not match the pattern, while XTR has a code of its own for it, 10.
  struct Case {
    const char* fault;
    std::function<int()> send;  // one attempt; returns the result code
    int code;
  } cases[] = {
      {"CU1.DCM1 RVD noreply", [] { TLinkValues v; int a = 1; RequestVoltageData(2, 1, 1, a, v, "02.03"); return a; }, 4},
      {"CU1.DCM1 RVD short", [] { TLinkValues v; int a = 1; RequestVoltageData(2, 1, 1, a, v, "02.03"); return a; }, 7},
      {"CU1.DCM1 RVD echo", [] { TLinkValues v; int a = 1; RequestVoltageData(2, 1, 1, a, v, "02.03"); return a; }, 5},
      {"CU1.DCM1 RVD dcmerror:3", [] { TLinkValues v; int a = 1; RequestVoltageData(2, 1, 1, a, v, "02.03"); return a; }, 7},
      {"CU1.DCM1 RZD warm", [] { int a = 1; RequestOhmicData(2, 1, 1, -1, a, "02.03", 1); return a; }, 8},
      {"CU1 XTR short:20", [] { TLinkValues v; int a = 1; RequestExtraData(2, 1, v, a); return a; }, 10},
      {"CU1 SUA echo", [] { int n = 0, a = 1; SetUnitAddress(2, 1, n, a); return a; }, 5},
      {"CU1.DCM3 GZH crc",
       [] {
         // GZH and GSD report a failure by exception and have no result argument, so the row turns
         // the exception's number, or 0 for a normal return, into the common code.
         try {
           ReadOhmicValueGZH(2, 1, 3, -1, 1, 1);
           return 0;
         } catch (const EQMCommsException& e) {
           return e.ErrorNo;
         }
       },
       12},
      {"CU1.DCM3 GSD warm",
       [] {
         try {
           TSnapshotResult r;
           ReadSnapshotBlock(2, 1, 3, r, 1, 3);
           return 0;
         } catch (const EQMCommsException& e) {
           return e.ErrorNo;
         }
       },
       8},
  };
  for (const auto& c : cases) {
    // The trailing 1 limits the fault to one reply. The first send must meet it and the second
    // must succeed, which also shows that a bad reply leaves nothing behind to spoil the next
    // exchange.
    ASSERT_EQ(sim_.Command(std::string("fault ") + c.fault + " 1"), "ok") << c.fault;
    EXPECT_EQ(c.send(), c.code) << c.fault;
    EXPECT_EQ(c.send(), 0) << c.fault << " (after the fault)";
  }
  // A second attempt gets past a single bad reply.
  ASSERT_EQ(sim_.Command("fault CU1.DCM1 RVD noreply 1"), "ok");
  TLinkValues v{};
  int attempts = 2;
  RequestVoltageData(2, 1, 1, attempts, v, "02.03");
  EXPECT_EQ(attempts, 0);
  EXPECT_NEAR(v[0], 2.101, kTapStep);
}

TEST_F(SimulatorFixture, FullDuplexLoopsEchoTheFrame) {
  StartLoop({"--full-duplex"});
  // Simulator and link are told the line mode separately, and the two have to agree.
  SetRS485Mode(rsFullDuplex);
  int result = -1;
  InitialiseLoopAddress(2, result);
  EXPECT_EQ(result, 0);
  TLinkValues v{};
  int attempts = 1;
  RequestVoltageData(2, 1, 4, attempts, v, "02.20");
  EXPECT_EQ(attempts, 0);
  EXPECT_NEAR(v[0], 1.9, kTapStep);
  TSnapshotResult snap;  // the longest reply: 44 bytes after the echo
  ReadSnapshotBlock(2, 1, 3, snap, 1, 3);
  EXPECT_DOUBLE_EQ(snap.Temp[3], 25);
  // A link set for half duplex on this line takes the echo for the reply.
  SetRS485Mode(rsHalfDuplex);
  attempts = 1;
  RequestVoltageData(2, 1, 4, attempts, v, "02.20");
  // The echo ends in the plain address 1 where a reply has 0x81, so the check cannot pass. The
  // test asks for a failure only, not for a particular code.
  EXPECT_NE(attempts, 0);
}

TEST_F(SimulatorFixture, ThePacingLeavesEveryUnitItsRest) {
  // The units' own rests, and a simulator that does not answer a command that comes too early.
  StartLoop({"--strict-gaps"}, "Baud=19200\n", "");
  int result = -1, attempts = 1, count = 0;
  InitialiseLoopAddress(2, result);
  // One try for each command from here on: a command sent too early gets no answer, and a second
  // try could cover that up.
  for (int cu : {1, 2}) {
    attempts = 1;
    SetUnitAddress(2, cu, count, attempts);
    EXPECT_EQ(attempts, 0) << cu;
  }
  attempts = 1;
  SnapshotVoltageData(2, 1, attempts);
  EXPECT_EQ(attempts, 0);
  TLinkValues v{};
  // The first of these reads follows the SVD to the same unit directly, so the link has to wait
  // out the SVD's rest before sending it.
  for (int dcm = 1; dcm <= 4; ++dcm) {
    attempts = 1;
    ReadSnapshotData(2, 1, dcm, attempts, v, "02.03");
    EXPECT_EQ(attempts, 0) << dcm;
  }
  attempts = 1;
  RequestOhmicData(2, 1, 1, -1, attempts, "02.03", 1);
  EXPECT_EQ(attempts, 0);
  attempts = 1;
  // This RVD comes straight after an ohmic request to the same unit, whose rest is longer than
  // that of a plain read.
  RequestVoltageData(2, 1, 1, attempts, v, "02.03");
  EXPECT_EQ(attempts, 0);
  std::string version;
  attempts = 1;
  RequestUnitVersion(2, 2, 0, attempts, version);
  EXPECT_EQ(attempts, 0);
  const std::string stats = sim_.Command("stats");
  // This also covers the loop start-up, whose result is not compared above.
  EXPECT_NE(stats.find(" gap-violations=0 "), std::string::npos) << stats;
}
