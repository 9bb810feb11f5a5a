// The views of the grid editor, the anomalies review and the calculate dialog on the offscreen
// platform: frozen columns that stay while the grid scrolls, the editor's keys through the table
// view (beeps in view mode, row insert and delete), the header row that takes no edit, and the
// dialogs' fixed sizes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>
#include <QtTest/QTest>

#include "core/base/dmLanguage.h"
#include "platform/Debug.h"
#include "platform/Dialogs.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"
#include "ui/frmAnomalies.h"
#include "ui/readconfig.h"
#include "ui/qt/AutosetViews.h"
#include "ui/qt/UiViews.h"

namespace {

class AutosetQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    uiqt::RegisterAutosetViews();
  }
  AutosetQt() {
    plat::SetDialogs(&dialogs);
    plat::SetDebugOutputSink([this](std::string_view line) {
      if (line == "MessageBeep(48)") ++beeps;
    });
  }
  ~AutosetQt() override {
    plat::SetDebugOutputSink({});
    plat::SetDialogs(nullptr);
  }
  static void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  // An editor of 30 rows whose cells read "c<col>r<row>", shown without waiting.
  std::unique_ptr<TFrm_readconfig> ShownEditor() {
    auto f = std::make_unique<TFrm_readconfig>(nullptr);
    TQMDataGrid& g = f->configgrid();
    g.SetColCount(kConfigColCount);
    g.SetRowCount(30);
    for (int c = 0; c < kConfigColCount; ++c) g.SetCells(c, 0, ConfigColumnHeaders[static_cast<size_t>(c)]);
    for (int r = 1; r < 30; ++r)
      for (int c = 0; c < kConfigColCount; ++c) g.SetCells(c, r, "c" + std::to_string(c) + "r" + std::to_string(r));
    f->FixedCols = TFrm_readconfig::kViewFrozenCols;
    f->Show();
    Settle();
    return f;
  }
  qmtest::ScopedHome home;
  plat::ScriptedDialogs dialogs;
  int beeps = 0;
};

int VisibleColumns(QTableView& t) {
  int n = 0;
  for (int c = 0; c < t.model()->columnCount(); ++c) n += t.isColumnHidden(c) ? 0 : 1;
  return n;
}

TEST_F(AutosetQt, FrozenColumnsStayWhileTheGridScrolls) {
  auto f = ShownEditor();
  QTableView* grid = uiqt::ReadConfigGrid(*f);
  QTableView* frozen = uiqt::ReadConfigFrozenGrid(*f);
  ASSERT_TRUE(grid && frozen);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(grid->window()));
  EXPECT_EQ(VisibleColumns(*frozen), 6);
  EXPECT_EQ(frozen->width(), 6 * TFrm_readconfig::kDefaultColWidth);
  // The header row is the grid's column header: it stays while the rows scroll.
  EXPECT_TRUE(grid->isRowHidden(0));
  EXPECT_EQ(grid->model()->headerData(15, Qt::Horizontal).toString(), "Bat No");
  grid->horizontalScrollBar()->setValue(grid->horizontalScrollBar()->maximum());
  Settle();
  EXPECT_TRUE(frozen->isVisible());
  EXPECT_EQ(frozen->geometry().left(), grid->frameWidth());
  EXPECT_EQ(VisibleColumns(*frozen), 6);

  f->EditConfigdata1->Click();  // no password hook: allowed
  Settle();
  EXPECT_EQ(f->FixedCols, 5);
  EXPECT_EQ(VisibleColumns(*frozen), 5);
  // Row 0 takes no edit; the data rows do.
  EXPECT_FALSE(grid->model()->flags(grid->model()->index(0, 3)) & Qt::ItemIsEditable);
  EXPECT_TRUE(grid->model()->flags(grid->model()->index(2, 3)) & Qt::ItemIsEditable);
  EXPECT_FALSE(grid->model()->setData(grid->model()->index(0, 3), "x"));
  EXPECT_EQ(f->configgrid().Cells(3, 0), "DCM");
  f->Hide();
}

// The editor freed while its window is still shown: the view must not read the form's grid while
// the form comes down (the window resizes and hides on the way).
TEST_F(AutosetQt, EditorFreedWhileShown) {
  auto f = ShownEditor();
  QTableView* grid = uiqt::ReadConfigGrid(*f);
  ASSERT_TRUE(grid);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(grid->window()));
  f.reset();
  Settle();
}

TEST_F(AutosetQt, KeysReachTheEditorThroughTheTable) {
  auto f = ShownEditor();
  QTableView* grid = uiqt::ReadConfigGrid(*f);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(grid->window()));
  grid->setFocus();
  grid->setCurrentIndex(grid->model()->index(4, 8));
  Settle();
  // View mode: a digit beeps, arrows move.
  QTest::keyClick(grid, Qt::Key_5);
  EXPECT_EQ(beeps, 1);
  QTest::keyClick(grid, Qt::Key_Down);
  QTest::keyClick(grid, Qt::Key_Up);
  EXPECT_EQ(beeps, 1);

  f->EditConfigdata1->Click();
  dialogs.Take();
  Settle();
  grid->setCurrentIndex(grid->model()->index(4, 8));
  Settle();
  ASSERT_EQ(f->Row, 4);
  dialogs.Answer(plat::mrYes);
  QTest::keyClick(grid, Qt::Key_Insert, Qt::ShiftModifier);
  Settle();
  EXPECT_EQ(f->configgrid().RowCount(), 31);
  EXPECT_EQ(f->configgrid().Cells(8, 5), "c8r4");
  EXPECT_EQ(grid->model()->rowCount(), 31);
  dialogs.Answer(plat::mrYes);
  QTest::keyClick(grid, Qt::Key_Delete, Qt::ControlModifier);
  Settle();
  EXPECT_EQ(f->configgrid().RowCount(), 30);
  EXPECT_EQ(f->configgrid().Cells(8, 5), "c8r5");
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, "Are you sure you want to delete this line?");
  f->Hide();
}

// Qt's warnings about the item views' editors while a test runs.
class EditorWarnings {
 public:
  EditorWarnings() : previous_(qInstallMessageHandler(&Record)) { Lines().clear(); }
  ~EditorWarnings() { qInstallMessageHandler(previous_); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  static void Record(QtMsgType aType, const QMessageLogContext&, const QString& aText) {
    if (aType != QtDebugMsg && aType != QtInfoMsg && aText.contains("editor")) Lines().push_back(aText.toStdString());
  }
  QtMessageHandler previous_;
};

// Letters typed into a number column (HV of row 4), the edit ended with Return: the cell takes them
// and the table keeps its editors to itself (before: "closeEditor/commitData called with an editor
// that does not belong to this view" at every edit). "Save configuration" with that cell asks
// whether to correct it; Yes leads back to it, selected, and the summary names its column and row,
// also when the focus had moved elsewhere. Corrected in the cell's editor, without a key that ends
// the edit, the save takes the new text and goes ahead, and the summary's line goes.
TEST_F(AutosetQt, ACellWithLettersIsEditedQuietlyAndShownWhenTheSaveAsksForItsCorrection) {
  EditorWarnings warnings;
  auto f = ShownEditor();
  QTableView* grid = uiqt::ReadConfigGrid(*f);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(grid->window()));
  f->EditConfigdata1->Click();
  dialogs.Take();
  // Every configuration cell empty (valid) but the one the test types into.
  for (int r = 1; r < f->configgrid().RowCount(); ++r)
    for (int c = 0; c < kConfigColCount; ++c) f->configgrid().SetCells(c, r, "");
  f->OnViewChanged();
  Settle();
  // The editor open in a cell of the table.
  auto cellEditor = [grid]() -> QLineEdit* {
    for (QLineEdit* e : grid->viewport()->findChildren<QLineEdit*>())
      if (e->isVisible()) return e;
    return nullptr;
  };
  grid->setFocus();
  grid->setCurrentIndex(grid->model()->index(4, gridcol::HV));
  Settle();
  QTest::keyClick(grid, 'a');  // opens the cell's editor with the letter
  ASSERT_NE(cellEditor(), nullptr);
  QTest::keyClicks(cellEditor(), "bc");
  QTest::keyClick(cellEditor(), Qt::Key_Return);
  Settle();
  EXPECT_EQ(f->configgrid().Cells(gridcol::HV, 4), "abc");
  EXPECT_TRUE(f->ConfigChanged());
  grid->setCurrentIndex(grid->model()->index(9, 2));
  Settle();
  ASSERT_EQ(f->Row, 9);

  dialogs.Answer(plat::mrYes);
  f->Save_config->Click();
  Settle();
  auto asked = dialogs.Take();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text, "There seems to be a problem with the setup.\rDo you want to correct the error before saving?");
  EXPECT_FALSE(f->ConfigSaved());
  EXPECT_EQ(f->Row, 4);
  EXPECT_EQ(f->Col, gridcol::HV);
  EXPECT_EQ(grid->currentIndex(), grid->model()->index(4, gridcol::HV));
  EXPECT_TRUE(grid->selectionModel()->isSelected(grid->model()->index(4, gridcol::HV)));
  plat::TStrings& summary = f->Lstb_system_summary->Items();
  ASSERT_EQ(summary.Count(), 1);
  EXPECT_EQ(summary.Get(0), "Column HV, row 4: abc is not a number.");

  QTest::keyClick(grid, '1');
  ASSERT_NE(cellEditor(), nullptr);
  QTest::keyClicks(cellEditor(), "3.8");
  f->Save_config->Click();
  Settle();
  EXPECT_TRUE(dialogs.Take().empty()) << "no question: the cell is valid";
  EXPECT_EQ(f->configgrid().Cells(gridcol::HV, 4), "13.8");
  EXPECT_TRUE(f->ConfigSaved());
  EXPECT_EQ(summary.Count(), 0);
  f->Hide();
  Settle();
  EXPECT_TRUE(warnings.Lines().empty()) << warnings.Lines().front();
}

// Text typed into a cell without F2 is the text: a leading "-" or "." opens the cell's editor with
// that character, as a digit does. Before, the character
// was taken for the key code it shares ("-" is 0x2D, the Insert key's, and "." 0x2E, the Delete
// key's) and swallowed: "-7" became 7 and ".5" became 5, limits that look valid and are wrong.
TEST_F(AutosetQt, TypedCharactersAreTheTextNotKeyCodes) {
  auto f = ShownEditor();
  QTableView* grid = uiqt::ReadConfigGrid(*f);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(grid->window()));
  f->EditConfigdata1->Click();
  dialogs.Take();
  Settle();
  const auto cellEditor = [grid]() -> QLineEdit* {
    for (QLineEdit* e : grid->viewport()->findChildren<QLineEdit*>())
      if (e->isVisible()) return e;
    return nullptr;
  };
  const struct {
    int row;
    const char* typed;
  } cases[] = {{4, "-7"}, {5, ".5"}, {6, "-.25"}, {7, "1.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(c.row, gridcol::HV));
    Settle();
    ASSERT_EQ(f->Row, c.row);
    QTest::keyClick(grid, c.typed[0]);  // opens the cell's editor with the character
    QLineEdit* editor = cellEditor();
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, c.typed + 1);
    QTest::keyClick(editor, Qt::Key_Return);
    Settle();
    EXPECT_EQ(f->configgrid().Cells(gridcol::HV, c.row), c.typed);
  }
  // No row was inserted or deleted on the way.
  EXPECT_EQ(f->configgrid().RowCount(), 30);
  EXPECT_TRUE(dialogs.Take().empty());
  f->Hide();
}

TEST_F(AutosetQt, AnomaliesReviewListsTheCellsAt562By361) {
  TQMDataGrid grid;
  grid.SetColCount(kConfigColCount);
  grid.SetRowCount(3);
  for (int c = 0; c < kConfigColCount; ++c) grid.SetCells(c, 0, ConfigColumnHeaders[static_cast<size_t>(c)]);
  grid.SetCells(gridcol::Battlbl, 2, "Bank A");
  TDataValueList list(1);
  list[0].RowIdx = 2, list[0].Avg = 2.5, list[0].Warn = wHigh;
  TFrmAnomalies form(nullptr);
  form.Fill({list}, grid);
  form.Show();
  Settle();
  QWidget* view = plat::qt::FormView(form);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->size(), QSize(562, 361));
  auto* table = view->findChild<QTableWidget*>("sgJars");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 0)->text(), "Bank A");
  EXPECT_EQ(table->horizontalHeaderItem(3)->text(), "Problem");
  EXPECT_EQ(table->columnWidth(2), 50);
  form.Hide();
}

}  // namespace
