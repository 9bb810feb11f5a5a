// A form that keeps its position, closed normal and then maximized in one process, reopens
// maximized at its designed bounds in the next; between the two, another program (crudini) reads the state from the
// key file.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "lib/localisation/lxFormStorage.h"
#include "platform/Forms.h"
#include "platform/qt/QtFormKit.h"
#include "testsupport/TestSupport.h"

namespace {

class TStoredTestForm : public plat::TForm {
 public:
  using plat::TForm::TForm;
};

constexpr plat::TRect kDesigned = plat::TRect::Bounds(10, 20, 300, 200);

std::unique_ptr<TStoredTestForm> StoredForm() {
  plat::qt::RegisterFormView("TStoredTestForm", [](plat::TForm& f) {
    auto* w = new QWidget;
    w->resize(f.Width(), f.Height());
    return w;
  });
  auto form = std::make_unique<TStoredTestForm>(nullptr);
  form->SetBounds(kDesigned.Left, kDesigned.Top, kDesigned.Width(), kDesigned.Height());
  auto* storage = new TlxFormStorage(form.get());
  storage->BeginLoading();
  storage->SetSubKey("Software\\Quellmark\\QtTest");
  storage->EndLoading();
  return form;
}

// This test run again as the first or the second process.
int RunPhase(const std::string& aHome, const char* aPhase) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QUELLMARK_HOME", QString::fromStdString(aHome));
  env.insert("QM_STORAGE_PHASE", aPhase);
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(QCoreApplication::applicationFilePath(),
          {"--gtest_filter=TlxFormStorage.ClosedMaximizedReopensSoInTheNextProcess"});
  if (!p.waitForFinished(120000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

TEST(TlxFormStorage, ClosedMaximizedReopensSoInTheNextProcess) {
  if (const char* phase = std::getenv("QM_STORAGE_PHASE")) {
    auto form = StoredForm();
    if (std::string(phase) == "close") {
      // Closed once in the normal state at its designed bounds, then maximized.
      form->Show();
      form.reset();
      form = StoredForm();
      form->Show();
      plat::qt::FormView(*form)->showMaximized();
      QCoreApplication::processEvents();
      ASSERT_EQ(form->WindowState, plat::wsMaximized);
      form.reset();  // the storage writes as the form goes
      return;
    }
    EXPECT_EQ(form->WindowState, plat::wsMaximized);
    EXPECT_EQ(form->BoundsRect(), kDesigned);
    form->Show();
    EXPECT_TRUE(plat::qt::FormView(*form)->isMaximized());
    form->Hide();
    return;
  }
  qmtest::TempDir home;
  ASSERT_EQ(RunPhase(home.path().string(), "close"), 0);
  QProcess crudini;
  crudini.start("crudini", {"--get", QString::fromStdString((home.path() / "registry.ini").string()),
                            "HKEY_CURRENT_USER\\Software\\Quellmark\\QtTest", "State"});
  ASSERT_TRUE(crudini.waitForFinished(30000)) << "crudini not found (scripts/install-deps installs it)";
  EXPECT_EQ(crudini.readAllStandardOutput().trimmed().toStdString(), "Maximized");
  EXPECT_EQ(RunPhase(home.path().string(), "reopen"), 0);
}

}  // namespace
