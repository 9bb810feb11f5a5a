// The please-wait and progress box without its window: areas and the bar, the layout, the screen
// slots, and a window on a fake GUI thread driven from four threads.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/crashreport/qixProgressAlert.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

class AlertMeasure : public IQETextMeasure {
 public:
  int TextWidth(const std::u16string& text) override { return int(text.size()) * 6; }
  void WrappedSize(const std::u16string& text, int width, int& w, int& h) override {
    const int total = TextWidth(text);
    const int lines = std::max(1, (total + width - 1) / width);
    w = std::min(total, width);
    h = lines * 13;
  }
};

TEST(ProgressAlert, AreasMapPositionsOntoTheBar) {
  TIProgressAlert alert(u"title", u"", nullptr);
  alert.AddArea(1000, u"first");
  alert.AddArea(3000, u"");
  EXPECT_EQ(alert.LabelText(), u"first");
  alert.AreaDone();
  EXPECT_EQ(alert.GetCurrentArea(), 1);
  EXPECT_EQ(alert.LabelText(), u"first");  // an empty text takes the one before
  alert.SetPosition(500);
  EXPECT_EQ(alert.BarPos(), 625);
  struct Case {
    int area;
    int current, bar;
  } cases[] = {
      {-1, 1, 625},  // ignored
      {3, 1, 625},   // beyond the number of areas: ignored
      {2, 1, 1000},  // all done: the last area stays, the bar is full
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    alert.SetCurrentArea(c.area);
    EXPECT_EQ(alert.GetCurrentArea(), c.current) << c.area;
    EXPECT_EQ(alert.BarPos(), c.bar) << c.area;
  }
  // Small weights lose precision in the integer division.
  EXPECT_EQ(BarPosition(0, 3, 7, 500), 142);
  EXPECT_EQ(BarPosition(0, 0, 0, 377), 377);
  // Show twice: the second changes nothing; without areas one "Please wait..." area.
  TIProgressAlert wait(u"t", u"", nullptr);
  EXPECT_TRUE(wait.Show(0, true));
  EXPECT_FALSE(wait.Show(0, true));
  EXPECT_EQ(wait.LabelText(), u"Please wait...");
  wait.Close();
  EXPECT_FALSE(wait.Shown());
  EXPECT_TRUE(wait.Show(0, true));  // a closed box can come again
}

TEST(ProgressAlert, LayoutAndPlaces) {
  AlertMeasure measure;
  TProgressAlertMetrics m;
  // A short text beside the icon is centred against 26 pixels; the box is at least 220 wide.
  auto withIcon = LayoutProgressAlert(measure, {u"Please wait..."}, true, m);
  EXPECT_EQ(withIcon.text.x, 51);
  EXPECT_EQ(withIcon.text.y, 12 + (26 - 13) / 2);
  EXPECT_EQ(withIcon.text.h, 26);
  EXPECT_EQ(withIcon.clientWidth, 220);
  EXPECT_EQ(withIcon.bar.y, 26 + 24);
  EXPECT_EQ(withIcon.bar.w, 220 - 22);
  // A later, longer text makes room from the start.
  auto grown = LayoutProgressAlert(measure, {u"short", std::u16string(100, u'x')}, false, m);
  EXPECT_EQ(grown.text.w, 420);
  EXPECT_EQ(grown.text.h, 26);
  EXPECT_EQ(grown.clientWidth, 11 + 420 + 22);
  EXPECT_EQ(grown.height, 26 + m.smallCaptionHeight + m.scrollBarHeight + 2 * m.dialogFrame + 36);
  int x = 0, y = 0;
  const TQERect work{0, 0, 1280, 1000};
  PlaceProgressAlert(false, 2, 1280, 1024, work, 300, 80, x, y);
  EXPECT_EQ(x, 1280 - 300 - 2);
  EXPECT_EQ(y, 1000 - 2 * 80 - 80 - 2);
  PlaceProgressAlert(true, 2, 1280, 1024, work, 300, 80, x, y);
  EXPECT_EQ(x, 490);
  EXPECT_EQ(y, 472);
}

TEST(ProgressAlert, BoxesTakeTheFirstFreeScreenSlot) {
  qmtest::TempDir locks;
  setenv("QUELLMARK_LOCKDIR", locks.path().c_str(), 1);
  std::vector<std::unique_ptr<TIProgressAlert>> boxes;
  for (int i = 0; i < 9; ++i) {
    boxes.push_back(std::make_unique<TIProgressAlert>(u"t", u"", nullptr));
    boxes.back()->Show(0, false);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(boxes[size_t(i)]->Slot(), i);
  EXPECT_EQ(boxes[8]->Slot(), -1);  // none free: slot 0's place
  boxes[3]->Close();
  TIProgressAlert again(u"t", u"", nullptr);
  again.Show(0, false);
  EXPECT_EQ(again.Slot(), 3);
  TIProgressAlert centred(u"t", u"", nullptr);
  centred.Show(0, true);
  EXPECT_EQ(centred.Slot(), -1);
  unsetenv("QUELLMARK_LOCKDIR");
}

// A window on a fake GUI thread that records what it was given.
struct RecordingWindow : IProgressAlertWindow {
  std::atomic<int>* bars;
  std::atomic<int>* last;
  std::thread::id* thread;
  void SetTitle(const std::u16string&) override {}
  void SetText(const std::u16string&) override {}
  void SetBar(int position) override {
    ++*bars;
    *last = position;
    *thread = std::this_thread::get_id();
  }
  void ProcessMessages() override {}
};

TEST(ProgressAlertThreads, PositionsFromFourThreadsReachTheGuiThreadCoalesced) {
  auto queue = std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  plat::SetMainWindow(queue);
  std::atomic<bool> stop{false};
  std::promise<std::thread::id> guiId;
  std::thread gui([&] {
    queue->SetOwnerThread(std::this_thread::get_id());
    guiId.set_value(std::this_thread::get_id());
    while (!stop) queue->WaitAndProcess(5);
    queue->ProcessMessages();
  });
  const std::thread::id guiThread = guiId.get_future().get();
  std::atomic<int> bars{0}, last{-1};
  std::thread::id windowThread;
  std::atomic<int> made{0};
  auto alert = std::make_shared<TIProgressAlert>(
      u"sending", u"",
      [&](const std::u16string&, const std::u16string&, const std::vector<std::u16string>&, bool, int, uintptr_t) {
        ++made;
        auto w = std::make_unique<RecordingWindow>();
        w->bars = &bars;
        w->last = &last;
        w->thread = &windowThread;
        return w;
      });
  for (int i = 0; i < 4; ++i) alert->AddArea(1000, u"area");
  ASSERT_TRUE(alert->Show(0, true));
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int p = 0; p <= 1000; p += 10) alert->SetPosition(p);
    });
  for (auto& w : workers) w.join();
  alert->SetCurrentArea(4);  // all done
  // Everything queued so far has run once this call comes back.
  plat::RunOnMainThread([] {});
  plat::RunOnMainThread([] {});
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(windowThread, guiThread);
  EXPECT_EQ(last.load(), 1000);
  EXPECT_GE(bars.load(), 1);
  alert->Close();
  plat::RunOnMainThread([] {});
  alert.reset();
  stop = true;
  gui.join();
  queue->Shutdown();
  plat::SetMainWindow(nullptr);
}

}  // namespace
}  // namespace qix
