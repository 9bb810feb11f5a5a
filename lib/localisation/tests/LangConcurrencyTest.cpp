#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/localisation/tests/LangTestForm.h"
#include "platform/typeinfo/Describe.h"
#include "testsupport/RoundCounter.h"

BOOST_DESCRIBE_STRUCT(TfrmLangTest, (plat::TComponent), ())
QM_TYPEINFO_CLASS(TfrmLangTest, "LangTestForm")

// Worker threads look texts up while the main thread switches languages and rebuilds the table:
// every answer is one of the five texts of the key, never a torn or foreign one.
TEST(LangConcurrency, LookupsWhileSwitchingAndRebuilding) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    lines.push_back(Entry("IDS_" + n, {"en" + n, "fr" + n, "zh" + n, "ko" + n, "ja" + n}));
  }
  LangFixture f(lines);
  TlxCustomLang* lang = f.lang;
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  // Every worker looks up between the switches, every 20 of them, however the threads are
  // scheduled; before, the switches could all end before a worker had begun.
  qmtest::RoundCounter rounds(8);
  std::atomic<bool> allMet{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      unsigned k = static_cast<unsigned>(t);
      while (!stop.load()) {
        k = k * 1103515245u + 12345u;
        const std::string n = std::to_string(k % 200);
        const std::string text = (k & 1) ? lang->GetTextOrDefault("IDS_" + n) : lang->GetTextOfDefaultLanguage("ids_" + n);
        const bool ok = text.size() > 2 && text.substr(2) == n &&
                        std::string("enfrzhkoja").find(text.substr(0, 2)) != std::string::npos;
        if (!ok) ++bad;
        const char16_t* c = lang->GetTextC("IDS_" + n);
        if (!c || c[2] == 0) ++bad;
        rounds.Ended(t);
      }
    });
  for (int round = 0; round < 300; ++round) {
    if (round % 20 == 0 && !rounds.WaitForEach()) allMet = false;
    lang->SetActiveLanguage(1 + round % 5);
    if (round % 10 == 0) lang->StringsChanged();
    if (round % 7 == 0) lang->AddString("IDS_5", {"en5", "fr5", "zh5", "ko5", "ja5"});
    if (round % 13 == 0) lang->SetUseDefaultLanguage(round % 2 == 0);
    if (round % 11 == 0) lang->SetDefaultLanguage(1 + round % 3);
  }
  if (!rounds.WaitForEach()) allMet = false;
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_TRUE(allMet.load()) << "a worker did not look up between the switches";
  EXPECT_EQ(bad.load(), 0);
}
