#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/dmLanguage.h"
#include "testsupport/RoundCounter.h"

// Worker threads ask for link result texts (the scan thread's log lines in the default language,
// the operator's in the active one) while the main thread switches the language and rebuilds the
// table: default-language texts stay English, active ones are never empty.
TEST(LanguageConcurrency, TextsWhileSwitching) {
  qmtest::ScopedHome home;
  TdmLang::DestroyInstance();
  TdmLang& m = TdmLang::CreateInstance();
  const std::vector<std::string> english = [] {
    std::vector<std::string> t;
    for (int code = 0; code <= 13; ++code) t.push_back(GetCommsErrorText(code, true));
    return t;
  }();
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  // Every worker asks between the switches, every 20 of them, however the threads are scheduled;
  // before, the switches could all end before a worker had begun.
  qmtest::RoundCounter rounds(8);
  std::atomic<bool> allMet{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      int code = t;
      while (!stop.load()) {
        code = (code + 5) % 14;
        if (GetCommsErrorText(code, true) != english[static_cast<size_t>(code)]) ++bad;
        if (GetCommsErrorText(code, false).empty()) ++bad;
        std::string alarm = m.GetAlarmDescription(1 + code % 4, adHigh);
        if (alarm.empty()) ++bad;
        rounds.Ended(t);
      }
    });
  for (int round = 0; round < 200; ++round) {
    if (round % 20 == 0 && !rounds.WaitForEach()) allMet = false;
    m.lxLangDispatcher->SetActiveLanguage(1 + round % 5);
    if (round % 10 == 0) m.lxLanguage->StringsChanged();
  }
  if (!rounds.WaitForEach()) allMet = false;
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_TRUE(allMet.load()) << "a worker did not ask between the switches";
  EXPECT_EQ(bad.load(), 0);
  TdmLang::DestroyInstance();
}
