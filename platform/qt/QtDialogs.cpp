#include "platform/qt/QtDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <string>
#include <vector>

#include "platform/Screen.h"
#include "platform/qt/QtDialogBoxes.h"

namespace plat::qt {

namespace {

struct ButtonSpec {
  TMsgDlgBtn button;
  int result;
  const char* text;
  QMessageBox::ButtonRole role;
};

constexpr ButtonSpec kButtons[] = {
    {mbYes, mrYes, "&Yes", QMessageBox::YesRole},         {mbNo, mrNo, "&No", QMessageBox::NoRole},
    {mbOK, mrOk, "OK", QMessageBox::AcceptRole},          {mbCancel, mrCancel, "Cancel", QMessageBox::RejectRole},
    {mbAbort, mrAbort, "&Abort", QMessageBox::RejectRole}, {mbRetry, mrRetry, "&Retry", QMessageBox::AcceptRole},
    {mbIgnore, mrIgnore, "&Ignore", QMessageBox::AcceptRole}, {mbAll, mrAll, "&All", QMessageBox::YesRole},
    {mbNoToAll, mrNoToAll, "N&o to All", QMessageBox::NoRole},
    {mbYesToAll, mrYesToAll, "Yes to &All", QMessageBox::YesRole},
};

QMessageBox::Icon IconOf(TMsgDlgType aType) {
  switch (aType) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    default: return QMessageBox::NoIcon;
  }
}

const char* DefaultCaption(TMsgDlgType aType) {
  switch (aType) {
    case TMsgDlgType::mtWarning: return "Warning";
    case TMsgDlgType::mtError: return "Error";
    case TMsgDlgType::mtInformation: return "Information";
    case TMsgDlgType::mtConfirmation: return "Confirm";
    default: return "";
  }
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The pieces of a text between any of the separators, empty ones left out when aKeepEmpty is not
// set.
std::vector<std::string> Split(const std::string& aText, const char* aSeparators, bool aKeepEmpty) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = aText.find_first_of(aSeparators, start);
    std::string piece = aText.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (aKeepEmpty || !piece.empty()) out.push_back(std::move(piece));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

std::optional<std::string> FilePrompt(const TSaveDialogOptions& o, bool aSave) {
  QFileDialog dialog(QApplication::activeWindow(), Q(o.title), Q(o.initialDir));
  dialog.setAcceptMode(aSave ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(aSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // The list shows sizes and dates, as the operators know it.
  dialog.setViewMode(QFileDialog::Detail);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  if (!o.filter.empty()) dialog.setNameFilters(Q(QtNameFilters(o.filter)).split(";;"));
  if (!o.defaultExt.empty()) dialog.setDefaultSuffix(Q(o.defaultExt));
  if (!o.fileName.empty()) dialog.selectFile(Q(o.fileName));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

}  // namespace

std::string QtNameFilters(const std::string& aFilter) {
  const std::vector<std::string> parts = Split(aFilter, "|", true);
  std::string out;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string description = parts[i];
    std::vector<std::string> masks;
    // A description that ends with its own pattern list ("Discharge files (*.dis)") keeps it and
    // takes into it the masks it lacks: Qt shows the description as it is and matches the last
    // list in parentheses, so a second list would show the pattern twice.
    const size_t open = description.rfind('(');
    if (open != std::string::npos && description.back() == ')') {
      const std::vector<std::string> own = Split(description.substr(open + 1, description.size() - open - 2), " ;", false);
      const bool patterns = !own.empty() && std::all_of(own.begin(), own.end(), [](const std::string& p) {
        return p.find_first_of("*?") != std::string::npos;
      });
      if (patterns) {
        masks = own;
        description.erase(open);
        while (!description.empty() && description.back() == ' ') description.pop_back();
      }
    }
    // The dialog matches without regard to case: "*.DIS" adds nothing to "*.dis".
    for (const std::string& mask : Split(parts[i + 1], " ;", false))
      if (std::none_of(masks.begin(), masks.end(),
                       [&](const std::string& m) { return Q(m).compare(Q(mask), Qt::CaseInsensitive) == 0; }))
        masks.push_back(mask);
    std::string list;
    for (const std::string& m : masks) list += (list.empty() ? "" : " ") + m;
    if (!out.empty()) out += ";;";
    out += description + " (" + list + ")";
  }
  return out;
}

int QtDialogs::MessageDlg(const std::string& text, TMsgDlgType type, unsigned buttons, const std::string& caption) {
  // The type's title, like the buttons, is a text of the interface that a language may replace.
  std::string title = caption;
  if (title.empty() && *DefaultCaption(type)) title = LoadResString(DefaultCaption(type));
  QMessageBox box(IconOf(type), Q(title), Q(text), QMessageBox::NoButton, QApplication::activeWindow());
  // Task-modal and above its owner: the operator answers before anything else of the program.
  box.setWindowModality(Qt::ApplicationModal);
  box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  std::vector<std::pair<QAbstractButton*, int>> map;
  for (const ButtonSpec& b : kButtons) {
    if (!(buttons & b.button)) continue;
    QPushButton* button = box.addButton(Q(LoadResString(b.text)), b.role);
    map.emplace_back(button, b.result);
  }
  if (map.empty()) map.emplace_back(box.addButton(Q(LoadResString("OK")), QMessageBox::AcceptRole), mrOk);
  // Escape chooses the cautious answer.
  const int cautious = DefaultAnswer(buttons);
  for (auto& [button, result] : map)
    if (result == cautious) box.setEscapeButton(button);
  box.raise();
  box.activateWindow();
  box.exec();
  for (auto& [button, result] : map)
    if (box.clickedButton() == button) return result;
  return cautious == mrNone ? mrCancel : cautious;
}

std::optional<std::string> QtDialogs::PromptForSaveFile(const TSaveDialogOptions& options) { return FilePrompt(options, true); }

std::optional<std::string> QtDialogs::PromptForOpenFile(const TOpenDialogOptions& options) { return FilePrompt(options, false); }

std::optional<uint32_t> QtDialogs::PickColor(uint32_t aInitial, const std::string& aTitle) {
  return PickColorOnQt(aInitial, aTitle);
}

std::string QtDialogs::InputBox(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault) {
  return InputBoxOnQt(aCaption, aPrompt, aDefault);
}

int QtDialogs::TaskDialog(const TTaskDialogParams& p) {
  QWidget* parent = QApplication::activeWindow();
  const QMessageBox::Icon icon =
      p.Icon == TMsgDlgType::mtConfirmation ? QMessageBox::Information : IconOf(p.Icon);
  QMessageBox box(icon, Q(p.Title), Q(p.Instruction.empty() ? p.Content : p.Instruction), QMessageBox::NoButton,
                  parent);
  if (!p.Instruction.empty()) box.setInformativeText(Q(p.Content));
  box.setWindowModality(Qt::ApplicationModal);
  if (QGuiApplication::layoutDirection() == Qt::RightToLeft) box.setLayoutDirection(Qt::RightToLeft);
  std::vector<std::pair<QAbstractButton*, int>> map;
  for (const TTaskDialogButton& b : p.Buttons) {
    const QMessageBox::ButtonRole role = b.Id == -1 ? QMessageBox::HelpRole
                                         : b.Id == mrCancel ? QMessageBox::RejectRole
                                                            : QMessageBox::AcceptRole;
    QPushButton* button = box.addButton(Q(b.Caption), role);
    map.emplace_back(button, b.Id);
    if (b.Id == p.DefaultButton) box.setDefaultButton(button);
  }
  const int closeId = TaskDialogCloseId(p);
  for (auto& [button, id] : map)
    if (id == closeId) box.setEscapeButton(button);
  if (p.X >= 0 || p.Y >= 0) {
    // Placed once it has its size: from the top-left corner of the parent's monitor, centred on
    // it in a direction given as negative.
    QTimer::singleShot(0, &box, [&box, parent, x = p.X, y = p.Y] {
      QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
      if (!screen) return;
      const QRect m = screen->geometry();
      const QSize size = box.frameGeometry().size();
      box.move(x >= 0 ? m.x() + x : m.x() + (m.width() - size.width()) / 2,
               y >= 0 ? m.y() + y : m.y() + (m.height() - size.height()) / 2);
    });
  }
  for (;;) {
    box.exec();
    int id = closeId;
    for (auto& [button, bid] : map)
      if (box.clickedButton() == button) id = bid;
    if (id != -1) return id;
    // The program ships no help file: the request fails, is reported, and the box stays.
    std::string error = LoadResString("No help is available for this dialog");
    if (error.empty() || error.back() != '.') error += '.';
    QMessageBox::critical(&box, Q(ApplicationTitle()), Q(error));
  }
}

}  // namespace plat::qt
