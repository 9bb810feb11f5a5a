// Releasing TFO while another thread's exchange holds the link: the window waits for the link
// under the wait cursor (at most 9 s on the process clock), then enables its buttons again.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "link/Sys_Main.h"
#include "link/tests/FakePort.h"
#include "platform/Clock.h"
#include "platform/Screen.h"
#include "testsupport/TestSupport.h"

namespace {

class Holder;
std::vector<plat::TCursor>* gCursors = nullptr;
Holder* gReleaseOnWait = nullptr;
void RecordCursor(plat::TCursor c);

// A thread that takes the link's lock, tells the test so, and keeps it until told to let go.
class Holder {
 public:
  Holder() {
    thread_ = std::thread([this] {
      auto lock = LockLink();
      {
        std::lock_guard g(m_);
        held_ = true;
      }
      cv_.notify_all();
      std::unique_lock g(m_);
      cv_.wait(g, [this] { return release_; });
      released_ = true;  // before the link's lock goes with the scope
    });
    std::unique_lock g(m_);
    cv_.wait(g, [this] { return held_; });
  }
  ~Holder() {
    Release();
    thread_.join();
  }
  void Release() {
    {
      std::lock_guard g(m_);
      release_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<bool> released_{false};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, release_ = false;
  std::thread thread_;
};

// The wait cursor shows when the window starts waiting for the link: the holder lets go then.
void RecordCursor(plat::TCursor c) {
  if (gCursors) gCursors->push_back(c);
  if (c == plat::crHourGlass && gReleaseOnWait) gReleaseOnWait->Release();
}

class TfoRelease : public ::testing::Test {
 protected:
  TfoRelease() {
    InitializeLink();
    SetLinkPort(port);
    plat::SetScreenCursorHook(&RecordCursor);
    gCursors = &cursors;
  }
  ~TfoRelease() override {
    gReleaseOnWait = nullptr;
    gCursors = nullptr;
    plat::SetScreenCursorHook(nullptr);
    SetLinkPort(nullptr);
  }
  qmtest::ScopedHome home;
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  std::vector<plat::TCursor> cursors;
};

TEST_F(TfoRelease, ReturnsOnceAnotherThreadFreesTheLink) {
  TDiagnostics_Form form(nullptr, false, false, nullptr);
  form.TFO->Click();
  ASSERT_FALSE(form.ILA->Enabled());
  Holder holder;
  gReleaseOnWait = &holder;
  form.TFO->Click();
  gReleaseOnWait = nullptr;
  EXPECT_TRUE(holder.released_) << "the release returned while the other thread held the link";
  EXPECT_TRUE(form.ILA->Enabled());
  EXPECT_EQ(cursors, (std::vector<plat::TCursor>{plat::crHourGlass, plat::crDefault}));
}

TEST_F(TfoRelease, GivesUpAfterNineSeconds) {
  plat::ManualClock clock;
  plat::ScopedClock scoped(clock);
  TDiagnostics_Form form(nullptr, false, false, nullptr);
  form.TFO->Click();
  Holder holder;
  const int64_t start = clock.MonotonicNanos();
  form.TFO->Click();
  const int64_t waited = (clock.MonotonicNanos() - start) / 1'000'000;
  EXPECT_GE(waited, 9000);
  EXPECT_LE(waited, 9010);
  EXPECT_FALSE(holder.released_);
  EXPECT_TRUE(form.ILA->Enabled());
}

}  // namespace
