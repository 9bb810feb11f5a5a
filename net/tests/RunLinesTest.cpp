// The lines of the summary pages and the Modbus date-time blocks that show a moment only when it
// belongs to this run of scanning (the last discharge, of the system and of a battery, the last and
// next voltage scan) or came after another (the last ohmic scan after the last discharge), on a
// controller driven pass by pass under the manual clock while its wall clock steps back and forward.

#include <gtest/gtest.h>

#include <string>

#include "../../control/tests/ControlTestSupport.h"
#include "../../control/tests/ScheduleTestSupport.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/uQMSystem.h"
#include "net/QMControlModbus.h"
#include "net/QMControlPages.h"
#include "net/qmHTTPPageProducer.h"
#include "platform/Clock.h"
#include "platform/Format.h"

using systest::CellRow;
using systest::ClampRow;
using systest::UnitRow;

namespace {

constexpr uint16_t kNone = 0x8000;

class RunLines : public controltest::Fixture {
 protected:
  void SetUp() override {
    // One battery whose string has a clamp, so that a discharge is seen and recorded.
    WriteGrid({UnitRow(1), ClampRow(1, 1, 1, "50", ""), CellRow(1, 1, 1, 1, 1, 1), CellRow(1, 1, 2, 1, 1, 2)});
    Create();
    Build();
    TqmTagValueSetup setup;
    setup.System = &control->System();
    setup.Controller = [this] { return ControllerStateOf(*control); };
    values = std::make_unique<TqmTagValues>(setup);
    modbus = ModbusAccessOf(*control);
  }

  std::string Tag(const std::string& aTag) {
    return plat::ReplaceTags(aTag, [this](plat::TTag tag, const std::string& name, plat::TTagParams& params,
                                          std::string& out) {
      if (tag == plat::TTag::tgCustom) out = (*values)(name, params);
    });
  }
  // Six registers from r: year, month, day, hour, minute, second.
  std::vector<uint16_t> Block(int r) {
    std::vector<uint16_t> words;
    for (int i = 0; i < 6; ++i) words.push_back(static_cast<uint16_t>(TQMModbusSystem::SystemInput(modbus, r + i)));
    return words;
  }
  static std::vector<uint16_t> Parts(TDateTime t) {
    const plat::DateParts d = plat::DecodeDate(t);
    const plat::TimeParts tm = plat::DecodeTime(t);
    return {static_cast<uint16_t>(d.year), static_cast<uint16_t>(d.month), static_cast<uint16_t>(d.day),
            static_cast<uint16_t>(tm.hour), static_cast<uint16_t>(tm.minute), static_cast<uint16_t>(tm.second)};
  }

  // A pass of the battery with every string at aAmps, as the scan thread makes it.
  void CurrentPass(double aAmps) {
    TBattery& battery = *control->System().Batteries().Items(0);
    {
      TModelWriteGuard g;
      TBattery_string& s = *battery.Strings(0);
      for (int c = 0; c < s.CellCount(); ++c) s.GetCells(c)->SetVoltage(2.2, 1, 0);
      s.OnAfterVoltageReadings(1);
      s.GetCurrentClamps(0)->SetCurrent(aAmps);
      s.SetCurrent(aAmps);
      battery.SumPowerAfterScan(smVoltage);
    }
    control->WriteChargeData(&battery);
  }
  // A discharge of 12 s, passes every 3 s; the wall-clock time of its end.
  TDateTime Discharge() {
    for (int i = 0; i < 5; ++i) {
      clock.AdvanceSeconds(3);
      CurrentPass(-60);
    }
    clock.AdvanceSeconds(3);
    CurrentPass(0);
    EXPECT_EQ(control->DischargeState(), csInactive);
    return plat::Now();
  }

  std::unique_ptr<TqmTagValues> values;
  TModbusModelAccess modbus;
};

}  // namespace

// Each case is one run of scanning: started at 10:01, the wall clock steps by the case's step 10 s
// later, a discharge is recorded, the clock steps by as much again, and the day's voltage and
// ohmic passes run. Every moment of the run shows, by the name the wall clock gave it, however far
// that name lies before the start's; and the next run shows none of them, however far their names
// lie after its start (the run before it left its moments a day or two ahead of the clock).
TEST_F(RunLines, TheLinesShowExactlyTheMomentsOfThisRunWhateverTheWallClockDid) {
  const double steps[] = {-60, -3600, -86400, 60, 3600, 86400};
  for (const double step : steps) {
    SCOPED_TRACE("stepped by " + std::to_string(static_cast<int>(step)) + " s, twice");
    clock.Set(plat::EncodeDateTime(2024, 3, 14, 10, 0, 0, 0));
    clock.AdvanceSeconds(60);
    control->OnBeforeScanningStarts();
    {
      SCOPED_TRACE("nothing of the runs before");
      EXPECT_EQ(Tag("<#SystemInfo DataType=LastDischargeTime>"), "Unknown");
      EXPECT_EQ(Tag("<#BatteryInfo DataType=LastDischargeTime BatteryID=0>"), "");
      EXPECT_EQ(Tag("<#SystemInfo DataType=LastVoltageScanTime>"), "");
      EXPECT_EQ(Block(384), std::vector<uint16_t>(6, kNone));
      EXPECT_EQ(Block(390), std::vector<uint16_t>(6, kNone));
    }

    clock.AdvanceSeconds(10);
    clock.StepSeconds(step);
    const TDateTime discharged = Discharge();
    clock.AdvanceSeconds(10);
    clock.StepSeconds(step);
    const TDateTime voltage = plat::Now();
    ASSERT_EQ(scheduletest::Pass(*control), smVoltage);
    clock.AdvanceSeconds(30);
    const TDateTime ohmic = plat::Now();
    ASSERT_EQ(scheduletest::Pass(*control), smOhmic);
    clock.AdvanceSeconds(30);

    const std::string shown = plat::FormatDateTime("mm-dd-yyyy hh:nn:ss", discharged);
    const std::string link = Tag("<#SystemInfo DataType=LastDischargeTime>");
    EXPECT_NE(link.find("\">" + shown + "</A>"), std::string::npos) << link;
    EXPECT_EQ(Tag("<#BatteryInfo DataType=LastDischargeTime BatteryID=0>"), shown);
    EXPECT_EQ(Tag("<#SystemInfo DataType=LastVoltageScanTime>"), plat::FormatDateTime("hh:nn am/pm", voltage));
    // Hourly voltage scans: the next at the start of the following hour.
    const TDateTime next = plat::DateOf(voltage) + (plat::DecodeTime(voltage).hour + 1) * plat::OneHour;
    EXPECT_EQ(Tag("<#SystemInfo DataType=NextVoltageScanTime>"), plat::FormatDateTime("hh:nn am/pm", next));
    EXPECT_EQ(Block(384), Parts(discharged));
    EXPECT_EQ(Block(390), Parts(voltage));
    EXPECT_EQ(Block(396), Parts(ohmic));  // after the discharge

    // A discharge after the ohmic scan, the wall clock set back across both first: the ohmic scan
    // no longer came after the last discharge.
    clock.StepSeconds(-2 * std::abs(step));
    const TDateTime later = Discharge();
    EXPECT_EQ(Block(384), Parts(later));
    EXPECT_EQ(Block(396), std::vector<uint16_t>(6, kNone));

    bool restart = false;
    control->OnAfterScanningStops(restart);
  }
}
