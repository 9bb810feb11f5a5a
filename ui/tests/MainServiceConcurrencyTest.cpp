// The event database reset of the main window while a server thread pages the alarms through the
// REST handler: the reader meets the old store or the new one, never a closed or freed one. A page
// waits only a moment for the store, so one asked while a slow reset holds it is answered busy
// (503, try again), never with a failure.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/qmHTTPRouter.h"
#include "net/uRestApi.h"
#include "platform/net/HttpMessages.h"
#include "testsupport/RoundCounter.h"
#include "ui/tests/MainServiceTestSupport.h"

namespace {

using MainServiceConcurrency = mainservicetest::MainWindowFixture;

TEST_F(MainServiceConcurrency, AlarmPagesDuringResetsGetRowsAnEmptyPageOrBusyNeverAnError) {
  Create();
  SaveAlarms(30);
  TQmHttpRouter router;
  TQmRestApi api(Control());
  api.RegisterHttpRoutes(router);

  std::atomic<bool> done{false};
  std::atomic<int> pages{0}, withRows{0}, busyPages{0};
  std::atomic<bool> failed{false};
  std::string failure;  // written by the reader before it sets failed; read after the join
  // The reader pages between every two resets, however the threads are scheduled.
  qmtest::RoundCounter rounds(1);
  std::thread reader([&] {
    while (!done.load() || pages.load() < 5) {
      plat::net::HttpRequest rq;
      rq.SetCommand("GET");
      rq.SetTarget("/api/v1/alarms?start=0&limit=10");
      rq.SetRemote("10.1.2.3", 5555);
      plat::net::HttpResponse response;
      response.SetResponseNo(200);
      const bool routed = router.Route(nullptr, rq, response);
      const std::string text = response.ContentText();
      const bool busy = routed && response.ResponseNo() == 503 &&
                        text.find("\"msg\":\"The event store is busy") != std::string::npos;
      if (busy) {
        ++busyPages;
        rounds.Ended(0);
        continue;
      }
      if (!routed || response.ResponseNo() != 200 || text.find("\"Total\":") == std::string::npos) {
        failure = std::to_string(response.ResponseNo()) + " " + text;
        failed = true;
        return;
      }
      if (text.find("\"Total\":0") == std::string::npos) ++withRows;
      ++pages;
      rounds.Ended(0);
    }
  });
  for (int i = 0; i < 20 && !failed.load(); ++i) {
    // A reset that finds the store held longer than the window waits for it (a page or the
    // writer on a loaded machine) is refused as the database in use, with nothing changed; the
    // operator tries again, and so does this.
    const auto until = std::chrono::steady_clock::now() + qmtest::Scaled(qmtest::kWaitLimit);
    std::vector<plat::ScriptedDialogs::Shown> shown;
    do {
      dialogs_.Answer(plat::mrOk);
      form_->mnuResetDBClick(nullptr);
      shown = dialogs_.Take();
    } while (shown.size() == 2 && shown[1].type == plat::TMsgDlgType::mtWarning &&
             std::chrono::steady_clock::now() < until);
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_EQ(shown[1].type, plat::TMsgDlgType::mtInformation) << shown[1].text;
    SaveAlarms(3);
    if (!failed.load()) {
      EXPECT_TRUE(rounds.WaitForEach()) << i;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(failure, "");
  EXPECT_GE(pages.load(), 5);
  EXPECT_GT(withRows.load(), 0);
  EXPECT_LT(busyPages.load(), pages.load()) << "most pages are answered";
}

}  // namespace
