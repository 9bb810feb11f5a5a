#pragma once
// The assistant's forms in Qt: a plain window per form with frameless edits, owner-drawn main
// buttons and check boxes, labels and extra buttons where the headless form placed them, the
// painted background, headline, step indicator, edit frames and pictures, the form's timer, the
// hand cursor over a clickable picture and the keys the form handles itself. A form shown from
// another thread is shown on the GUI thread while that thread waits; a quitting application ends
// the form's loop.
//
// Threads: everything here on the GUI thread, except RunForm, which hops there.

#include <cstdint>

#include "lib/crashreport/qixNVAssistant.h"

class QPainter;
class QWidget;

namespace qix::qt {

// The system colours the painting reads, as 0x00BBGGRR.
struct TNVColors {
  uint32_t face, shadow, window, text, darkShadow;
};
TNVColors ColorsOf(const QWidget& widget);

// The painting of a form and its owner-drawn items, on a painter in form client coordinates.
void PaintFormBackground(QPainter& p, const TNVForm& form, const TNVColors& c);
void PaintItemsOnForm(QPainter& p, const TNVForm& form, const TNVColors& c);
// State bits as the owner-draw notification has them.
inline constexpr unsigned kOdsSelected = 1, kOdsDisabled = 4, kOdsFocus = 0x10;
void DrawMainButton(QPainter& p, const TNVForm& form, const TNVButton& button, unsigned state, int w, int h,
                    const TNVColors& c);
void DrawCheckBox(QPainter& p, const TNVCheckBox& box, unsigned state, int w, int h, const TNVColors& c);

// Installs the kit that shows forms (with the Qt window side); RemoveAssistantKit takes it away.
void InstallAssistantKit();
void RemoveAssistantKit();

// The form windows open now (tests and screenshots find them here).
std::vector<QWidget*> OpenAssistantForms();
// The form a window shows.
TNVForm* FormOfWindow(QWidget* window);

}  // namespace qix::qt
