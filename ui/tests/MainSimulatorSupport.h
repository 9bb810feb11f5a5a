#pragma once
// The main window on the hardware simulator: a program folder whose grid is the simulator's loop as
// it is, the window created and shown and its start-up run by hand (boxes scripted), and what the
// tests read back: the simulator's contacts and frame counts, the program's log, the window's queue
// drained until something happened. Test thread only.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/model/tests/CellTestModel.h"
#include "core/model/tests/SystemTestModel.h"
#include "link/tests/SimulatorFixture.h"
#include "platform/Dialogs.h"
#include "testsupport/TestSupport.h"
#include "ui/QMMainForm.h"
#include "ui/tests/MainFormStart.h"

namespace mainsim {

// The simulator's loop as the window meets it: CU1 with four DCMs of four cells (two strings of
// battery 1), CU2 (a thermal controller) with one DCM, a clamp and a probe (battery 2, one string).
// DCM 3 runs a firmware the configuration check accepts (StartWindow sets it in the simulator).
inline std::vector<systest::Row> LoopGrid() {
  using systest::CellRow;
  using systest::Row;
  using systest::UnitRow;
  const char* versions[] = {"02.03", "03.01", "03.01", "02.20"};
  std::vector<Row> rows{UnitRow(1)};
  rows[0].ver = "02.20";
  for (int d = 1; d <= 4; ++d)
    for (int c = 1; c <= 4; ++c) {
      Row r = CellRow(1, d, c, 1, d <= 2 ? 1 : 2, (d - 1) % 2 * 4 + c, "Z", d == 3 ? "ZVTR" : "");
      r.ver = versions[d - 1];
      rows.push_back(r);
    }
  rows.push_back(UnitRow(2, "T"));
  rows.push_back(systest::ClampRow(2, 2, 1, "-300", "50", "T"));
  rows.push_back(systest::ProbeRow(2, 5, 2, 1, "5.0", "45.0", "T"));
  for (int c = 1; c <= 4; ++c) {
    Row r = CellRow(2, 1, c, 2, 1, c, "Z", "");
    r.ver = "02.03";
    rows.push_back(r);
  }
  for (Row& r : rows) r.pt = "2";
  return rows;
}

}  // namespace mainsim

class MainOnSimulator : public SimulatorFixture {
 protected:
  // Starts the simulator, writes the loop's grid and the settings (appended to the link's time-outs),
  // creates and shows the window and runs its configuration and automatic start.
  void StartWindow(const std::string& aSettings = "[Program settings]\nAuto start=0\n",
                   const std::string& aTimeouts = kTimeouts) {
    plat::SetDialogs(&dialogs_);
    StartLoop({}, kShortRests, aTimeouts);
    // The start-up checks the grid: every firmware version in it must be one the program supports.
    ASSERT_EQ(sim_.Command("set CU1.DCM3 Firmware=03.01"), "ok");
    const std::string ini = qmtest::ReadFile(home_ / "quellmark.ini");
    qmtest::WriteFile(home_ / "quellmark.ini", ini + aSettings);
    std::string text = celltest::kHeader + "\r\n";
    for (const systest::Row& r : mainsim::LoopGrid()) text += r.Text() + "\r\n";
    qmtest::WriteFile(home_ / "batconfig.cfg", text);
    mainstart::StartMainForm(form_);
    ASSERT_TRUE(form_->BatteryBuilt());
  }
  void TearDown() override {
    form_.reset();
    plat::SetDialogs(nullptr);
  }

  std::string LogText() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(home_ / "logfiles")) all += qmtest::ReadFile(e.path());
    return all;
  }
  // How many frames of a command the simulator received since its statistics were reset.
  int Frames(const std::string& aCommand) {
    std::smatch m;
    const std::string stats = sim_.Command("stats");
    return std::regex_search(stats, m, std::regex(" " + aCommand + "=(\\d+)")) ? std::stoi(m[1]) : 0;
  }
  // "closed" or "open" for one contact of a control unit's own relays; "" when never addressed.
  std::string Switch(int aCU, int aRelay) {
    std::istringstream in(sim_.Command("get CU" + std::to_string(aCU) + " Switches"));
    const std::string prefix = "0/" + std::to_string(aRelay) + "=";
    for (std::string entry; in >> entry;)
      if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size(), entry.find(':') - prefix.size());
    return "";
  }
  // Drains the window's queue until aDone holds, for at most about aSeconds (scaled); whether it held.
  bool Pump(const std::function<bool()>& aDone, int aSeconds = 60) {
    const auto end = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(aSeconds));
    while (!aDone() && std::chrono::steady_clock::now() < end) form_->WindowQueue()->WaitAndProcess(10);
    return aDone();
  }

  plat::ScriptedDialogs dialogs_;
  std::unique_ptr<TFrmQMMain> form_;
};
