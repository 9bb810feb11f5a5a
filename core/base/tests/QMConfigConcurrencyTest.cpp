/*
 * Four reader threads poll one shared TQMConfig while the main thread sets the host 200 times and,
 * on each 20th pass, also writes and re-reads the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/QMConfig.h"
#include "testsupport/RoundCounter.h"

TEST(SettingsConcurrency, ReadersWhileTheMainThreadWrites) {
  qmtest::ScopedHome home;
  TQMConfig cfg;
  std::atomic<bool> stop{false};
  // Every reader reads between the writes, every 20 of them, however the threads are scheduled.
  qmtest::RoundCounter rounds(4);
  std::atomic<bool> allMet{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        std::string host = cfg.AppServer().Host();
        // Empty is allowed because the first reads come before the first SetHost; text in neither
        // form fails here.
        ASSERT_TRUE(host.empty() || host.rfind("host-", 0) == 0);
        (void)cfg.Timeouts().Get(dcmcmd::RZD);
        (void)cfg.Temperature().Hysteresis();
        rounds.Ended(t);
      }
    });
  for (int i = 0; i < 200; ++i) {
    if (i % 20 == 0 && !rounds.WaitForEach()) allMet = false;
    cfg.AppServer().SetHost("host-" + std::to_string(i));
    if (i % 20 == 0) {
      cfg.Write();
      cfg.Read();
    }
  }
  // Without this the readers would loop forever and join would hang.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_TRUE(allMet.load()) << "a reader did not read between the writes";
  EXPECT_EQ(cfg.AppServer().Host(), "host-199");
}
