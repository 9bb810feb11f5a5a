#include "tools/qmsim/SimEngine.h"

#include <gtest/gtest.h>

#include "link/QMFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frame = std::array<uint8_t, 4>;

// Sends frames a second apart, well past every rest, and returns the replies.
struct Asker {
  explicit Asker(qmsim::SimEngine& aEngine) : engine(aEngine) {}
  Bytes operator()(Frame f) {
    t += 1'000'000;
    auto a = engine.Handle(f, t);
    engine.ReplySent(a, t);
    return a.reply;
  }
  qmsim::SimEngine& engine;
  int64_t t = 0;
};

qmsim::SimEngine MakeEngine() {
  qmsim::SimInstallation inst;
  std::string err;
  bool ok = inst.Load(R"(
[CU1]
Firmware=02.20
DCMs=4
Current=50,-25.5
Temperature=25,30
Errors=1,2,3,4,5,6,7
[CU1.DCM1]
Model=dcm3
Firmware=02.03
[CU1.DCM2]
Model=dcm3s
Firmware=03.01
[CU1.DCM3]
Model=DCM5
Firmware=02.10
Options=ZVTR
Voltage=2.0,2.1,2.2,2.3
Ohmic=3.8,3.9,4.0,4.1
Temperature=23.5,24,24.5,25
Ripple=0.012
[CU1.DCM4]
Model=dcm2
Firmware=02.20
Ohmic=6.3
[CU2]
Type=T
Firmware=01.01
Current=100
Temperature=32.17
)",
                     err);
  EXPECT_TRUE(ok) << err;
  return qmsim::SimEngine(inst);
}

// The 12-bit value of group g and the 16-bit one.
int V12(const Bytes& r, int g) { return (r[static_cast<size_t>(g) * 4 + 1] & 0x0F) << 8 | r[static_cast<size_t>(g) * 4 + 2]; }
int V16(const Bytes& r, int g) { return r[static_cast<size_t>(g) * 4 + 1] << 8 | r[static_cast<size_t>(g) * 4 + 2]; }

}  // namespace

TEST(SimEngine, EveryCommandAnswersInTheReplyLayout) {
  auto engine = MakeEngine();
  struct Case {
    Frame frame;
    size_t length;
  } cases[] = {
      {{0x02, 0, 225, 1}, 4},  {{0x40, 0x20, 0, 1}, 4},  {{0x42, 0x20, 0, 1}, 4}, {{0x44, 0, 0, 1}, 4},
      {{0x46, 0x30, 2, 1}, 4}, {{0x4A, 1, 0, 1}, 4},     {{0x50, 1, 0, 1}, 4},    {{0x60, 0x20, 1, 1}, 24},
      {{0x61, 1, 0, 1}, 4},    {{0x64, 1, 1, 1}, 24},    {{0x64, 1, 0, 1}, 24},   {{0x66, 1, 3, 1}, 8},
      {{0x67, 0, 0, 1}, 32},   {{0x68, 1, 3, 1}, 8},     {{0x6A, 1, 1, 1}, 24},   {{0x6B, 1, 0, 1}, 24},
      {{0x8C, 0, 2, 1}, 24},   {{0x8E, 0x10, 2, 1}, 8},  {{0x94, 1, 2, 1}, 8},    {{0xB0, 0, 3, 1}, 12},
      {{0xB2, 1, 3, 1}, 12},   {{0xB8, 0, 3, 1}, 24},    {{0xBA, 0x30, 3, 1}, 12}, {{0xBC, 0, 3, 1}, 24},
      {{0xBC, 1, 3, 1}, 12},   {{0xBC, 2, 3, 1}, 24},    {{0xBC, 3, 3, 1}, 44},   {{0xC0, 0, 3, 1}, 4},
      {{0xC2, 0, 3, 1}, 12},
  };
  int64_t t = 0;
  for (const auto& c : cases) {
    t += 3'000'000;  // beyond every rest
    auto a = engine.Handle(c.frame, t);
    engine.ReplySent(a, t);
    const Bytes& r = a.reply;
    ASSERT_EQ(r.size(), c.length) << std::hex << int(c.frame[0]);
    EXPECT_EQ(r[0], c.frame[0]);
    for (size_t g = 3; g < r.size(); g += 4) EXPECT_EQ(r[g], 0x81) << std::hex << int(c.frame[0]) << " byte " << g;
    if (IsCrcCommand(c.frame[0])) {
      EXPECT_EQ(r[r.size() - 4], 4);
      TQMResponse resp(r);
      EXPECT_EQ(resp.CalculateCRC(), resp.CRC()) << std::hex << int(c.frame[0]);
    }
  }
  EXPECT_EQ(engine.Stats().gapViolations, 0u);
}

TEST(SimEngine, RawValuesOfTheReplies) {
  auto engine = MakeEngine();
  std::string err;
  // Channel voltages whose taps are the counts 3000, 2000, 1000, 500 at 62.83636 counts a volt.
  const double m = 62.83636;
  ASSERT_TRUE(engine.Installation().Set("CU1.DCM1", "Voltage=" + std::to_string(1000 / m) + "," +
                                                         std::to_string(1000 / m) + "," + std::to_string(500 / m) +
                                                         "," + std::to_string(500 / m),
                                        err));
  Asker ask(engine);
  Bytes r = ask({0x64, 1, 1, 1});
  EXPECT_EQ((std::array<int, 4>{V12(r, 1), V12(r, 2), V12(r, 3), V12(r, 4)}), (std::array<int, 4>{3000, 2000, 1000, 500}));
  // The control unit's block on firmware 02.20: (x - 2048) / 2 amperes, x * 0.02 degrees.
  r = ask({0x64, 1, 0, 1});
  EXPECT_EQ((std::array<int, 4>{V12(r, 1), V12(r, 2), V12(r, 3), V12(r, 4)}), (std::array<int, 4>{2148, 1997, 1250, 1500}));
  r = ask({0x64, 1, 0, 2});  // firmware 01.01
  EXPECT_EQ(V12(r, 1), 2089);  // 100 A * 0.4096 + 2048
  EXPECT_EQ(V12(r, 3), 2500);  // (32.17 + 273) / 0.12207034
  r = ask({0x6B, 1, 0, 2});  // XTR converts as 02.20 whatever the firmware
  EXPECT_EQ(V12(r, 1), 2248);
  // RZD: four equal counts; 6.3 milliohms is 1000 counts at 0.0063.
  r = ask({0x60, 0x20, 4, 1});
  EXPECT_EQ((std::array<int, 4>{V12(r, 1), V12(r, 2), V12(r, 3), V12(r, 4)}), (std::array<int, 4>{1000, 1000, 1000, 1000}));
  // Identity.
  r = ask({0x66, 1, 0, 1});
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 7), (Bytes{'"', 0x02, 0x20}));
  r = ask({0x68, 1, 3, 1});
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 7), (Bytes{'$', 4, 'Z'}));
  r = ask({0x68, 1, 0, 2});
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 7), (Bytes{'$', 0, 'T'}));
  r = ask({0x94, 1, 2, 1});
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 7), (Bytes{0x94, 0x03, 0x01}));
  r = ask({0xB0, 0, 3, 1});
  EXPECT_EQ(V16(r, 1), 0x0210);
  r = ask({0x61, 1, 0, 1});
  EXPECT_EQ(r[2], 5);  // four DCMs behind the unit, plus one
  r = ask({0x67, 0, 0, 1});
  for (int g = 1; g <= 7; ++g) EXPECT_EQ(r[static_cast<size_t>(g) * 4 + 2], g);
  // DCM5: taps in 2 mV, ohmic values in micro-ohms, temperatures in 0.01 degrees, ripple in mV.
  r = ask({0xBC, 3, 3, 1});
  EXPECT_EQ((std::array<int, 9>{V16(r, 1), V16(r, 2), V16(r, 3), V16(r, 4), V16(r, 5), V16(r, 6), V16(r, 7), V16(r, 8), V16(r, 9)}),
            (std::array<int, 9>{4300, 3300, 2250, 1150, 12, 2350, 2400, 2450, 2500}));
  r = ask({0xBA, 0x10, 3, 1});
  EXPECT_EQ(V16(r, 1), 3900);
  r = ask({0xB2, 1, 3, 1});
  EXPECT_EQ(V16(r, 1), 15);
  // SSF names the DCM, DATA carries the value, GSF reads it back.
  ask({0xC0, 0, 3, 1});
  ask({0x02, 0x01, 0x2C, 1});
  r = ask({0xC2, 0, 3, 1});
  EXPECT_EQ(V16(r, 1), 300);
}

TEST(SimEngine, WhatNoUnitAnswers) {
  auto engine = MakeEngine();
  int64_t t = 0;
  auto ask = [&](Frame f) {
    t += 1'000'000;
    return engine.Handle(f, t).reply;
  };
  EXPECT_TRUE(ask({0x64, 1, 1, 9}).empty());   // no unit 9 on the loop
  EXPECT_TRUE(ask({0x4C, 1, 0, 0}).empty());   // ILA and RST are never answered
  EXPECT_TRUE(ask({0x4E, 0x55, 0xAA, 0}).empty());
  EXPECT_TRUE(ask({0x99, 0, 0, 1}).empty());   // unknown command
  EXPECT_EQ(engine.Stats().unknown, 1u);
  // A command the DCM's model lacks, or a DCM that is not there: the unit echoes, no DCM answers.
  EXPECT_EQ(ask({0xBC, 3, 1, 1}).size(), 4u);
  EXPECT_EQ(ask({0x8C, 0, 3, 1}).size(), 4u);
  EXPECT_EQ(ask({0x64, 1, 7, 1}).size(), 4u);
}

TEST(SimEngine, ContactsLedsAndSnapshots) {
  auto engine = MakeEngine();
  Asker ask(engine);
  std::string value, err;
  ask({0x42, 0xD0, 0, 1});  // SDC relay 14 of the unit
  ask({0x42, 0x00, 2, 1});
  ask({0x40, 0x00, 2, 1});  // CDC
  engine.Installation().Get("CU1", "Contacts", value, err);
  EXPECT_EQ(value, "0/14");
  ask({0x46, 0x30, 2, 1});
  engine.Installation().Get("CU1", "Led", value, err);
  EXPECT_EQ(value, "2/3");
  engine.Installation().Get("CU1", "Buzzer", value, err);
  EXPECT_EQ(value, "1");
  // RSD gives what the last SVD held.
  ask({0x50, 1, 0, 1});
  engine.Installation().Set("CU1.DCM1", "Voltage=1.5", err);
  const Bytes held = ask({0x6A, 1, 1, 1});
  const Bytes live = ask({0x64, 1, 1, 1});
  EXPECT_NE(Bytes(held.begin() + 4, held.end()), Bytes(live.begin() + 4, live.end()));
  ask({0x50, 1, 0, 1});
  const Bytes heldNow = ask({0x6A, 1, 1, 1});
  EXPECT_EQ(Bytes(heldNow.begin() + 4, heldNow.end()), Bytes(live.begin() + 4, live.end()));
  ask({0x4E, 0x55, 0xAA, 0});  // RST
  engine.Installation().Get("CU1", "Contacts", value, err);
  EXPECT_EQ(value, "");
}

TEST(SimEngine, FaultsSpoilTheRepliesTheyTarget) {
  struct Case {
    const char* fault;
    Frame frame;
    size_t length;
    std::function<void(const Bytes&)> check;
  } cases[] = {
      {"CU1.DCM1 RVD noreply", {0x64, 1, 1, 1}, 0, nullptr},
      {"* RVD short", {0x64, 1, 1, 1}, 20, nullptr},
      {"CU1 XTR short:20", {0x6B, 1, 0, 1}, 20, nullptr},
      {"CU1 SUA short", {0x61, 1, 0, 1}, 2, nullptr},
      {"* * echo", {0x64, 1, 1, 1}, 24, [](const Bytes& r) { EXPECT_EQ(r[0], 0x65); }},
      {"CU1.DCM3 GZH warm", {0xBA, 0, 3, 1}, 12, [](const Bytes& r) { EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 8), (Bytes{'(', 0, 1, 0x81})); }},
      {"CU1.DCM1 0x64 dcmerror", {0x64, 1, 1, 1}, 24, [](const Bytes& r) { EXPECT_EQ(r[6], 3); }},
      {"CU1.DCM1 RVD dcmerror:9", {0x64, 1, 1, 1}, 24, [](const Bytes& r) { EXPECT_EQ(r[6], 9); }},
      {"CU1.DCM3 GVH crc", {0xB8, 0, 3, 1}, 24, [](const Bytes& r) {
         TQMResponse resp(r);
         EXPECT_NE(resp.CalculateCRC(), resp.CRC());
       }},
  };
  for (const auto& c : cases) {
    auto engine = MakeEngine();
    qmsim::SimFault f;
    std::string err;
    ASSERT_TRUE(qmsim::SimFault::Parse(std::string(c.fault) + " 1", f, err)) << c.fault << ": " << err;
    engine.AddFault(f);
    auto spoilt = engine.Handle(c.frame, 1'000'000).reply;
    EXPECT_EQ(spoilt.size(), c.length) << c.fault;
    if (c.check) c.check(spoilt);
    EXPECT_EQ(engine.Stats().faults, 1u) << c.fault;
    // One reply only: the next is sound.
    auto sound = engine.Handle(c.frame, 2'000'000).reply;
    EXPECT_EQ(sound[0], c.frame[0]) << c.fault;
    EXPECT_EQ(engine.Stats().faults, 1u) << c.fault;
  }
  // A fault aimed at one DCM leaves the others alone; one without a count stays.
  auto engine = MakeEngine();
  qmsim::SimFault f;
  std::string err;
  ASSERT_TRUE(qmsim::SimFault::Parse("CU1.DCM2 * noreply", f, err));
  engine.AddFault(f);
  EXPECT_EQ(engine.Handle({0x64, 1, 1, 1}, 1'000'000).reply.size(), 24u);
  EXPECT_TRUE(engine.Handle({0x64, 1, 2, 1}, 2'000'000).reply.empty());
  EXPECT_TRUE(engine.Handle({0x64, 1, 2, 1}, 3'000'000).reply.empty());
  engine.ClearFaults();
  EXPECT_EQ(engine.Handle({0x64, 1, 2, 1}, 4'000'000).reply.size(), 24u);

  for (const char* bad : {"", "CU1 RVD", "CU1 RVD melt", "CUx RVD echo", "CU1 XYZ echo", "CU1 RVD echo 0",
                          "CU1 RVD short:999", "CU1 RVD echo 1 2", "CU1 SDC noreply relay=0",
                          "CU1 SDC noreply relay=17", "CU1 SDC noreply relay=", "CU1 SDC noreply relay=2 relay=3"}) {
    EXPECT_FALSE(qmsim::SimFault::Parse(bad, f, err)) << bad;
  }
}

TEST(SimEngine, ContactsSwitchCountAndOpenOnReset) {
  auto engine = MakeEngine();
  Asker ask(engine);
  auto get = [&](const char* key) {
    std::string value, err;
    EXPECT_TRUE(engine.Installation().Get("CU1", key, value, err)) << err;
    return value;
  };
  EXPECT_EQ(get("Switches"), "");
  // relay 16 (high nibble 0xF) of unit 0; relay 1 of unit 2 twice on, once off.
  struct Step {
    Frame frame;
    const char* contacts;
    const char* switches;
  } steps[] = {
      {{0x42, 0xF0, 0, 1}, "0/16", "0/16=closed:1/0/1"},
      {{0x42, 0x00, 2, 1}, "0/16,2/1", "0/16=closed:1/0/1 2/1=closed:1/0/1"},
      {{0x42, 0x00, 2, 1}, "0/16,2/1", "0/16=closed:1/0/1 2/1=closed:2/0/1"},
      {{0x40, 0x00, 2, 1}, "0/16", "0/16=closed:1/0/1 2/1=open:2/1/2"},
      {{0x40, 0x30, 0, 1}, "0/16", "0/4=open:0/1/0 0/16=closed:1/0/1 2/1=open:2/1/2"},
      {{0x4E, 0x55, 0xAA, 0}, "", "0/4=open:0/1/0 0/16=open:1/0/1 2/1=open:2/1/2"},
  };
  for (const auto& s : steps) {
    const Bytes reply = ask(s.frame);
    if (s.frame[0] != 0x4E) {
      EXPECT_EQ(reply, (Bytes{s.frame[0], s.frame[1], s.frame[2], 0x81}));
    }
    EXPECT_EQ(get("Contacts"), s.contacts);
    EXPECT_EQ(get("Switches"), s.switches);
  }
  engine.ResetStats();
  EXPECT_EQ(get("Switches"), "0/4=open:0/0/0 0/16=open:0/0/0 2/1=open:0/0/0");

  // A fault limited to one relay spoils only that relay's SDC and CDC; the contact still switches.
  qmsim::SimFault f;
  std::string err;
  ASSERT_TRUE(qmsim::SimFault::Parse("CU1 SDC noreply relay=10", f, err)) << err;
  EXPECT_EQ(f.relay, 10);
  engine.AddFault(f);
  EXPECT_EQ(ask({0x42, 0x00, 0, 1}).size(), 4u);
  EXPECT_EQ(ask({0x40, 0x90, 0, 1}).size(), 4u);
  EXPECT_TRUE(ask({0x42, 0x90, 0, 1}).empty());
  EXPECT_EQ(get("Contacts"), "0/1,0/10");
}

TEST(SimEngine, RestsTheLinkMustLeave) {
  struct Step {
    Frame frame;
    int64_t atMs;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t violations;
    int64_t slackMs = 0;  // how late the simulator itself has lately woken
  } cases[] = {
      {"SVD rest kept", {{{0x50, 1, 0, 1}, 0}, {{0x64, 1, 1, 1}, 100}}, 0},
      {"SVD rest broken", {{{0x50, 1, 0, 1}, 0}, {{0x64, 1, 1, 1}, 50}}, 1},
      {"other unit", {{{0x50, 1, 0, 1}, 0}, {{0x64, 1, 0, 2}, 1}}, 0},
      {"RVD rest broken", {{{0x64, 1, 1, 1}, 0}, {{0x64, 1, 2, 1}, 2}}, 1},
      {"ILA rest broken", {{{0x4C, 1, 0, 0}, 0}, {{0x64, 1, 0, 2}, 400}}, 1},
      {"ILA rest kept", {{{0x4C, 1, 0, 0}, 0}, {{0x64, 1, 0, 2}, 500}}, 0},
      {"SUA rest broken", {{{0x61, 1, 0, 1}, 0}, {{0x61, 1, 0, 1}, 1000}}, 1},
      {"SUA rest kept", {{{0x61, 1, 0, 1}, 0}, {{0x64, 1, 1, 1}, 2000}}, 0},
      // On a loaded machine the simulator times a frame as late as it woke: a rest that looks a
      // little short within that slack is not the link's fault, one skipped altogether still is.
      {"SUA rest short by load", {{{0x61, 1, 0, 1}, 0}, {{0x64, 1, 1, 1}, 1973}}, 1},
      {"SUA rest short within the slack", {{{0x61, 1, 0, 1}, 0}, {{0x64, 1, 1, 1}, 1973}}, 0, 40},
      {"SUA rest skipped despite the slack", {{{0x61, 1, 0, 1}, 0}, {{0x64, 1, 1, 1}, 500}}, 1, 40},
  };
  for (const auto& c : cases) {
    auto engine = MakeEngine();
    engine.SetSchedulingSlack(c.slackMs * 1000);
    for (const auto& s : c.steps) {
      auto a = engine.Handle(s.frame, s.atMs * 1000);
      if (!a.reply.empty()) engine.ReplySent(a, s.atMs * 1000);
    }
    EXPECT_EQ(engine.Stats().gapViolations, c.violations) << c.name << ": " << engine.Stats().lastViolation;
  }
  // With strict rests a command that comes too early is not answered.
  auto engine = MakeEngine();
  engine.Installation().loop.strictGaps = true;
  auto a = engine.Handle({0x50, 1, 0, 1}, 0);
  engine.ReplySent(a, 0);
  EXPECT_TRUE(engine.Handle({0x64, 1, 1, 1}, 10'000).reply.empty());
  EXPECT_EQ(engine.Handle({0x64, 1, 1, 1}, 200'000).reply.size(), 24u);
}
