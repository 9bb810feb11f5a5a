#pragma once
// The main window without a display on a program folder of its own, with scripted boxes and a
// password answer the test sets, for the event database's reset and download and the surveillance
// page; and the sqlite3 tool's view of a database file.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "control/QMControl_type.h"
#include "platform/Dialogs.h"
#include "store/tests/StoreTestSupport.h"
#include "store/uDatastore.h"
#include "testsupport/TestSupport.h"
#include "ui/QMMainForm.h"
#include "ui/tests/MainFormStart.h"

namespace mainservicetest {

class MainWindowFixture : public ::testing::Test {
 protected:
  MainWindowFixture() {
    plat::SetDialogs(&dialogs_);
    savedPassword_ = TQmMainHooks::RequestPassword();
    TQmMainHooks::RequestPassword() = [this](const std::string& aCaption) {
      ++passwordAsked_;
      passwordCaption_ = aCaption;
      return passwordGiven_;
    };
  }
  ~MainWindowFixture() override {
    form_.reset();
    TQmMainHooks::RequestPassword() = savedPassword_;
    plat::SetDialogs(nullptr);
  }

  void Create() {
    qmtest::WriteFile(home_ / "quellmark.ini", "[Program settings]\nAuto start=0\n");
    form_ = mainstart::CreateMainForm();
  }
  TQMControl& Control() { return *form_->Control(); }
  std::string LiveFile() const { return (home_ / "quellmark.db3").string(); }

  // One alarm row per call, each on its own cell.
  void SaveAlarms(int aCount) {
    auto store = Control().DataStore();
    ASSERT_TRUE(store);
    for (int i = 0; i < aCount; ++i) {
      ++cell_;
      store->SaveAlarm(storetest::StartEvent(1, 1, cell_, "HV", 1'600'000'000 + cell_).get());
    }
  }
  // The first column of the first row that sqlite3 prints for aSql on aFile.
  static std::string Sql(const std::string& aFile, const std::string& aSql) {
    std::string out = storetest::Sqlite3Tool(aFile, aSql).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  qmtest::ScopedHome home_;
  plat::ScriptedDialogs dialogs_;
  std::unique_ptr<TFrmQMMain> form_;
  bool passwordGiven_ = true;
  int passwordAsked_ = 0;
  std::string passwordCaption_;
  int cell_ = 0;

 private:
  std::function<bool(const std::string&)> savedPassword_;
};

}  // namespace mainservicetest
