// Logs written from several threads at once: no line is lost or mixed with another.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/orm/KorLog.h"
#include "platform/Files.h"
#include "testsupport/TestSupport.h"

using namespace kor;
namespace fs = std::filesystem;

namespace {

// The event lines of a log file (after its header).
std::vector<std::string> EventLines(const std::string& path) {
  std::string text = qmtest::ReadFile(path);
  std::vector<std::string> lines;
  size_t p = text.find("\r\r");
  if (p == std::string::npos) return lines;
  p += 2;
  for (;;) {
    size_t crlf = text.find("\r\n", p);
    if (crlf == std::string::npos) break;
    lines.push_back(text.substr(p, crlf - p));
    p = crlf + 2;
  }
  EXPECT_EQ(p, text.size()) << "bytes after the last line";
  return lines;
}

// Runs Body(thread number) on Threads threads started together.
template <class F>
void OnThreads(int Threads, F&& Body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < Threads) std::this_thread::yield();
      Body(t);
    });
  for (auto& th : threads) th.join();
}

}  // namespace

TEST(KorLogThreads, EightThreadsThroughOneFamilyLoseNoLine) {
  qmtest::TempDir dir;
  TKorLogFamily* f = TKorLog::Family();
  f->SetDestinationPath(dir.str());
  f->SetLevel({sllInfo, sllEnter, sllDebug});
  f->SetBufferSize(1024);  // many flushes while the threads write
  f->SetAutoFlushTimeOut(1);
  constexpr int kThreads = 8, kLines = 3000;
  // Each thread writes its lines at full speed, then one a millisecond until the flush thread has
  // had a turn or two, so that its flushes run between the threads' lines.
  std::vector<int> written(kThreads);
  auto start = std::chrono::steady_clock::now();
  OnThreads(kThreads, [&](int t) {
    TKorLog* log = TKorLog::Add();
    int i = 0;
    for (; i < kLines || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2200); ++i) {
      if (i % 500 == 0) {
        auto traced = TKorLog::Enter("Batch");
        log->Log(sllDebug, "thread % batch %", {t, i});
      }
      log->Log(sllInfo, "thread % line % text %", {t, i, std::string_view("with\r\ncontrols")});
      if (i >= kLines) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    written[size_t(t)] = i;
  });
  TKorLog* log = TKorLog::Add();
  log->Flush(true);
  EXPECT_EQ(log->RecursionCount(), 0);

  std::vector<std::string> lines = EventLines(log->FileName());
  std::regex info("\\d{8} \\d{8} info  \t*thread (\\d) line (\\d+) text with  controls");
  std::regex other("\\d{8} \\d{8}(  [+-]    \t*Batch( \\d\\d\\.\\d{3}\\.\\d{3})?| debug \t*thread \\d batch \\d+)");
  std::set<std::pair<int, int>> seen;
  size_t others = 0;
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, info)) {
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << "twice: " << line;
    } else {
      EXPECT_TRUE(std::regex_match(line, other)) << line;
      ++others;
    }
  }
  size_t total = 0, batches = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += size_t(written[size_t(t)]);
    batches += size_t(written[size_t(t)] + 499) / 500;
    // Every line of the thread, each once.
    EXPECT_TRUE(seen.count({t, 0}) && seen.count({t, written[size_t(t)] - 1})) << t;
  }
  EXPECT_EQ(seen.size(), total);
  EXPECT_EQ(others, batches * 3);
}

TEST(KorLogThreads, PerThreadLogsAndThreadsBeyondTheSlots) {
  qmtest::TempDir dir;
  // The first family has a slot in every thread: one file per thread.
  TKorLogFamily* first = TKorLog::Family();
  first->SetDestinationPath((dir / "own").string());
  fs::create_directories(dir / "own");
  first->SetLevel({sllInfo});
  first->SetPerThreadLog(true);
  ASSERT_LT(first->Ident(), 16);
  // Families up to ident 16; the last one has no slot left and shares one log between threads.
  std::vector<TKorLogFamily*> families;
  TKorLogFamily* last = nullptr;
  while (!last || last->Ident() < 16) {
    last = new TKorLogFamily(plat::ClassInfoFor<TKorLog>());
    families.push_back(last);
  }
  last->SetDestinationPath((dir / "shared").string());
  fs::create_directories(dir / "shared");
  last->SetLevel({sllInfo});
  last->SetPerThreadLog(true);

  constexpr int kThreads = 4, kLines = 500;
  std::vector<TKorLog*> own(kThreads), shared(kThreads);
  OnThreads(kThreads, [&](int t) {
    own[t] = first->KorLog();
    shared[t] = last->KorLog();
    for (int i = 0; i < kLines; ++i) {
      own[t]->Log(sllInfo, "own % %", {t, i});
      shared[t]->Log(sllInfo, "shared % %", {t, i});
    }
    own[t]->Flush(false);
  });
  std::set<std::string> files;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(shared[t], shared[0]);
    files.insert(own[t]->FileName());
    EXPECT_EQ(EventLines(own[t]->FileName()).size(), size_t(kLines));
  }
  EXPECT_EQ(files.size(), size_t(kThreads));
  shared[0]->Flush(false);
  std::string sharedName = fs::path(shared[0]->FileName()).filename().string();
  EXPECT_TRUE(std::regex_match(sharedName, std::regex(plat::ProgramFile().stem().string() + " \\d{8} \\d{6}\\.log")))
      << sharedName;
  EXPECT_EQ(EventLines(shared[0]->FileName()).size(), size_t(kThreads) * kLines);
  for (TKorLogFamily* f : families) delete f;
}
