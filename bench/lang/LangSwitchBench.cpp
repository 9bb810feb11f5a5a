// A language switch of 22 forms of 200 named labels each through the dispatcher, beside Qt's own
// road for the same texts: a QTranslator loaded from a .qm file that lrelease builds, then setText
// on every widget, as a generated retranslateUi does. The dispatcher's road is measured twice: the
// controls alone, and with the program's bound widgets (a QLabel per label that follows its
// control's change notices), which is what Qt's road is to be compared with. A repeat switch to the
// language shown reports the property writes it made as the counter "writes" (none expected).
// Offscreen.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QTranslator>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/localisation/lxComp.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"
#include "platform/typeinfo/Describe.h"
#include "ui/qt/widgets/WidgetFactory.h"

class TfrmSwitchBench : public plat::TForm {
 public:
  using plat::TForm::TForm;
};
QM_DECLARE_TYPEINFO(TfrmSwitchBench);
QM_TYPEINFO_CLASS(TfrmSwitchBench, "LangSwitchBench")

namespace {

constexpr int kForms = 22;
constexpr int kWidgets = 200;

std::string English(int f, int w) { return "Label " + std::to_string(f) + "." + std::to_string(w); }
std::string French(int f, int w) { return "Etiquette " + std::to_string(f) + "." + std::to_string(w); }

// Counts the change notices of the labels: every property write makes one.
struct WriteCounter final : plat::IControlObserver {
  void ControlChanged(plat::TControlBase&, unsigned) override { ++writes; }
  void ControlDestroying(plat::TControlBase&) override {}
  long writes = 0;
};

struct Forms {
  explicit Forms(bool aShown = false) {
    // The applier finds Caption through the labels' class description; naming it links in the
    // form kit's unit that registers it (the labels alone are all inline).
    if (!plat::ClassInfoFor<plat::TLabel>()) std::abort();
    plat::TStringList names;
    names.Add("English");
    names.Add("French");
    dispatcher.SetLangNames(&names);
    dispatcher.SetNumOfLanguages(2);
    for (int f = 0; f < kForms; ++f) {
      auto form = std::make_unique<TfrmSwitchBench>(nullptr);
      form->SetName("frmSwitchBench" + std::to_string(f));
      for (int w = 0; w < kWidgets; ++w) {
        auto* label = new plat::TLabel(form.get());
        label->SetName("Label" + std::to_string(w));
        label->SetCaption(English(f, w));
      }
      auto* lang = new TlxLang(form.get());
      lang->SetLangNames(&names);
      for (int w = 0; w < kWidgets; ++w)
        lang->Captions()->Add("Label" + std::to_string(w) + '\1' + English(f, w) + '\1' + French(f, w) + '\1');
      lang->SetLangDispatcher(&dispatcher);
      if (aShown) {
        // The form's widgets, as its view makes them (not shown on a screen, as on Qt's road).
        views.push_back(std::make_unique<QWidget>());
        for (int i = 0; i < form->ComponentCount(); ++i)
          if (auto* c = dynamic_cast<plat::TControlBase*>(form->Components(i)))
            uiqt::CreateControlWidget(*c, views.back().get());
      }
      forms.push_back(std::move(form));
    }
  }
  ~Forms() { Count(false); }
  // The counter watches only the switches that are not timed: Qt's road counts nothing either.
  void Count(bool aOn) {
    if (aOn == counting) return;
    counting = aOn;
    for (auto& f : forms)
      for (int i = 0; i < f->ComponentCount(); ++i)
        if (auto* c = dynamic_cast<plat::TControlBase*>(f->Components(i)))
          aOn ? c->AddObserver(&counter) : c->RemoveObserver(&counter);
  }
  bool counting = false;
  TlxLangDispatcher dispatcher{nullptr};
  WriteCounter counter;
  std::vector<std::unique_ptr<TfrmSwitchBench>> forms;
  // Go before the forms: the widgets let go of their controls.
  std::vector<std::unique_ptr<QWidget>> views;
};

void DispatcherSwitch(benchmark::State& state, bool aShown) {
  Forms forms(aShown);
  int language = 1;
  for (auto _ : state) {
    language = 3 - language;
    forms.dispatcher.SetActiveLanguage(language);
  }
  forms.Count(true);
  // Every label changes at a switch.
  language = 3 - language;
  long before = forms.counter.writes;
  forms.dispatcher.SetActiveLanguage(language);
  state.counters["writes_per_switch"] = static_cast<double>(forms.counter.writes - before);
  // The language shown again: nothing to write.
  before = forms.counter.writes;
  forms.dispatcher.SetActiveLanguage(language);
  state.counters["writes"] = static_cast<double>(forms.counter.writes - before);
  state.SetItemsProcessed(state.iterations() * kForms * kWidgets);
}

void BM_DispatcherSwitch(benchmark::State& state) { DispatcherSwitch(state, false); }
BENCHMARK(BM_DispatcherSwitch)->Unit(benchmark::kMillisecond);

void BM_DispatcherSwitchShown(benchmark::State& state) { DispatcherSwitch(state, true); }
BENCHMARK(BM_DispatcherSwitchShown)->Unit(benchmark::kMillisecond);

// The .qm of the French texts, built once by lrelease from a .ts file.
std::string QmFile() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("lang_switch_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream ts(dir / "bench.ts");
    ts << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\" language=\"fr\">\n";
    for (int f = 0; f < kForms; ++f) {
      ts << "<context><name>Form" << f << "</name>\n";
      for (int w = 0; w < kWidgets; ++w)
        ts << "<message><source>" << English(f, w) << "</source><translation>" << French(f, w)
           << "</translation></message>\n";
      ts << "</context>\n";
    }
    ts << "</TS>\n";
    ts.close();
    const std::string qm = (dir / "bench.qm").string();
    const std::string cmd = std::string(QM_LRELEASE) + " -silent " + (dir / "bench.ts").string() + " -qm " + qm;
    if (std::system(cmd.c_str()) != 0) return std::string();
    return qm;
  }();
  return path;
}

void BM_QtTranslatorSwitch(benchmark::State& state) {
  const std::string qm = QmFile();
  QTranslator translator;
  if (qm.empty() || !translator.load(QString::fromStdString(qm))) {
    state.SkipWithError("lrelease made no translation");
    return;
  }
  std::vector<std::unique_ptr<QWidget>> forms;
  std::vector<std::vector<QLabel*>> labels(kForms);
  std::vector<std::vector<QByteArray>> sources(kForms);
  for (int f = 0; f < kForms; ++f) {
    forms.push_back(std::make_unique<QWidget>());
    for (int w = 0; w < kWidgets; ++w) {
      labels[f].push_back(new QLabel(QString::fromStdString(English(f, w)), forms.back().get()));
      // Shown on their form, as the bound widgets are (a window's controls are).
      labels[f].back()->show();
      sources[f].push_back(QByteArray::fromStdString(English(f, w)));
    }
  }
  bool french = false;
  for (auto _ : state) {
    french = !french;
    if (french) QCoreApplication::installTranslator(&translator);
    else QCoreApplication::removeTranslator(&translator);
    for (int f = 0; f < kForms; ++f) {
      const QByteArray context = "Form" + QByteArray::number(f);
      for (int w = 0; w < kWidgets; ++w)
        labels[f][w]->setText(QCoreApplication::translate(context.constData(), sources[f][w].constData()));
    }
  }
  QCoreApplication::removeTranslator(&translator);
  state.SetItemsProcessed(state.iterations() * kForms * kWidgets);
}
BENCHMARK(BM_QtTranslatorSwitch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
