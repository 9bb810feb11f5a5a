// The main window's queue driven by the Qt loop: posts from several threads arrive in order and
// wake the loop once per batch, a worker's Send comes back through the loop or is released by
// Shutdown, payloads of dropped messages are freed, and a handler that throws is reported once
// while the other messages still arrive. The file prompts' filters: each pattern shown once, the
// files it names listed in either letter case.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QEventLoop>
#include <QTimer>
#include <QTreeView>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/DialogScript.h"
#include "platform/Messages.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtMessagePump.h"
#include "testsupport/TestSupport.h"

using namespace plat;

namespace {

// Runs the Qt loop until the condition holds or 10 s pass.
bool SpinUntil(const std::function<bool()>& aDone) {
  const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

struct Counted {
  explicit Counted(std::atomic<int>& aLive) : live(&aLive) { ++*live; }
  Counted(Counted&& o) noexcept : live(o.live) { o.live = nullptr; }
  ~Counted() {
    if (live) --*live;
  }
  std::atomic<int>* live;
};

}  // namespace

TEST(QtMessagePump, PostsFromFourThreadsArriveInOrderOnTheGuiThread) {
  constexpr int kThreads = 4, kEach = 3000;
  std::vector<std::vector<int64_t>> seen(kThreads);
  const auto gui = std::this_thread::get_id();
  bool offThread = false;
  auto queue = std::make_shared<MessageQueue>([&](const Message& m) {
    offThread |= std::this_thread::get_id() != gui;
    seen[m.wParam].push_back(m.lParam);
  });
  qt::QtMessagePump pump;
  pump.Attach(queue);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue->Post(WM_USER + 106, static_cast<uint64_t>(t), i);
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(SpinUntil([&] { return queue->Pending() == 0; }));
  EXPECT_FALSE(offThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][static_cast<size_t>(i)], i);
  }
  // Coalesced: posts that arrive before the loop takes its event share that event.
  EXPECT_GE(pump.WakeUps(), 1u);
  EXPECT_LT(pump.WakeUps(), static_cast<uint64_t>(kThreads * kEach));
}

TEST(QtMessagePump, WorkerSendIsAnsweredByTheLoopAndReleasedByShutdown) {
  auto queue = std::make_shared<MessageQueue>(nullptr);
  queue->AddMessageHandler(this, WM_USER + 1, [](const Message& m, int64_t& r) { r = m.lParam * 2; });
  qt::QtMessagePump pump;
  pump.Attach(queue);

  auto answered = std::async(std::launch::async, [&] {
    int64_t result = 0;
    const bool ok = queue->SendTimeout(WM_USER + 1, 0, 21, 10000, &result);
    return ok ? result : -1;
  });
  ASSERT_TRUE(SpinUntil([&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answered.get(), 42);

  // The loop does not run now: only Shutdown can end the wait.
  std::atomic<int> live{0};
  std::atomic<bool> sending{false};
  auto released = std::async(std::launch::async, [&] {
    queue->Post(WM_USER + 2, 0, 0, MakePayload(Counted(live)));
    sending = true;
    return queue->Send(WM_USER + 1, 0, 1);
  });
  while (!sending.load() || queue->Pending() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(live.load(), 1);
  queue->Shutdown();
  EXPECT_FALSE(released.get());
  EXPECT_EQ(live.load(), 0) << "the payload of a dropped message is freed";
  EXPECT_FALSE(queue->Post(WM_USER + 2));
  queue->RemoveMessageHandler(this);
}

TEST(QtMessagePump, AThrowingHandlerIsReportedOnceAndTheRestStillArrive) {
  std::vector<int64_t> seen;
  auto queue = std::make_shared<MessageQueue>([&](const Message& m) {
    if (m.lParam == 2) throw std::runtime_error("handler failed");
    seen.push_back(m.lParam);
  });
  qt::QtMessagePump pump;
  int reports = 0;
  pump.SetExceptionHandler([&] { ++reports; });
  pump.Attach(queue);
  std::thread worker([&] {
    for (int i = 1; i <= 4; ++i) queue->Post(WM_USER + 3, 0, i);
  });
  worker.join();
  ASSERT_TRUE(SpinUntil([&] { return seen.size() == 3 && queue->Pending() == 0; }));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(reports, 1);
}

TEST(QtMessagePump, MessagesQueuedBeforeAttachArriveAtTheFirstTurn) {
  int handled = 0;
  auto queue = std::make_shared<MessageQueue>([&](const Message&) { ++handled; });
  std::thread([&] { queue->Post(WM_USER + 4); }).join();
  qt::QtMessagePump pump;
  pump.Attach(queue);
  EXPECT_TRUE(SpinUntil([&] { return handled == 1; }));
}

// Notices held back after the loop took some wake it by the pump's timer when they are due, with
// no wake-up event of their own: the window shows the last change, and nothing else has to come.
TEST(QtMessagePump, NoticesHeldBackArriveWhenDueWithoutAWakeUpOfTheirOwn) {
  std::vector<uint64_t> seen;
  auto queue = std::make_shared<MessageQueue>([&](const Message& m) { seen.push_back(m.wParam); });
  queue->SetNoticeDelay(std::chrono::milliseconds(50));
  qt::QtMessagePump pump;
  pump.Attach(queue);
  std::thread([&] { queue->PostNotice(WM_USER + 5, 1, 0); }).join();
  ASSERT_TRUE(SpinUntil([&] { return seen.size() == 1; }));
  const uint64_t wakeUps = pump.WakeUps();
  std::thread([&] {
    for (uint64_t i = 2; i <= 50; ++i) queue->PostNotice(WM_USER + 5, i, 0);
  }).join();
  EXPECT_EQ(pump.WakeUps(), wakeUps);
  ASSERT_TRUE(SpinUntil([&] { return seen.size() == 50; }));
  EXPECT_EQ(seen.back(), 50u);
}

// A notice that a worker posts at any step of the pump's drain is taken by the loop: after the
// drain it was handled, or it woke the loop, or the pump's timer is set for it. The drain handles a
// message under a hold of notices that is over; before, a notice posted after the drain's last take
// had neither wake-up nor timer and waited for the next post.
TEST(QtMessagePump, ANoticePostedAtAnyStepOfADrainIsTakenByTheLoop) {
  using Step = MessageQueue::TRoundStep;
  for (const Step step : {Step::Taken, Step::Handled, Step::TakesOver, Step::Ended}) {
    SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step));
    std::vector<uint64_t> notices;
    auto queue = std::make_shared<MessageQueue>([&](const Message& m) {
      if (m.msg == WM_USER + 7) notices.push_back(m.wParam);
    });
    queue->SetNoticeDelay(std::chrono::milliseconds(0));  // a hold is over as soon as it begins
    qt::QtMessagePump pump;
    pump.Attach(queue);
    // The drains are the pump's own, called here so that nothing else runs between them.
    std::thread([&] { queue->PostNotice(WM_USER + 7, 1, 0); }).join();
    ASSERT_EQ(pump.Drain(), 1u);
    std::thread([&] { queue->Post(WM_USER + 8); }).join();
    bool posted = false;
    uint64_t wakeUps = 0;
    queue->SetRoundProbe([&](Step aAt) {
      if (aAt != step || posted) return;
      posted = true;
      wakeUps = pump.WakeUps();
      std::thread([&] { queue->PostNotice(WM_USER + 7, 2, 0); }).join();
    });
    pump.Drain();
    queue->SetRoundProbe(nullptr);
    ASSERT_TRUE(posted);
    const bool handled = notices.size() == 2;
    EXPECT_TRUE(handled || pump.WakeUps() > wakeUps || pump.NoticeTimerActive())
        << "a notice queued with no wake-up and no timer";
    EXPECT_TRUE(SpinUntil([&] { return notices.size() == 2; }));
  }
}

TEST(QtDialogs, FiltersBecomeQtNameFilters) {
  const struct {
    const char* filter;
    const char* qt;
  } cases[] = {
      // A description that names its pattern shows it once (not "(*.dis) (*.DIS)").
      {"Discharge files (*.dis)|*.DIS", "Discharge files (*.dis)"},
      {"Configuration files (*.cfg)|*.CFG|Comma separated files (*.csv)|*.CSV|Backup (*.bak)|*.BAK",
       "Configuration files (*.cfg);;Comma separated files (*.csv);;Backup (*.bak)"},
      {"Data Recordings (*.QMD)|*.QMD|All files (*.*)|*.*", "Data Recordings (*.QMD);;All files (*.*)"},
      // Masks the description's list lacks join it.
      {"Texts (*.txt)|*.TXT;*.log", "Texts (*.txt *.log)"},
      // A description without a list gets the masks; parentheses of words are no list.
      {"Database files|*.db3", "Database files (*.db3)"},
      {"A|*.a|B|*.b;*.c", "A (*.a);;B (*.b *.c)"},
      {"Files (old)|*.x", "Files (old) (*.x)"},
      {"", ""},
      {"no mask", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qt::QtNameFilters(c.filter), c.qt) << c.filter;
}

// The operator's open prompt for discharge files: its filter reads "Discharge files (*.dis)" and
// lists the files of that extension in either case (names from Windows are often in capitals), no
// others.
TEST(QtDialogs, TheOpenPromptShowsItsFilterOnceAndListsItsFilesInAnyCase) {
  qmtest::TempDir dir;
  for (const char* name : {"a.dis", "B.DIS", "c.txt"}) qmtest::WriteFile(dir / name, "x");
  QString shownFilter;
  QStringList listed, last;
  auto stableSince = std::chrono::steady_clock::now();
  // Reads the prompt once its list has stood still for a second, then cancels it.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    auto* view = dialog ? dialog->findChild<QTreeView*>("treeView") : nullptr;
    if (!view) return;
    QStringList names;
    for (int r = 0; r < view->model()->rowCount(view->rootIndex()); ++r)
      names << view->model()->index(r, 0, view->rootIndex()).data().toString();
    names.sort();
    const auto now = std::chrono::steady_clock::now();
    if (names != last || names.isEmpty()) {
      last = names;
      stableSince = now;
      return;
    }
    if (now - stableSince < qmtest::Scaled(std::chrono::seconds(1))) return;
    listed = names;
    shownFilter = dialog->selectedNameFilter();
    dialog->reject();
  });
  poll.start(50);
  QTimer::singleShot(qmtest::ScaledMs(30000), [] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) dialog->reject();
  });
  TOpenDialogOptions options;
  options.title = "Open a discharge file";
  options.initialDir = dir.str();
  options.filter = "Discharge files (*.dis)|*.DIS";
  qt::QtDialogs dialogs;
  EXPECT_EQ(dialogs.PromptForOpenFile(options), std::nullopt);
  EXPECT_EQ(shownFilter.toStdString(), "Discharge files (*.dis)");
  EXPECT_EQ(listed.join(",").toStdString(), "B.DIS,a.dis");
}

// A handler that runs a nested loop (a modal dialog) while messages wait behind it: they are
// handled in that loop, also those whose posts were coalesced into the event being handled; a
// worker's Send among them comes back before the dialog closes.
TEST(QtMessagePump, MessagesBehindAModalHandlerAreHandledInItsLoop) {
  int missed = 0;
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> sent{false};
    bool modalDone = false, sentInModal = false;
    auto queue = std::make_shared<MessageQueue>([&](const Message& m) {
      if (m.msg != 1) return;
      QEventLoop loop;
      // Bounds a round that misses the Send (a busy machine needs far less).
      QTimer::singleShot(qmtest::ScaledMs(10000), &loop, &QEventLoop::quit);
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (sent) loop.quit();
      });
      poll.start(1);
      loop.exec();
      sentInModal = sent;
      modalDone = true;
    });
    qt::QtMessagePump pump;
    pump.Attach(queue);
    // Posts before and after the modal one, then a Send: in some rounds all of them are queued
    // before the loop takes its first event.
    std::thread worker([&] {
      for (int k = 0; k < round % 4; ++k) queue->Post(2, 0, 0);
      queue->Post(1, 0, 0);
      for (int k = 0; k < round % 3; ++k) queue->Post(2, 0, 0);
      queue->Send(3, 0, 0);
      sent = true;
    });
    ASSERT_TRUE(SpinUntil([&] { return modalDone; }));
    missed += !sentInModal;
    ASSERT_TRUE(SpinUntil([&] { return sent.load(); }));
    worker.join();
    if (missed) break;
  }
  EXPECT_EQ(missed, 0);
}
