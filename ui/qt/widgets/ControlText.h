#pragma once
// What a bound widget shows of its control's texts and font, written only where the widget shows
// something else: a language switch changes one caption, one list item or one font at a time, and
// each change reaches the widget as its own notice, so the widget must not lay out again what it
// already shows (a list keeps its selection and scroll position, a memo its cursor).
//
// GUI thread only.

#include <QFont>
#include <QString>
#include <string>

#include "platform/Controls.h"

class QComboBox;
class QPlainTextEdit;
class QWidget;

namespace plat {
class TStrings;
}

namespace uiqt {

class ControlBinding;

inline QString ToQString(const std::string& aText) { return QString::fromStdString(aText); }

// A caption as a Qt button or box shows it: its line breaks (CR LF, as the language data writes
// them, or a lone CR) as Qt's, so they break the line instead of showing as a glyph.
QString CaptionText(const std::string& aCaption);

// The Qt font of a control's font. Its character set names the script the texts are in: when the
// named family cannot show that script (a Windows family name, or a Latin-only face), a family of
// the system that can comes after it, so Chinese captions in "Tahoma" show as Chinese glyphs, not
// boxes, and a Japanese text takes a Japanese face rather than whatever the fallback finds first.
QFont ScriptFont(const plat::TFont& aFont);

// Whether the control takes its parent's font (a published ParentFont that is true).
bool UsesParentFont(const plat::TControlBase& aControl);

// Gives the widget the control's font, or lets it inherit its parent widget's font when the
// control uses its parent's; nothing when the widget has it already.
void ShowFont(QWidget& aWidget, const plat::TControlBase& aControl);
// The same for the widget of a binding (or a part of it), skipped when the control's font is the
// one the binding shows already.
void ShowFont(QWidget& aWidget, ControlBinding& aBinding);
// The control's font colour as the widget's text colour, and its colour as the background when
// asked; skipped when they are the ones shown already.
void ShowColours(QWidget& aWidget, ControlBinding& aBinding, bool aBackground);

// The items of a combo box in place: changed texts rewritten, new ones appended, surplus ones
// removed from the end; the current item stays.
void ShowItems(QComboBox& aBox, const plat::TStrings& aItems);

// The lines of a memo in place where only some lines changed (the cursor and scroll position stay);
// lines added at the end are appended; anything else replaces the text.
void ShowLines(QPlainTextEdit& aEdit, const plat::TStrings& aLines);

}  // namespace uiqt
