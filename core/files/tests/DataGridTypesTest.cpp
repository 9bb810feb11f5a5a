// The equipment tree of a data file: channels with their series and limits, channel lists,
// strings, and the comparison of two files' equipment.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/files/uDataGridTypes.h"
#include "platform/Chart.h"

namespace {

// Series that record when they are freed, and a chart that frees at the end of the test those the
// tree left alone. A series freed twice is a double free, which the sanitizer reports.
class FakeChart {
 public:
  class Series : public plat::TFastLineSeries {
   public:
    Series(FakeChart* chart, std::string name) : Name(std::move(name)), chart_(chart) {}
    ~Series() override { chart_->Freeing(this); }
    void Clear() override { ++Clears; }
    std::string Name;
    int Clears = 0;

   private:
    FakeChart* chart_;
  };

  ~FakeChart() {
    for (Series* s : all)
      if (!freed.count(s)) delete s;
  }
  Series* Add(const std::string& name, plat::TChartSeries* source = nullptr) {
    all.push_back(new Series(this, name));
    all.back()->SetDataSource(source);
    return all.back();
  }
  void Freeing(Series* s) {
    ++freed[s];
    order.push_back(s->Name);
  }
  int Freed(const plat::TChartSeries* s) const {
    auto it = freed.find(s);
    return it == freed.end() ? 0 : it->second;
  }

  std::vector<Series*> all;  // every series made, also once freed (as addresses)
  std::map<const plat::TChartSeries*, int> freed;
  std::vector<std::string> order;
};

bool AllSlotsEmpty(const TGridChannel& c) {
  for (int t = gtNone; t <= gtRippleVoltage; ++t)
    if (c.HasSeries(static_cast<TGraphType>(t))) return false;
  return true;
}

}  // namespace

TEST(TGridChannel, SeriesSlotsAndTheirRangeErrors) {
  FakeChart chart;
  TGridChannel c(htDCMZ, {gtVoltage, gtOhmic}, nullptr, nullptr);
  struct Case {
    int type;
    const char* message;
  } bad[] = {{gtNone, "SetSeries() Series index out of range: -1"}, {6, "SetSeries() Series index out of range: 5"}};
  for (const auto& b : bad) {
    try {
      c.SetSeries(static_cast<TGraphType>(b.type), chart.Add("x"));
      ADD_FAILURE() << "no error for " << b.type;
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
  }
  EXPECT_EQ(c.GetSeries(gtNone), nullptr);
  EXPECT_EQ(c.GetSeries(static_cast<TGraphType>(6)), nullptr);

  // The same series in two slots: the highest type wins; a series of no slot is gtNone.
  auto* v = chart.Add("v");
  c.SetSeries(gtVoltage, v);
  c.SetSeries(gtRippleVoltage, v);
  EXPECT_EQ(c.GetDataType(v), gtRippleVoltage);
  EXPECT_EQ(c.GetDataType(chart.Add("other")), gtNone);
  EXPECT_EQ(c.GetDataType(nullptr), gtNone);
  c.SetSeries(gtRippleVoltage, nullptr);
  EXPECT_EQ(c.GetDataType(v), gtVoltage);

  // Active flags go through the attached series only.
  EXPECT_FALSE(c.GetSeriesActive(gtOhmic));
  c.SetSeriesActive(gtOhmic, true);  // nothing attached: nothing happens
  c.SetSeriesActive(gtVoltage, false);
  EXPECT_FALSE(c.GetSeriesActive(gtVoltage));
  c.SetAllSeriesActive(true);
  EXPECT_TRUE(v->Active());

  // ClearSeries clears the series of the abilities only.
  auto* ripple = chart.Add("r");
  c.SetSeries(gtRippleVoltage, ripple);
  c.ClearSeries();
  EXPECT_EQ(v->Clears, 1);
  EXPECT_EQ(ripple->Clears, 0);
}

TEST(TGridChannel, LimitsPerKindOfReading) {
  TGridChannel c(htDCMZ, {gtVoltage}, nullptr, nullptr);
  for (TGraphType t : {gtVoltage, gtOhmic, gtCurrent, gtTemperature}) {
    EXPECT_EQ(c.GetLowLimit(t), 0);
    c.SetLowLimit(t, static_cast<int>(t) * 1.5);
    c.SetHighLimit(t, static_cast<int>(t) * 10.0);
  }
  EXPECT_EQ(c.GetLowLimit(gtOhmic), 3.0);
  EXPECT_EQ(c.GetHighLimit(gtTemperature), 40.0);
  EXPECT_THROW(c.SetLowLimit(gtRippleVoltage, 1), ERangeError);
  EXPECT_THROW(c.GetHighLimit(gtNone), ERangeError);
}

TEST(TGridChannel, SelectingWorksOutWhetherReadingsMustBeLoaded) {
  FakeChart chart;
  TGridChannel c(htDCMZ, {gtVoltage, gtOhmic}, nullptr, nullptr);
  c.SetSeries(gtVoltage, chart.Add("v"));
  c.SetSelected(true);
  EXPECT_TRUE(c.UpdateRequired());
  c.SetSeries(gtOhmic, chart.Add("z"));
  c.SetSelected(true);
  EXPECT_FALSE(c.UpdateRequired());
  // Deselecting keeps the mark as it was.
  c.SetUpdateRequired(true);
  c.SetSelected(false);
  EXPECT_FALSE(c.Selected());
  EXPECT_TRUE(c.UpdateRequired());
}

TEST(TGridChannel, FreeAllSeriesFreesSourcesFirstAndEverySeriesOnce) {
  // A voltage series drawing from another: both freed, source first, every slot empty.
  {
    FakeChart chart;
    TGridChannel c(htDCMZ, {gtVoltage, gtOhmic}, nullptr, nullptr);
    auto* readings = chart.Add("readings");
    auto* average = chart.Add("average", readings);
    c.SetSeries(gtVoltage, average);
    c.FreeAllSeries();
    EXPECT_EQ(chart.order, (std::vector<std::string>{"readings", "average"}));
    EXPECT_TRUE(AllSlotsEmpty(c));
  }
  // Chains that reach one series twice: two slots drawing from one source, a chain through a
  // series that is also in a slot, and a chain that comes back to itself.
  {
    FakeChart chart;
    TGridChannel c(htDCMZ, {gtVoltage, gtOhmic}, nullptr, nullptr);
    auto* source = chart.Add("source");
    auto* mid = chart.Add("mid", source);
    auto* top = chart.Add("top", mid);
    auto* loopA = chart.Add("loopA");
    auto* loopB = chart.Add("loopB", loopA);
    loopA->SetDataSource(loopB);
    c.SetSeries(gtVoltage, top);
    c.SetSeries(gtOhmic, mid);
    c.SetSeries(gtCurrent, source);
    c.SetSeries(gtTemperature, loopA);
    c.FreeAllSeries();
    for (FakeChart::Series* s : chart.all) EXPECT_EQ(chart.Freed(s), 1);
    EXPECT_TRUE(AllSlotsEmpty(c));
  }
}

TEST(TGridChannelList, EachSeriesCountsAndLimits) {
  FakeChart chart;
  TGridString str(nullptr);
  TGridChannelList& jars = str.Jars();
  TGridChannel* a = jars.AddNew(htDCMZ, {gtVoltage, gtOhmic}, &str);
  TGridChannel* b = jars.AddNew(htDCMV, {gtVoltage}, &str);
  EXPECT_EQ(a->ParentList(), &jars);
  EXPECT_EQ(a->Parent(), &str);
  a->SetSeries(gtOhmic, chart.Add("a-z"));
  a->SetSeries(gtVoltage, chart.Add("a-v"));
  b->SetSeries(gtVoltage, chart.Add("b-v"));

  std::vector<std::string> seen;
  auto record = [&](plat::TChartSeries* s, TGridChannel*) { seen.push_back(static_cast<FakeChart::Series*>(s)->Name); };
  jars.EachSeries(record);
  EXPECT_EQ(seen, (std::vector<std::string>{"a-v", "a-z", "b-v"}));
  seen.clear();
  jars.EachSeries(record, {gtOhmic});
  EXPECT_EQ(seen, (std::vector<std::string>{"a-z"}));

  b->GetSeries(gtVoltage)->SetActive(false);
  EXPECT_EQ(jars.GetActiveCount(gtVoltage), 1);
  EXPECT_EQ(jars.GetCount(gtVoltage), 2);
  EXPECT_EQ(jars.GetCount(gtOhmic), 1);
  jars.SetAllSelected(true);
  EXPECT_EQ(jars.GetUpdateRequiredCount(), 0);

  // A per-row list that owns nothing, with empty slots.
  TGridChannelList rows(false);
  rows.Put(3, b);
  rows.Put(1, a);
  EXPECT_EQ(rows.Count(), 4);
  std::vector<int> indexes;
  rows.Each([&](int i, TGridChannel*) { indexes.push_back(i); });
  EXPECT_EQ(indexes, (std::vector<int>{1, 3}));
  EXPECT_THROW(rows.AddNew(htDCMV, {gtVoltage}, &str), std::logic_error);

  // Limits go index by index while both lists have a channel; no destination does nothing.
  a->SetHighLimit(gtVoltage, 2.4);
  b->SetLowLimit(gtTemperature, 5);
  TGridChannelList dest;
  TGridChannel* d = dest.AddNew(htDCMZ, {gtVoltage}, nullptr);
  jars.CopyAlarmLimitsTo(&dest);
  jars.CopyAlarmLimitsTo(nullptr);
  EXPECT_EQ(d->GetHighLimit(gtVoltage), 2.4);
  EXPECT_EQ(dest.Count(), 1);
}

TEST(TGridString, ActiveFlagsByKindAndCountsOverTheFourLists) {
  FakeChart chart;
  TGridString s(nullptr);
  TGridChannel* cell = s.Jars().AddNew(htDCMZ, {gtVoltage, gtOhmic}, &s);
  TGridChannel* probe = s.TPs().AddNew(htControlUnit, {gtTemperature}, &s);
  TGridChannel* ripple = s.Ripples().AddNew(htDCMZ, {gtRippleVoltage}, &s);
  cell->SetSeries(gtVoltage, chart.Add("v"));
  cell->SetSeries(gtOhmic, chart.Add("z"));
  probe->SetSeries(gtTemperature, chart.Add("t"));
  ripple->SetSeries(gtRippleVoltage, chart.Add("r"));

  // Voltage or ohmic switches both series of every cell; ripple switches nothing.
  s.SetAllSeriesActive(gtOhmic, false);
  EXPECT_FALSE(cell->GetSeriesActive(gtVoltage));
  EXPECT_FALSE(cell->GetSeriesActive(gtOhmic));
  EXPECT_TRUE(probe->GetSeriesActive(gtTemperature));
  s.SetAllSeriesActive(gtRippleVoltage, false);
  EXPECT_TRUE(ripple->GetSeriesActive(gtRippleVoltage));
  s.SetAllSeriesActive(gtTemperature, false);
  EXPECT_FALSE(probe->GetSeriesActive(gtTemperature));

  EXPECT_FALSE(s.GetAllSeriesAreActive(gtCurrent));  // no clamps at all
  EXPECT_FALSE(s.GetAllSeriesAreActive(gtVoltage));
  s.SetAllSeriesActive(gtVoltage, true);
  EXPECT_TRUE(s.GetAllSeriesAreActive(gtVoltage));
  EXPECT_EQ(s.GetActiveCount(gtVoltage), 1);
  EXPECT_EQ(s.GetActiveCount(gtRippleVoltage), 1);
  EXPECT_EQ(s.GetProbeCount(gtTemperature), 1);

  std::vector<std::string> seen;
  s.EachSeries([&](plat::TChartSeries* x, TGridChannel*) { seen.push_back(static_cast<FakeChart::Series*>(x)->Name); });
  EXPECT_EQ(seen, (std::vector<std::string>{"r", "t", "v", "z"}));

  // Limits copy for cells, probes and clamps, not for the ripple channel.
  cell->SetLowLimit(gtVoltage, 1.9);
  ripple->SetLowLimit(gtVoltage, 7);
  TGridString dest(nullptr);
  TGridChannel* dCell = dest.Jars().AddNew(htDCMZ, {gtVoltage}, &dest);
  TGridChannel* dRipple = dest.Ripples().AddNew(htDCMZ, {gtRippleVoltage}, &dest);
  s.CopyAlarmLimitsTo(&dest);
  s.CopyAlarmLimitsTo(nullptr);
  EXPECT_EQ(dCell->GetLowLimit(gtVoltage), 1.9);
  EXPECT_EQ(dRipple->GetLowLimit(gtVoltage), 0);
}

TEST(TGridBatteryList, NumbersAreBytesAndSlotsKeepTheirFirstName) {
  TGridBatteryList list;
  struct Case {
    int number;
    bool ok;
  } cases[] = {{0, false}, {-1, false}, {256, false}, {1, true}, {255, true}};
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(list.AddBattNo(c.number, "B")->Number, c.number);
    } else {
      EXPECT_THROW(list.AddBattNo(c.number, "B"), ERangeError) << c.number;
    }
  }
  EXPECT_EQ(list.Count(), 255);
  EXPECT_EQ(list.Items(1), nullptr);
  EXPECT_EQ(list.AddBattNo(1, "renamed")->Name, "B");

  TGridBattery* b = list.Items(0);
  TGridStringList& strings = b->Strings();
  EXPECT_FALSE(strings.AllSelected());
  for (int bad : {0, 256}) EXPECT_THROW(strings.AddStrNo(bad, "S", b), ERangeError);
  TGridString* s3 = strings.AddStrNo(3, "S3", b);
  EXPECT_EQ(strings.Count(), 3);
  EXPECT_EQ(s3->Number, 3);
  EXPECT_EQ(s3->Parent(), b);
  EXPECT_EQ(strings.AddStrNo(3, "other", b)->Name, "S3");
  EXPECT_FALSE(strings.AllSelected());
  s3->Selected = true;
  EXPECT_TRUE(strings.AllSelected());  // empty slots do not count
}

TEST(TGridBatteryList, MatchesConfigIgnoresLetterCaseOnly) {
  // Battery 1 with string "Str" of `cells` cells and one probe; a ripple channel when asked.
  auto make = [](TGridBatteryList& l, const std::string& battery, const std::string& string, int cells,
                 bool ripple, int stringNo) {
    TGridBattery* b = l.AddBattNo(1, battery);
    TGridString* s = b->Strings().AddStrNo(stringNo, string, b);
    for (int i = 0; i < cells; ++i) s->Jars().AddNew(htDCMZ, {gtVoltage}, s);
    s->TPs().AddNew(htControlUnit, {gtTemperature}, s);
    if (ripple) s->Ripples().AddNew(htDCMZ, {gtRippleVoltage}, s);
  };
  struct Case {
    const char* battery;
    const char* string;
    int cells;
    bool ripple;
    int stringNo;
    bool matches;
  } cases[] = {
      {"Battery 1", "Str", 4, false, 1, true},  {"BATTERY 1", "str", 4, false, 1, true},
      {"Battery 1", "Str", 4, true, 1, true},   {"Battery 1", "Str", 5, false, 1, false},
      {"Battery 2", "Str", 4, false, 1, false}, {"Battery 1", "Str 2", 4, false, 1, false},
      {"Battery 1", "Str", 4, false, 2, false},
  };
  TGridBatteryList reference;
  make(reference, "Battery 1", "Str", 4, false, 1);
  for (const auto& c : cases) {
    TGridBatteryList other;
    make(other, c.battery, c.string, c.cells, c.ripple, c.stringNo);
    EXPECT_EQ(reference.MatchesConfig(other), c.matches) << c.battery << "/" << c.string << "/" << c.cells;
    EXPECT_EQ(other.MatchesConfig(reference), c.matches);
  }
  TGridBatteryList two;
  make(two, "Battery 1", "Str", 4, false, 1);
  two.AddBattNo(3, "Battery 3");
  EXPECT_FALSE(reference.MatchesConfig(two));
  EXPECT_TRUE(TGridBatteryList().MatchesConfig(TGridBatteryList()));
}

TEST(TGridBatteryList, FreeAllSeriesFreesASourceSharedByChannelsOnce) {
  FakeChart chart;
  TGridBatteryList list;
  TGridBattery* b = list.AddBattNo(1, "B");
  TGridString* s1 = b->Strings().AddStrNo(1, "S1", b);
  TGridString* s2 = b->Strings().AddStrNo(2, "S2", b);
  auto* shared = chart.Add("shared");
  TGridChannel* c1 = s1->Jars().AddNew(htDCMZ, {gtOhmic}, s1);
  TGridChannel* c2 = s2->Jars().AddNew(htDCMZ, {gtOhmic}, s2);
  TGridChannel* r1 = s1->Ripples().AddNew(htDCMZ, {gtRippleVoltage}, s1);
  c1->SetSeries(gtOhmic, chart.Add("avg1", shared));
  c2->SetSeries(gtOhmic, chart.Add("avg2", shared));
  c2->SetSeries(gtVoltage, shared);
  r1->SetSeries(gtRippleVoltage, chart.Add("ripple"));

  EXPECT_EQ(list.GetActiveCount(gtOhmic), 2);
  list.FreeAllSeries();
  for (FakeChart::Series* s : chart.all) EXPECT_EQ(chart.Freed(s), 1);
  for (TGridChannel* c : {c1, c2, r1}) EXPECT_TRUE(AllSlotsEmpty(*c));
  EXPECT_EQ(list.GetActiveCount(gtOhmic), 0);

  // Limits copy battery by battery and string by string while the destination has the index.
  c1->SetHighLimit(gtOhmic, 0.8);
  TGridBatteryList dest;
  TGridBattery* db = dest.AddBattNo(1, "B");
  TGridString* ds = db->Strings().AddStrNo(1, "S1", db);
  TGridChannel* dc = ds->Jars().AddNew(htDCMZ, {gtOhmic}, ds);
  list.CopyAlarmLimits(&dest);
  list.CopyAlarmLimits(nullptr);
  EXPECT_EQ(dc->GetHighLimit(gtOhmic), 0.8);
}
