/*
 * Brings what a bound widget shows in line with its control, touching the widget only where the
 * two differ. Fonts go through ScriptFont, which asks the font database whether the named family
 * covers the script of the character set and adds a fallback family when it does not. The binding
 * overloads keep what was last shown in the binding's Shown record and return early when it still
 * holds. List items and memo lines have no such record: they are compared with the widget's own
 * contents. The font lookups live in function-local statics without a lock, which only works on a
 * single thread.
 */
#include "ui/qt/widgets/ControlText.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHash>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "platform/qt/QtFormKit.h"
#include "platform/rtl/Classes.h"
#include "platform/typeinfo/TypeInfo.h"
#include "ui/qt/widgets/ControlBinding.h"

namespace uiqt {

namespace {

// The script a font character set stands for; Any when it names none (ANSI, DEFAULT, OEM, MAC:
// the family's own script is right).
QFontDatabase::WritingSystem ScriptOf(int32_t aCharset) {
  switch (aCharset) {
    case 128: return QFontDatabase::Japanese;            // SHIFTJIS_CHARSET
    case 129:                                            // HANGEUL_CHARSET
    case 130: return QFontDatabase::Korean;              // JOHAB_CHARSET
    case 134: return QFontDatabase::SimplifiedChinese;   // GB2312_CHARSET
    case 136: return QFontDatabase::TraditionalChinese;  // CHINESEBIG5_CHARSET
    case 161: return QFontDatabase::Greek;
    case 163: return QFontDatabase::Vietnamese;
    case 177: return QFontDatabase::Hebrew;
    case 178: return QFontDatabase::Arabic;
    case 204: return QFontDatabase::Cyrillic;            // RUSSIAN_CHARSET
    case 222: return QFontDatabase::Thai;
    case 2: return QFontDatabase::Symbol;
    default: return QFontDatabase::Any;
  }
}

// The first family of the system that shows a script (scalable faces first); empty when none does.
// Asked once per script: the font database is slow to walk.
QString FamilyFor(QFontDatabase::WritingSystem aScript) {
  // An empty answer is kept too, so a script without a family is not looked up again. Fonts
  // installed while the program runs are not noticed for a script already asked about.
  static QHash<int, QString> known;
  auto it = known.constFind(aScript);
  if (it != known.constEnd()) return *it;
  QString found;
  const QStringList families = QFontDatabase::families(aScript);
  for (const QString& f : families)
    if (!QFontDatabase::isPrivateFamily(f) && QFontDatabase::isSmoothlyScalable(f)) {
      found = f;
      break;
    }
  // No public, scalable face was found, so a bitmap or private family is taken as the last resort.
  if (found.isEmpty() && !families.isEmpty()) found = families.first();
  known.insert(aScript, found);
  return found;
}

// Whether a family shows a script (asked per family and script, for the same reason).
bool FamilyShows(const QString& aFamily, QFontDatabase::WritingSystem aScript) {
  static QHash<QString, bool> known;
  // The separator keeps the two parts apart: without it, family "A1" with script 2 and family "A"
  // with script 12 would both give "A12".
  const QString key = aFamily + QChar(u'\x1f') + QString::number(aScript);
  auto it = known.constFind(key);
  if (it != known.constEnd()) return *it;
  // A family the system does not know has no writing systems, so it counts as not showing the
  // script and the caller looks for a fallback.
  const bool shows = QFontDatabase::writingSystems(aFamily).contains(aScript);
  known.insert(key, shows);
  return shows;
}

}  // namespace

QString CaptionText(const std::string& aCaption) {
  QString text = ToQString(aCaption);
  // The pairs must go first: "a\r\nb" becomes "a\nb". Replacing the lone CR first would give
  // "a\n\nb", an empty line too many.
  if (text.contains(u'\r')) text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
  return text;
}

QFont ScriptFont(const plat::TFont& aFont) {
  QFont f = plat::qt::ToQFont(aFont);
  const QFontDatabase::WritingSystem script = ScriptOf(aFont.Charset);
  if (script == QFontDatabase::Any) return f;
  const QString family = QString::fromStdString(aFont.Name);
  if (FamilyShows(family, script)) return f;
  const QString fallback = FamilyFor(script);
  // The order matters: Qt takes each glyph from the first family that has it, so the named family
  // still draws what it can and the fallback fills in the rest.
  if (!fallback.isEmpty() && fallback != family) f.setFamilies({family, fallback});
  return f;
}

bool UsesParentFont(const plat::TControlBase& aControl) {
  const plat::TClassInfo* ci = plat::ClassInfoOf(&aControl);
  const plat::TPropInfo* p = ci ? ci->FindProp("ParentFont") : nullptr;
  // GetValue writes through an untyped pointer into a bool, so the property must really be one. A
  // control without the property counts as using its own font.
  if (!p || p->PropType != plat::TypeInfoOf<bool>()) return false;
  bool parent = false;
  p->GetValue(&aControl, &parent);
  return parent;
}

namespace {

void ShowFontAs(QWidget& aWidget, const plat::TControlBase& aControl, bool aParentFont) {
  if (aParentFont) {
    // An empty font resolves nothing of its own: the widget takes its parent's again.
    if (aWidget.testAttribute(Qt::WA_SetFont)) aWidget.setFont(QFont());
    return;
  }
  const QFont f = ScriptFont(aControl.Font());
  // WA_SetFont is tested first because an inherited font may look equal by chance; left unset, the
  // widget would follow the next change of its parent. The family list is compared as well, since
  // a new character set may change only the fallback.
  if (!aWidget.testAttribute(Qt::WA_SetFont) || aWidget.font() != f || aWidget.font().families() != f.families())
    aWidget.setFont(f);
}

}  // namespace

void ShowFont(QWidget& aWidget, const plat::TControlBase& aControl) {
  ShowFontAs(aWidget, aControl, UsesParentFont(aControl));
}

void ShowFont(QWidget& aWidget, ControlBinding& aBinding) {
  const plat::TControlBase* c = aBinding.Control();
  if (!c) return;
  ControlBinding::TShown& shown = aBinding.Shown;
  const bool parent = aBinding.UsesParentFont();
  // While the parent's font is used, changes of the control's own font do not matter and are not
  // compared. The record belongs to the binding, not to the widget passed in, so a second part
  // shown through the same binding would be skipped here.
  if (shown.fontKnown && parent == shown.parentFont && (parent || c->Font() == shown.font)) return;
  ShowFontAs(aWidget, *c, parent);
  shown.fontKnown = true;
  shown.parentFont = parent;
  shown.font = c->Font();
}

void ShowColours(QWidget& aWidget, ControlBinding& aBinding, bool aBackground) {
  const plat::TControlBase* c = aBinding.Control();
  if (!c) return;
  ControlBinding::TShown& shown = aBinding.Shown;
  if (shown.coloursKnown && shown.textColour == c->Font().Color && shown.background == aBackground &&
      (!aBackground || shown.backgroundColour == c->Color()))
    return;
  QPalette p = aWidget.palette();
  // Both roles are set because Qt widgets differ in which one they draw with: labels use
  // WindowText, entry fields use Text.
  p.setColor(QPalette::WindowText, plat::qt::ToQColor(c->Font().Color, p));
  p.setColor(QPalette::Text, plat::qt::ToQColor(c->Font().Color, p));
  if (aBackground) p.setColor(QPalette::Window, plat::qt::ToQColor(c->Color(), p));
  aWidget.setPalette(p);
  shown.coloursKnown = true;
  shown.textColour = c->Font().Color;
  shown.background = aBackground;
  shown.backgroundColour = c->Color();
}

void ShowItems(QComboBox& aBox, const plat::TStrings& aItems) {
  const int n = aItems.Count();
  // Items are matched by position, so equal texts are no problem. With A, B, C shown and a list of
  // A, X, the second item is rewritten and the third removed; clearing and refilling would lose
  // the current item.
  for (int i = 0; i < n; ++i) {
    const QString text = ToQString(aItems.Get(i));
    if (i >= aBox.count())
      aBox.addItem(text);
    else if (aBox.itemText(i) != text)
      aBox.setItemText(i, text);
  }
  while (aBox.count() > n) aBox.removeItem(aBox.count() - 1);
}

void ShowLines(QPlainTextEdit& aEdit, const plat::TStrings& aLines) {
  QStringList lines;
  lines.reserve(aLines.Count());
  bool plain = true;  // no line holds a line break of its own: one block per line
  for (int i = 0; i < aLines.Count(); ++i) {
    lines << ToQString(aLines.Get(i));
    if (lines.back().contains(u'\n') || lines.back().contains(u'\r')) plain = false;
  }
  QTextDocument* doc = aEdit.document();
  const QString text = lines.join(u'\n');
  const QString shown = aEdit.toPlainText();
  if (shown == text) return;
  // A pane that grows line by line: append.
  if (!shown.isEmpty() && text.startsWith(shown + u'\n')) {
    // The text to insert starts with the line break: with "a\nb" shown and "a\nb\nc" wanted, "\nc"
    // is added. The test above asks for that break, so a last line that merely got longer, "b" to
    // "bc", is not taken for an append.
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text.mid(shown.size()));
    return;
  }
  // As many lines as shown, some of them changed (a translation): those lines only.
  if (plain && !lines.isEmpty() && doc->blockCount() == lines.size()) {
    QTextCursor cursor(doc);
    // One edit block makes the changes a single step for the document, rather than one for every
    // line rewritten.
    cursor.beginEditBlock();
    for (int i = 0; i < lines.size(); ++i) {
      // The block is looked up anew in each round, as a rewritten line of another length moves the
      // positions of all lines after it.
      const QTextBlock block = doc->findBlockByNumber(i);
      if (block.text() == lines[i]) continue;
      cursor.setPosition(block.position());
      // A block's length includes its separator, hence the minus one: "abc" at position 10 has
      // length 4 and is selected from 10 to 13. Taking the separator along would join the line
      // with the next and shift the block numbers.
      cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
      cursor.insertText(lines[i]);
    }
    cursor.endEditBlock();
    return;
  }
  aEdit.setPlainText(text);
}

}  // namespace uiqt
