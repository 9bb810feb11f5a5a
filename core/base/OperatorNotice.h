#pragma once
// What the operator must hear at once, also while the log cannot take it (the event store waiting
// for a database that another program holds locked). The program's observer, set by main, writes
// each notice to standard error; without one (the tests) nobody is told. A collector gathers the
// notices told while it lives, for a window that comes later (the start's notices: a set of files
// put back, settings refused).
//
// Threads: any thread tells; the observer is called on that thread, outside the notices' own lock.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/OperatorText.h"

void TellOperator(std::string_view aText);
// The same of a line of the language file: its English on the console, the line itself kept by a
// collector, so that the window says it in the operator's language.
void TellOperator(const TOperatorText& aText);
using TOperatorObserver = std::function<void(const std::string& aText)>;
void SetOperatorObserver(TOperatorObserver aObserver);

// What the operator must act on while the window is open (a set of files put back): told as
// TellOperator tells it, and handed to the window's observer too when one is set. While a collector
// lives (the start) the collector keeps it instead, for the window's box of the start's notices.
void TellOperatorInWindow(const TOperatorText& aText);
// The window's observer: called on the telling thread, outside the notices' own lock; it posts.
using TWindowNoticeObserver = std::function<void(const TOperatorText& aText)>;
void SetWindowNoticeObserver(TWindowNoticeObserver aObserver);

// What the observer writes, without being kept by a collector: what the operator is told at the
// console only (a setting read otherwise than written).
void SayOnConsole(std::string_view aText);

// While it lives, every notice told (on any thread) is kept in it too, in order. One at a time:
// a collector made while another lives keeps nothing.
class TNoticeCollector {
 public:
  TNoticeCollector();
  ~TNoticeCollector();
  TNoticeCollector(const TNoticeCollector&) = delete;
  TNoticeCollector& operator=(const TNoticeCollector&) = delete;
  // The notices kept so far, which it keeps no more (a plain text told kept as it is).
  std::vector<TOperatorText> Take();

 private:
  friend void TellOperator(const TOperatorText& aText);
  void Keep(TOperatorText aText);
  std::mutex fLock;
  std::vector<TOperatorText> fNotices;
};
