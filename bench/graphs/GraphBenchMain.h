#pragma once
// The body of a graph benchmark's main: a QApplication on the offscreen platform (unless another
// is asked for) with the form kit and the windows' views, the benchmarks run with their ratios.

#include <QApplication>
#include <QString>
#include <cstdlib>
#include <functional>
#include <vector>

#include "bench/BenchRatios.h"
#include "graphs/qt/GraphViews.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/UiViews.h"

namespace qmbench {

// The offscreen platform's notices on every top-level resize and raise say nothing about the figures.
inline void QuietGraphHandler(QtMsgType aType, const QMessageLogContext& aContext, const QString& aText) {
  if (aText.contains(QLatin1String("propagateSizeHints")) || aText.contains(QLatin1String("raise()"))) return;
  qt_message_output(aType, aContext, aText);
}

// aRegister runs once the application and the views stand (benchmarks that need them).
inline int RunGraphBench(int argc, char** argv, const std::vector<Ratio>& aRatios,
                         const std::vector<Growth>& aGrowths = {}, const std::function<void()>& aRegister = {}) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  qInstallMessageHandler(&QuietGraphHandler);
  QApplication app(argc, argv);
  plat::qt::InstallFormKit();
  uiqt::RegisterUiViews();
  graphsqt::RegisterGraphViews();
  if (aRegister) aRegister();
  const int result = RunWithRatios(argc, argv, aRatios, aGrowths);
  plat::qt::UninstallFormKit();
  return result;
}

}  // namespace qmbench
