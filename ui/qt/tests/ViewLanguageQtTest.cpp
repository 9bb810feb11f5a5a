// Every window the program has a view for, in Chinese: made while English is active and switched,
// and made while Chinese is active, each caption and hint of the language data shows on the widget
// of its component (the window's title, a label's, button's or group box's text, the tooltip, or
// the texts a self-drawn widget paints). The bound widgets themselves: the font of a character set,
// a parent's font, a combo box keeping its item and a memo its wrapping through a switch.
// The settings window in Chinese goes to <build>/ui-screens (settings-chinese.png, and
// settings-chinese-x11.png under a virtual X server).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QToolTip>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "control/QMControl_type.h"
#include "core/base/QMConfig.h"
#include "core/base/dmLanguage.h"
#include "graphs/GraphWindows.h"
#include "graphs/QMVZGraph.h"
#include "graphs/frmProgress.h"
#include "graphs/history.h"
#include "graphs/qmGraphAlarms.h"
#include "graphs/qt/GraphViews.h"
#include "graphs/qt/HistoryWidgets.h"
#include "graphs/uAboutGraphBox.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxComp.h"
#include "link/Commportdlg.h"
#include "link/Sys_Main.h"
#include "link/Sys_Setup.h"
#include "link/qt/LinkViews.h"
#include "platform/ChangeBatch.h"
#include "platform/Dialogs.h"
#include "platform/Forms.h"
#include "platform/Messages.h"
#include "platform/StdCtrls.h"
#include "platform/qt/QtDialogs.h"
#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtWidgetDump.h"
#include "platform/typeinfo/Describe.h"
#include "testsupport/TestSupport.h"
#include "ui/FrmRemoteConnect.h"
#include "ui/Frm_alarms.h"
#include "ui/QMMainForm.h"
#include "ui/aboutquellmark.h"
#include "ui/frmAnomalies.h"
#include "ui/frmCalculateAlarms.h"
#include "ui/frmQmDialog.h"
#include "ui/frmThermalAlert.h"
#include "ui/passwordcheck.h"
#include "ui/qm_settings.h"
#include "ui/qt/QmMainWindow.h"
#include "ui/qt/UiViews.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/ControlText.h"
#include "ui/qt/widgets/FormView.h"
#include "ui/qt/widgets/WidgetFactory.h"
#include "ui/readconfig.h"
#include "ui/uFrmThermalSettings.h"
#include "testsupport/qt/Screens.h"

// A label of a class of its own, which takes its parent's font when asked (ParentFont).
class TParentFontLabel : public plat::TLabel {
 public:
  using plat::TLabel::TLabel;
};
BOOST_DESCRIBE_STRUCT(TParentFontLabel, (plat::TLabel), ())
QM_DECLARE_TYPEINFO(TParentFontLabel);
QM_TYPEINFO_CLASS(TParentFontLabel, "ViewLanguageQtTest")

namespace {

constexpr int kChinese = 3;
constexpr const char* kSeparator = "~!@#";

void Settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// What the windows are made on: the sample installation in a folder of the test's own.
struct Installation {
  Installation() {
    constexpr auto overwrite = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(qmtest::SourceDir() / "app/sample/quellmark.ini", home.path() / "quellmark.ini",
                               overwrite);
    std::string ini = qmtest::ReadFile(home.path() / "quellmark.ini");
    if (const auto at = ini.find("Auto start=1"); at != std::string::npos) ini.replace(at, 12, "Auto start=0");
    qmtest::WriteFile(home.path() / "quellmark.ini", ini);
    std::filesystem::copy_file(qmtest::SourceDir() / "app/sample/batconfig.cfg", home.path() / "batconfig.cfg",
                               overwrite);
  }
  qmtest::ScopedHome home;
  TAutosetConfig autoset{home.path() / "quellmark.ini"};
  TQMControl control{std::make_shared<plat::RecordingSink>()};
};
Installation& Home() {
  static Installation* installation = new Installation;
  return *installation;
}

// Each view class of the program, its form made as the program makes it.
using Factory = std::function<std::unique_ptr<plat::TForm>()>;
const std::map<std::string, Factory>& Windows() {
  static const std::map<std::string, Factory> windows = {
      {"TFormThermalAlert", [] { return std::make_unique<TFormThermalAlert>(nullptr); }},
      {"TFrmCommportdlg", [] { return std::make_unique<TFrmCommportdlg>(nullptr); }},
      {"TDiagnostics_Form", [] { return std::make_unique<TDiagnostics_Form>(nullptr, false, false, nullptr); }},
      {"THW_Scan_Form", [] { return std::make_unique<THW_Scan_Form>(Home().home.path(), false, nullptr, false); }},
      {"TFrm_history", [] { return std::make_unique<TFrm_history>(nullptr); }},
      {"TFrmProgress", [] { return std::make_unique<TFrmProgress>(nullptr); }},
      {"TAboutGraphBox", [] { return std::make_unique<TAboutGraphBox>(nullptr); }},
      {"TfrmGraphAlarms", [] { return std::make_unique<TfrmGraphAlarms>(nullptr); }},
      {"TFrm_VZGraph", [] { return std::make_unique<TFrm_VZGraph>(nullptr); }},
      {"TFrm_pw_edit", [] { return std::make_unique<TFrm_pw_edit>(nullptr); }},
      {"TAboutBox", [] { return std::make_unique<TAboutBox>(nullptr); }},
      {"TFrmQmDialog", [] { return std::make_unique<TFrmQmDialog>(nullptr, "Title", "Text"); }},
      {"TFrmAnomalies", [] { return std::make_unique<TFrmAnomalies>(nullptr); }},
      {"TFrm_readconfig", [] { return std::make_unique<TFrm_readconfig>(nullptr); }},
      {"TCalculateAlarmsForm", [] { return std::make_unique<TCalculateAlarmsForm>(nullptr, Home().autoset, nullptr); }},
      {"TFrm_qmsettings", [] { return std::make_unique<TFrm_qmsettings>(nullptr, Home().control); }},
      {"TFrmAlarm", [] { return std::make_unique<TFrmAlarm>(nullptr, Home().control); }},
      {"TFrmThermalSettings",
       [] {
         TQMControl& c = Home().control;
         return std::make_unique<TFrmThermalSettings>(nullptr, c, c.Config(), c.System());
       }},
      {"TFrmRemoteConnect", [] { return std::make_unique<TFrmRemoteConnect>(Home().control.Config(), nullptr); }},
      {"TFrmQMMain",
       [] {
         Home();
         TQmServerPorts ports;
         ports.DataManager = 0;
         ports.Modbus = 0;
         ports.Locator = 0;
         return std::make_unique<TFrmQMMain>(nullptr, ports);
       }},
  };
  return windows;
}

struct DataLine {
  std::string component;
  std::string text;  // Chinese
};

// The lines of one section for one form class, with their Chinese text.
std::vector<DataLine> Lines(const std::string& section, const std::string& cls) {
  static TlxMemIniFile& ini = *[] {
    auto* i = new TlxMemIniFile("");
    i->LoadFromBytes(LanguageDataBytes());
    return i;
  }();
  plat::TStringList keys;
  ini.ReadSection(section, keys);
  std::vector<DataLine> out;
  for (int i = 0; i < keys.Count(); ++i) {
    const std::string key = keys.Get(i);
    if (key.rfind(cls + ".", 0) != 0) continue;
    std::string v = ini.ReadString(section, key, "");
    for (int field = 1; field < kChinese; ++field) v.erase(0, v.find(kSeparator) + 4);
    out.push_back({key.substr(cls.size() + 1), UnmaskLineBreaks(v.substr(0, v.find(kSeparator)))});
  }
  return out;
}

QString Plain(const std::string& s) { return QString::fromStdString(s).remove(u'\r'); }

// The texts a widget paints with its children, run together.
QString Painted(QWidget& w) { return plat::qt::PaintedTexts(w, QWidget::DrawChildren).join(QString()); }

// The caption a widget shows: a standard widget's own text, else what it paints (a self-drawn
// widget draws a caption on several lines, a line at a time).
QString ShownCaption(QWidget& w) {
  if (auto* l = qobject_cast<QLabel*>(&w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(&w)) return b->text();
  if (auto* g = qobject_cast<QGroupBox*>(&w)) return g->title();
  return Painted(w);
}

QString ShownHint(QWidget& w) {
  QHelpEvent event(QEvent::ToolTip, QPoint(2, 2), w.mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(&w, &event);
  const QString text = QToolTip::text();
  QToolTip::hideText();
  return text;
}

struct LanguageModule {
  LanguageModule() { TdmLang::CreateInstance(); }
  ~LanguageModule() {
    TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
    TdmLang::DestroyInstance();
  }
  TlxLangDispatcher& Dispatcher() { return *TdmLang::Instance()->lxLangDispatcher; }
};

class ViewLanguage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uiqt::RegisterUiViews();
    uiqt::RegisterMainWindowView();
    RegisterGraphWindows();
    graphsqt::RegisterGraphViews();
    graphsqt::RegisterHistoryWidgets();
    linkqt::RegisterLinkViews();
  }
  ViewLanguage() { plat::SetDialogs(&dialogs_); }
  ~ViewLanguage() override { plat::SetDialogs(nullptr); }

  // Compares every caption and hint line of the class with the widgets of the shown form.
  static inline int hintsShown = 0;
  static void ExpectChinese(const std::string& cls, plat::TForm& form) {
    QWidget* view = plat::qt::FormView(form);
    ASSERT_NE(view, nullptr);
    for (const DataLine& l : Lines("Captions", cls)) {
      SCOPED_TRACE(cls + "." + l.component);
      if (l.component == cls) {
        EXPECT_EQ(view->windowTitle(), Plain(l.text));
        continue;
      }
      plat::TComponent* c = form.FindComponent(l.component);
      ASSERT_NE(c, nullptr);
      auto* control = dynamic_cast<plat::TControlBase*>(c);
      // Menu items are read as their menu opens (the main window's tests open them).
      if (!control) continue;
      // A page's caption is its tab, drawn by its page control.
      if (auto* page = dynamic_cast<plat::TTabSheetBase*>(control); page && page->PageControl())
        control = page->PageControl();
      QWidget* w = uiqt::FindControlWidget(view, control);
      ASSERT_NE(w, nullptr);
      // The alarm form's temperature caption is a pattern that the form fills with the unit.
      const std::string text = cls == "TFrmAlarm" && l.component == "TempGroup" ? control->Caption() : l.text;
      const QString expected = Plain(text);
      const QString shown = ShownCaption(*w);
      if (qobject_cast<QLabel*>(w))
        EXPECT_EQ(shown, expected);
      else if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QGroupBox*>(w))
        // A button breaks its line where the caption does.
        EXPECT_EQ(shown, QString::fromStdString(text).replace("\r\n", "\n").replace(u'\r', u'\n'));
      else
        for (const QString& line : expected.split(u'\n', Qt::SkipEmptyParts))
          EXPECT_TRUE(shown.contains(line.trimmed())) << line.toStdString() << " not in " << shown.toStdString();
    }
    for (const DataLine& l : Lines("Hints", cls)) {
      SCOPED_TRACE(cls + "." + l.component + " hint");
      auto* control = dynamic_cast<plat::TControlBase*>(form.FindComponent(l.component));
      if (!control || !control->ShowHint()) continue;
      QWidget* w = uiqt::FindControlWidget(view, control);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(ShownHint(*w), QString::fromStdString(l.text).replace("\r\n", "\n").replace(u'\r', u'\n'));
      ++hintsShown;
    }
  }

  // Hidden before it goes, as the program closes its windows.
  static void Close(std::unique_ptr<plat::TForm>& aForm) {
    aForm->Hide();
    Settle();
    aForm.reset();
    Settle();
  }

  plat::ScriptedDialogs dialogs_;
};

TEST_F(ViewLanguage, EveryViewShowsTheChineseOfTheData) {
  LanguageModule module;
  const std::vector<std::string> classes = plat::qt::RegisteredFormViews();
  ASSERT_FALSE(classes.empty());
  for (const std::string& cls : classes) {
    SCOPED_TRACE(cls);
    auto it = Windows().find(cls);
    ASSERT_NE(it, Windows().end()) << cls << " has a view but no form in this test";
    // Switched while shown.
    module.Dispatcher().SetActiveLanguage(1);
    std::unique_ptr<plat::TForm> form = it->second();
    form->Show();
    Settle();
    module.Dispatcher().SetActiveLanguage(kChinese);
    Settle();
    ExpectChinese(cls, *form);
    Close(form);
    // Made while Chinese is active.
    form = it->second();
    form->Show();
    Settle();
    ExpectChinese(cls, *form);
    Close(form);
  }
  EXPECT_GT(hintsShown, 0) << "no window showed a hint of the data";
}

}  // namespace

// The widgets of a small form through a language switch of its lists and fonts.
class TfrmBound : public plat::TForm {
 public:
  explicit TfrmBound(plat::TComponent* AOwner) : plat::TForm(AOwner) {
    SetName("frmBound");
    SetBounds(0, 0, 300, 200);
    combo = new plat::TComboBox(this);
    combo->SetName("cbUnits");
    combo->SetParent(this);
    combo->Style = plat::csDropDownList;
    combo->SetBounds(5, 5, 120, 22);
    for (const char* item : {"Volts", "Amps", "Ohms"}) combo->Items().Add(item);
    combo->SetItemIndex(1);
    memo = new plat::TMemo(this);
    memo->SetName("mmNotes");
    memo->SetParent(this);
    memo->SetBounds(5, 30, 200, 80);
    memo->Lines().Add("First line");
    memo->Lines().Add("Second line");
    label = new TParentFontLabel(this);
    label->SetName("lblInherits");
    label->SetParent(this);
    label->SetBounds(5, 120, 200, 20);
    label->SetCaption("Inherits");
    own = new plat::TLabel(this);
    own->SetName("lblOwn");
    own->SetParent(this);
    own->SetBounds(5, 150, 200, 20);
    own->SetCaption("Own");
    lang = new TlxLang(this);
    plat::TStringList names;
    names.Add("English");
    names.Add("Chinese");
    lang->SetLangNames(&names);
    lang->MultiLines()->Add("cbUnits.Items\1Volts,Amps,Ohms\1伏,安,欧\1");
    lang->MultiLines()->Add("mmNotes.Lines\1First line,Second line\1第一行,第二行\1");
  }
  plat::TComboBox* combo;
  plat::TMemo* memo;
  TParentFontLabel* label;
  plat::TLabel* own;
  TlxLang* lang;
};
QM_DECLARE_TYPEINFO(TfrmBound);
QM_TYPEINFO_CLASS(TfrmBound, "ViewLanguageQtTest")

namespace {

TEST_F(ViewLanguage, BoundWidgetsFollowListsAndFonts) {
  plat::qt::RegisterFormView("TfrmBound", &uiqt::CreateFormView);
  struct Unregister {
    ~Unregister() { plat::qt::RegisterFormView("TfrmBound", nullptr); }
  } unregister;
  TfrmBound form(nullptr);
  form.Show();
  Settle();
  QWidget* view = plat::qt::FormView(form);
  ASSERT_NE(view, nullptr);
  auto* combo = qobject_cast<QComboBox*>(uiqt::FindControlWidget(view, form.combo));
  auto* memo = qobject_cast<QPlainTextEdit*>(uiqt::FindControlWidget(view, form.memo));
  QWidget* inherits = uiqt::FindControlWidget(view, form.label);
  QWidget* own = uiqt::FindControlWidget(view, form.own);
  ASSERT_TRUE(combo && memo && inherits && own);
  ASSERT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);

  // The lists in Chinese: the combo keeps its item, the memo its wrapping.
  form.lang->SetActiveLanguage(2);
  Settle();
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_EQ(combo->currentText(), QString::fromUtf8("安"));
  EXPECT_EQ(memo->toPlainText(), QString::fromUtf8("第一行\n第二行"));
  EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_TRUE(form.memo->WordWrap);

  // A font with the Chinese character set: a family that has the script's glyphs comes with it
  // (when the system has one).
  plat::TFont chinese = form.own->Font();
  chinese.Name = "Tahoma";
  chinese.Charset = 134;  // GB2312_CHARSET
  form.own->SetFont(chinese);
  const QStringList families = own->font().families();
  ASSERT_FALSE(families.isEmpty());
  EXPECT_EQ(families.first(), "Tahoma");
  if (!QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty()) {
    bool shows = false;
    for (const QString& f : families)
      shows = shows || QFontDatabase::writingSystems(f).contains(QFontDatabase::SimplifiedChinese);
    EXPECT_TRUE(shows) << families.join(',').toStdString();
  }

  // A control that takes its parent's font shows the form's font, and its own again when it stops.
  plat::TFont big = form.Font();
  big.Size = 20;
  form.SetFont(big);
  form.label->ParentFont = true;
  form.label->SetCaption("Inherits still");
  Settle();
  EXPECT_FALSE(inherits->testAttribute(Qt::WA_SetFont));
  EXPECT_EQ(inherits->font().pointSize(), 20);
  form.label->ParentFont = false;
  form.label->SetCaption("Own again");
  EXPECT_TRUE(inherits->testAttribute(Qt::WA_SetFont));
  EXPECT_EQ(inherits->font().pointSize(), form.label->Font().Size);
}

// An editable combo box shows its selected item in the new language, not the old wording.
TEST_F(ViewLanguage, EditableComboShowsTheSwitchedItem) {
  plat::qt::RegisterFormView("TfrmBound", &uiqt::CreateFormView);
  struct Unregister {
    ~Unregister() { plat::qt::RegisterFormView("TfrmBound", nullptr); }
  } unregister;
  TfrmBound form(nullptr);
  form.combo->Style = plat::csDropDown;
  form.Show();
  Settle();
  auto* combo = qobject_cast<QComboBox*>(uiqt::FindControlWidget(plat::qt::FormView(form), form.combo));
  ASSERT_TRUE(combo && combo->isEditable());
  ASSERT_EQ(combo->currentText(), "Amps");
  form.lang->SetActiveLanguage(2);
  Settle();
  EXPECT_EQ(form.combo->Text(), "安");
  EXPECT_EQ(combo->currentIndex(), 1);
  EXPECT_EQ(combo->currentText(), QString::fromUtf8("安"));
  form.lang->SetActiveLanguage(1);
  Settle();
  EXPECT_EQ(combo->currentText(), "Amps");
}

// Within a change batch the widgets wait and show the controls as they are at its end; a control
// freed meanwhile takes its widget along without the batch's end reaching for it.
TEST_F(ViewLanguage, WidgetsCatchUpAtTheEndOfABatch) {
  plat::qt::RegisterFormView("TfrmBound", &uiqt::CreateFormView);
  struct Unregister {
    ~Unregister() { plat::qt::RegisterFormView("TfrmBound", nullptr); }
  } unregister;
  TfrmBound form(nullptr);
  form.Show();
  Settle();
  QWidget* view = plat::qt::FormView(form);
  auto* own = qobject_cast<QLabel*>(uiqt::FindControlWidget(view, form.own));
  ASSERT_TRUE(own && uiqt::FindControlWidget(view, form.label));
  {
    const plat::TChangeBatch batch;
    form.own->SetCaption("Interim");
    form.own->SetCaption("Final");
    form.label->SetCaption("Gone soon");
    delete form.label;
    EXPECT_EQ(own->text(), "Own");
  }
  EXPECT_EQ(own->text(), "Final");
  Settle();
  EXPECT_EQ(uiqt::FindControlWidget(view, form.own), own);
}

// A label whose caption and font or colour change in one batch shows them all, whichever came
// first; a caption alone after its Transparent flag flipped (a plain field, no notice of its own)
// still brings the background it now needs.
TEST_F(ViewLanguage, ALabelShowsEveryChangeOfABatchBesideItsCaption) {
  plat::qt::RegisterFormView("TfrmBound", &uiqt::CreateFormView);
  struct Unregister {
    ~Unregister() { plat::qt::RegisterFormView("TfrmBound", nullptr); }
  } unregister;
  struct Case {
    const char* name;
    bool captionFirst;
    bool font;  // else the background colour
  };
  for (const Case c : {Case{"caption, font", true, true}, Case{"font, caption", false, true},
                       Case{"caption, colour", true, false}, Case{"colour, caption", false, false}}) {
    SCOPED_TRACE(c.name);
    TfrmBound form(nullptr);
    form.own->Transparent = false;
    form.Show();
    Settle();
    auto* own = qobject_cast<QLabel*>(uiqt::FindControlWidget(plat::qt::FormView(form), form.own));
    ASSERT_NE(own, nullptr);
    plat::TFont font = form.own->Font();
    font.Size = 17;
    font.Color = plat::clRed;
    {
      const plat::TChangeBatch batch;
      if (c.captionFirst) form.own->SetCaption("Both");
      c.font ? form.own->SetFont(font) : form.own->SetColor(plat::clBlue);
      if (!c.captionFirst) form.own->SetCaption("Both");
    }
    EXPECT_EQ(own->text(), "Both");
    if (c.font) {
      EXPECT_EQ(own->font().pointSize(), 17);
      EXPECT_EQ(own->palette().color(QPalette::WindowText), QColor(Qt::red));
    } else {
      EXPECT_EQ(own->palette().color(QPalette::Window), QColor(Qt::blue));
    }
  }

  TfrmBound form(nullptr);
  form.Show();
  Settle();
  auto* own = qobject_cast<QLabel*>(uiqt::FindControlWidget(plat::qt::FormView(form), form.own));
  ASSERT_TRUE(own && form.own->Transparent);
  form.own->SetColor(plat::clBlue);
  form.own->Transparent = false;
  form.own->SetCaption("Opaque");
  EXPECT_EQ(own->text(), "Opaque");
  EXPECT_TRUE(own->autoFillBackground());
  EXPECT_EQ(own->palette().color(QPalette::Window), QColor(Qt::blue));
}

// A widget whose update, while the end of a batch is being shown, changes controls in a batch of
// its own: those widgets show the changes as well, whether their first change was still waiting or
// shown already, and the next batch starts from an empty list.
TEST_F(ViewLanguage, ChangesMadeWhileWidgetsCatchUpAreShown) {
  plat::qt::RegisterFormView("TfrmBound", &uiqt::CreateFormView);
  struct Unregister {
    ~Unregister() { plat::qt::RegisterFormView("TfrmBound", nullptr); }
  } unregister;
  for (const bool ownFirst : {true, false}) {
    SCOPED_TRACE(ownFirst ? "the other label's change still waits" : "the other label is shown already");
    TfrmBound form(nullptr);
    form.Show();
    Settle();
    QWidget* view = plat::qt::FormView(form);
    auto* own = qobject_cast<QLabel*>(uiqt::FindControlWidget(view, form.own));
    auto* other = qobject_cast<QLabel*>(uiqt::FindControlWidget(view, form.label));
    ASSERT_TRUE(own && other);
    uiqt::ControlBinding* binding = uiqt::ControlBinding::Of(own);
    const std::function<void(unsigned)> show = binding->OnChanged;
    bool nested = false;
    binding->OnChanged = [&, show](unsigned what) {
      show(what);
      if (nested) return;
      nested = true;
      const plat::TChangeBatch batch;
      form.label->SetCaption("Late");
      form.own->SetCaption("Later");
    };
    {
      const plat::TChangeBatch batch;
      if (ownFirst) form.own->SetCaption("Final");
      form.label->SetCaption("Early");
      if (!ownFirst) form.own->SetCaption("Final");
    }
    EXPECT_TRUE(nested);
    EXPECT_EQ(own->text(), "Later");
    EXPECT_EQ(other->text(), "Late");
    {
      const plat::TChangeBatch batch;
      form.own->SetCaption("Again");
      EXPECT_EQ(own->text(), "Later");
    }
    EXPECT_EQ(own->text(), "Again");
    binding->OnChanged = show;
  }
}

// The program's message boxes on Qt take their title and buttons from the language module: the
// active language's dialog captions, English when a language has none.
TEST_F(ViewLanguage, MessageBoxesSpeakTheActiveLanguage) {
  LanguageModule module;
  plat::qt::QtDialogs qtDialogs;
  plat::SetDialogs(&qtDialogs);
  struct Case {
    int language;
    plat::TMsgDlgType type;
    unsigned buttons;
    QString title;
    QStringList shown;
  } cases[] = {
      {kChinese, plat::TMsgDlgType::mtConfirmation, plat::mbYesNo, "确认", {"是(&Y)", "否(&N)"}},
      {kChinese, plat::TMsgDlgType::mtWarning, plat::mbOK, "警告", {"确定"}},
      {kChinese, plat::TMsgDlgType::mtError, plat::mbOKCancel, "错误", {"确定", "取消"}},
      {2, plat::TMsgDlgType::mtInformation, plat::mbYesNoCancel, "Information", {"&Oui", "&Non", "Annuler"}},
      {5, plat::TMsgDlgType::mtWarning, plat::mbAbort | plat::mbRetry | plat::mbIgnore, "警告",
       {"中止(&A)", "再試行(&R)", "無視(&I)"}},
      {1, plat::TMsgDlgType::mtConfirmation, plat::mbYesNo, "Confirm", {"&Yes", "&No"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    module.Dispatcher().SetActiveLanguage(c.language);
    QString title;
    QStringList shown;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      poll.stop();
      title = box->windowTitle();
      for (QAbstractButton* b : box->buttons()) shown << b->text();
      box->buttons().last()->click();
    });
    poll.start();
    plat::Dialogs().MessageDlg("Text", c.type, c.buttons);
    QStringList sortedShown = shown, sortedExpected = c.shown;
    sortedShown.sort();
    sortedExpected.sort();
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(sortedShown, sortedExpected);
  }
  plat::SetDialogs(&dialogs_);
}

// The settings window in Chinese, for a person to look at (glyphs, not boxes); the picture on
// Qt's offscreen platform and the one under a virtual X server carry names of their own.
TEST_F(ViewLanguage, ScreenshotOfTheSettingsInChinese) {
  const std::string name =
      QGuiApplication::platformName() == QStringLiteral("xcb") ? "settings-chinese-x11.png" : "settings-chinese.png";
  LanguageModule module;
  module.Dispatcher().SetActiveLanguage(kChinese);
  std::unique_ptr<plat::TForm> form = Windows().at("TFrm_qmsettings")();
  form->Show();
  Settle();
  QWidget* view = plat::qt::FormView(*form);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(qmtest::SaveScreen(*view, name));
  form.reset();
  Settle();
}

}  // namespace
