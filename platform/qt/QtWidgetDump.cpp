#include "platform/qt/QtWidgetDump.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEngine>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTabBar>
#include <QTableWidget>
#include <QTreeWidget>

#include "platform/Files.h"

namespace plat::qt {

namespace {

// Keeps the texts a widget paints and draws nothing.
class TextRecorder final : public QPaintEngine {
 public:
  TextRecorder() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTextItem(const QPointF&, const QTextItem& aItem) override { texts << aItem.text(); }
  Type type() const override { return QPaintEngine::User; }
  QStringList texts;
};

class TextDevice final : public QPaintDevice {
 public:
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable TextRecorder engine;

 protected:
  int metric(PaintDeviceMetric aMetric) const override {
    switch (aMetric) {
      case PdmWidth:
      case PdmHeight: return 4000;
      case PdmWidthMM:
      case PdmHeightMM: return 1000;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      case PdmDepth: return 32;
      case PdmNumColors: return 0x7fffffff;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      default: return 0;
    }
  }
};

QString Quoted(const QString& aText) {
  QString out = "\"";
  for (const QChar c : aText) {
    if (c == u'\\' || c == u'"') out += u'\\';
    if (c == u'\n') {
      out += "\\n";
      continue;
    }
    if (c == u'\r') continue;
    out += c;
  }
  return out + u'"';
}

QString RectOf(const QRect& r) { return QString("rect=%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()); }

QString List(const QStringList& aItems) {
  QStringList quoted;
  for (const QString& i : aItems) quoted << Quoted(i);
  return "[" + quoted.join(',') + "]";
}

QString Items(const QStringList& aItems) { return "items=" + List(aItems); }

// The standard widgets say what they show; any other widget draws it.
QString Shown(QWidget& w) {
  if (auto* l = qobject_cast<QLabel*>(&w)) return "text=" + Quoted(l->text());
  if (auto* b = qobject_cast<QAbstractButton*>(&w)) {
    QString s = "text=" + Quoted(b->text());
    if (b->isCheckable()) s += b->isChecked() ? " checked" : " unchecked";
    return s;
  }
  if (auto* g = qobject_cast<QGroupBox*>(&w)) return "title=" + Quoted(g->title());
  if (auto* c = qobject_cast<QComboBox*>(&w)) {
    QStringList items;
    for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
    return "current=" + Quoted(c->currentText()) + " " + Items(items);
  }
  if (auto* t = qobject_cast<QTabBar*>(&w)) {
    QStringList items;
    for (int i = 0; i < t->count(); ++i) items << t->tabText(i);
    return Items(items);
  }
  if (auto* l = qobject_cast<QListWidget*>(&w)) {
    QStringList items;
    for (int i = 0; i < l->count(); ++i) items << l->item(i)->text();
    return Items(items);
  }
  if (auto* t = qobject_cast<QTableWidget*>(&w)) {
    QStringList headers;
    for (int i = 0; i < t->columnCount(); ++i)
      headers << (t->horizontalHeaderItem(i) ? t->horizontalHeaderItem(i)->text() : QString());
    return "headers=" + List(headers);
  }
  if (auto* e = qobject_cast<QLineEdit*>(&w)) return "text=" + Quoted(e->text());
  if (auto* e = qobject_cast<QPlainTextEdit*>(&w)) return "text=" + Quoted(e->toPlainText());
  if (qobject_cast<QMenuBar*>(&w) || qobject_cast<QMenu*>(&w) || qobject_cast<QHeaderView*>(&w) ||
      qobject_cast<QTreeWidget*>(&w) || qobject_cast<QAbstractScrollArea*>(&w) || w.inherits("QScrollBar"))
    return {};
  TextDevice device;
  w.render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
  return device.engine.texts.isEmpty() ? QString() : "painted=" + List(device.engine.texts);
}

void DumpActions(QWidget& aOwner, const QList<QAction*>& aActions, const QString& aIndent, QStringList& aOut) {
  for (QAction* a : aActions) {
    if (a->isSeparator() || !a->isVisible()) continue;
    QRect r;
    if (auto* bar = qobject_cast<QMenuBar*>(&aOwner)) r = bar->actionGeometry(a);
    else if (auto* menu = qobject_cast<QMenu*>(&aOwner)) r = menu->actionGeometry(a);
    r.moveTopLeft(aOwner.mapToGlobal(r.topLeft()));
    aOut << aIndent + "action " + RectOf(r) + " text=" + Quoted(a->text()) + (a->isEnabled() ? "" : " disabled");
  }
}

void DumpWidget(QWidget& w, int aDepth, QStringList& aOut) {
  if (!w.isVisible()) return;
  const QString indent(2 * aDepth, u' ');
  QRect r = w.rect();
  r.moveTopLeft(w.mapToGlobal(QPoint(0, 0)));
  QString line = indent + w.metaObject()->className();
  if (!w.objectName().isEmpty()) line += " name=" + Quoted(w.objectName());
  line += " " + RectOf(r);
  if (w.isWindow()) line += " title=" + Quoted(w.windowTitle());
  if (!w.isEnabled()) line += " disabled";
  if (const QString shown = Shown(w); !shown.isEmpty()) line += " " + shown;
  if (!w.toolTip().isEmpty()) line += " tooltip=" + Quoted(w.toolTip());
  aOut << line;
  if (qobject_cast<QMenuBar*>(&w) || qobject_cast<QMenu*>(&w)) DumpActions(w, w.actions(), indent + "  ", aOut);
  for (QObject* child : w.children())
    if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow()) DumpWidget(*cw, aDepth + 1, aOut);
}

int gPipe[2] = {-1, -1};

extern "C" void OnDumpSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
}

}  // namespace

std::string DumpWidgets() {
  QStringList out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) DumpWidget(*w, 0, out);
  return (out.join('\n') + '\n').toStdString();
}

WidgetDumpOnSignal::WidgetDumpOnSignal(std::string aPath) : path_(std::move(aPath)) {
  if (path_.empty() || gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    char buffer[16];
    while (::read(gPipe[0], buffer, sizeof buffer) > 0) {
    }
    TryAtomicWriteFile(path_, DumpWidgets());
  });
  struct sigaction action {};
  action.sa_handler = OnDumpSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
}

WidgetDumpOnSignal::~WidgetDumpOnSignal() {
  if (!notifier_) return;
  signal(SIGUSR1, SIG_DFL);
  notifier_.reset();
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

}  // namespace plat::qt
