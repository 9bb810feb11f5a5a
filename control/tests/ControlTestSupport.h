#pragma once
// A controller on a temporary program folder: a manual clock on UTC, a recording parent window,
// scripted dialogs, the language module, and helpers to write "batconfig.cfg" and "quellmark.ini"
// and to read back the log, the database (sqlite3) and the queued events.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/QMControl_type.h"
#include "core/base/AlarmEvent.h"
#include "core/base/EventQueue.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/files/QMDataGrid.h"
#include "core/model/tests/SystemTestModel.h"
#include "platform/Dialogs.h"
#include "testsupport/TestSupport.h"

namespace controltest {

inline std::string GridText(const std::vector<systest::Row>& rows) {
  std::string text = celltest::kHeader + "\r\n";
  for (const systest::Row& r : rows) text += r.Text() + "\r\n";
  return text;
}

// The calling thread is the window's (it handles the main window's messages) for the object's
// lifetime; the main window before it comes back afterwards.
class WindowThread {
 public:
  WindowThread() : previous_(plat::MainWindow()), queue_(std::make_shared<plat::MessageQueue>([](const plat::Message&) {})) {
    plat::SetMainWindow(queue_);
  }
  ~WindowThread() { plat::SetMainWindow(previous_); }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

 private:
  std::shared_ptr<plat::IMessageSink> previous_;
  std::shared_ptr<plat::MessageQueue> queue_;
};

class Fixture : public ::testing::Test {
 protected:
  Fixture() : sink(std::make_shared<plat::RecordingSink>()) { plat::SetDialogs(&dialogs); }
  ~Fixture() override {
    control.reset();
    plat::SetDialogs(nullptr);
  }

  void WriteIni(const std::string& text) { qmtest::WriteFile(home / "quellmark.ini", text); }
  void WriteGrid(const std::vector<systest::Row>& rows) { qmtest::WriteFile(home / "batconfig.cfg", GridText(rows)); }

  void Create() { control = std::make_unique<TQMControl>(sink); }
  // Loads "batconfig.cfg" and builds the model, as the main window does at start-up.
  void Build() {
    control->Grid().LoadFromFile(control->full_config_filename(), false);
    ASSERT_TRUE(control->BuildBatteriesFromGrid(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  }

  // The day's log file (the manual clock stays on 14 March 2024).
  // Both wait first for the rows handed to the store's writer (and the lines it logs when they land).
  std::string LogText() const {
    if (control) control->FlushStore();
    return qmtest::ReadFile(home / "logfiles" / "QM20240314.log");
  }
  std::string Ini(const std::string& section, const std::string& key) const {
    auto r = qmtest::Run("crudini --get " + qmtest::ShellQuote((home / "quellmark.ini").string()) + " " +
                         qmtest::ShellQuote(section) + " " + qmtest::ShellQuote(key) + " 2>/dev/null");
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return r.exitCode == 0 ? out : "<missing>";
  }
  // The output of an SQL statement on "quellmark.db3" through the sqlite3 tool (rows as
  // "a|b|c", one a line).
  std::string Sql(const std::string& statement) const {
    if (control) control->FlushStore();
    return qmtest::Sqlite3(home / "quellmark.db3", statement).output;
  }
  std::vector<std::unique_ptr<TWSEvent>> TakeEvents() { return control->MemoryEventQueue()->Take(); }

  celltest::Clock clock;
  qmtest::ScopedHome home;
  celltest::MainWindow window;
  std::shared_ptr<plat::RecordingSink> sink;
  plat::ScriptedDialogs dialogs;
  std::unique_ptr<TQMControl> control;
};

}  // namespace controltest
