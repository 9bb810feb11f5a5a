#pragma once
// The details of a bug report in Qt: a tab bar over either a list (columns found in the report's
// fixed-width text, painted in the report's colours) or a white read-only text. The exception
// dialog embeds it; any other window may embed it too and show another exception in it later.
// A view is rebuilt only when the selected tab or its text changed.

#include <QStyledItemDelegate>
#include <QWidget>
#include <memory>

#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixReportView.h"

class QTabBar;
class QTableWidget;
class QPlainTextEdit;

namespace qix::qt {

class QEReportDetails : public QWidget {
 public:
  explicit QEReportDetails(QWidget* parent, std::shared_ptr<IQEException> exception = nullptr);
  // Shows another exception: the tabs are rebuilt; a selected tab that is gone gives way to the
  // nearest one on its left (a leak report: the first).
  void UpdateException(std::shared_ptr<IQEException> exception);
  // The report changed: tab names and the current tab's text are brought in line.
  void Refresh();
  // Lets go of the view (the dialog closes).
  void Release();

  QTabBar* Tabs() const { return tabs_; }
  QTableWidget* List() const { return list_; }
  QPlainTextEdit* Text() const { return text_; }
  bool ShowsList() const;
  const TQETabView& View() const { return view_; }
  // How often a view was built (tests see that unchanged texts are not rebuilt).
  int Builds() const { return builds_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void CheckTabs();
  void CheckCurrentTab();
  void Build();

  std::shared_ptr<IQEException> exc_;
  QTabBar* tabs_;
  QTableWidget* list_;
  QPlainTextEdit* text_;
  TQETabView view_;
  int currentTab_ = -1;
  std::u16string currentText_;
  bool released_ = false;
  int builds_ = 0;
};

}  // namespace qix::qt
