#include "ui/qt/widgets/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "platform/qt/QtFormKit.h"
#include "ui/StatusImages.h"

namespace uiqt {

namespace {

// A square of the colour with a dark edge, optionally with a yellow lightning bolt.
plat::qt::TIconPainter Square(QColor aFill, bool aBolt) {
  return [aFill, aBolt](QPainter& p, int size) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const int m = std::max(1, size / 8);
    const QRect r(m, m, size - 2 * m, size - 2 * m);
    p.fillRect(r, aFill);
    p.setPen(aFill.darker(160));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    if (!aBolt) return;
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = size / 16.0;
    QPainterPath bolt;
    bolt.moveTo(9 * s, 2 * s);
    bolt.lineTo(4 * s, 9 * s);
    bolt.lineTo(7.5 * s, 9 * s);
    bolt.lineTo(6 * s, 14 * s);
    bolt.lineTo(12 * s, 6.5 * s);
    bolt.lineTo(8.5 * s, 6.5 * s);
    bolt.closeSubpath();
    p.fillPath(bolt, QColor(255, 221, 0));
    p.setPen(QPen(QColor(120, 90, 0), 0.8 * s));
    p.drawPath(bolt);
  };
}

// A thermometer: a tube and a bulb, filled dark red in alarm, grey otherwise (never pure red).
plat::qt::TIconPainter Thermometer(bool aAlarm) {
  return [aAlarm](QPainter& p, int size) {
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = size / 16.0;
    const QColor edge(60, 60, 60);
    const QColor fill = aAlarm ? QColor(200, 30, 30) : QColor(150, 150, 150);
    p.setPen(QPen(edge, s));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(6 * s, 1.5 * s, 4 * s, 10 * s), 2 * s, 2 * s);
    p.setBrush(fill);
    p.drawEllipse(QRectF(4.5 * s, 9.5 * s, 7 * s, 5.5 * s));
    p.fillRect(QRectF(7 * s, (aAlarm ? 3.5 : 7) * s, 2 * s, (aAlarm ? 8 : 4.5) * s), fill);
  };
}

// An alert level: a blue "i", an amber triangle, a dark red circle.
plat::qt::TIconPainter Level(int aLevel) {
  return [aLevel](QPainter& p, int size) {
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = size / 16.0;
    QFont f;
    f.setBold(true);
    f.setPixelSize(static_cast<int>(11 * s));
    p.setFont(f);
    if (aLevel == 0) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(30, 90, 200));
      p.drawEllipse(QRectF(1 * s, 1 * s, 14 * s, 14 * s));
      p.setPen(Qt::white);
      p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QStringLiteral("i"));
    } else if (aLevel == 1) {
      QPainterPath t;
      t.moveTo(8 * s, 1 * s);
      t.lineTo(15 * s, 14.5 * s);
      t.lineTo(1 * s, 14.5 * s);
      t.closeSubpath();
      p.fillPath(t, QColor(245, 180, 20));
      p.setPen(QColor(40, 40, 40));
      p.drawText(QRectF(0, 3 * s, size, 12 * s), Qt::AlignCenter, QStringLiteral("!"));
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(150, 10, 20));
      p.drawEllipse(QRectF(1 * s, 1 * s, 14 * s, 14 * s));
      p.setPen(Qt::white);
      p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QStringLiteral("!"));
    }
  };
}

// The central server's link: two plugs, joined in green when connected; apart, with a red or a pale
// flash between them, while the server cannot be reached (the two frames blink).
plat::qt::TIconPainter Link(QColor aColour, bool aJoined) {
  return [aColour, aJoined](QPainter& p, int size) {
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = size / 16.0;
    const QColor edge = aColour.darker(170);
    p.setPen(QPen(edge, s));
    p.setBrush(aColour);
    const double gap = aJoined ? 0 : 2.5 * s;
    p.drawRoundedRect(QRectF(1 * s, 5 * s, 6 * s - gap / 2, 6 * s), 1.5 * s, 1.5 * s);
    p.drawRoundedRect(QRectF(9 * s + gap / 2, 5 * s, 6 * s - gap / 2, 6 * s), 1.5 * s, 1.5 * s);
    if (aJoined) {
      p.fillRect(QRectF(6 * s, 7 * s, 4 * s, 2 * s), aColour);
      return;
    }
    QPainterPath flash;
    flash.moveTo(8.5 * s, 1 * s);
    flash.lineTo(6.5 * s, 8 * s);
    flash.lineTo(9.5 * s, 8 * s);
    flash.lineTo(7.5 * s, 15 * s);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(edge, 1.2 * s));
    p.drawPath(flash);
  };
}

// A frame of the running animation: a ring of eight dots, the frame's own dot bright and the two
// before it fading, so that the frames in turn make the light go round.
plat::qt::TIconPainter RunningPainter(int aFrame) {
  return [aFrame](QPainter& p, int size) {
    p.setRenderHint(QPainter::Antialiasing, true);
    const double c = size / 2.0, radius = size * 0.36, dot = size * 0.09;
    const int n = uiimages::kRunningFrameCount;
    for (int i = 0; i < n; ++i) {
      const double angle = 2 * M_PI * i / n - M_PI / 2;
      const int age = (aFrame - i + n) % n;
      const QColor colour = age == 0 ? QColor(0, 150, 0) : age == 1 ? QColor(90, 190, 90) : age == 2 ? QColor(160, 215, 160)
                                                                                                    : QColor(215, 215, 215);
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawEllipse(QPointF(c + radius * std::cos(angle), c + radius * std::sin(angle)), dot, dot);
    }
  };
}

}  // namespace

void RegisterIcons() {
  static bool done = false;
  if (done) return;
  done = true;
  using namespace uiimages;
  using plat::qt::RegisterIcon;
  // Green, red and grey as the status's colours; the artwork's shades are ours (the red of the
  // status square is not the pure red of the disconnect caption).
  RegisterIcon(kStatusGreen, Square(QColor(0, 176, 0), false));
  RegisterIcon(kStatusRed, Square(QColor(220, 20, 20), false));
  RegisterIcon(kStatusGrey, Square(QColor(140, 140, 140), false));
  RegisterIcon(kStatusGreenBolt, Square(QColor(0, 176, 0), true));
  RegisterIcon(kStatusRedBolt, Square(QColor(220, 20, 20), true));
  RegisterIcon(kThermalNormal, Thermometer(false));
  RegisterIcon(kThermalAlarm, Thermometer(true));
  RegisterIcon(kAlertInfo, Level(0));
  RegisterIcon(kAlertWarn, Level(1));
  RegisterIcon(kAlertCritical, Level(2));
  RegisterIcon(kConnected, Link(QColor(0, 170, 0), true));
  RegisterIcon(kConnectWarn, Link(QColor(220, 30, 30), false));
  RegisterIcon(kConnectWarnDim, Link(QColor(235, 200, 200), false));
  for (int i = 0; i < kRunningFrameCount; ++i) RegisterIcon(RunningFrame(i), RunningPainter(i));
}

}  // namespace uiqt
