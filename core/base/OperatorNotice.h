#pragma once
// What the operator must hear at once, also while the log cannot take it (the event store waiting
// for a database that another program holds locked). The program's observer, set by main, writes
// each notice to standard error; without one (the tests) nobody is told.
//
// Threads: any thread tells; the observer is called on that thread, outside the notices' own lock.

#include <functional>
#include <string>
#include <string_view>

void TellOperator(std::string_view aText);
using TOperatorObserver = std::function<void(const std::string& aText)>;
void SetOperatorObserver(TOperatorObserver aObserver);
