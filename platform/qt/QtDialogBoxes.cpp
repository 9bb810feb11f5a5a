/*
 * Each function runs one modal Qt dialog with no parent window, blocks until it closes, and
 * converts between the program's values and Qt's.
 */
#include "platform/qt/QtDialogBoxes.h"

#include <QColorDialog>
#include <QInputDialog>

namespace plat::qt {

std::optional<uint32_t> PickColorOnQt(uint32_t aInitial, const std::string& aTitle) {
  // Red is the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255.
  const QColor initial(static_cast<int>(aInitial & 0xFF), static_cast<int>((aInitial >> 8) & 0xFF),
                       static_cast<int>((aInitial >> 16) & 0xFF));
  const QColor chosen = QColorDialog::getColor(initial, nullptr, QString::fromStdString(aTitle));
  // Cancelling yields an invalid colour, so black, which packs to 0, stays a real choice.
  if (!chosen.isValid()) return std::nullopt;
  return static_cast<uint32_t>(chosen.red()) | static_cast<uint32_t>(chosen.green()) << 8 |
         static_cast<uint32_t>(chosen.blue()) << 16;
}

std::string InputBoxOnQt(const std::string& aCaption, const std::string& aPrompt, const std::string& aDefault) {
  bool ok = false;
  const QString text = QInputDialog::getText(nullptr, QString::fromStdString(aCaption), QString::fromStdString(aPrompt),
                                             QLineEdit::Normal, QString::fromStdString(aDefault), &ok);
  // An empty text that was accepted comes back empty, not as aDefault.
  return ok ? text.toStdString() : aDefault;
}

}  // namespace plat::qt
