#pragma once
// The link on the real serial-port component, talking over a pseudo-terminal to the qmsim program
// that stands in for the hardware. The simulator's end is linked as "dev/COM2" in a temporary
// program folder, so the port opens by number as it does in the program.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/QMConfig.h"
#include "link/PComm.h"
#include "link/QMComms.h"
#include "testsupport/TestSupport.h"
#include "tools/qmsim/SimProcess.h"

inline const char* kLoopInstallation = R"(
[CU1]
Firmware=02.20
DCMs=4
Current=12.5,-30
Temperature=24.5,26
Errors=0,0,1,0,0,2,0
[CU1.DCM1]
Model=dcm3
Firmware=02.03
Voltage=2.101,2.102,2.103,2.104
Ohmic=3.8,3.9,4.0,4.1
[CU1.DCM2]
Model=dcm3s
Firmware=03.01
Voltage=2.05,2.06,2.07,2.08
Ohmic=4.2
[CU1.DCM3]
Model=DCM5
Firmware=02.10
Options=ZVTR
Voltage=2.2,2.21,2.22,2.23
Ohmic=3.5,3.6,3.7,3.8
Temperature=23.5,24,24.5,25
Ripple=0.015
[CU1.DCM4]
Model=dcm2
Firmware=02.20
Voltage=1.9
[CU2]
Type=T
Firmware=01.01
DCMs=1
Current=100
Temperature=30
)";

class SimulatorFixture : public ::testing::Test {
 protected:
  // Short rests on both sides keep the tests quick; the link still paces every command.
  static constexpr const char* kShortRests = "Baud=9600\nIlaRest=20\nSuaRest=50\n";
  static constexpr const char* kTimeouts = "ILA=20\nSUA=50\nDefault=1000\nRZD=1000\n";
  void StartLoop(std::vector<std::string> args = {}, const std::string& loop = kShortRests,
                 const std::string& timeouts = kTimeouts) {
    qmtest::WriteFile(home_ / "quellmark.ini", "[Timeouts]\n" + timeouts);
    config_ = std::make_unique<TQMConfig>(nullptr, home_ / "quellmark.ini");
    qmtest::WriteFile(home_ / "installation.ini", "[Loop]\n" + loop + kLoopInstallation);
    args.insert(args.end(), {"--link", (home_ / "dev" / "COM2").string(), (home_ / "installation.ini").string()});
    std::string err;
    ASSERT_TRUE(sim_.Start(QMSIM_PROGRAM, args, err)) << err;
    InitializeLink();
    SetLinkTimeouts(&config_->Timeouts());
    SetLinkPort(port_);
  }
  ~SimulatorFixture() override {
    SetLinkPort(nullptr);
    SetLinkTimeouts(nullptr);
    SetRS485Mode(rsHalfDuplex);
  }

  qmtest::ScopedHome home_;
  std::unique_ptr<TQMConfig> config_;
  qmsim::SimProcess sim_;
  std::shared_ptr<TPComm> port_ = std::make_shared<TPComm>();
};
