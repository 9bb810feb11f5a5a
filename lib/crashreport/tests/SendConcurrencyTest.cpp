// A send while other threads append reports to the report file: what was appended after the copy
// was taken stays in the file; nothing is lost between the mail and the file.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixSend.h"
#include "lib/crashreport/tests/SendTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qix;

TEST(SendConcurrency, ReportsAppendedDuringASendStay) {
  qixsend::SendSetup setup;
  qmtest::WriteFile(setup.reportFile, qixsend::SendSetup::Report("earlier") + "\r\n\r\n");
  // Holds every writer back until all twenty threads exist, so their delays count from one common
  // start.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 20; ++i)
    writers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Writer 0 appends at once, writer 10 after 100 ms and writer 19 after 361 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(i * i));  // spread over the send
      EXPECT_TRUE(SaveBugReportFile(setup.reportFile, qixsend::SendSetup::Report("writer " + std::to_string(i)), 0,
                                    setup.settings.get(), true));
    });
  go = true;
  // With no thread to hand back, the send runs on this thread while the writers append.
  EXPECT_EQ(DeliverBugReport(qixsend::SendSetup::Report("current"), nullptr, 0, true, false, setup.settings, false,
                             nullptr),
            kSent);
  // A writer may still be sleeping when the send returns; read before the join, its report could
  // be missing from both places.
  for (auto& t : writers) t.join();

  const std::string sent = qmtest::ReadFile(setup.Parts(0) / "attachment-0-bugreport.txt");
  // The send removes a file whose whole content was mailed, so a missing file counts as empty.
  const std::string left = fs::exists(setup.reportFile) ? qmtest::ReadFile(setup.reportFile) : std::string();
  EXPECT_NE(sent.find("exception message : earlier\r\n"), std::string::npos);
  EXPECT_EQ(left.find("exception message : earlier\r\n"), std::string::npos);
  for (int i = 0; i < 20; ++i) {
    // The closing line break keeps "writer 1" from matching "writer 10" to "writer 19".
    const std::string marker = "exception message : writer " + std::to_string(i) + "\r\n";
    const bool inMail = sent.find(marker) != std::string::npos, inFile = left.find(marker) != std::string::npos;
    // Fails for a lost report (in neither place) and for a duplicated one (in both).
    EXPECT_TRUE(inMail != inFile) << "writer " << i << " mail " << inMail << " file " << inFile;
  }
}

}  // namespace
