/*
 * Shows an exception's report as tabs, each drawn either as a table or as plain text in one shared
 * area. The tab bar is first matched to the sections the report has now, with its signals blocked;
 * then the current tab's text is fetched, compared with the text last shown, and parsed into a
 * view only if something changed. Building fills one of the two widgets and hides the other. The
 * table's cells hold only text: colours, lines and title rows are painted by a delegate that reads
 * the same parsed view, so view and table must change together.
 */
#include "lib/crashreport/qt/QEReportDetails.h"
#include "lib/crashreport/qt/QEStrings.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTabBar>
#include <QTableWidget>

namespace qix::qt {

namespace {

// Takes the length from the string and not from a terminator, so embedded nulls survive.
std::u16string U(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size())); }
// 0x00BBGGRR
QColor Ref(uint32_t c) { return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)); }

// Falls back to 24 without a screen, which selects the finer greys in paint (depth 15 and up).
int ScreenDepth() {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->depth() : 24;
}

// Paints the rows as the report's colours say: banded columns, forced rows, titles across the row.
class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(const QEReportDetails& owner, QObject* parent) : QStyledItemDelegate(parent), owner_(owner) {}

  // Replaces the style's painting entirely, so background, separators and text are all drawn here,
  // between a save and a restore of the painter.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const TQETabView& view = owner_.View();
    const int row = index.row(), col = index.column();
    if (row < 0 || size_t(row) >= view.items.size()) return;
    const TQEListItem& item = view.items[size_t(row)];
    const int depth = ScreenDepth();
    // A row forced to white looks the same whether selected or not.
    const bool selected = (option.state & QStyle::State_Selected) && item.forceColor != kWhite;
    const QRect r = option.rect;
    const int columns = int(view.columns.size());
    const bool spanned = ListCells(view, item).front() == u">>";
    p->save();
    // A spanned row takes its colour as column 0 of 1, so column banding does not apply to it.
    p->fillRect(r, Ref(CellColor(item, spanned ? 0 : col, spanned ? 1 : columns, selected, depth)));
    // The row above a title gets no bottom line unless it is selected.
    const bool nextIsTitle = size_t(row + 1) < view.items.size() && view.items[size_t(row + 1)].title;
    if (selected) {
      p->setPen(Ref(depth < 15 ? 0x808080 : 0xB0B0B0));
      p->drawLine(r.topLeft(), r.topRight());
      p->drawLine(r.bottomLeft(), r.bottomRight());
    } else if (!nextIsTitle) {
      p->setPen(Ref(depth < 15 ? 0xFFFFFF : 0xE0E0E0));
      p->drawLine(r.bottomLeft(), r.bottomRight());
    }
    const QString text = index.data().toString();
    if (spanned) {
      QFont f = option.font;
      if (item.title) f.setBold(true);
      p->setFont(f);
      p->setPen(item.title ? QColor(Qt::black) : Ref(0x606060));
      const QRect tr = r.adjusted(6, 0, -4, -2);
      p->drawText(tr, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                  QFontMetrics(f).elidedText(text, Qt::ElideRight, tr.width()));
      if (item.title) {
        // The underline is as wide as the full caption but stops at the cell's text area: a
        // caption of 300 pixels in 200 gets a line of 200.
        const int w = QFontMetrics(f).horizontalAdvance(text);
        p->fillRect(QRect(r.left() + 6, r.bottom() - 2, std::min(w, tr.width()), 2),
                    Ref(selected ? 0xA0A0A0 : 0xC0C0C0));
      }
    } else {
      const QRect tr = r.adjusted(col == 0 ? 6 : 4, 2, -4, 0);
      const bool right = size_t(col) < view.columns.size() && view.columns[size_t(col)].rightAligned;
      // A path keeps its beginning and its file name.
      const Qt::TextElideMode mode = text.startsWith(u'/') ? Qt::ElideMiddle : Qt::ElideRight;
      p->setFont(option.font);
      p->setPen(QColor(Qt::black));
      p->drawText(tr, (right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine,
                  option.fontMetrics.elidedText(text, mode, tr.width()));
    }
    p->restore();
  }

 private:
  const QEReportDetails& owner_;
};

}  // namespace

// The exception may be null: the tabs then stay empty until UpdateException brings one. The list
// starts hidden, so ShowsList is false until a table is built.
QEReportDetails::QEReportDetails(QWidget* parent, std::shared_ptr<IQEException> exception)
    : QWidget(parent), exc_(std::move(exception)) {
  tabs_ = new QTabBar(this);
  tabs_->setDrawBase(true);
  tabs_->setExpanding(false);
  list_ = new QTableWidget(this);
  list_->setItemDelegate(new RowDelegate(*this, list_));
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setShowGrid(false);
  list_->setWordWrap(false);
  list_->verticalHeader()->hide();
  list_->verticalHeader()->setDefaultSectionSize(17);
  list_->horizontalHeader()->setSectionsClickable(false);
  list_->horizontalHeader()->setHighlightSections(false);
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  for (QWidget* w : {static_cast<QWidget*>(list_), static_cast<QWidget*>(text_)}) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, Qt::white);
    w->setPalette(pal);
  }
  list_->hide();
  connect(tabs_, &QTabBar::currentChanged, this, [this] { CheckCurrentTab(); });
  if (exc_) Refresh();
}

// Asks for the explicit hide and not for visibility, so the answer also holds while the parent
// window is not shown.
bool QEReportDetails::ShowsList() const { return !list_->isHidden(); }

void QEReportDetails::UpdateException(std::shared_ptr<IQEException> exception) {
  const int previous = tabs_->currentIndex();
  exc_ = std::move(exception);
  // Adding and removing tabs can change the current index; unblocked, each such change would build
  // a view from a half-updated tab bar.
  tabs_->blockSignals(true);
  CheckTabs();
  const bool leak = exc_ && IsLeakReport(*exc_->GetBugReportHeader());
  // Keeps the user's tab position where it can: previous 4 with three tabs left gives 2, and no
  // tabs at all gives -1, which shows nothing.
  tabs_->setCurrentIndex(leak ? 0 : std::min(std::max(previous, 0), tabs_->count() - 1));
  tabs_->blockSignals(false);
  currentTab_ = -2;  // another report: the view is built again
  CheckCurrentTab();
}

void QEReportDetails::Refresh() {
  tabs_->blockSignals(true);
  CheckTabs();
  tabs_->blockSignals(false);
  CheckCurrentTab();
}

// From here on the selection counts as -1, so both widgets are emptied and later tab changes show
// nothing. The tabs themselves stay.
void QEReportDetails::Release() {
  released_ = true;
  CheckCurrentTab();
}

void QEReportDetails::CheckTabs() {
  if (!exc_) return;
  const auto names = ReportTabNames(*exc_->GetBugReportHeader(), *exc_->GetBugReportSections());
  // Runs from the end because a removal shifts the tabs after it.
  for (int i = tabs_->count() - 1; i >= 0; --i)
    if (std::find(names.begin(), names.end(), U(tabs_->tabText(i))) == names.end()) tabs_->removeTab(i);
  // The surviving tabs need only the gaps filled. With tabs A, C and names A, B, C, index 1 holds
  // C, so B is inserted there and C moves to 2, where it matches.
  for (size_t i = 0; i < names.size(); ++i)
    if (int(i) >= tabs_->count() || U(tabs_->tabText(int(i))) != names[i]) tabs_->insertTab(int(i), Q(names[i]));
}

void QEReportDetails::CheckCurrentTab() {
  const int selection = released_ || !exc_ ? -1 : tabs_->currentIndex();
  int index = -1;
  std::u16string section;
  std::u16string text =
      exc_ ? ReportTabText(*exc_->GetBugReportHeader(), *exc_->GetBugReportSections(), selection, &index, &section)
           : std::u16string();
  // Both must match: two tabs may have equal text, and one tab's text may change. Returning here
  // keeps the user's scroll position and selected row through a refresh that brings nothing new.
  if (selection == currentTab_ && text == currentText_) return;
  currentTab_ = selection;
  currentText_ = text;
  if (selection < 0) {
    list_->clear();
    list_->hide();
    text_->clear();
    return;
  }
  view_ = PrepareTabView(text, index, section);
  Build();
}

void QEReportDetails::Build() {
  ++builds_;
  const QFont font = view_.monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : this->font();
  if (!view_.list) {
    list_->hide();
    text_->setFont(font);
    text_->setPlainText(Q(view_.text));
    text_->show();
    return;
  }
  text_->hide();
  list_->clear();
  // Spans belong to the table view and not to its items, so an old title's span would otherwise
  // cover cells of an ordinary row in the new table.
  list_->clearSpans();
  list_->setFont(font);
  const int columns = int(view_.columns.size());
  list_->setColumnCount(columns);
  list_->setRowCount(int(view_.items.size()));
  QStringList captions;
  for (const auto& c : view_.columns) captions << Q(c.caption);
  list_->setHorizontalHeaderLabels(captions);
  list_->horizontalHeader()->setVisible(view_.headers);
  for (int r = 0; r < int(view_.items.size()); ++r) {
    const TQEListItem& item = view_.items[size_t(r)];
    const auto cells = ListCells(view_, item);
    if (!cells.empty() && cells[0] == u">>") {
      // The title runs across the row: the caption less its ">> ".
      list_->setItem(r, 0, new QTableWidgetItem(Q(item.captions.size() > 3 ? item.captions.substr(3) : u"")));
      // Qt refuses a span of a single cell with a warning.
      if (columns > 1) list_->setSpan(r, 0, 1, columns);
      continue;
    }
    // Relies on ListCells giving an ordinary row at least one cell per column.
    for (int c = 0; c < columns; ++c) list_->setItem(r, c, new QTableWidgetItem(Q(cells[size_t(c)])));
  }
  list_->resizeColumnsToContents();
  // Makes room for the insets paint takes from the text: 6 + 4 = 10 in the first column, 4 + 4 = 8
  // in the others.
  for (int c = 0; c < columns; ++c) list_->setColumnWidth(c, list_->columnWidth(c) + 10);
  list_->show();
}

void QEReportDetails::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int bar = tabs_->sizeHint().height();
  tabs_->setGeometry(0, 0, width(), bar);
  // Leaves a one-pixel border: at height 200 with a bar of 24, the area starts at 25 and is 174
  // high. Both widgets get it, hidden or not, so Build can switch between them without a new
  // layout.
  const QRect area(1, bar + 1, width() - 2, std::max(0, height() - bar - 2));
  list_->setGeometry(area);
  text_->setGeometry(area);
}

}  // namespace qix::qt
