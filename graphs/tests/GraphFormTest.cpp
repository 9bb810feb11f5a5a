// The graph form base: the printer check, printing charts (dialog, orientation, margins, the window
// an ordinary one meanwhile, everything back after a cancel or a failure) and the window's picture,
// the page fit, the list routine, series colouring, the zoom hint and the about box.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/QMUtils.h"
#include "core/base/dmLanguage.h"
#include "core/model/tests/CellTestModel.h"
#include "graphs/uAboutGraphBox.h"
#include "graphs/uGraphForm.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/Printers.h"
#include "testsupport/TestSupport.h"

namespace {

// A graph window with two charts, scripted dialogs and printers, and a chart printer that records
// what each chart looked like while it printed.
struct TBaseGraphFormPrinting : public ::testing::Test {
  TBaseGraphFormPrinting() {
    plat::SetDialogs(&dialogs);
    plat::SetPrinters(&printers);
    form.SetCaption("Cell graph");
    form.FormStyle = plat::fsStayOnTop;
    for (plat::TChart* c : {first, second}) c->PrintMargins = plat::TRect{15, 12, 15, 9};
    first->SetTitleText("Voltage only");
    second->SetTitleText("Ohmic-value\r\nonly");
    plat::SetChartPrinter([this](plat::TChart& c, const plat::TPrintJobOptions& o) {
      printed.push_back({o.Title, o.Orientation, c.PrintMargins, c.PrintProportional, form.FormStyle});
      if (failNext) throw std::runtime_error("printer gone");
      return true;
    });
  }
  ~TBaseGraphFormPrinting() override {
    plat::SetChartPrinter(nullptr);
    plat::SetPrinters(nullptr);
    plat::SetDialogs(nullptr);
  }
  struct Printed {
    std::string title;
    plat::TPrinterOrientation orientation;
    plat::TRect margins;
    bool proportional;
    plat::TFormStyle style;
  };
  plat::ScriptedDialogs dialogs;
  plat::ScriptedPrinters printers;
  TGraphForm form{nullptr};
  plat::TChart* first = new plat::TChart(&form);
  plat::TChart* second = new plat::TChart(&form);
  std::vector<Printed> printed;
  bool failNext = false;
};

}  // namespace

TEST_F(TBaseGraphFormPrinting, NoPrinterWarnsAndPrintsNothing) {
  plat::ScriptedPrinters none(std::vector<std::string>{});
  plat::SetPrinters(&none);
  EXPECT_FALSE(form.CheckPrinter());
  form.PrintCharts({first});
  form.PrintForm(form);
  const auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text,
            "Sorry, there are no printers detected on this system.\r\nPlease install a printer, restart Quellmark, and "
            "try again.");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_EQ(shown[0].buttons, plat::mbOK);
  EXPECT_EQ(none.DialogsShown(), 0);
  EXPECT_TRUE(printed.empty());
  // With a printer: true and no warning.
  plat::SetPrinters(&printers);
  EXPECT_TRUE(form.CheckPrinter());
  EXPECT_TRUE(dialogs.Take().empty());
}

TEST_F(TBaseGraphFormPrinting, ChartsPrintInOrderWithTheirMarginsAndGetThemBack) {
  bool ordinaryDuringDialog = false;
  printers.AnswerDialog(true, [&](plat::TPrintDialogOptions& o) {
    ordinaryDuringDialog = form.FormStyle == plat::fsNormal;
    EXPECT_EQ(o.Orientation, plat::poLandscape);  // offered landscape
  });
  form.PrintCharts({first, second});
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_TRUE(ordinaryDuringDialog);
  EXPECT_EQ(printed[0].title, "Cell graph - Voltage only");
  EXPECT_EQ(printed[1].title, "Cell graph - Ohmic-value  only");
  for (const Printed& p : printed) {
    EXPECT_EQ(p.orientation, plat::poLandscape);
    EXPECT_EQ(p.margins, (plat::TRect{5, 5, 5, 5}));
    EXPECT_FALSE(p.proportional);
    EXPECT_EQ(p.style, plat::fsNormal);
  }
  // The operator turns the page: left and right 5, the chart's own top and bottom.
  printed.clear();
  printers.AnswerDialog(true, [](plat::TPrintDialogOptions& o) { o.Orientation = plat::poPortrait; });
  form.PrintChart(second);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].orientation, plat::poPortrait);
  EXPECT_EQ(printed[0].margins, (plat::TRect{5, 12, 5, 9}));
  // Afterwards everything is as it was.
  for (plat::TChart* c : {first, second}) EXPECT_EQ(c->PrintMargins, (plat::TRect{15, 12, 15, 9}));
  EXPECT_EQ(form.FormStyle, plat::fsStayOnTop);
}

TEST_F(TBaseGraphFormPrinting, CancelAndFailureLeaveTheWindowAndChartsAsTheyWere) {
  printers.AnswerDialog(false);
  form.PrintCharts({first, second});
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(form.FormStyle, plat::fsStayOnTop);
  failNext = true;
  EXPECT_THROW(form.PrintCharts({first, second}), std::runtime_error);
  EXPECT_EQ(printed.size(), 1u);
  EXPECT_EQ(first->PrintMargins, (plat::TRect{15, 12, 15, 9}));
  EXPECT_EQ(form.FormStyle, plat::fsStayOnTop);
}

TEST_F(TBaseGraphFormPrinting, TheWindowPrintsAsOnePictureFittedToThePage) {
  form.SetBounds(0, 0, 1000, 500);
  printers.AnswerDialog(true);
  form.PrintForm(form);
  ASSERT_EQ(printers.Jobs().size(), 1u);
  const plat::ScriptedPrinters::Job& job = printers.Jobs()[0];
  EXPECT_EQ(job.Options.Title, "Cell graph");
  EXPECT_EQ(job.Options.Orientation, plat::poLandscape);
  EXPECT_TRUE(job.Ended);
  ASSERT_EQ(job.Lines.size(), 1u);
  // A4 landscape at 96 dpi is 1123 x 794: the window is wider in proportion, so the page's width.
  EXPECT_EQ(job.Lines[0].Text, "1123x562");
  EXPECT_EQ(form.FormStyle, plat::fsStayOnTop);

  struct Case {
    int w, h, pw, ph;
    plat::TRect r;
  } cases[] = {
      {1000, 500, 3000, 2000, plat::TRect{0, 0, 3000, 1500}},
      {500, 1000, 3000, 2000, plat::TRect{0, 0, 1000, 2000}},
      {300, 200, 3000, 2000, plat::TRect{0, 0, 3000, 2000}},  // the same proportion: the page's height
      {333, 1000, 1000, 1000, plat::TRect{0, 0, 333, 1000}},
      {0, 500, 3000, 2000, plat::TRect{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FitImageToPage(c.w, c.h, c.pw, c.ph), c.r) << c.w << "x" << c.h << " on " << c.pw << "x" << c.ph;
}

TEST(TBaseGraphForm, ListMouseDownFocusesAndScrolls) {
  TBaseGraphForm form(nullptr);
  plat::TListBox list(&form);
  list.SetBounds(0, 0, 100, 64);  // 4 rows of 16
  for (int i = 0; i < 10; ++i) list.Items().Add("item " + std::to_string(i));
  // Right button: the item under the mouse; below the last item none (-1).
  form.ListMouseDown(&list, plat::mbRight, 0, 5, 40);
  EXPECT_EQ(list.ItemIndex(), 2);
  list.SetTopIndex(8);
  form.ListMouseDown(&list, plat::mbRight, 0, 5, 40);
  EXPECT_EQ(list.ItemIndex(), -1);
  // Left button: the focused item on the last visible row scrolls the list by one.
  struct Case {
    int top, focused, expectedTop;
  } cases[] = {{0, 3, 1}, {0, 2, 0}, {2, 5, 3}, {4, 8, 6}};
  for (const Case& c : cases) {
    list.SetTopIndex(c.top);
    list.SetItemIndex(c.focused);
    form.ListMouseDown(&list, plat::mbLeft, 0, 5, 5);
    EXPECT_EQ(list.TopIndex(), c.expectedTop) << "top " << c.top << " focused " << c.focused;
  }
}

TEST(TBaseGraphForm, SetSeriesColorColoursPointsPensAndBrushes) {
  plat::TComponent owner;
  auto* line = new plat::TLineSeries(&owner);
  auto* bar = new plat::TBarSeries(&owner);
  auto* fast = new plat::TFastLineSeries(&owner);
  for (plat::TChartSeries* s : std::initializer_list<plat::TChartSeries*>{line, bar, fast}) {
    s->Add(1, "", plat::clRed);
    s->Add(2);
    TBaseGraphForm::SetSeriesColor(s, plat::clFuchsia);
    EXPECT_EQ(s->SeriesColor(), plat::clFuchsia);
    EXPECT_EQ(s->ValueColor(0), plat::clFuchsia);
    EXPECT_EQ(s->Points().Color(1), plat::clFuchsia);
  }
  EXPECT_EQ(line->LinePen.Color, plat::clFuchsia);
  EXPECT_EQ(line->AreaColor, plat::clFuchsia);
  EXPECT_EQ(bar->BarBrushColor, plat::clFuchsia);
  EXPECT_EQ(bar->BarPen.Color, plat::clBlack);
  EXPECT_EQ(fast->LinePen.Color, plat::clDefault);  // not a TLineSeries: its colour is the series'
  TBaseGraphForm::SetSeriesColor(nullptr, plat::clRed);
}

TEST(GetChartHintText, TheTextOfTheFirstUseStays) {
  std::string text = "unchanged";
  GetChartHintText(text);  // no language module: left alone, nothing kept
  EXPECT_EQ(text, "unchanged");
  celltest::MainWindow window;  // the language module
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  GetChartHintText(text);
  EXPECT_EQ(text, "Zoom : faites glisser du coin supérieur gauche vers le coin inférieur droit.\r"
                  "Défilement : clic droit et glisser.");
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  std::string again;
  GetChartHintText(again);
  EXPECT_EQ(again, text);
}

TEST(TAboutGraphBox, ShowsTheProgramVersionAndClosesWithOK) {
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scoped(host);
  TBaseGraphForm form(nullptr);
  form.ShowAboutBox();
  TAboutGraphBox* box = form.fAboutGraphBox;
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->Owner(), &form);
  TrsFileVersion version;
  version.GetFileVersion("/proc/self/exe");
  EXPECT_EQ(box->Version->Caption(), plat::Format("%d.%d.%d build %d", version.Major(), version.Minor(),
                                                  version.Release(), version.Build()));
  EXPECT_EQ(box->ClientWidth(), 298);
  EXPECT_EQ(box->ClientHeight(), 213);
  EXPECT_EQ(host.Showing().size(), 1u);
  form.ShowAboutBox();  // the same box again
  EXPECT_EQ(form.fAboutGraphBox, box);
  box->OKButton->Click();
  EXPECT_TRUE(host.Showing().empty());
  const auto shown = host.Take();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].ClassName, "TAboutGraphBox");
  EXPECT_FALSE(shown[0].Modal);
}
