#pragma once
// The main window of a test started as the program starts it, on the program folder that the
// test's QUELLMARK_HOME names: the sample's settings (without the automatic start, so that nothing
// touches a serial port unless a test asks), the window created with its data-manager server on a
// free port, shown, and its start-up timer run by hand. Test thread only.

#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/TestSupport.h"
#include "ui/QMMainForm.h"

namespace mainstart {

// Writes the sample's "quellmark.ini" into aHome, "Auto start" off unless aAutoStart, with aMore
// after it.
inline void WriteSampleSettings(const std::filesystem::path& aHome, const std::string& aMore = {},
                                bool aAutoStart = false) {
  std::string ini = qmtest::ReadFile(qmtest::SourceDir() / "app/sample/quellmark.ini");
  const auto at = ini.find("Auto start=1");
  if (at != std::string::npos && !aAutoStart) ini.replace(at, 12, "Auto start=0");
  qmtest::WriteFile(aHome / "quellmark.ini", ini + aMore);
}

// The window with its data-manager server on a free port (the other servers on aPorts' ports).
inline std::unique_ptr<TFrmQMMain> CreateMainForm(TQmServerPorts aPorts = {}) {
  aPorts.DataManager = 0;
  return std::make_unique<TFrmQMMain>(nullptr, aPorts);
}

// The window created into aForm (which holds it while it starts), shown, and its start-up timer
// run: the configuration read, the model built and the servers started when the folder allows
// (BatteryBuilt tells).
inline void StartMainForm(std::unique_ptr<TFrmQMMain>& aForm, TQmServerPorts aPorts = {}) {
  aForm = CreateMainForm(aPorts);
  aForm->Show();
  aForm->OnTimer_ConfigAndAutoStart(aForm->AutoStartTimer);
}

// The sample installation in aHome (its settings with aMoreIni after them, and its batconfig.cfg),
// and the window started on it with Modbus and discovery on free ports.
inline void StartOnSample(std::unique_ptr<TFrmQMMain>& aForm, const std::filesystem::path& aHome,
                          const std::string& aMoreIni = {}) {
  WriteSampleSettings(aHome, aMoreIni);
  std::filesystem::copy_file(qmtest::SourceDir() / "app/sample/batconfig.cfg", aHome / "batconfig.cfg");
  TQmServerPorts ports;
  ports.Modbus = 0;
  ports.Locator = 0;
  StartMainForm(aForm, ports);
}

}  // namespace mainstart
