/*
 * Builds the battery model from the configuration grid and answers for it as a whole: summarised
 * limits, alarm states, charge states and thermal states. Control units and their DCMs are created
 * first, then batteries with their strings, probes and cells, because a cell is tied to a DCM that
 * must already exist. Row numbers of the grid link the two sides: the model remembers its rows,
 * and the grid keeps plain pointers to the cells and probes. Access goes through a read or write
 * guard on the model, and the methods that take the grid's lock as well take it second.
 * String-level limits also live in a settings file, and the methods that need both the file and
 * the model let go of one before taking the other.
 */
#include "core/model/uQMSystem.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <tuple>

#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/base/UiServices.h"
#include "core/files/QMDataGrid.h"
#include "core/files/uXConfig.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/LimitGate.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "core/model/uChargeData.h"
#include "platform/Clock.h"
#include "platform/Format.h"

namespace {

constexpr std::string_view kDefaultName = "Quellmark";
// Null until a function is installed. Atomic, so that it may be set on one thread while another
// constructs a system.
std::atomic<TDefaultSystemNameFunc> gDefaultSystemName{nullptr};

// Loads the pointer once, so that the null test and the call see the same function. An exception
// from the function is logged and the built-in name used, which keeps the constructor of TQMSystem
// from failing over a name.
std::string InitialName() {
  const TDefaultSystemNameFunc name = gDefaultSystemName.load();
  if (!name) return std::string(kDefaultName);
  try {
    return name(std::string(kDefaultName));
  } catch (const std::exception& e) {
    LogException(e);
    return std::string(kDefaultName);
  }
}

// The cell and probe objects the grid keeps beside their rows.
constexpr int kObjectCol = gridcol::Celllbl;
// Cells and probes hold their row as 16 bits.
constexpr int kMaxModelRow = 65535;

// Guards the narrowing of the row to uint16_t in AddCellsToString: row 65535 passes, whereas row
// 65536 would wrap to 0, the heading row, and tie the cell to the wrong line without any error.
void CheckModelRow(int aRow) {
  if (aRow > kMaxModelRow)
    throw EQMSystem(plat::Format("Error: Row %d of the configuration is beyond the %d rows the model can hold", aRow,
                                 kMaxModelRow));
}

// A number of a row's cell that must be within [aLow, 255]; an empty cell reads as aEmpty.
int RowNumber(const TQMDataGrid& aGrid, int aCol, int aRow, int aLow, int aEmpty, std::string_view aWhat) {
  const std::string text = aGrid.Cells(aCol, aRow);
  if (text.empty() && aEmpty >= aLow) return aEmpty;
  int32_t n;
  if (!plat::TryStrToInt(text, n) || n < aLow || n > kMaxGridNumber)
    throw EQMSystem(plat::Format("Error: The %s number \"%s\" in row %d of the configuration is not a number from %d to %d",
                                 aWhat, text, aRow, aLow, kMaxGridNumber));
  return n;
}

// The channel of a DCM row ("V" or "Z"), where one channel measures one cell; 0 for a row of
// another type or without a channel. (A control unit's clamp or probe may serve several strings,
// one row each.)
int DCMChannel(TQMDataGrid& aGrid, int aRow) {
  // A channel that is no number, or is below 1, also gives 0, so such a row takes no part in the
  // duplicate check of CreateControlUnits.
  const THardwareType type = TDataRow(&aGrid, aRow).HardwareType();
  if (type != htDCMV && type != htDCMZ) return 0;
  int32_t channel;
  return plat::TryStrToInt(aGrid.Cells(gridcol::CH, aRow), channel) && channel >= 1 ? channel : 0;
}

// What the per-string settings file holds for one string element, every value through its reader:
// the limits through the gate, the thermal switch in any usual spelling. A value that is absent is
// nullopt and changes nothing. A value that cannot be read (a limit, which has no safe default, or
// the thermal switch) or a name given twice in the string refuses the string's settings: it takes
// none of them, and the line that says why is among the notes.
struct TStringSettings {
  // Both numbers count from 1 as in the file, and -1 stands for not yet read. ReadStringSettings
  // adds an element to its result only after both have been read.
  int battNo = -1, strNo = -1;
  std::optional<TLimit<limitkind::Recharge>> recharge;
  std::optional<TLimit<limitkind::StringVoltage>> svHigh, svLow;
  std::optional<TLimit<limitkind::RippleVoltage>> ripple;
  std::optional<TLimit<limitkind::ThermalVoltage>> thermalVoltage;
  std::optional<TLimit<limitkind::ThermalTemperature>> thermalTemperature;
  std::optional<bool> thermalEnabled;
  bool refused = false;
};

std::string ChildAttribute(const xmldom::IXMLNodePtr& aNode, std::string_view aChild, std::string_view aName) {
  return TXConfig::AttributeNamed(TXConfig::ChildNamed(aNode, aChild), aName);
}

// A battery's or string's "number" attribute: a whole number, or nullopt.
std::optional<int> ElementNumber(const std::string& aText) {
  // Zero and negative numbers pass here, since they are whole numbers; LoadXmlConfig drops them
  // when it looks the string up.
  int32_t n = 0;
  const std::string text(TrimSetting(aText));
  if (!text.empty() && plat::TryStrToInt(text, n)) return n;
  return std::nullopt;
}

// Why a limit's text is refused, as the notes say it.
TOperatorText LimitNote(const TLimitVerdict& aVerdict, const char* aField, int aBattNo, int aStrNo,
                        const std::string& aText) {
  // The message arguments go by position: field, battery, string, text. The two range messages
  // take the bound that was broken as a fifth, so this order and the message texts must change
  // together.
  const std::vector<TOperatorText> named{AsIs(aField), AsIs(plat::IntToStr(aBattNo)), AsIs(plat::IntToStr(aStrNo)),
                                         AsIs(aText)};
  if (aVerdict.check == TLimitRange::TCheck::lcTooHigh || aVerdict.check == TLimitRange::TCheck::lcTooLow) {
    std::vector<TOperatorText> args = named;
    args.push_back(AsIs(SettingNumber(aVerdict.bound)));
    return Said(aVerdict.check == TLimitRange::TCheck::lcTooHigh ? "strXcfgLimitTooHigh" : "strXcfgLimitTooLow", args);
  }
  return Said("strXcfgLimitNotANumber", named);
}

// Every string element of the file, in document order, its names taken in any case; what the reader
// does not take is said in aNotes, in document order after the names it does not know.
std::vector<TStringSettings> ReadStringSettings(const TXConfig& aConfig, std::vector<TOperatorText>& aNotes) {
  // Fills aNotes and returns the elements; it neither touches the model nor checks that a battery
  // or string exists. That is left to the two callers, one of which runs before there is a model.
  std::vector<TStringSettings> found;
  const std::vector<TXConfig::TNote> names = aConfig.NameNotes();
  for (const TXConfig::TNote& n : names) aNotes.push_back(n.Said);
  // A name given twice in a battery or a string: which one is meant cannot be told.
  const auto refusedByName = [&names](const xmldom::IXMLNodePtr& aBattery, const xmldom::IXMLNodePtr& aString) {
    // A note without a string concerns the battery itself and so refuses all of that battery's
    // strings; one with a string refuses that string alone. Nodes are compared by identity, not by
    // number, so two elements bearing the same number are judged separately.
    return std::any_of(names.begin(), names.end(), [&](const TXConfig::TNote& n) {
      return n.Refuses && n.Battery.get() == aBattery.get() && (!n.String || n.String.get() == aString.get());
    });
  };
  for (const xmldom::IXMLNodePtr& battery : aConfig.Batteries()) {
    const std::string battText = TXConfig::AttributeNamed(battery, "number");
    const std::optional<int> battNo = ElementNumber(battText);
    // Without a battery number none of the strings below can be addressed, so the whole element is
    // passed over with a single note.
    if (!battNo) {
      aNotes.push_back(Said("strXcfgBatteryNumber", {AsIs(battText)}));
      continue;
    }
    for (const xmldom::IXMLNodePtr& string : TXConfig::ChildrenNamed(battery, "string")) {
      TStringSettings s;
      s.battNo = *battNo;
      const std::string strText = TXConfig::AttributeNamed(string, "number");
      const std::optional<int> strNo = ElementNumber(strText);
      if (!strNo) {
        aNotes.push_back(Said("strXcfgStringNumber", {AsIs(strText), AsIs(plat::IntToStr(*battNo))}));
        continue;
      }
      s.strNo = *strNo;
      s.refused = refusedByName(battery, string);
      // Serves all six limits: the optional's type is derived from the range, so a recharge limit
      // cannot end up in a ripple field. Empty text returns nullopt without a note, meaning
      // absent. Text that the gate refuses also returns nullopt, but marks the string as refused;
      // it is then judged a second time to learn which bound, if any, it broke.
      const auto limit = [&](const auto& aRange, const char* aField, const std::string& aText) {
        std::optional<decltype(TLimitGate::NotSet(aRange))> taken;
        if (aText.empty()) return taken;
        std::string why;
        taken = TLimitGate::Read(aRange, aText, aField, why);
        if (!taken) {
          s.refused = true;
          aNotes.push_back(LimitNote(TLimitGate::Judge(aRange, aText), aField, s.battNo, s.strNo, aText));
        }
        return taken;
      };
      s.recharge = limit(limitrange::kRecharge, "rechargeLimit", TXConfig::AttributeNamed(string, "rechargeLimit"));
      s.svHigh = limit(limitrange::kStringVoltage, "stringVoltage.highLimit",
                       ChildAttribute(string, "stringVoltage", "highLimit"));
      s.svLow = limit(limitrange::kStringVoltage, "stringVoltage.lowLimit",
                      ChildAttribute(string, "stringVoltage", "lowLimit"));
      s.ripple = limit(limitrange::kRippleVoltage, "rippleVoltage.highLimit",
                       ChildAttribute(string, "rippleVoltage", "highLimit"));
      const xmldom::IXMLNodePtr thermal = TXConfig::ChildNamed(string, "thermal");
      s.thermalVoltage =
          limit(limitrange::kThermalVoltage, "thermal.limits.voltage", ChildAttribute(thermal, "limits", "voltage"));
      s.thermalTemperature = limit(limitrange::kThermalTemperature, "thermal.limits.temperature",
                                   ChildAttribute(thermal, "limits", "temperature"));
      const std::string enabled = TXConfig::AttributeNamed(thermal, "enabled");
      // A switch that is blank after trimming counts as absent and leaves the string's present
      // setting alone. Only text that is there but cannot be read as a switch refuses the string.
      if (!TrimSetting(enabled).empty()) {
        s.thermalEnabled = TXConfig::AsBool(enabled);
        if (!s.thermalEnabled) {
          s.refused = true;
          aNotes.push_back(Said("strXcfgNotASwitch", {AsIs(plat::IntToStr(s.battNo)), AsIs(plat::IntToStr(s.strNo)),
                                                      AsIs(enabled)}));
        }
      }
      // Refused elements are returned too, so that CheckXmlConfig can still report that their
      // string does not exist. Whoever applies the result must therefore test the refused flag.
      found.push_back(std::move(s));
    }
  }
  return found;
}

// Why the thermal protection a string would have after the file is refused: switched on without both
// limits, it would detect nothing (a runaway needs a cell voltage above one limit and a temperature
// above the other), as the thermal form refuses. Empty when it is taken.
TOperatorText ThermalPairRefusal(const TStringSettings& aSettings, bool aEnabled, double aVoltage, double aTemperature) {
  // Judges the outcome of the merge: what the file gives wins, and what it leaves out comes from
  // the string. If the file switches protection on with a voltage of 2.4 and no temperature, a
  // string holding temperature 40 accepts it, while a string holding 0 is refused because 0 means
  // not set.
  const bool enabled = aSettings.thermalEnabled.value_or(aEnabled);
  const double voltage = aSettings.thermalVoltage ? aSettings.thermalVoltage->Value() : aVoltage;
  const double temperature = aSettings.thermalTemperature ? aSettings.thermalTemperature->Value() : aTemperature;
  if (!enabled || (voltage > 0 && temperature > 0)) return {};
  const auto shown = [](double aLimit) { return aLimit > 0 ? AsIs(plat::FloatToStr(aLimit)) : Said("strNotSet"); };
  return Said("strXcfgThermalWithoutLimits", {AsIs(plat::IntToStr(aSettings.battNo)),
                                              AsIs(plat::IntToStr(aSettings.strNo)), shown(voltage), shown(temperature)});
}

// The four string-level limits that the settings file keeps for alarm requests.
// The model takes limits only from a grid whose every limit cell holds a limit: the gate of the
// configuration grid (a model built or reloaded from anything else would hold an infinite limit, or
// one turned into "not set").
void RequireGridLimits(const TQMDataGrid& aGrid) {
  // Throws with all refusals at once, not just the first. Callers run it before they change
  // anything, so a refused grid leaves the model as it was.
  if (std::vector<std::string> refusals = aGrid.LimitRefusals(); !refusals.empty())
    throw EGridLimit(std::move(refusals), "the configuration");
}

}  // namespace

// Affects only systems constructed afterwards, because the name is fetched once, in the
// constructor.
void SetDefaultSystemNameFunc(TDefaultSystemNameFunc aFunc) { gDefaultSystemName = aFunc; }

// -----------------------------------------------------------------------------------------------
// Lists

TBatteryList::~TBatteryList() { Clear(); }

// Any index outside the list gives null, so lookups can pass on numbers from a request or a file
// unchecked and test only the result.
TBattery* TBatteryList::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  return fItems[static_cast<size_t>(aIndex)].get();
}

// Takes ownership. A null battery is dropped, so the list has no gaps, and the loops over it
// dereference its items without a test.
void TBatteryList::Add(std::unique_ptr<TBattery> aBattery) {
  if (aBattery) fItems.push_back(std::move(aBattery));
}

// Destroys the batteries from last to first. The standard leaves the order of vector::clear open,
// so the loop is what fixes it.
void TBatteryList::Clear() {
  while (!fItems.empty()) fItems.pop_back();
}

// Same fixed order as for the batteries: the last unit goes first.
TCUList::~TCUList() {
  while (!fItems.empty()) fItems.pop_back();
}

// Null has two meanings here: an index outside the list, or a slot that Grow made and no unit has
// filled. Callers have to expect null even below Count().
TControlUnit* TCUList::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  return fItems[static_cast<size_t>(aIndex)].get();
}

// Only ever enlarges. New slots are null, so a configuration with units 1 and 3 leaves the slot at
// index 1 empty.
void TCUList::Grow(int aCount) {
  if (aCount > Count()) fItems.resize(static_cast<size_t>(aCount));
}

// A unit already in the slot is destroyed, and with it the DCMs it owns, to which cells may still
// point. aIndex must not be negative.
void TCUList::Put(int aIndex, std::unique_ptr<TControlUnit> aUnit) {
  Grow(aIndex + 1);
  fItems[static_cast<size_t>(aIndex)] = std::move(aUnit);
}

// Takes numbers counted from 1, as the grid has them, unlike TQMSystem::GetDCM, which takes
// indexes from 0: numbers 2 and 3 here name the same DCM as indexes 1 and 2 there. A DCM number
// that was skipped in the configuration gives null.
TDCM* TCUList::GetDCM(int aCUNo, int aDCMNo) const {
  const TControlUnit* unit = aCUNo >= 1 ? Items(aCUNo - 1) : nullptr;
  if (!unit || aDCMNo < 1 || aDCMNo > static_cast<int>(unit->DCMs.size())) return nullptr;
  return unit->DCMs[static_cast<size_t>(aDCMNo - 1)].get();
}

// -----------------------------------------------------------------------------------------------
// Construction

TQMSystem::TQMSystem() : FName(InitialName()) {}

// The batteries go here, under the write lock, while the control units still exist, because the
// cells hold plain pointers to DCMs that the units own. Left to the members' own destruction, the
// order would depend on how they are declared.
TQMSystem::~TQMSystem() {
  TModelWriteGuard g;
  fBatteries.Clear();
}

// Takes no lock itself, so the caller must hold a model guard throughout. It hands out changeable
// references although it is const; an action that alters a string needs the write guard. Strings
// come battery by battery, in list order.
template <class F>
void TQMSystem::ForEachString(F&& aAction) const {
  for (int b = 0; b < fBatteries.Count(); ++b) {
    TBattery& battery = *fBatteries.Items(b);
    for (int s = 0; s < battery.StringCount(); ++s) aAction(battery, *battery.Strings(s));
  }
}

// Indexes count from 0, and the caller holds the lock. Code that works with battery and string
// numbers subtracts 1 first.
TBattery_string* TQMSystem::StringAt(int aBatteryID, int aStringID) const {
  const TBattery* battery = fBatteries.Items(aBatteryID);
  return battery ? battery->Strings(aStringID) : nullptr;
}

// -----------------------------------------------------------------------------------------------
// Building

void TQMSystem::CreateControlUnits(TQMDataGrid& aGrid) {
  // The model's lock comes before the grid's, as in the other methods here that take both. Taking
  // them the other way round on another thread could deadlock.
  TModelWriteGuard g;
  auto gridLock = aGrid.Lock();
  RequireGridLimits(aGrid);
  const int rows = aGrid.RowCount();
  struct TUnitRow {
    int cu, dcm;
  };
  // Every number is checked before a list grows, so a bad row leaves the lists as they were.
  std::vector<TUnitRow> numbers;
  // Row 0 holds the headings, so the numbers of row r are stored at index r - 1, which both loops
  // below rely on.
  for (int r = 1; r < rows; ++r)
    numbers.push_back({RowNumber(aGrid, gridcol::CU, r, 1, 0, "control-unit"),
                       RowNumber(aGrid, gridcol::DCM, r, 0, 0, "DCM")});
  // One row per channel of a DCM: a second row would read one block into two cells, under the
  // labels, limits and battery names of either.
  std::map<std::tuple<int, int, int>, int> channels;
  // Rows that give channel 0 are exempt. try_emplace keeps the first row seen, so if rows 4 and 9
  // share CU 1, DCM 2 and channel 3, at->second is 4 and the message can name both.
  for (int r = 1; r < rows; ++r) {
    const int channel = DCMChannel(aGrid, r);
    if (channel == 0) continue;
    const auto [cu, dcm] = numbers[static_cast<size_t>(r - 1)];
    const auto [at, added] = channels.try_emplace({cu, dcm, channel}, r);
    if (!added)
      throw EQMSystem(plat::Format("Error: Rows %d and %d of the configuration are both CU %d DCM %d channel %d",
                                   at->second, r, cu, dcm, channel));
  }
  // Drops the pointers left by a previous build, which may refer to destroyed cells and probes.
  // AddProbesToString and AddCellsToString fill in the rows they use; the others stay null.
  for (int r = 0; r < rows; ++r) aGrid.SetObject(kObjectCol, r, nullptr);
  for (int r = 1; r < rows; ++r) {
    const auto [cu, dcm] = numbers[static_cast<size_t>(r - 1)];
    TDataRow row(&aGrid, r);
    fCUs.Grow(cu);
    TControlUnit* unit = fCUs.Items(cu - 1);
    // The first row that names a unit settles its type and port, and later rows of the same unit
    // only add DCMs. Growing to cu makes slot cu - 1 valid; slots of lower numbers stay null until
    // a row names them.
    if (!unit) {
      auto created = std::make_unique<TControlUnit>();
      created->UnitType = row.HardwareType();
      created->PortNumber = row.PortNumber();
      created->Number = cu;
      unit = created.get();
      fCUs.Put(cu - 1, std::move(created));
    }
    // 0, which an empty cell also yields, marks a row that belongs to the control unit itself,
    // such as a clamp or probe, and needs no DCM.
    if (dcm <= 0) continue;
    if (static_cast<int>(unit->DCMs.size()) < dcm) unit->DCMs.resize(static_cast<size_t>(dcm));
    auto& slot = unit->DCMs[static_cast<size_t>(dcm - 1)];
    // A DCM has one row per channel, so most often it exists already. Its first row gives port and
    // version, and the object has to stay in place because cells keep pointers to it.
    if (slot) continue;
    slot = std::make_unique<TDCM>();
    slot->CUNo = cu;
    slot->Number = dcm;
    slot->PortNo = row.PortNumber();
    slot->Version = row.Version();
  }
}

void TQMSystem::RemoveAllBatteries() {
  TModelWriteGuard g;
  fBatteries.Clear();
  // AddCellsToString counts upwards from the present value, so without this a rebuilt model would
  // add its channels to those of the old one. The control units are kept.
  fChannelCount = 0;
}

void TQMSystem::AddBattery(std::unique_ptr<TBattery> aBattery) {
  TModelWriteGuard g;
  fBatteries.Add(std::move(aBattery));
}

// The filters are set once on a single row cursor, which the loop then moves through the grid. The
// clamps and probes found belong to the string; the grid gets plain pointers, so the string must
// outlive their use or the grid must be cleared.
void TQMSystem::AddProbesToString(TQMDataGrid& aGrid, TBattery_string& aString, const TAlarmNotify& aOnAlarmEvent,
                                  TQMConfig& aConfig) {
  TModelWriteGuard g;
  auto gridLock = aGrid.Lock();
  TDataRow row(&aGrid);
  row.MatchBattery(aString.BatteryNo());
  row.MatchString(aString.string_id());
  row.MatchUnitType({htControlUnit, htThermalController});
  for (int r = 1; r < aGrid.RowCount(); ++r) {
    row.SetIndex(r);
    if (!row.AssignedToString() || !row.Matches()) continue;
    const TProbeType kind = row.ProbeType();
    // After this line the kind is either current or temperature, which is why the plain else below
    // may assume a temperature probe.
    if (kind != ptCurrent && kind != ptTemperature) continue;
    CheckModelRow(r);
    TProbe* added;
    if (kind == ptCurrent) {
      // The count before the insertion serves as the new clamp's index: 0 for the first, 1 for the
      // second. The plain pointer is taken before the move, which empties the unique_ptr.
      // Temperature probes follow the same pattern.
      auto clamp = std::make_unique<TCurrent_clamp>(aString.CurrentCount(), aGrid, r);
      added = clamp.get();
      aString.AddCurrentClamp(std::move(clamp));
    } else {
      auto probe = std::make_unique<Ttemp_probe>(&aString, aConfig, aGrid, r, aString.TemperatureCount());
      probe->OnAlarmNotify = aOnAlarmEvent;
      added = probe.get();
      aString.AddTemperatureProbe(std::move(probe));
    }
    aGrid.SetObject(kObjectCol, r, added);
  }
  // Runs once, after the loop, so that the limits are loaded with the string's probes all in
  // place.
  aString.LoadProbeAlarms(aGrid);
}

// Needs CreateControlUnits to have run on the same grid. The two flags tell the summary whether a
// cell is the first of the whole system, so the caller starts them as true and passes the same
// variables for one string after another; fresh flags for each string would restart the summary
// and hide differences.
void TQMSystem::AddCellsToString(TQMDataGrid& aConfigGrid, TQMConfig& aConfig, TBattery_string& aString,
                                 TBattery& aBattery, bool& aIsFirstVoltage, bool& aIsFirstResistance) {
  TModelWriteGuard g;
  auto gridLock = aConfigGrid.Lock();
  TDataRow row(&aConfigGrid);
  row.MatchBattery(aString.BatteryNo());
  row.MatchString(aString.string_id());
  row.MatchUnitType({htDCMV, htDCMZ});
  // The cell's callback captures this pointer by value, so the battery must outlive its cells.
  // Handing it over to AddBattery later is harmless, since moving a unique_ptr leaves the object
  // at its address.
  TBattery* battery = &aBattery;
  for (int r = 1; r < aConfigGrid.RowCount(); ++r) {
    row.SetIndex(r);
    if (!row.Matches() || !row.AssignedToString()) continue;
    CheckModelRow(r);
    TDCM* dcm = fCUs.GetDCM(row.CUNo(), row.DCMNo());
    if (!dcm) throw EQMSystem(plat::Format("Error: Could not find DCM object for CU %d DCM %d", row.CUNo(), row.DCMNo()));
    auto cell = std::make_unique<TCell_panel>(&aString, static_cast<uint16_t>(aString.CellCount()),
                                              static_cast<uint16_t>(r));
    // A cell's alarms reach the controller through its battery.
    cell->OnAlarmNotifyBattery = [battery](TReadingType aReading, TAlarmDirection aPrev, TAlarmDirection aNew,
                                           TCell_panel* aCell) { battery->HandleCellAlarm(aReading, aPrev, aNew, aCell); };
    cell->SetDCM(dcm);
    cell->SetTempHysteresis(aConfig.Temperature().Hysteresis());
    cell->initialise(aConfigGrid);
    TCell_panel* added = cell.get();
    aString.add_cell(std::move(cell));
    ++fChannelCount;
    aConfigGrid.SetObject(kObjectCol, r, added);
    AddCellGlobalAlarmData(added, aIsFirstVoltage, aIsFirstResistance);
  }
}

// -----------------------------------------------------------------------------------------------
// The alarm summary

void TQMSystem::TAlarmGroup::Merge(double aLow, double aHigh, bool& aIsFirst) {
  // Low and High keep the first pair, and Same stays false once a pair differs. Merging 2.0/2.4
  // and then 2.0/2.5 keeps 2.0/2.4 with Same false. As one flag covers both ends, a differing high
  // limit makes the low limit count as different too.
  if (aIsFirst) {
    Low = aLow;
    High = aHigh;
    Same = true;
  } else {
    Same = Same && FloatsEqual(aLow, Low) && FloatsEqual(aHigh, High);
  }
  aIsFirst = false;
}

void TQMSystem::ResetGlobalAlarmData() {
  TModelWriteGuard g;
  // Whoever merges after this must begin with first flags set to true, or the first limits would
  // be compared with the defaults of an empty group.
  fTemperature = fCurrent = fResistance = fVoltage = TAlarmGroup{};
}

void TQMSystem::AddStringGlobalAlarmData(const TBattery_string& aString, bool& aIsFirstTemperature,
                                         bool& aIsFirstCurrent) {
  TModelWriteGuard g;
  for (int i = 0; i < aString.TemperatureCount(); ++i) {
    const Ttemp_probe* probe = aString.GetTemperatureProbes(i);
    fTemperature.Merge(probe->LowLimit(), probe->HighLimit(), aIsFirstTemperature);
  }
  for (int i = 0; i < aString.CellCount(); ++i) {
    const TCell_panel* cell = aString.GetCells(i);
    // Both limits at 0 means that the cell has none of its own. Merging it would make the system's
    // temperature limits look different although all limits really set agree.
    if (cell->LT_Limit() != 0 || cell->HT_Limit() != 0)
      fTemperature.Merge(cell->LT_Limit(), cell->HT_Limit(), aIsFirstTemperature);
  }
  if (aString.HasCT()) fCurrent.Merge(aString.LC_limit(), aString.HC_limit(), aIsFirstCurrent);
}

void TQMSystem::AddCellGlobalAlarmData(const TCell_panel* aCell, bool& aIsFirstVoltage, bool& aIsFirstResistance) {
  if (!aCell) return;
  // AddCellsToString and LoadAlarmsFromGrid already hold the write guard when they call this, so
  // the guard has to allow nesting on one thread.
  TModelWriteGuard g;
  std::string type = aCell->cell_unit_type();
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only cells of type Z feed the resistance group; voltage limits are merged for each cell,
  // whatever its type.
  if (type == "Z") fResistance.Merge(aCell->LZ_limit(), aCell->HZ_limit(), aIsFirstResistance);
  fVoltage.Merge(aCell->LV_limit(), aCell->HV_limit(), aIsFirstVoltage);
}

void TQMSystem::LoadAlarmsFromGrid(const TQMDataGrid& aConfigGrid) {
  TModelWriteGuard g;
  // Checked before the summary is reset, so a refused grid leaves both the limits and the summary
  // untouched.
  RequireGridLimits(aConfigGrid);
  ResetGlobalAlarmData();
  // Declared outside the loop on purpose: one set of flags spans all strings, so the comparison
  // covers the system and not each string by itself.
  bool firstTemperature = true, firstCurrent = true, firstVoltage = true, firstResistance = true;
  ForEachString([&](TBattery&, TBattery_string& s) {
    // The string's cells reload before the string is merged, so that the cells' temperature
    // limits in the summary are the ones just loaded.
    s.LoadProbeAlarms(aConfigGrid);
    for (int i = 0; i < s.CellCount(); ++i) s.GetCells(i)->ReadAlarmsFromGrid(aConfigGrid);
    AddStringGlobalAlarmData(s, firstTemperature, firstCurrent);
    for (int i = 0; i < s.CellCount(); ++i) AddCellGlobalAlarmData(s.GetCells(i), firstVoltage, firstResistance);
  });
}

// For the summarised types aValue is the first merged value even when the result is false, so it
// is the common limit only if true is returned. An unknown type leaves aValue as it was.
bool TQMSystem::AlarmsTheSame(TqmAlarmType aAlarmType, double& aValue) const {
  TModelReadGuard g;
  switch (aAlarmType) {
    case atLowTemperature: aValue = fTemperature.Low; return fTemperature.Same;
    case atHighTemperature: aValue = fTemperature.High; return fTemperature.Same;
    case atLowChargeCurrent: aValue = fCurrent.Low; return fCurrent.Same;
    // Given as a magnitude, because discharge currents are negative: a stored limit of -50 comes
    // out as 50.
    case atHighDischargeCurrent: aValue = std::fabs(fCurrent.High); return fCurrent.Same;
    case atLowResistance: aValue = fResistance.Low; return fResistance.Same;
    case atHighResistance: aValue = fResistance.High; return fResistance.Same;
    case atLowVoltage: aValue = fVoltage.Low; return fVoltage.Same;
    case atHighVoltage: aValue = fVoltage.High; return fVoltage.Same;
    case atRechargeLimit:
    case atRippleLimit:
    case atHighStringVoltage:
    case atLowStringVoltage: {
      // These limits are not in the summary, so the strings are asked on the spot. Values of 13,
      // 13 and 15 give aValue 13 and false. With no strings the result is true and aValue is not
      // written.
      bool same = true, first = true;
      ForEachString([&](TBattery&, TBattery_string& s) {
        double v = 0;
        s.AlarmsTheSame(aAlarmType, v);
        if (first) aValue = v;
        else if (v != aValue) same = false;
        first = false;
      });
      return same;
    }
    default: return false;
  }
}

// -----------------------------------------------------------------------------------------------
// The per-string settings file

void TQMSystem::LoadXmlConfig(const std::filesystem::path& aFilename, bool aLogNotes) {
  // The file is read in full within the inner scope, so the document is closed before the write
  // lock on the model is taken. If reading throws, the model has not been touched.
  std::vector<TStringSettings> found;
  std::vector<TOperatorText> notes;
  {
    TXConfig config(aFilename);
    found = ReadStringSettings(config, notes);
  }
  // A string whose settings are refused takes none of them, and keeps what it has. The start has
  // said the notes already (CheckXmlConfig, before the model is built).
  if (aLogNotes)
    for (const TOperatorText& note : notes) LogError(note.English());
  TModelWriteGuard g;
  for (const TStringSettings& s : found) {
    // The file counts from 1 and StringAt from 0, so battery 2, string 1 becomes StringAt(1, 0).
    // The test for at least 1 covers numbers such as 0 that ElementNumber lets through.
    TBattery_string* string = s.battNo >= 1 && s.strNo >= 1 ? StringAt(s.battNo - 1, s.strNo - 1) : nullptr;
    if (!string || s.refused) continue;
    // The switch and the two limits decide together whether a runaway is detected: a file that
    // would leave the protection on without both limits gives the string none of its settings.
    if (const TOperatorText refusal = ThermalPairRefusal(s, string->ThermalEnabledSetting(), string->ThermalVLimit(),
                                                         string->ThermalTLimit());
        !refusal.Empty()) {
      LogError(refusal.English());
      continue;
    }
    // By now everything that could refuse this element has been checked, so the string takes all
    // the values given. A value that is absent keeps the present setting. If two elements name the
    // same string, the later one is applied on top.
    if (s.recharge) string->SetRechargeLimit(*s.recharge);
    auto& stringVoltage = string->StringVoltageAlarm();
    if (s.svHigh) stringVoltage.SetHighLimit(*s.svHigh);
    if (s.svLow) stringVoltage.SetLowLimit(*s.svLow);
    if (s.ripple) string->Ripple().SetHighLimit(*s.ripple);
    if (s.thermalEnabled) string->SetThermalEnabled(*s.thermalEnabled);
    if (s.thermalVoltage) string->SetThermalVLimit(*s.thermalVoltage);
    if (s.thermalTemperature) string->SetThermalTLimit(*s.thermalTemperature);
  }
}

// Changes nothing in the model, so it can run before one is built; aStringExists answers in its
// place, with the numbers exactly as the file gives them. An empty result means that there is
// nothing to report.
std::vector<TSettingRefusal> TQMSystem::CheckXmlConfig(const std::function<bool(int, int)>& aStringExists,
                                                        const std::filesystem::path& aFilename) {
  std::vector<TOperatorText> notes;
  std::filesystem::path file;
  std::string damage;
  {
    TXConfig config(aFilename, TXConfig::xcKeep);
    file = config.Filename();
    damage = config.Damage();
    if (damage.empty()) {
      for (const TStringSettings& s : ReadStringSettings(config, notes)) {
        if (!aStringExists(s.battNo, s.strNo)) {
          notes.push_back(Said("strXcfgNoSuchString", {AsIs(plat::IntToStr(s.battNo)), AsIs(plat::IntToStr(s.strNo))}));
          continue;
        }
        // A string the start builds has no thermal protection and no thermal limits of its own.
        if (!s.refused)
          if (TOperatorText refusal = ThermalPairRefusal(s, false, 0, 0); !refusal.Empty()) notes.push_back(refusal);
      }
    }
  }
  std::vector<TSettingRefusal> result;
  // Damage and notes exclude each other, since the strings are read only when there is no damage.
  // The last field sets the unusable file apart from the notes, which carry false.
  if (!damage.empty()) {
    // Nothing of it can be read: the start does not guess what it held.
    TSettingRefusal r{file, {}, {}, {}, {}, Said("strXcfgUnusable"), true};
    r.Line = "the file " + damage + ".";
    result.push_back(std::move(r));
  }
  for (TOperatorText& line : notes) {
    // The English text is copied before the line is moved into the result.
    std::string english = line.English();
    result.push_back(TSettingRefusal{file, std::move(english), {}, {}, {}, std::move(line), false});
  }
  return result;
}

// Defined in this file, where uXConfig.h makes TXConfig a complete type, as destroying the
// document held by the unique_ptr requires.
TStagedStringLimits::TStagedStringLimits() = default;
TStagedStringLimits::~TStagedStringLimits() = default;

void TStagedStringLimits::SaveTo(const std::filesystem::path& aFilename) const {
  // Saving is possible only until Release, which gives up the document. The order is therefore
  // save, release, then TakeExtendedAlarms.
  if (!fConfig) throw EXConfig("The per-string settings were let go before they were saved");
  fConfig->SaveTo(aFilename);
}

// Closes the document and frees its lock. The limits, flags and name stay, and they are all that
// TakeExtendedAlarms uses.
void TStagedStringLimits::Release() { fConfig.reset(); }

// A null from the staging means there is nothing to apply. If Save throws, the staged object is
// destroyed on the way out and no string has changed, so file and model still agree.
void TQMSystem::ApplyExtendedAlarms(const TQMAlarmSettings& aAlarmLevels) {
  std::unique_ptr<TStagedStringLimits> staged = StageExtendedAlarms(aAlarmLevels);
  if (!staged) return;
  // The file first, saved once: when it cannot be written the strings keep their limits.
  staged->fConfig->Save();
  // Must come before the next line, which takes the model's write lock. Holding the file's lock
  // while waiting for it could deadlock with a thread that waits the other way round.
  staged->Release();
  TakeExtendedAlarms(*staged);
}

// Works out the new limits without changing a string or saving the file. Returns null when the
// request names no string-level data or its target does not exist, and throws when a limit is out
// of range or a string has no node.
std::unique_ptr<TStagedStringLimits> TQMSystem::StageExtendedAlarms(const TQMAlarmSettings& aAlarmLevels) {
  const TQMAlarmLevel& recharge = aAlarmLevels.Charge();
  const TQMAlarmLevel& stringVoltage = aAlarmLevels.StringVoltage();
  const TQMAlarmLevel& ripple = aAlarmLevels.RippleVoltage();
  if (!recharge.HasData() && !stringVoltage.HasData() && !ripple.HasData()) return nullptr;
  // The gate of the string-level limits: nothing outside its range enters a string.
  aAlarmLevels.CheckLimits();
  // The strings take the limits as the file keeps them (a recharge limit of 12.6 is written as
  // 13), so that a restart reads back what was applied; a limit the request does not name stays.
  const auto stored = [](const TLimitRange& aRange, bool aNamed, double aValue, double aHeld) {
    return aNamed ? aRange.Stored(aValue) : aHeld;
  };
  auto staged = std::unique_ptr<TStagedStringLimits>(new TStagedStringLimits);
  staged->fRecharge = recharge.HasData() && recharge.HighNamed();
  // One named end is enough, as both ends are set together. A request for a high limit of 60 on a
  // string whose low limit is 40 stages 60 and 40, so the low end is written back unchanged.
  staged->fStringVoltage = stringVoltage.HasData() && (stringVoltage.HighNamed() || stringVoltage.LowNamed());
  staged->fRipple = ripple.HasData() && ripple.HighNamed();
  std::vector<TStagedStringLimits::TLimits>& changed = staged->fStrings;
  std::string& name = staged->fName;
  {
    // The read guard ends with this block, before the document is opened below. Only copies of
    // numbers and limits leave it, since the string pointers are not certain to stay valid once
    // the guard is gone.
    TModelReadGuard g;
    std::vector<const TBattery_string*> targets;
    const int battNo = aAlarmLevels.BatteryNo(), strNo = aAlarmLevels.StringNo();
    // The numbers in a request count from 1. Both pointers are looked up before the switch, but
    // only the battery and string cases use them and test for null.
    const TBattery* battery = battNo >= 1 ? fBatteries.Items(battNo - 1) : nullptr;
    const TBattery_string* string = battery && strNo >= 1 ? battery->Strings(strNo - 1) : nullptr;
    switch (aAlarmLevels.Element()) {
      case elSystem:
        name = "system";
        ForEachString([&](TBattery&, TBattery_string& s) { targets.push_back(&s); });
        break;
      case elBattery:
        if (!battery) {
          LogFmt("Alarm settings not applied: there is no battery %d", battNo);
          return nullptr;
        }
        name = battery->GetBatteryName(true);
        for (int s = 0; s < battery->StringCount(); ++s) targets.push_back(battery->Strings(s));
        break;
      case elString:
        if (!string) {
          LogFmt("Alarm settings not applied: there is no string %d in battery %d", strNo, battNo);
          return nullptr;
        }
        targets.push_back(string);
        name = plat::Format("%s, %s", battery->GetBatteryName(true), string->GetStringName(true));
        break;
      default:
        return nullptr;
    }
    for (const TBattery_string* s : targets) {
      // Starts from the limits the string holds now; the lines below replace only what the request
      // names. Each target thus gets a complete set of four, taken from its own state.
      TStagedStringLimits::TLimits l{s->BatteryNo(), s->string_id(), s->StringVoltageAlarm().HighLimit(),
                                     s->StringVoltageAlarm().LowLimit(), s->RechargeLimit(), s->Ripple().HighLimit()};
      if (recharge.HasData()) l.recharge = stored(limitrange::kRecharge, recharge.HighNamed(), recharge.High(), l.recharge);
      if (stringVoltage.HasData()) {
        l.high = stored(limitrange::kStringVoltage, stringVoltage.HighNamed(), stringVoltage.High(), l.high);
        l.low = stored(limitrange::kStringVoltage, stringVoltage.LowNamed(), stringVoltage.Low(), l.low);
      }
      if (ripple.HasData()) l.ripple = stored(limitrange::kRippleVoltage, ripple.HighNamed(), ripple.High(), l.ripple);
      changed.push_back(l);
    }
  }
  if (changed.empty()) return nullptr;
  // The document with the limits, not yet saved; its lock is held until the caller lets it go.
  staged->fConfig = std::make_unique<TXConfig>();
  staged->fFilename = staged->fConfig->Filename();
  for (const TStagedStringLimits::TLimits& s : changed) {
    TXStringNode* node = staged->fConfig->GetStringNode(s.battNo, s.strNo);
    // Nothing has been saved at this point, so throwing drops the changed document and leaves the
    // file on disk as it was.
    if (!node) throw EXConfig("Unable to obtain an XML node reference for this string.");
    // All four limits are written, including those the request did not name, so the file then also
    // records the values the string already held.
    node->SetValue(saHighStringVAlarm, s.high);
    node->SetValue(saLowStringVAlarm, s.low);
    node->SetValue(saRechargeLimit, s.recharge);
    node->SetValue(saRippleHighLimit, s.ripple);
  }
  return staged;
}

void TQMSystem::TakeExtendedAlarms(const TStagedStringLimits& aStaged) {
  const std::string& name = aStaged.fName;
  TModelWriteGuard g;
  for (const TStagedStringLimits::TLimits& l : aStaged.fStrings) {
    // No lock is held between staging and this call, so the string is looked up again by number.
    // One that has disappeared meanwhile is skipped.
    TBattery_string* s = StringAt(l.battNo - 1, l.strNo - 1);
    if (!s) continue;
    if (aStaged.fRecharge) {
      // Setters accept only a limit that has passed the gate, so the plain number is put through
      // it again. The name in the log is that of the request's target, so a request for the whole
      // system logs the same name for each string.
      s->SetRechargeLimit(TLimitGate::Require(limitrange::kRecharge, l.recharge, "recharge.highLimit"));
      LogAtLevelFmt(TQMLogConfig::llNotice, "User set recharge limit on %s to %.1f", name, l.recharge);
    }
    if (aStaged.fStringVoltage) {
      s->StringVoltageAlarm().SetHighLimit(
          TLimitGate::Require(limitrange::kStringVoltage, l.high, "stringVoltage.highLimit"));
      s->StringVoltageAlarm().SetLowLimit(TLimitGate::Require(limitrange::kStringVoltage, l.low, "stringVoltage.lowLimit"));
      LogAtLevelFmt(TQMLogConfig::llNotice, "User set string voltage alarms on %s to HV=%.1f LV=%.1f", name, l.high,
                    l.low);
    }
    if (aStaged.fRipple) {
      s->Ripple().SetHighLimit(TLimitGate::Require(limitrange::kRippleVoltage, l.ripple, "rippleVoltage.highLimit"));
      LogAtLevelFmt(TQMLogConfig::llNotice, "User set ripple voltage alarm on %s to %0.2f", name, l.ripple);
    }
  }
}

// Copies the settings under the read lock and lets it go before opening the file, so that readings
// are not held up by disk access. The three values are taken under one guard and therefore belong
// together.
void TQMSystem::SaveStringThermalSetting(const TBattery_string& aString) {
  int battNo, strNo;
  bool enabled;
  double voltage, temperature;
  {
    TModelReadGuard g;
    battNo = aString.BatteryNo();
    strNo = aString.string_id();
    enabled = aString.ThermalEnabledSetting();
    voltage = aString.ThermalVLimit();
    temperature = aString.ThermalTLimit();
  }
  TXConfig config;
  TXStringNode* node = config.GetStringNode(battNo, strNo);
  if (!node) return;
  node->SetValue(saThermalEnabled, enabled);
  node->SetValue(saThermalVoltage, voltage);
  node->SetValue(saThermalTemperature, temperature);
  config.Save();
}

// -----------------------------------------------------------------------------------------------
// Lookups

int TQMSystem::GetBatteryCount() const {
  TModelReadGuard g;
  return fBatteries.Count();
}

int TQMSystem::GetTotalStringCount() const {
  TModelReadGuard g;
  int n = 0;
  for (int b = 0; b < fBatteries.Count(); ++b) n += fBatteries.Items(b)->StringCount();
  return n;
}

int TQMSystem::GetStringCount(int aBatteryID) const {
  TModelReadGuard g;
  const TBattery* battery = fBatteries.Items(aBatteryID);
  return battery ? battery->StringCount() : 0;
}

// The guard protects the lookup only. The pointer is not owned by the caller and becomes invalid
// when RemoveAllBatteries runs, so keep a guard for as long as it is used.
TBattery* TQMSystem::GetBatteryByID(int aBatteryID) const {
  TModelReadGuard g;
  return fBatteries.Items(aBatteryID);
}

TBattery_string* TQMSystem::GetStringByID(int aBatteryID, int aStringID) const {
  TModelReadGuard g;
  return StringAt(aBatteryID, aStringID);
}

TCell_panel* TQMSystem::GetCellByID(int aBatteryID, int aStringID, int aCellID) const {
  TModelReadGuard g;
  const TBattery_string* s = StringAt(aBatteryID, aStringID);
  return s ? s->GetCells(aCellID) : nullptr;
}

Ttemp_probe* TQMSystem::GetTemperatureByID(int aBatteryID, int aStringID, int aTemperatureID) const {
  TModelReadGuard g;
  const TBattery_string* s = StringAt(aBatteryID, aStringID);
  return s ? s->GetTemperatureProbes(aTemperatureID) : nullptr;
}

TCurrent_clamp* TQMSystem::GetCurrentByID(int aBatteryID, int aStringID, int aCurrentID) const {
  TModelReadGuard g;
  const TBattery_string* s = StringAt(aBatteryID, aStringID);
  return s ? s->GetCurrentClamps(aCurrentID) : nullptr;
}

int TQMSystem::GetCellCount(int aBatteryID, int aStringID) const {
  TModelReadGuard g;
  const TBattery_string* s = StringAt(aBatteryID, aStringID);
  return s ? s->CellCount() : 0;
}

int TQMSystem::GetTemperatureCount(int aBatteryID, int aStringID) const {
  TModelReadGuard g;
  const TBattery_string* s = StringAt(aBatteryID, aStringID);
  return s ? s->TemperatureCount() : 0;
}

// Indexes from 0 here, for both the unit and the DCM. Null may also mean a gap in the numbering,
// so it does not mark the end of the list.
TDCM* TQMSystem::GetDCM(int aCUIdx, int aDCMIdx) const {
  TModelReadGuard g;
  const TControlUnit* unit = fCUs.Items(aCUIdx);
  if (!unit || aDCMIdx < 0 || aDCMIdx >= static_cast<int>(unit->DCMs.size())) return nullptr;
  return unit->DCMs[static_cast<size_t>(aDCMIdx)].get();
}

// -----------------------------------------------------------------------------------------------
// Aggregates

bool TQMSystem::ReadAlarmState(bool& aChanged) const {
  // Compares with the state last announced but does not store the new one, so merely asking does
  // not swallow a change that QueryAndDispatchAlarmState has yet to tell.
  TModelReadGuard g;
  bool alarmed = false;
  for (int b = 0; b < fBatteries.Count(); ++b)
    if (fBatteries.Items(b)->isAlarmed()) alarmed = true;
  aChanged = alarmed != fAlarmed;
  return alarmed;
}

// The usual case, no change, needs only the shared lock. That lock is released before the
// exclusive one is requested, so the state can move in between and has to be read again.
bool TQMSystem::QueryAndDispatchAlarmState() {
  bool changed = false;
  const bool alarmed = ReadAlarmState(changed);
  if (!changed) return alarmed;
  // Only a change is stored and told, under the exclusive lock; readers that saw the same change
  // come here one after the other, and the first one tells it.
  TModelWriteGuard g;
  const bool now = ReadAlarmState(changed);
  if (!changed) return now;
  // Stored before the callback, so that a listener which asks again finds no change and does not
  // set off a second call. The callback runs under the write lock and must not wait for a thread
  // that needs the model.
  fAlarmed = now;
  if (OnAlarmed) OnAlarmed(now);
  return now;
}

bool TQMSystem::GetDisabled() const {
  TModelReadGuard g;
  // Starts as true, so a system without strings counts as disabled; one enabled string makes it
  // false.
  bool disabled = true;
  ForEachString([&](TBattery&, TBattery_string& s) { disabled = disabled && s.disabled(); });
  return disabled;
}

bool TQMSystem::AnyStringLost() const { return !LostControlUnits().empty(); }

std::vector<int> TQMSystem::LostControlUnits() const {
  TModelReadGuard g;
  std::vector<int> units;
  ForEachString([&](TBattery&, TBattery_string& s) {
    // Lost means disabled but not by the user. Strings that share a unit add its number more than
    // once.
    if (s.disabled() && !s.UserDisabled()) units.push_back(s.ctrl_number());
  });
  // std::unique removes only neighbouring duplicates, so sorting has to come first: 3, 1, 3
  // becomes 1, 3, 3 and then 1, 3.
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
  return units;
}

bool TQMSystem::GetIsZAlarmed() const {
  TModelReadGuard g;
  for (int b = 0; b < fBatteries.Count(); ++b)
    if (fBatteries.Items(b)->isZAlarmed()) return true;
  return false;
}

bool TQMSystem::GetStringVoltageAlarmed() const {
  TModelReadGuard g;
  for (int b = 0; b < fBatteries.Count(); ++b)
    if (fBatteries.Items(b)->StringVoltageAlarmed()) return true;
  return false;
}

TThermalState TQMSystem::GetThermalStateForCU(int aCUNumber) const {
  TModelReadGuard g;
  // Finding the highest state relies on the order of the enumerators, so a new one must be placed
  // by severity. Any unit number below 1 stands for all units.
  TThermalState highest = trNotStarted;
  ForEachString([&](TBattery&, TBattery_string& s) {
    if ((aCUNumber < 1 || s.ctrl_number() == aCUNumber) && s.ThermalState() > highest) highest = s.ThermalState();
  });
  return highest;
}

int TQMSystem::GetDisconnectedStringCount(int aCUNumber) const {
  TModelReadGuard g;
  int n = 0;
  ForEachString([&](TBattery&, TBattery_string& s) {
    // Only 0 stands for all units here; a negative number is compared like any other, unlike in
    // GetThermalStateForCU.
    if ((aCUNumber == 0 || s.ctrl_number() == aCUNumber) && s.Disconnected()) ++n;
  });
  return n;
}

TChargeState TQMSystem::GetMaxChargeState(TChargeType aChargeType) const {
  TModelReadGuard g;
  // Relies on TChargeState being declared in the order inactive, detected, qualified. With no
  // batteries the answer is csInactive.
  TChargeState highest = csInactive;
  for (int b = 0; b < fBatteries.Count(); ++b) {
    const TChargeState state = fBatteries.Items(b)->GetMaxChargeState(aChargeType);
    if (state > highest) highest = state;
  }
  return highest;
}

// -----------------------------------------------------------------------------------------------
// Actions

void TQMSystem::EndAllDischarges() {
  TModelWriteGuard g;
  ForEachString([](TBattery&, TBattery_string& s) {
    // The flag is cleared first, so that a listener called by the tracker's change of state
    // already finds the string's discharge inactive.
    s.SetDischargeActive(false);
    s.DischargeData().UpdateState(false);
  });
}

void TQMSystem::ThermalPause() {
  TModelWriteGuard g;
  ForEachString([](TBattery&, TBattery_string& s) {
    // Strings whose detection has not started are left alone. ThermalResume lifts the pause from
    // all strings, so it also reaches one whose state has gone back to not started meanwhile.
    if (s.ThermalState() != trNotStarted) s.SetThermalPaused(true);
  });
}

void TQMSystem::ThermalResume() {
  TModelWriteGuard g;
  ForEachString([](TBattery&, TBattery_string& s) { s.SetThermalPaused(false); });
}

void TQMSystem::ResetVScanStats() {
  TModelWriteGuard g;
  for (int b = 0; b < fBatteries.Count(); ++b) fBatteries.Items(b)->ResetVScanStats();
}

void TQMSystem::ResetZAlarms() {
  TModelWriteGuard g;
  for (int b = 0; b < fBatteries.Count(); ++b) fBatteries.Items(b)->ResetZAlarm();
}

void TQMSystem::SetMinMaxCurrentTemp() {
  TModelWriteGuard g;
  double minI = 0, maxI = 0, minV = 0, maxV = 0;
  try {
    for (int b = 0; b < fBatteries.Count(); ++b) {
      TBattery& battery = *fBatteries.Items(b);
      battery.ComputeCurrentFigures();
      battery.ComputeTemperatureFigures();
      const double current = battery.battery_current(), voltage = battery.battery_Voltage();
      // The first battery seeds the extremes. Starting from 0 would be wrong: voltages of 48 and
      // 50 would give a minimum of 0. Currents of -20, 5 and -3 give -20 and 5.
      if (b == 0) {
        minI = maxI = current;
        minV = maxV = voltage;
        continue;
      }
      minI = std::min(minI, current);
      maxI = std::max(maxI, current);
      minV = std::min(minV, voltage);
      maxV = std::max(maxV, voltage);
    }
  } catch (const std::exception& e) {
    // A failure ends the loop, and the extremes of the batteries handled so far are still stored
    // below. The four fields are written only after the loop, so they come from one pass; without
    // batteries they are 0.
    LogException(e);
  }
  fMinBatteryCurrent = minI;
  fMaxBatteryCurrent = maxI;
  fMinBatteryVoltage = minV;
  fMaxBatteryVoltage = maxV;
}

void TQMSystem::LogBatteriesAlarmState() const {
  TModelReadGuard g;
  for (int b = 0; b < fBatteries.Count(); ++b) {
    const TBattery& battery = *fBatteries.Items(b);
    const bool flags[] = {battery.isIAlarmed(), battery.isVAlarmed(), battery.isZAlarmed(), battery.isTAlarmed()};
    if (!flags[0] && !flags[1] && !flags[2] && !flags[3]) continue;
    std::string line = plat::Format("--->Existing battery alarms %s :", battery.GetBatteryName(true));
    const char* letters[] = {"I ", "V ", "R ", "T "};
    for (int i = 0; i < 4; ++i) line += flags[i] ? letters[i] : "  ";
    Log(line);
  }
}

// Appends one block of columns for this reading and returns the index of its last column. A model
// object writes to the row it was built from, so the grid must still have the row order of the
// build.
int TQMSystem::SaveToGrid(bool aIncludeOhmic, TQMDataGrid& aConfigGrid, TDateTime aReadingTime) {
  TModelWriteGuard g;
  auto gridLock = aConfigGrid.Lock();
  // Wall-clock time and tick are taken once, so the cells saved in this pass carry the same
  // moment.
  const TDateTime now = plat::Now();
  const plat::TTick tick = plat::TTick::Now();
  // Read before the grid is widened: the old column count is the index of the first new column.
  const int start = aConfigGrid.ColCount();
  aConfigGrid.SetColCount(start + kDataSetColCount);
  for (int o = 0; o < kDataSetColCount; ++o)
    aConfigGrid.SetCells(start + o, 0, ConfigDataSetHeaders[static_cast<size_t>(o)]);
  aConfigGrid.SetCells(start + dsoff::DateTime, 1, plat::FormatDateTime("h:nn:ss", aReadingTime));
  ForEachString([&](TBattery&, TBattery_string& s) {
    // Only the string's first clamp is recorded; a string without one leaves its current cell
    // blank.
    if (const TCurrent_clamp* clamp = s.GetCurrentClamps(0))
      aConfigGrid.SetCells(start + dsoff::Current, clamp->config_loc(), clamp->reading_str());
    for (int i = 0; i < s.TemperatureCount(); ++i) {
      const Ttemp_probe* probe = s.GetTemperatureProbes(i);
      aConfigGrid.SetCells(start + dsoff::Temp, probe->config_loc(), probe->reading_str());
    }
    for (int i = 0; i < s.CellCount(); ++i) {
      TCell_panel& cell = *s.GetCells(i);
      const int row = cell.config_loc();
      cell.SetLastVSaveTime(now, tick);
      aConfigGrid.SetCells(start + dsoff::Volt, row, plat::Format("%.3f", cell.Voltage()));
      if (cell.CanMeasure(dcmOptTemperature)) {
        cell.SetLastTSaveTime(now, tick);
        aConfigGrid.SetCells(start + dsoff::Temp, row, plat::Format("%.1f", cell.Temperature()));
      }
      // Ripple is measured per DCM and not per cell, so it is written once, on the row of channel
      // 1.
      if (cell.Unit_channel() == 1 && cell.DCM() && cell.CanMeasure(dcmOptRipple))
        aConfigGrid.SetCells(start + dsoff::Blank, row, plat::Format("%.3f", cell.DCM()->Data.Ripple));
      // Without ohmic values the resistance column stays blank and the cell's time of its last
      // resistance save is not moved on.
      if (aIncludeOhmic) {
        cell.SetLastZSaveTime(now, tick);
        aConfigGrid.SetCells(start + dsoff::Res, row, plat::Format("%.3f", cell.OhmicValue()));
      }
    }
  });
  return start + kDataSetColCount - 1;
}

namespace {
// Refers to the system without owning it; null while none is set.
std::atomic<TQMSystem*> gSystemRef{nullptr};
}  // namespace

// The acquire pairs with the release in SetQMSystemRef: a thread that sees the pointer also sees
// the system as it was built before it was published. It does not keep the system alive.
TQMSystem* QMSystemRef() { return gSystemRef.load(std::memory_order_acquire); }

void SetQMSystemRef(TQMSystem* aSystem) { gSystemRef.store(aSystem, std::memory_order_release); }
