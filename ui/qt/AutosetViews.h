#pragma once
// The Qt views of the autoset dialog, the anomalies review and the configuration grid editor.
// GUI thread, once after the QApplication exists (after uiqt::RegisterUiViews).

class QTableView;

namespace plat {
class TForm;
}

namespace uiqt {

void RegisterAutosetViews();

// The editor view's grid and its frozen-column overlay (tests look at them).
QTableView* ReadConfigGrid(const plat::TForm& aForm);
QTableView* ReadConfigFrozenGrid(const plat::TForm& aForm);

}  // namespace uiqt
