// The main of the Qt test programs: a QApplication on the offscreen platform (unless
// QT_QPA_PLATFORM names another), the Qt form kit installed (timers, text widths, cursor, form host,
// printers), then every GoogleTest case on the GUI thread. Listing the cases needs no application.

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "platform/qt/QtFormKit.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return RUN_ALL_TESTS();
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  plat::qt::InstallFormKit();
  const int result = RUN_ALL_TESTS();
  plat::qt::UninstallFormKit();
  return result;
}
