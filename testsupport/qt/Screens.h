#pragma once
// A widget's picture for a person to look at, in <build>/ui-screens: made in a folder of the
// test's own and published there (testsupport/TestSupport.h, PublishFile).

#include <QPixmap>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <string>

#include "testsupport/TestSupport.h"

namespace qmtest {

// Saves what aWidget paints as aFolder/aName; false when it could not be written.
inline bool SaveScreen(QWidget& aWidget, const std::string& aName, const std::filesystem::path& aFolder = ScreensDir()) {
  TempDir dir;
  const std::filesystem::path file = dir / aName;
  if (!aWidget.grab().save(QString::fromStdString(file.string()))) return false;
  PublishFile(file, aFolder / aName);
  return true;
}

}  // namespace qmtest
