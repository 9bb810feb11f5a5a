#include "platform/qt/QtStyles.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTabBar>
#include <QTransform>
#include <optional>

#include "platform/Controls.h"

namespace plat::qt {

namespace {

// "Slate Classico": slate-grey windows, pale slate lists, dark text, and tabs of its own (a raised
// slate face with a blue edge on top), over Fusion's shapes for everything else.
class SlateClassicoStyle final : public QProxyStyle {
 public:
  SlateClassicoStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {
    setObjectName(QString::fromLatin1(kSlateClassicoStyleName));
  }

  QPalette standardPalette() const override {
    QPalette p;
    auto set = [&p](QPalette::ColorRole aRole, const char* aActive, const char* aDisabled = nullptr) {
      p.setColor(QPalette::All, aRole, QColor(aActive));
      if (aDisabled) p.setColor(QPalette::Disabled, aRole, QColor(aDisabled));
    };
    set(QPalette::Window, "#aab4be");
    set(QPalette::WindowText, "#1c232b", "#6e7883");
    set(QPalette::Base, "#e4e8ec", "#cfd5db");
    set(QPalette::AlternateBase, "#d8dde3");
    set(QPalette::ToolTipBase, "#f0f2f4");
    set(QPalette::ToolTipText, "#1c232b");
    set(QPalette::PlaceholderText, "#6e7883");
    set(QPalette::Text, "#1c232b", "#6e7883");
    set(QPalette::Button, "#b8c1ca");
    set(QPalette::ButtonText, "#1c232b", "#6e7883");
    set(QPalette::BrightText, "#ffffff");
    set(QPalette::Light, "#d5dbe1");
    set(QPalette::Midlight, "#c3cbd3");
    set(QPalette::Dark, "#6b7682");
    set(QPalette::Mid, "#8e98a3");
    set(QPalette::Shadow, "#3a424b");
    // Dark text on a pale blue: the highlight-text colour also stands on the list colour (an
    // alert's action) and must read there too.
    set(QPalette::Highlight, "#a9c4e0", "#c3cbd3");
    set(QPalette::HighlightedText, "#10161c", "#6e7883");
    set(QPalette::Link, "#1f5fa8");
    set(QPalette::LinkVisited, "#6a3fa8");
    return p;
  }

  void drawControl(ControlElement aElement, const QStyleOption* aOption, QPainter* aPainter,
                   const QWidget* aWidget) const override {
    if (aElement != CE_TabBarTabShape) return QProxyStyle::drawControl(aElement, aOption, aPainter, aWidget);
    const bool selected = aOption->state & State_Selected;
    // The face is drawn as a tab on top of its bar (rounded corners and the blue edge away from the
    // bar, open towards it) in a frame turned to the bar's side: tabs below their bar (the history
    // viewer's) open upwards, tabs beside it open towards it.
    QTabBar::Shape shape = QTabBar::RoundedNorth;
    if (const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(aOption)) shape = tab->shape;
    const QRectF outer(aOption->rect);
    QTransform frame;
    QSizeF size = outer.size();
    switch (shape) {
      case QTabBar::RoundedSouth:
      case QTabBar::TriangularSouth:
        frame = QTransform(1, 0, 0, -1, outer.left(), outer.bottom() + 1);
        break;
      case QTabBar::RoundedWest:
      case QTabBar::TriangularWest:
        frame = QTransform(0, 1, 1, 0, outer.left(), outer.top());
        size.transpose();
        break;
      case QTabBar::RoundedEast:
      case QTabBar::TriangularEast:
        frame = QTransform(0, 1, -1, 0, outer.right() + 1, outer.top());
        size.transpose();
        break;
      default:
        frame = QTransform::fromTranslate(outer.left(), outer.top());
        break;
    }
    const QRectF r = QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, 0);
    QPainterPath face;
    constexpr qreal kCorner = 4;
    face.moveTo(r.bottomLeft());
    face.lineTo(r.left(), r.top() + kCorner);
    face.quadTo(r.topLeft(), QPointF(r.left() + kCorner, r.top()));
    face.lineTo(r.right() - kCorner, r.top());
    face.quadTo(r.topRight(), QPointF(r.right(), r.top() + kCorner));
    face.lineTo(r.bottomRight());
    QLinearGradient shade(r.topLeft(), r.bottomLeft());
    shade.setColorAt(0, QColor(selected ? "#d3dbe3" : "#c3ccd5"));
    shade.setColorAt(1, QColor(selected ? "#9fadbb" : "#93a1b0"));
    aPainter->save();
    aPainter->setTransform(frame, true);
    aPainter->setRenderHint(QPainter::Antialiasing, true);
    aPainter->setPen(QPen(QColor("#4f5a66"), 1));
    aPainter->setBrush(shade);
    aPainter->drawPath(face);
    if (selected) {
      // The blue edge along the far side of a chosen tab.
      aPainter->setPen(QPen(QColor("#3d6a99"), 2));
      aPainter->drawLine(QPointF(r.left() + kCorner, r.top() + 1), QPointF(r.right() - kCorner, r.top() + 1));
    }
    aPainter->restore();
  }
};

std::string& Active() {
  static std::string name = kPlainStyleName;
  return name;
}

// The palette the plain style had before a custom style replaced it.
std::optional<QPalette>& PlainPalette() {
  static std::optional<QPalette> palette;
  return palette;
}

bool SameName(const std::string& aName, const char* aStyle) {
  return QString::fromStdString(aName).compare(QString::fromLatin1(aStyle), Qt::CaseInsensitive) == 0;
}

}  // namespace

bool TrySetStyle(const std::string& aName) {
  if (SameName(aName, kPlainStyleName)) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    if (PlainPalette()) QApplication::setPalette(*PlainPalette());
    PlainPalette().reset();
    SetCustomStyleActive(false);
    Active() = kPlainStyleName;
    return true;
  }
  if (SameName(aName, kSlateClassicoStyleName)) {
    if (!PlainPalette()) PlainPalette() = QApplication::palette();
    auto* style = new SlateClassicoStyle;
    QApplication::setStyle(style);
    QApplication::setPalette(style->standardPalette());
    SetCustomStyleActive(true);
    Active() = kSlateClassicoStyleName;
    return true;
  }
  return false;
}

std::string ActiveStyleName() { return Active(); }

}  // namespace plat::qt
