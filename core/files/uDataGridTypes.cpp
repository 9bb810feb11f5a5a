/*
 * Builds, walks and compares a tree of batteries, strings and channels in which slots may be
 * empty. Batteries and strings are created on demand in the slot of their number, while channels
 * are appended to an owning list or put at an index. Work on a whole battery or string passes down
 * to the channel lists, which skip empty slots and leave series and limits to each channel.
 * Freeing hands one set of freed series down the whole descent, so a series reached by several
 * paths is deleted once.
 */
#include "core/files/uDataGridTypes.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Chart.h"
#include "platform/Format.h"

namespace {

// Upper case of ASCII letters: names of batteries and strings are compared this way.
std::string UpperAscii(const std::string& s) {
  std::string out(s);
  // Bytes outside a to z stay as they are, whatever the locale, so accented letters match only
  // when their bytes are equal.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The types that have a series slot, in slot order. Loops over this table visit a channel's series
// in the order written here.
constexpr TGraphType kSeriesTypes[] = {gtVoltage, gtOhmic, gtCurrent, gtTemperature, gtRippleVoltage};

// Frees a series after the series it takes its data from, down the chain. A series already freed
// in this call ends the chain (it is never touched again), and so does a chain that comes back to
// itself.
void FreeChain(plat::TChartSeries* aSeries, TFreedSeries& aFreed) {
  // The chain is collected before anything is deleted, because DataSource() cannot be asked of a
  // freed series. If A draws from B and B from C, the chain is A, B, C and the deletions run C, B,
  // A.
  std::vector<plat::TChartSeries*> chain;
  for (plat::TChartSeries* s = aSeries; s && !aFreed.contains(s); s = s->DataSource()) {
    // aFreed is filled only in the second loop, so it cannot stop a chain that returns to itself;
    // without this search the walk would never end.
    if (std::find(chain.begin(), chain.end(), s) != chain.end()) break;
    chain.push_back(s);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // The set keeps only the address for later comparison and never follows it.
    aFreed.insert(*it);
    delete *it;  // leaves its chart, its source and the series drawn from it
  }
}

// The item numbered n (slot n - 1), created with the name when the slot is empty. Numbers of
// batteries and strings are bytes of the file.
template <class T, class Make>
T* SlotOfNumber(std::vector<std::unique_ptr<T>>& aItems, int aNumber, const char* aWhat,
                const std::string& aName, const Make& aMake) {
  // Checked before the list grows or is indexed: number 0 would lead to slot -1.
  if (aNumber < 1 || aNumber > kMaxGridNumber)
    throw ERangeError(plat::Format("%s number %d out of range (1 to %d)", aWhat, aNumber, kMaxGridNumber));
  // Number 3 in an empty list makes three slots and fills only slot 2; slots 0 and 1 stay null.
  // Growing moves the owning pointers and not the items, so pointers handed out earlier stay
  // valid.
  if (static_cast<int>(aItems.size()) < aNumber) aItems.resize(static_cast<size_t>(aNumber));
  auto& slot = aItems[static_cast<size_t>(aNumber - 1)];
  if (!slot) {
    slot = aMake();
    slot->Name = aName;
    slot->Number = aNumber;
  }
  return slot.get();
}

// Two lists hold items in the same slots, named alike (letter case ignored) and alike otherwise.
template <class List, class Alike>
bool SlotsMatch(const List& a, const List& b, const Alike& aAlike) {
  // The length of a list is the highest number added to it, so a different length already means
  // different equipment.
  if (a.Count() != b.Count()) return false;
  for (int i = 0; i < a.Count(); ++i) {
    const auto* x = a.Items(i);
    const auto* y = b.Items(i);
    // True when exactly one side is empty. Past this line both are present or both are null, so
    // testing x alone is enough.
    if (!x != !y) return false;
    if (x && (UpperAscii(x->Name) != UpperAscii(y->Name) || !aAlike(*x, *y))) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TGridChannel

TGridChannel::TGridChannel(THardwareType aHardware, TGraphTypeSet aAbilities, TGridString* aParent,
                           TGridChannelList* aParentList)
    : fAbilities(aAbilities), fHardware(aHardware), fParent(aParent), fParentList(aParentList) {}

// gtVoltage (1) gives slot 0 and gtRippleVoltage (5) gives slot 4. gtNone and values past the last
// type give -1, which callers must test before indexing.
int TGridChannel::SlotOf(TGraphType aDataType) {
  return aDataType >= gtVoltage && aDataType <= gtRippleVoltage ? aDataType - 1 : -1;
}

// Narrower than SlotOf: gtRippleVoltage has a series slot but no limits, so it throws here and is
// reported as index 4. aWhat puts the calling method into the message.
int TGridChannel::LimitOf(TGraphType aDataType, const char* aWhat) {
  if (aDataType < gtVoltage || aDataType > gtTemperature)
    throw ERangeError(plat::Format("%s() limit index out of range: %d", aWhat, static_cast<int>(aDataType) - 1));
  return aDataType - 1;
}

plat::TChartSeries* TGridChannel::GetSeries(TGraphType aDataType) const {
  // Reading a type without a slot gives nullptr where SetSeries throws. HasSeries, GetSeriesActive
  // and SetSeriesActive rely on this to treat such a type as having no series.
  int slot = SlotOf(aDataType);
  return slot < 0 ? nullptr : fSeries[static_cast<size_t>(slot)];
}

void TGridChannel::SetSeries(TGraphType aDataType, plat::TChartSeries* aSeries) {
  int slot = SlotOf(aDataType);
  if (slot < 0)
    throw ERangeError(plat::Format("SetSeries() Series index out of range: %d", static_cast<int>(aDataType) - 1));
  // The pointer held before is overwritten, not freed; whoever replaces a series must still deal
  // with the old one.
  fSeries[static_cast<size_t>(slot)] = aSeries;
}

TGraphType TGridChannel::GetDataType(const plat::TChartSeries* aSeries) const {
  // Empty slots hold nullptr, so without this test a null argument would match one of them and
  // return a real type.
  if (!aSeries) return gtNone;
  // Runs from the top slot down: a series held in slots 0 and 1 is reported as gtOhmic (slot 1 + 1
  // = 2).
  for (int slot = 4; slot >= 0; --slot)
    if (fSeries[static_cast<size_t>(slot)] == aSeries) return static_cast<TGraphType>(slot + 1);
  return gtNone;
}

bool TGridChannel::GetSeriesActive(TGraphType aDataType) const {
  plat::TChartSeries* s = GetSeries(aDataType);
  return s && s->Active();
}

void TGridChannel::SetSeriesActive(TGraphType aDataType, bool aActive) {
  if (plat::TChartSeries* s = GetSeries(aDataType)) s->SetActive(aActive);
}

void TGridChannel::SetAllSeriesActive(bool aActive) {
  for (plat::TChartSeries* s : fSeries)
    if (s) s->SetActive(aActive);
}

double TGridChannel::GetLowLimit(TGraphType aDataType) const {
  return fLimits[static_cast<size_t>(LimitOf(aDataType, "GetLowLimit"))].first;
}
double TGridChannel::GetHighLimit(TGraphType aDataType) const {
  return fLimits[static_cast<size_t>(LimitOf(aDataType, "GetHighLimit"))].second;
}
void TGridChannel::SetLowLimit(TGraphType aDataType, double aValue) {
  fLimits[static_cast<size_t>(LimitOf(aDataType, "SetLowLimit"))].first = aValue;
}
void TGridChannel::SetHighLimit(TGraphType aDataType, double aValue) {
  fLimits[static_cast<size_t>(LimitOf(aDataType, "SetHighLimit"))].second = aValue;
}

void TGridChannel::ClearSeries() {
  // Series stay attached and lose only their points. One attached under a type outside the
  // abilities keeps its points.
  for (TGraphType t : kSeriesTypes)
    if (fAbilities.Contains(t))
      if (plat::TChartSeries* s = GetSeries(t)) s->Clear();
}

void TGridChannel::FreeAllSeries() {
  // The set must start empty for each call: a series created later may get the address of a freed
  // one and would then be skipped.
  TFreedSeries freed;
  FreeAllSeries(freed);
}

void TGridChannel::FreeAllSeries(TFreedSeries& aFreed) {
  for (plat::TChartSeries*& s : fSeries) {
    plat::TChartSeries* series = s;
    // The slot is emptied first, so it never points to a freed series. When two slots hold the
    // same series, the second finds it in aFreed and deletes nothing.
    s = nullptr;
    FreeChain(series, aFreed);
  }
}

void TGridChannel::SetSelected(bool aValue) {
  fSelected = aValue;
  // Deselecting leaves fUpdateRequired as it was; only selecting works it out again.
  if (!aValue) return;
  // A channel with voltage and ohmic abilities but only a voltage series ends up true; once both
  // are attached, selecting it again gives false.
  fUpdateRequired = false;
  for (TGraphType t : kSeriesTypes)
    if (fAbilities.Contains(t) && !HasSeries(t)) fUpdateRequired = true;
}

// ---------------------------------------------------------------------------------------------
// TGridChannelList

TGridChannelList::~TGridChannelList() { SetCount(0); }

TGridChannel* TGridChannelList::Items(int aIndex) const {
  return aIndex >= 0 && aIndex < Count() ? fItems[static_cast<size_t>(aIndex)] : nullptr;
}

void TGridChannelList::SetCount(int aCount) {
  // A negative count empties the list instead of turning into a huge unsigned size.
  aCount = std::max(aCount, 0);
  // Owned channels past the new end are deleted before resize drops their pointers. Their series
  // are not freed with them, since a channel only references its series; call FreeAllSeries first
  // if they should go too.
  if (fOwns)
    for (size_t i = static_cast<size_t>(aCount); i < fItems.size(); ++i) delete fItems[i];
  fItems.resize(static_cast<size_t>(aCount), nullptr);
}

void TGridChannelList::Put(int aIndex, TGridChannel* aChannel) {
  if (aIndex < 0) throw ERangeError(plat::Format("Channel index out of range: %d", aIndex));
  // Putting at index 5 of a list of 2 lengthens it to 6 and leaves slots 2 to 4 empty.
  if (aIndex >= Count()) SetCount(aIndex + 1);
  TGridChannel*& slot = fItems[static_cast<size_t>(aIndex)];
  // Putting back the channel already in the slot must not delete it, or the slot would keep a
  // dangling pointer.
  if (fOwns && slot != aChannel) delete slot;
  slot = aChannel;
}

TGridChannel* TGridChannelList::AddNew(THardwareType aHardware, TGraphTypeSet aAbilities,
                                       TGridString* aParent) {
  // A list that owns nothing would leak what it creates.
  if (!fOwns) throw std::logic_error("AddNew on a channel list that does not own its channels");
  // The unique_ptr holds the channel until push_back has succeeded, so a failed allocation there
  // does not leak it. After release() the list is the owner.
  auto channel = std::make_unique<TGridChannel>(aHardware, aAbilities, aParent, this);
  fItems.push_back(channel.get());
  return channel.release();
}

void TGridChannelList::Each(const TGridChannelProc& aProc) const {
  for (int i = 0; i < Count(); ++i)
    if (TGridChannel* c = fItems[static_cast<size_t>(i)]) aProc(i, c);
}

void TGridChannelList::EachSeries(const TSeriesProc& aSeriesProc, TGraphTypeSet aDataTypes) const {
  // aSeriesProc must not lengthen or shorten this list, because the loop holds iterators into
  // fItems.
  for (TGridChannel* c : fItems) {
    if (!c) continue;
    for (TGraphType t : kSeriesTypes) {
      if (!aDataTypes.Empty() && !aDataTypes.Contains(t)) continue;
      if (plat::TChartSeries* s = c->GetSeries(t)) aSeriesProc(s, c);
    }
  }
}

void TGridChannelList::SetAllSelected(bool aValue) {
  for (TGridChannel* c : fItems)
    if (c) c->SetSelected(aValue);
}

void TGridChannelList::SetAllSeriesActive(bool aActive) {
  for (TGridChannel* c : fItems)
    if (c) c->SetAllSeriesActive(aActive);
}

void TGridChannelList::FreeAllSeries() {
  // One set serves all channels of the list, so a source shared between two of them is deleted
  // with the first.
  TFreedSeries freed;
  FreeAllSeries(freed);
}

void TGridChannelList::FreeAllSeries(TFreedSeries& aFreed) {
  for (TGridChannel* c : fItems)
    if (c) c->FreeAllSeries(aFreed);
}

int TGridChannelList::GetActiveCount(TGraphType aDataType) const {
  return static_cast<int>(std::count_if(fItems.begin(), fItems.end(), [&](const TGridChannel* c) {
    return c && c->GetSeriesActive(aDataType);
  }));
}

// Goes by abilities, whether or not a series is attached, while GetActiveCount looks only at the
// series.
int TGridChannelList::GetCount(TGraphType aDataType) const {
  return static_cast<int>(std::count_if(fItems.begin(), fItems.end(), [&](const TGridChannel* c) {
    return c && c->Abilities().Contains(aDataType);
  }));
}

int TGridChannelList::GetUpdateRequiredCount() const {
  return static_cast<int>(std::count_if(fItems.begin(), fItems.end(), [](const TGridChannel* c) {
    return c && c->UpdateRequired();
  }));
}

void TGridChannelList::CopyAlarmLimitsTo(TGridChannelList* aDestChannelList) const {
  if (!aDestChannelList) return;
  // Lists of 10 and 8 channels copy indexes 0 to 7; the destination is never lengthened.
  const int n = std::min(Count(), aDestChannelList->Count());
  for (int i = 0; i < n; ++i) {
    TGridChannel* from = Items(i);
    TGridChannel* to = aDestChannelList->Items(i);
    if (!from || !to) continue;
    // gtRippleVoltage has to stay out of this list, since the limit methods throw for it.
    for (TGraphType t : {gtVoltage, gtOhmic, gtCurrent, gtTemperature}) {
      to->SetLowLimit(t, from->GetLowLimit(t));
      to->SetHighLimit(t, from->GetHighLimit(t));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TGridString

void TGridString::EachSeries(const TSeriesProc& aSeriesProc) const {
  for (const TGridChannelList* list : {&fRipples, &fCTs, &fTPs, &fJars}) list->EachSeries(aSeriesProc);
}

void TGridString::FreeAllSeries() {
  TFreedSeries freed;
  FreeAllSeries(freed);
}

void TGridString::FreeAllSeries(TFreedSeries& aFreed) {
  // Passing the same set through the four lists covers a source shared by, for example, a cell and
  // a probe.
  for (TGridChannelList* list : {&fRipples, &fJars, &fCTs, &fTPs}) list->FreeAllSeries(aFreed);
}

int TGridString::GetActiveCount(TGraphType aDataType) const {
  int n = 0;
  for (const TGridChannelList* list : {&fJars, &fTPs, &fCTs, &fRipples}) n += list->GetActiveCount(aDataType);
  return n;
}

int TGridString::GetProbeCount(TGraphType aDataType) const {
  int n = 0;
  for (const TGridChannelList* list : {&fJars, &fTPs, &fCTs, &fRipples}) n += list->GetCount(aDataType);
  return n;
}

bool TGridString::GetAllSeriesAreActive(TGraphType aDataType) const {
  int able = GetProbeCount(aDataType);
  // Without this test a string with no such channel would report true, because all starts as true
  // and nothing would clear it.
  if (able == 0) return false;
  bool all = true;
  // Each cannot be stopped early, so all is only ever cleared: one able channel with a missing or
  // inactive series decides the result.
  for (const TGridChannelList* list : {&fJars, &fTPs, &fCTs, &fRipples})
    list->Each([&](int, TGridChannel* c) {
      if (c->Abilities().Contains(aDataType) && !c->GetSeriesActive(aDataType)) all = false;
    });
  return all;
}

void TGridString::SetAllSeriesActive(TGraphType aDataType, bool aActive) {
  // Voltage and ohmic switch as a pair whichever of the two is asked for. gtRippleVoltage falls to
  // the default and changes nothing; channels without the series are passed over by
  // SetSeriesActive.
  switch (aDataType) {
    case gtVoltage:
    case gtOhmic:
      fJars.Each([&](int, TGridChannel* c) {
        c->SetSeriesActive(gtVoltage, aActive);
        c->SetSeriesActive(gtOhmic, aActive);
      });
      break;
    case gtCurrent: fCTs.Each([&](int, TGridChannel* c) { c->SetSeriesActive(gtCurrent, aActive); }); break;
    case gtTemperature:
      fTPs.Each([&](int, TGridChannel* c) { c->SetSeriesActive(gtTemperature, aActive); });
      break;
    default: break;
  }
}

void TGridString::CopyAlarmLimitsTo(TGridString* aDestStr) const {
  // TGridBattery passes on whatever Items returns, so an empty destination slot arrives here as
  // null.
  if (!aDestStr) return;
  fJars.CopyAlarmLimitsTo(&aDestStr->fJars);
  fTPs.CopyAlarmLimitsTo(&aDestStr->fTPs);
  fCTs.CopyAlarmLimitsTo(&aDestStr->fCTs);
}

// ---------------------------------------------------------------------------------------------
// TGridStringList

TGridString* TGridStringList::Items(int aIndex) const {
  return aIndex >= 0 && aIndex < Count() ? fItems[static_cast<size_t>(aIndex)].get() : nullptr;
}

TGridString* TGridStringList::AddStrNo(int aStrNo, const std::string& aName, TGridBattery* aParent) {
  // aName and aParent are used only when the slot is empty; an existing string keeps both its own.
  return SlotOfNumber(fItems, aStrNo, "String", aName, [&] { return std::make_unique<TGridString>(aParent); });
}

bool TGridStringList::AllSelected() const {
  // all_of is true for an empty range, so the empty list needs its own answer.
  if (fItems.empty()) return false;
  // An empty slot does not count against the result.
  return std::all_of(fItems.begin(), fItems.end(), [](const auto& s) { return !s || s->Selected; });
}

bool TGridStringList::MatchesConfig(const TGridStringList& aMatchToStrings) const {
  // Ripple channels are not compared.
  return SlotsMatch(*this, aMatchToStrings, [](const TGridString& a, const TGridString& b) {
    // Only the numbers of channels are compared; their labels, abilities and limits may differ.
    return a.TPs().Count() == b.TPs().Count() && a.CTs().Count() == b.CTs().Count() &&
           a.Jars().Count() == b.Jars().Count();
  });
}

// ---------------------------------------------------------------------------------------------
// TGridBattery

void TGridBattery::CopyAlarmLimitsTo(TGridBattery* aDestBattery) const {
  if (!aDestBattery) return;
  const int n = std::min(fStrings.Count(), aDestBattery->fStrings.Count());
  // Strings are paired by slot, that is by number and not by name. An empty source slot leaves the
  // destination string's limits untouched.
  for (int i = 0; i < n; ++i)
    if (TGridString* s = fStrings.Items(i)) s->CopyAlarmLimitsTo(aDestBattery->fStrings.Items(i));
}

void TGridBattery::FreeAllSeries() {
  TFreedSeries freed;
  FreeAllSeries(freed);
}

void TGridBattery::FreeAllSeries(TFreedSeries& aFreed) {
  // The strings share the caller's set, so a source drawn on by channels of two strings is deleted
  // once.
  for (int i = 0; i < fStrings.Count(); ++i)
    if (TGridString* s = fStrings.Items(i)) s->FreeAllSeries(aFreed);
}

int TGridBattery::GetActiveCount(TGraphType aDataType) const {
  int n = 0;
  for (int i = 0; i < fStrings.Count(); ++i)
    if (const TGridString* s = fStrings.Items(i)) n += s->GetActiveCount(aDataType);
  return n;
}

// ---------------------------------------------------------------------------------------------
// TGridBatteryList

TGridBattery* TGridBatteryList::Items(int aIndex) const {
  return aIndex >= 0 && aIndex < Count() ? fItems[static_cast<size_t>(aIndex)].get() : nullptr;
}

TGridBattery* TGridBatteryList::AddBattNo(int aBattNo, const std::string& aName) {
  // The range check and the slot rule are those of AddStrNo, with "Battery" in the error message;
  // a battery gets no parent.
  return SlotOfNumber(fItems, aBattNo, "Battery", aName, [] { return std::make_unique<TGridBattery>(); });
}

void TGridBatteryList::CopyAlarmLimits(TGridBatteryList* aDestList) const {
  if (!aDestList) return;
  // Batteries that only one list has are left out: with 3 and 2 batteries, slots 0 and 1 are
  // copied.
  const int n = std::min(Count(), aDestList->Count());
  for (int i = 0; i < n; ++i)
    if (TGridBattery* b = Items(i)) b->CopyAlarmLimitsTo(aDestList->Items(i));
}

void TGridBatteryList::FreeAllSeries() {
  // This is the widest reach of one set: it spans every battery, so series may share a source
  // across batteries.
  TFreedSeries freed;
  for (const auto& b : fItems)
    if (b) b->FreeAllSeries(freed);
}

int TGridBatteryList::GetActiveCount(TGraphType aDataType) const {
  int n = 0;
  for (const auto& b : fItems)
    if (b) n += b->GetActiveCount(aDataType);
  return n;
}

bool TGridBatteryList::MatchesConfig(const TGridBatteryList& aMatchTo) const {
  // SlotsMatch compares slots and names, then the string lists are compared the same way. "Main"
  // matches "MAIN", but a lone battery numbered 1 does not match a lone one numbered 2, as the
  // lists have 1 and 2 slots.
  return SlotsMatch(*this, aMatchTo, [](const TGridBattery& a, const TGridBattery& b) {
    return a.Strings().MatchesConfig(b.Strings());
  });
}
