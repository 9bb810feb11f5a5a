#pragma once
// The equipment tree of a stored data file: batteries, their strings and, per string, the
// measuring channels grouped by kind (cells, temperature probes, current clamps, the ripple
// channel). Each channel carries its alarm limits per kind of reading and the chart series that
// show it, one per kind. The tree is built by the discovery of a data file (uDataFile) and then
// used by the graphs and the history viewer, which select channels, attach, switch and free
// series, and compare the equipment of two files.
//
// A tree is built on one thread (the viewer's discovery thread) and then handed over whole to the
// main thread, which alone touches it and its series afterwards; nothing here locks. The series
// belong to their owner (the window that shows them): the tree only references them, except that
// FreeAllSeries frees them.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/QMTypes.h"
#include "core/files/QMDataGrid.h"  // ERangeError

namespace plat {
class TChartSeries;  // platform/Chart.h
}

enum TGraphType : uint8_t { gtNone, gtVoltage, gtOhmic, gtCurrent, gtTemperature, gtRippleVoltage };
inline constexpr int kGraphTypeCount = 6;

// A set of graph types: the kinds of readings a channel has.
class TGraphTypeSet {
 public:
  constexpr TGraphTypeSet() = default;
  constexpr TGraphTypeSet(std::initializer_list<TGraphType> types) {
    for (auto t : types) Include(t);
  }
  constexpr bool Contains(TGraphType t) const { return t < 8 && ((bits_ >> t) & 1u); }
  constexpr void Include(TGraphType t) {
    if (t < 8) bits_ = static_cast<uint8_t>(bits_ | (1u << t));
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TGraphTypeSet&) const = default;

 private:
  uint8_t bits_ = 0;
};

class TGridChannel;
class TGridChannelList;
class TGridString;
class TGridBattery;

using TSeriesProc = std::function<void(plat::TChartSeries* aSeries, TGridChannel* aChannel)>;
using TGridChannelProc = std::function<void(int aIndex, TGridChannel* aChannel)>;

// The series already freed by one FreeAllSeries call over a tree or part of one. A source series
// that several series take their data from, in one channel or in several, is freed once. Series
// shared with channels outside the call stay the caller's concern.
using TFreedSeries = std::unordered_set<const plat::TChartSeries*>;

// ---------------------------------------------------------------------------------------------

class TGridChannel {
 public:
  TGridChannel(THardwareType aHardware, TGraphTypeSet aAbilities, TGridString* aParent,
               TGridChannelList* aParentList);
  TGridChannel(const TGridChannel&) = delete;
  TGridChannel& operator=(const TGridChannel&) = delete;

  TGraphTypeSet Abilities() const { return fAbilities; }
  THardwareType Hardware() const { return fHardware; }
  TGridString* Parent() const { return fParent; }
  TGridChannelList* ParentList() const { return fParentList; }

  // Series of the types gtVoltage .. gtRippleVoltage; nullptr for any other type.
  plat::TChartSeries* GetSeries(TGraphType aDataType) const;
  bool HasSeries(TGraphType aDataType) const { return GetSeries(aDataType) != nullptr; }
  // Attaches (nullptr: detaches) the series of a type. ERangeError "SetSeries() Series index out
  // of range: n" (n = ordinal - 1) for a type outside gtVoltage .. gtRippleVoltage.
  void SetSeries(TGraphType aDataType, plat::TChartSeries* aSeries);
  // The type whose slot holds the series (the highest when several do); gtNone when none does.
  TGraphType GetDataType(const plat::TChartSeries* aSeries) const;
  // The active flag of the attached series; false without one.
  bool GetSeriesActive(TGraphType aDataType) const;
  void SetSeriesActive(TGraphType aDataType, bool aActive);
  void SetAllSeriesActive(bool aActive);

  // Limits of the types gtVoltage .. gtTemperature (0 until set); ERangeError for other types.
  double GetLowLimit(TGraphType aDataType) const;
  double GetHighLimit(TGraphType aDataType) const;
  void SetLowLimit(TGraphType aDataType, double aValue);
  void SetHighLimit(TGraphType aDataType, double aValue);

  // Removes the points of the attached series of every type in the abilities.
  void ClearSeries();
  // Frees every attached series, each source series before the series drawn from it, and empties
  // the five slots.
  void FreeAllSeries();
  void FreeAllSeries(TFreedSeries& aFreed);

  bool Selected() const { return fSelected; }
  // Selecting works out UpdateRequired: true when a type of the abilities has no series yet (the
  // viewer must load its readings).
  void SetSelected(bool aValue);
  bool UpdateRequired() const { return fUpdateRequired; }
  void SetUpdateRequired(bool aValue) { fUpdateRequired = aValue; }

  std::string Name;  // the channel's label
  int RowIdx = -1;   // the file row it came from; -1 for the string's ripple channel

 private:
  static int SlotOf(TGraphType aDataType);
  static int LimitOf(TGraphType aDataType, const char* aWhat);

  TGraphTypeSet fAbilities;
  THardwareType fHardware;
  TGridString* fParent;
  TGridChannelList* fParentList;
  std::array<std::pair<double, double>, 4> fLimits{};  // (low, high) of gtVoltage .. gtTemperature
  std::array<plat::TChartSeries*, 5> fSeries{};        // slot of type t is t - 1
  bool fSelected = false;
  bool fUpdateRequired = false;
};

// An ordered list of channels. The lists of a string own their channels; the per-row list of a
// data file does not and may hold empty slots. Every operation skips empty slots.
class TGridChannelList {
 public:
  explicit TGridChannelList(bool aOwnsChannels = true) : fOwns(aOwnsChannels) {}
  ~TGridChannelList();
  TGridChannelList(const TGridChannelList&) = delete;
  TGridChannelList& operator=(const TGridChannelList&) = delete;

  int Count() const { return static_cast<int>(fItems.size()); }
  // The channel in a slot; nullptr for an empty slot or an index outside the list.
  TGridChannel* Items(int aIndex) const;
  TGridChannel* operator[](int aIndex) const { return Items(aIndex); }
  // Lengthens the list with empty slots, or shortens it (freeing owned channels).
  void SetCount(int aCount);
  // Puts a channel into a slot, lengthening the list when needed (an owning list frees the one
  // it held there).
  void Put(int aIndex, TGridChannel* aChannel);
  void Clear() { SetCount(0); }

  // Creates a channel with this list as its parent list, appends it and returns it.
  TGridChannel* AddNew(THardwareType aHardware, TGraphTypeSet aAbilities, TGridString* aParent);
  void Each(const TGridChannelProc& aProc) const;
  // Every attached series of the types in the set (the empty set: all types), channel by channel
  // and within a channel in type order.
  void EachSeries(const TSeriesProc& aSeriesProc, TGraphTypeSet aDataTypes = {}) const;
  void SetAllSelected(bool aValue);
  void SetAllSeriesActive(bool aActive);
  void FreeAllSeries();
  void FreeAllSeries(TFreedSeries& aFreed);
  // Channels whose series of the type is attached and active.
  int GetActiveCount(TGraphType aDataType) const;
  // Channels whose abilities contain the type.
  int GetCount(TGraphType aDataType) const;
  int GetUpdateRequiredCount() const;
  // Low and high limits of gtVoltage .. gtTemperature, index by index while both lists have a
  // channel; nothing for no destination.
  void CopyAlarmLimitsTo(TGridChannelList* aDestChannelList) const;

 private:
  std::vector<TGridChannel*> fItems;
  bool fOwns;
};

// ---------------------------------------------------------------------------------------------

class TGridString {
 public:
  explicit TGridString(TGridBattery* aParent) : fParent(aParent) {}
  TGridString(const TGridString&) = delete;
  TGridString& operator=(const TGridString&) = delete;

  TGridChannelList& Jars() { return fJars; }
  TGridChannelList& TPs() { return fTPs; }
  TGridChannelList& CTs() { return fCTs; }
  TGridChannelList& Ripples() { return fRipples; }
  const TGridChannelList& Jars() const { return fJars; }
  const TGridChannelList& TPs() const { return fTPs; }
  const TGridChannelList& CTs() const { return fCTs; }
  const TGridChannelList& Ripples() const { return fRipples; }
  TGridBattery* Parent() const { return fParent; }

  // The ripple, current-clamp, temperature-probe and cell lists, in that order, all types.
  void EachSeries(const TSeriesProc& aSeriesProc) const;
  void FreeAllSeries();
  void FreeAllSeries(TFreedSeries& aFreed);
  // Sums over the four lists.
  int GetActiveCount(TGraphType aDataType) const;
  int GetProbeCount(TGraphType aDataType) const;
  // At least one channel has the ability, and every such channel has an active series of it.
  bool GetAllSeriesAreActive(TGraphType aDataType) const;
  // gtVoltage or gtOhmic: the voltage and ohmic series of every cell channel; gtCurrent: the
  // clamps' current series; gtTemperature: the probes' temperature series; others: nothing.
  void SetAllSeriesActive(TGraphType aDataType, bool aActive);
  // The limits of the cell, probe and clamp lists, pairwise (not the ripple list).
  void CopyAlarmLimitsTo(TGridString* aDestStr) const;

  std::string Name;
  int Number = 0;
  bool Selected = false;
  bool SelectionChanged = false;

 private:
  TGridBattery* fParent;
  TGridChannelList fJars, fTPs, fCTs, fRipples;
};

// The strings of a battery: string number n in slot n - 1; slots may be empty.
class TGridStringList {
 public:
  int Count() const { return static_cast<int>(fItems.size()); }
  TGridString* Items(int aIndex) const;
  TGridString* operator[](int aIndex) const { return Items(aIndex); }
  // The string numbered aStrNo, created with the name when its slot is empty (an existing one
  // keeps its name). Numbers are bytes of the file: ERangeError outside 1 .. 255.
  TGridString* AddStrNo(int aStrNo, const std::string& aName, TGridBattery* aParent);
  // False for an empty list; otherwise every string present is selected.
  bool AllSelected() const;
  // Same slots, names equal when upper-cased, the same number of probe, clamp and cell channels.
  bool MatchesConfig(const TGridStringList& aMatchToStrings) const;

 private:
  std::vector<std::unique_ptr<TGridString>> fItems;
};

class TGridBattery {
 public:
  TGridBattery() = default;
  TGridBattery(const TGridBattery&) = delete;
  TGridBattery& operator=(const TGridBattery&) = delete;

  TGridStringList& Strings() { return fStrings; }
  const TGridStringList& Strings() const { return fStrings; }
  // String by string by index while the destination has the index; nothing for no destination.
  void CopyAlarmLimitsTo(TGridBattery* aDestBattery) const;
  void FreeAllSeries();
  void FreeAllSeries(TFreedSeries& aFreed);
  int GetActiveCount(TGraphType aDataType) const;

  std::string Name;
  int Number = 0;
  bool Selected = false;
  bool SelectionChanged = false;

 private:
  TGridStringList fStrings;
};

// The batteries of a file: battery number n in slot n - 1; slots may be empty.
class TGridBatteryList {
 public:
  int Count() const { return static_cast<int>(fItems.size()); }
  TGridBattery* Items(int aIndex) const;
  TGridBattery* operator[](int aIndex) const { return Items(aIndex); }
  // As TGridStringList::AddStrNo: ERangeError outside 1 .. 255.
  TGridBattery* AddBattNo(int aBattNo, const std::string& aName);
  void CopyAlarmLimits(TGridBatteryList* aDestList) const;
  void FreeAllSeries();
  int GetActiveCount(TGraphType aDataType) const;
  // Whether two files have the same equipment: same slots, battery names equal when upper-cased,
  // matching string lists.
  bool MatchesConfig(const TGridBatteryList& aMatchTo) const;
  void Clear() { fItems.clear(); }

 private:
  std::vector<std::unique_ptr<TGridBattery>> fItems;
};
