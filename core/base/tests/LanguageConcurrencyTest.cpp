#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/dmLanguage.h"
#include "testsupport/TestSupport.h"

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
  std::atomic<long> bad{0}, done{0};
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
        ++done;
      }
    });
  for (int round = 0; round < 200; ++round) {
    m.lxLangDispatcher->SetActiveLanguage(1 + round % 5);
    if (round % 10 == 0) m.lxLanguage->StringsChanged();
  }
  while (done.load() < 2000) std::this_thread::yield();
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad.load(), 0);
  TdmLang::DestroyInstance();
}
