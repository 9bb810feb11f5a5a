// The thread rules of the window side with a fake GUI thread: a plat::MessageQueue served by a
// thread of the test.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "lib/crashreport/qixGuiWindowSide.h"
#include "lib/crashreport/qixReport.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"

namespace qix {
namespace {

class RecordingSide : public TQEGuiWindowSide {
 public:
  std::atomic<std::thread::id> clipboardThread{}, presentThread{};
  std::atomic<int> presented{0}, messages{0};
  std::atomic<bool> throwInPresent{false};

 protected:
  bool DoCopyTextToClipboard(const std::u16string&) override {
    clipboardThread = std::this_thread::get_id();
    return true;
  }
  bool DoPresentException(const std::shared_ptr<IQEException>&) override {
    presentThread = std::this_thread::get_id();
    if (throwInPresent) throw std::runtime_error("window code raised");
    ++presented;
    return true;
  }
  bool DoDialogMessage(const IQEException*, uint32_t, uint64_t, int64_t) override {
    ++messages;
    return true;
  }
  bool DoGetScreenMode(int& w, int& h, int& bits) override {
    w = 1280;
    h = 1024;
    bits = 24;
    return true;
  }
};

// A GUI thread that serves the main window's queue until stopped; `serve` false lets it stand still.
class FakeGui {
 public:
  explicit FakeGui(TQEGuiWindowSide& side) : side_(side) {
    plat::SetMainWindow(queue_);
    SetWindowSide(&side_);
    thread_ = std::thread([this] {
      queue_->SetOwnerThread(std::this_thread::get_id());
      started_.set_value();
      while (!stop_) {
        if (waitFor_) {
          // The crashed main thread waits for the handling thread, serving its queue.
          side_.MainThreadWait([this](int ms) {
            queue_->WaitAndProcess(ms);
            return !waitFor_.load();
          });
          continue;
        }
        if (serve_) queue_->WaitAndProcess(10);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    started_.get_future().wait();
  }
  ~FakeGui() {
    stop_ = true;
    waitFor_ = false;
    thread_.join();
    queue_->Shutdown();
    SetWindowSide(nullptr);
    plat::SetMainWindow(nullptr);
  }
  std::thread::id Id() const { return thread_.get_id(); }
  // Stops serving from the GUI thread itself, so that nothing queued afterwards is handled.
  void StopServing() {
    plat::RunOnMainThread([this] { serve_ = false; });
  }
  void EnterWait(bool on) { waitFor_ = on; }
  void Shutdown() { queue_->Shutdown(); }

 private:
  TQEGuiWindowSide& side_;
  std::shared_ptr<plat::MessageQueue> queue_ =
      std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  std::promise<void> started_;
  std::atomic<bool> stop_{false}, serve_{true}, waitFor_{false};
  std::thread thread_;
};

std::shared_ptr<IQEException> Exception(TExceptType type, pid_t crashedThread) {
  auto e = CreateExceptionObject(type, nullptr, 0, true, crashedThread, 0, 0, nullptr, nullptr, esManual, nullptr, 0,
                                 {}, true, std::make_exception_ptr(std::runtime_error("x")));
  e->SetCreateBugReport(false);
  return e;
}

TEST(WindowSideThreads, SlotsOfOtherThreadsRunOnTheGuiThread) {
  RecordingSide side;
  FakeGui gui(side);
  EXPECT_TRUE(side.CopyTextToClipboard(u"text"));
  EXPECT_EQ(side.clipboardThread.load(), gui.Id());
  // The screen mode is read on the GUI thread once and then known to every thread.
  int w = 0, h = 0, bits = 0;
  EXPECT_FALSE(side.GetScreenMode(w, h, bits));
  plat::RunOnMainThread([&] { side.GetScreenMode(w, h, bits); });
  EXPECT_TRUE(side.GetScreenMode(w, h, bits));
  EXPECT_EQ(bits, 24);
  // Posted dialog messages arrive there; posts from four threads all arrive.
  std::vector<std::thread> posters;
  for (int i = 0; i < 4; ++i)
    posters.emplace_back([&] {
      for (int k = 0; k < 25; ++k) side.PostDialogMessage(nullptr, WM_QE_BUGREPORT_CHANGED, 1357, 2468);
    });
  for (auto& t : posters) t.join();
  plat::RunOnMainThread([] {});
  plat::RunOnMainThread([] {});
  EXPECT_EQ(side.messages.load(), 100);
}

TEST(WindowSideThreads, PresentExceptionNeedsAServingGuiThread) {
  RecordingSide side;
  FakeGui gui(side);
  // A worker's exception: shown on the GUI thread.
  const pid_t worker = MainThreadId() + 1;
  EXPECT_TRUE(side.PresentException(Exception(etNormal, worker)));
  EXPECT_EQ(side.presentThread.load(), gui.Id());
  // Frozen: the GUI thread cannot show anything.
  EXPECT_FALSE(side.PresentException(Exception(etFrozen, MainThreadId())));
  // The main thread crashed and does not wait in its loop: no window.
  EXPECT_FALSE(side.PresentException(Exception(etNormal, MainThreadId())));
  EXPECT_EQ(side.presented.load(), 1);
  // It waits for the handling thread in MainThreadWait: the dialog comes.
  gui.EnterWait(true);
  while (!side.MainThreadWaiting()) std::this_thread::yield();
  EXPECT_TRUE(side.PresentException(Exception(etNormal, MainThreadId())));
  EXPECT_EQ(side.presented.load(), 2);
  gui.EnterWait(false);
  // Window code that raises gives the headless answer.
  side.throwInPresent = true;
  EXPECT_FALSE(side.PresentException(Exception(etNormal, worker)));
}

TEST(WindowSideThreads, WaitingCallsGiveUpAtShutdown) {
  RecordingSide side;
  FakeGui gui(side);
  gui.StopServing();  // the GUI thread is busy (say, joining the waiting thread)
  auto result = std::async(std::launch::async, [&] { return side.CopyTextToClipboard(u"text"); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gui.Shutdown();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(side.clipboardThread.load(), std::thread::id());
  // Without a main window every slot answers headless at once.
  EXPECT_FALSE(side.CopyTextToClipboard(u"text"));
  EXPECT_EQ(side.AskSaveFileName(u"t", u"/tmp", u"f"), u"");
}

}  // namespace
}  // namespace qix
