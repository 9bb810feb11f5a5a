// Assistants without a screen: the form resources (this program's three forms, read also by an
// independent Python parser), the reader's errors and truncations, the objects and their ring, the
// layout and spacing rules, the keys and the mouse, the colours, the contact and screenshot
// handlers, and the assistant step of a send from a window.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixExcept.h"
#include "lib/crashreport/qixExceptBox.h"
#include "lib/crashreport/qixNVAssistant.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/Dialogs.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

namespace fs = std::filesystem;

// ---- A form kit with a fixed font: Tahoma 11 is 5 pixels a character and 13 high, Arial 15 is 8
// a character and 17 high; wrapping breaks at blanks.

struct FakeWindow;

// A control with no native widget behind it. The fields are public so that a script can put words
// into text as typing would; that raises no event, so the script calls the form's HandleEditChange
// afterwards. Once alive is false the getters answer empty and disabled, whatever the fields still
// hold.
struct FakeControl : INVControl {
  FakeWindow* window;
  TNVControlSetup setup;
  bool alive = true, enabled = true, checked = false;
  std::u16string text;
  int repaints = 0;
  FakeControl(FakeWindow* w, const TNVControlSetup& s) : window(w), setup(s), enabled(s.enabled), checked(s.checked), text(s.text) {}
  bool Alive() const override { return alive; }
  // A dead control gives no text, so a form that wants to keep what was typed has to take it
  // before it destroys the window. The end of the EscapeTabEnterAndTheCloseBox test depends on
  // this.
  std::u16string Text() const override { return alive ? text : std::u16string(); }
  void SetText(const std::u16string& t) override { text = t; }
  bool IsEnabled() const override { return alive && enabled; }
  void SetEnabled(bool e) override { enabled = e; }
  // Both focus methods are defined below FakeWindow, because they use its focus field and the type
  // is still incomplete here.
  bool Focused() const override;
  void Focus(bool) override;
  void SetChecked(bool c) override { checked = c; }
  void Repaint(bool) override { ++repaints; }
};

// The two fonts are told apart by pixel height alone: 11 is the narrow one, and every other height
// counts as the wide one.
int CharWidth(const TNVFont& f) { return f.pixelHeight == 11 ? 5 : 8; }
int LineHeight(const TNVFont& f) { return f.pixelHeight == 11 ? 13 : 17; }

// A window that exists as numbers and flags. It owns its controls, and focus is a plain pointer to
// one of them, which stays good because Destroy marks the controls dead without removing them.
// Tests can therefore read sizes, timer, beeps and focus after the form has ended.
struct FakeWindow : INVFormWindow {
  std::vector<std::shared_ptr<FakeControl>> controls;
  FakeControl* focus = nullptr;
  bool exists = true, shown = false, measureFails = false;
  unsigned timer = 0;
  int clientW = 0, clientH = 0, beeps = 0;
  std::function<void(FakeWindow&)> script;

  bool MeasureText(const TNVFont& font, const std::u16string& text, int& w, int& h) override {
    if (measureFails) return false;
    w = int(text.size()) * CharWidth(font), h = LineHeight(font);
    return true;
  }
  // Fills lines greedily. With 5 pixels a character and a width of 25, "ab cd ef" puts "ab cd" on
  // the first line (10 + 5 + 10 = 25, which still fits); "ef" would make 40 and starts a second
  // line. The result is 25 wide and 26 high. An empty text counts as one line of width 0.
  bool MeasureWrapped(const TNVFont& font, const std::u16string& text, int width, int& w, int& h) override {
    if (measureFails) return false;
    int lines = 1, line = 0, widest = 0;
    size_t i = 0;
    while (i < text.size()) {
      size_t end = text.find(u' ', i);
      if (end == std::u16string::npos) end = text.size();
      const int word = int(end - i) * CharWidth(font);
      const int with = line == 0 ? word : line + CharWidth(font) + word;
      // The test for line > 0 lets a word that is wider than the whole width stay on the line it
      // opens; without it an empty line would be counted before such a word.
      if (line > 0 && with > width) ++lines, line = word;
      else line = with;
      widest = std::max(widest, line);
      // Steps over the blank. After the last word i becomes size + 1, which ends the loop just as
      // well.
      i = end + 1;
    }
    w = widest, h = lines * LineHeight(font);
    return true;
  }
  std::shared_ptr<INVControl> CreateControl(TNVItem&, const TNVControlSetup& setup) override {
    controls.push_back(std::make_shared<FakeControl>(this, setup));
    return controls.back();
  }
  void SetClientSize(int w, int h) override { clientW = w, clientH = h; }
  void Show() override { shown = true; }
  void StartTimer(unsigned ms) override { timer = ms; }
  void StopTimer() override { timer = 0; }
  // One call of the script replaces the message loop. The result is true when the script ended the
  // form, which destroys the window, and false when the window still exists, as after a quit.
  bool RunLoop() override {
    if (script) script(*this);
    return !exists;
  }
  bool Exists() const override { return exists; }
  // The controls are kept and only marked dead, since the form's items and the running script may
  // still point to them.
  void Destroy() override {
    exists = false;
    for (auto& c : controls) c->alive = false;
  }
  void Invalidate(const TNVRect&, bool) override {}
  INVControl* FocusedControl() const override { return focus; }
  void Beep() override { ++beeps; }
};

bool FakeControl::Focused() const { return window->focus == this; }
// Takes the focus even when the control is disabled, so a form that picks a wrong item is seen by
// the tests and not corrected here.
void FakeControl::Focus(bool) { window->focus = this; }

// Runs each form shown with the next script in line; a script that does not end the form lets the
// loop end as a quit would.
struct FakeKit : INVFormKit {
  std::deque<std::function<void(TNVForm&, FakeWindow&)>> scripts;
  // Windows stay here until the kit goes, so a test can look at windows[0] after RunModal has
  // returned.
  std::vector<std::unique_ptr<FakeWindow>> windows;
  std::vector<std::pair<uintptr_t, bool>> parentCalls;
  TNVModalResult RunForm(TNVForm& form, uintptr_t) override {
    windows.push_back(std::make_unique<FakeWindow>());
    FakeWindow& w = *windows.back();
    std::function<void(TNVForm&, FakeWindow&)> script;
    // The script leaves the queue before the form runs. An empty queue afterwards therefore proves
    // that as many forms were shown as scripts were pushed, and several tests use it that way.
    // With nothing queued the form runs without a script and ends as a quit.
    if (!scripts.empty()) script = std::move(scripts.front()), scripts.pop_front();
    // The form is held by reference, which is enough because the loop that calls this runs inside
    // RunModalIn below; the script is copied since the local variable ends with this method.
    w.script = [&form, script](FakeWindow& win) {
      if (script) script(form, win);
    };
    return form.RunModalIn(w);
  }
  // The parent counts as enabled at every question, so the calls recorded by EnableParent show the
  // disabling and enabling that a run does itself.
  bool ParentEnabled(uintptr_t) const override { return true; }
  void EnableParent(uintptr_t p, bool e) override { parentCalls.emplace_back(p, e); }
};

// Installs the kit for one scope. The destructor body runs before the member kit is destroyed, so
// the library is not left with a pointer to a kit that is gone.
struct ScopedKit {
  FakeKit kit;
  ScopedKit() { SetFormKit(&kit); }
  ~ScopedKit() { SetFormKit(nullptr); }
};

// The same for message dialogs: while this lives they go to the scripted object, which a test can
// ask for what was shown, and nothing waits for a person.
struct ScopedDialogs {
  plat::ScriptedDialogs dialogs;
  ScopedDialogs() { plat::SetDialogs(&dialogs); }
  ~ScopedDialogs() { plat::SetDialogs(nullptr); }
};

// ---- Building streams -------------------------------------------------------------------------

struct Stream {
  // Grows a form resource byte by byte, starting with the signature. An object is its class and
  // name, its properties, a zero byte, its child objects and another zero byte. An object without
  // children therefore needs End twice, and the root needs one End after its properties and one
  // after its last child.
  std::string s = "TPF0";
  Stream& Short(const std::string& t) {
    // The length is a single byte, so a text may have at most 255 bytes. Short("F") writes 01 46.
    s += char(t.size());
    s += t;
    return *this;
  }
  Stream& Object(const std::string& klass, const std::string& name) { return Short(klass).Short(name); }
  // Type byte 6 announces a text with a one-byte length, the same layout that Short writes for
  // names.
  Stream& Str(const std::string& name, const std::string& value) {
    Short(name);
    s += char(6);
    return Short(value);
  }
  Stream& Int(const std::string& name, int32_t v) {
    Short(name);
    s += char(4);
    // Lowest byte first: 400 is 0x190 and becomes 90 01 00 00. The cast to unsigned makes negative
    // values come out in two's complement, so -12 becomes F4 FF FF FF.
    for (int i = 0; i < 4; ++i) s += char((uint32_t(v) >> (8 * i)) & 0xFF);
    return *this;
  }
  // A zero byte closes whichever list is open, properties or children. It can do both because a
  // name of length zero would look the same.
  Stream& End() {
    s += char(0);
    return *this;
  }
};

// The data is read while the form is created, so items and properties can be checked without
// running it. The form has its three main buttons whatever the data holds, which is why the first
// item of a stream's own is at index 3.
std::shared_ptr<TNVForm> FormOf(const std::string& data, std::shared_ptr<IQEException> exc = nullptr) {
  return TNVForm::Create({}, 1, 1, std::move(exc), data, u"Title");
}

std::string Resource(const char* form) {
  return ResourceToString(ProgramModule(), "RCDATA", std::string("TQE") + form);
}

// The cast from the interface to the class gives the tests access to fields such as FItems. Form
// names are found without regard to case: "detailsform" serves as well as "DetailsForm".
std::shared_ptr<TNVAssistant> ProgramAssistant(const std::vector<std::u16string>& forms,
                                               std::shared_ptr<IQEException> exc = nullptr) {
  return std::dynamic_pointer_cast<TNVAssistant>(BuildAssistant(ProgramModule(), u"Send Assistant", forms, exc));
}

// Index 0 is continue, 1 is skip and 2 is cancel; the other items follow in the order of the
// resource. The index is not checked.
TNVItem& ItemAt(TNVForm& f, int i) { return *f.FItems[size_t(i)]; }
// The cast holds because FakeWindow::CreateControl makes the controls in these tests. An item has
// a control to return only once its form has been run in a window.
FakeControl* ControlOf(const TNVItem& item) { return static_cast<FakeControl*>(item.FHandle.get()); }

// ---- This program's forms --------------------------------------------------------------------------

TEST(AssistantResources, ProgramFormsReadAsDesigned) {
  auto a = ProgramAssistant({u"ContactForm", u"detailsform", u"ScrShotForm"});
  ASSERT_EQ(a->FormCount(), 3);
  struct Row {
    int form, index;
    const char16_t* name;
    const char* klass;
    const char16_t* caption;  // button, label, check box
    bool enabled;
  };
  // The item indices count the main buttons first, whatever their place in the resource. A null
  // caption marks the edits and the image, whose rows are checked for name, class and enabled
  // state alone.
  const Row rows[] = {
      {0, 0, u"ContinueBtn", "TNVButton", u"Continue", true}, {0, 1, u"SkipBtn", "TNVButton", u"Skip", false},
      {0, 2, u"CancelBtn", "TNVButton", u"Cancel", true},     {0, 3, u"Label1", "TNVLabel", u"your name:", true},
      {0, 4, u"NameEdit", "TNVEdit", nullptr, true},          {0, 5, u"Label2", "TNVLabel", u"your email:", true},
      {0, 6, u"EmailEdit", "TNVEdit", nullptr, true},         {0, 7, u"MemCheck", "TNVCheckBox", u"remember me", true},
      {1, 1, u"SkipBtn", "TNVButton", u"Skip", true},
      {1, 3, u"Label1", "TNVLabel", u"in which situation did the error occur?", true},
      {1, 4, u"DetailsMemo", "TNVEdit", nullptr, true},
      {2, 3, u"AttachCheck", "TNVCheckBox", u"attach a screenshot to the bug report", true},
      {2, 4, u"ScrShotImg", "TNVImage", nullptr, true},       {2, 5, u"Label1", "TNVLabel", u"(click to edit image)", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.name));
    auto form = a->Form(r.form);
    TNVItem& item = ItemAt(*form, r.index);
    EXPECT_EQ(item.FName, r.name);
    // typeid gives a mangled name such as N3qix9TNVButtonE, so the class name is looked for inside
    // it.
    EXPECT_NE(std::string(typeid(item).name()).find(r.klass), std::string::npos) << typeid(item).name();
    EXPECT_EQ(item.FEnabled, r.enabled);
    if (auto b = dynamic_cast<TNVButton*>(&item)) {
      EXPECT_EQ(b->Caption(), r.caption);
    } else if (auto l = dynamic_cast<TNVLabel*>(&item)) {
      EXPECT_EQ(l->Caption(), r.caption);
    } else if (auto c = dynamic_cast<TNVCheckBox*>(&item)) {
      EXPECT_EQ(c->Caption(), r.caption);
    }
  }
  auto contact = a->Form(0), details = a->Form(1), shot = a->Form(2);
  EXPECT_EQ(contact->FormItemCount(), 8);
  EXPECT_EQ(details->FormItemCount(), 5);
  EXPECT_EQ(shot->FormItemCount(), 6);
  EXPECT_EQ(contact->Name(), u"ContactForm");
  EXPECT_EQ(contact->Message(), u"Contact Information");
  EXPECT_EQ(details->Message(), u"Error Details");
  EXPECT_EQ(shot->Message(), u"Screenshot Configuration");
  // The resource holds the handler as text, "qixExcept.HandleContactForm", and the reader turns it
  // into the function. The details form has an empty text there and so gets null.
  EXPECT_EQ(contact->OnAction(), &HandleContactForm);
  EXPECT_EQ(details->OnAction(), nullptr);
  EXPECT_EQ(shot->OnAction(), &HandleScreenshotForm);
  EXPECT_EQ(shot->Timer(), 250u);
  EXPECT_EQ(contact->Timer(), 0u);
  EXPECT_EQ(shot->ActiveControl(), u"ContinueBtn");
  auto name = std::dynamic_pointer_cast<TNVEdit>(contact->FItems[4]);
  auto email = std::dynamic_pointer_cast<TNVEdit>(contact->FItems[6]);
  auto memo = std::dynamic_pointer_cast<TNVEdit>(details->FItems[4]);
  EXPECT_TRUE(name->Optional());
  EXPECT_FALSE(email->Optional());
  EXPECT_EQ(name->OutputName(), u"contact name");
  EXPECT_EQ(email->OutputName(), u"contact email");
  EXPECT_EQ(memo->OutputName(), u"error details");
  EXPECT_EQ(name->OutputType(), otHeader);
  EXPECT_EQ(memo->OutputType(), otOwnSection);
  EXPECT_EQ(memo->Lines(), 9);
  EXPECT_TRUE(email->Colored() && email->Valid());
  auto image = std::dynamic_pointer_cast<TNVImage>(shot->FItems[4]);
  EXPECT_TRUE(image->Clickable() && image->Border());
  EXPECT_TRUE(std::dynamic_pointer_cast<TNVCheckBox>(shot->FItems[3])->Checked());
  // Steps count from 1, forms from 0: the form at index 1 is step 2 of 3.
  EXPECT_EQ(a->Form(1)->FSteps, 3);
  EXPECT_EQ(a->Form(1)->FStep, 2);
  EXPECT_EQ(a->Form(2)->Title(), u"Send Assistant");
}

// The sections decoded by a parser of its own in Python give the same tables, value types
// included (the reader in C++ could agree with a generator that both got wrong).
TEST(AssistantResources, PythonParserReadsTheSameForms) {
  // The link is resolved here because /proc/self/exe read inside the Python script would name the
  // interpreter instead of this test program.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  qmtest::TempDir dir;
  const std::string script = R"PY(
import struct, subprocess, sys
exe, tmp = sys.argv[1], sys.argv[2]
def section(name):
    out = tmp + '/' + name
    subprocess.run(['objcopy', '-O', 'binary', '--only-section=.qixres.RCDATA.' + name, exe, out], check=True)
    return open(out, 'rb').read()
def short(d, p):
    n = d[p]; return d[p+1:p+1+n].decode('cp1252'), p + 1 + n
def value(d, p):
    t = d[p]; p += 1
    if t == 2: return str(struct.unpack_from('<b', d, p)[0]), p + 1
    if t == 3: return str(struct.unpack_from('<h', d, p)[0]), p + 2
    if t == 4: return str(struct.unpack_from('<i', d, p)[0]), p + 4
    if t in (6, 7): return short(d, p)
    if t == 8: return 'false', p
    if t == 9: return 'true', p
    if t == 12:
        n = struct.unpack_from('<I', d, p)[0]; return d[p+4:p+4+n].decode('cp1252'), p + 4 + n
    raise SystemExit('type %d' % t)
def obj(d, p, out, depth):
    klass, p = short(d, p); name, p = short(d, p)
    props = []
    while d[p] != 0:
        k, p = short(d, p); v, p = value(d, p); props.append(k + '=' + v)
    p += 1
    out.append('  ' * depth + klass + ' ' + name + ': ' + ', '.join(props))
    while d[p] != 0:
        p = obj(d, p, out, depth + 1)
    return p + 1
for name in ('TQECONTACTFORM', 'TQEDETAILSFORM', 'TQESCRSHOTFORM'):
    d = section(name)
    assert d[:4] == b'TPF0'
    out = []
    end = obj(d, 4, out, 0)
    assert end == len(d), (end, len(d))
    print('\n'.join(out))
)PY";
  qmtest::WriteFile(dir / "parse.py", script);
  auto r = qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote((dir / "parse.py").string()) + " " +
                       qmtest::ShellQuote(self) + " " + qmtest::ShellQuote(dir.str()));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // A selection of the output, not all of it. Two leading blanks mark a child of the form, and the
  // properties stand in the order in which the resource stores them.
  const char* expected[] = {
      "TQEContactForm ContactForm: Message=Contact Information, MinWidth=0, OnAction=qixExcept.HandleContactForm, Timer=0",
      "  INVButton ContinueBtn: Caption=Continue, Enabled=true, NoOwnerDraw=false, Visible=true",
      "  INVButton SkipBtn: Caption=Skip, Enabled=false, NoOwnerDraw=false, Visible=true",
      "  INVLabel Label1: Caption=your name:, Enabled=true, Spacing=0",
      "  INVEdit NameEdit: Colored=true, Enabled=true, Lines=1, Optional=true, OutputName=contact name, "
      "OutputType=nvoHeader, Spacing=0, Text=, Valid=true",
      "  INVEdit EmailEdit: Colored=true, Enabled=true, Lines=1, Optional=false, OutputName=contact email, "
      "OutputType=nvoHeader, Spacing=0, Text=, Valid=true",
      "  INVCheckBox MemCheck: Caption=remember me, Checked=false, Enabled=true, OutputName=, Spacing=0",
      "TQEDetailsForm DetailsForm: Message=Error Details, MinWidth=0, OnAction=, Timer=0",
      "  INVEdit DetailsMemo: Colored=true, Enabled=true, Lines=9, Optional=false, OutputName=error details, "
      "OutputType=nvoOwnSection, Spacing=0, Text=, Valid=true",
      "TQEScrShotForm ScrShotForm: ActiveControl=ContinueBtn, Message=Screenshot Configuration, MinWidth=0, "
      "OnAction=qixExcept.HandleScreenshotForm, Timer=250",
      "  INVImage ScrShotImg: Border=true, Clickable=true, Enabled=true, File=, Height=0, Spacing=0, Width=0",
      "  INVLabel Label1: Caption=(click to edit image), Enabled=true, Spacing=0",
  };
  // The line break added to each expected line pins its end, so an additional property at the end
  // of an object would be noticed.
  for (const char* line : expected) EXPECT_NE(r.output.find(std::string(line) + "\n"), std::string::npos) << line;
}

// ---- The reader ----------------------------------------------------------------------------------

TEST(AssistantReader, EdgeCasesOfTheStream) {
  // AbortBtn is the cancel button; a panel adds no item but its properties reach the form.
  Stream s;
  s.Object("TQEX", "XForm").End();
  s.Object("INVButton", "AbortBtn").Str("Caption", "Stop").End().End();
  s.Object("TPanel", "Panel1").Str("Message", "from the panel").Int("MinWidth", 400).Int("Timer", 99);
  // The first End closes the panel's properties and the second its empty list of children, so the
  // edit that follows is a child of the form and not of the panel.
  s.Str("ActiveControl", "SkipBtn").Str("OnAction", "qixExcept.handlecontactform").End().End();
  s.Object("INVEdit", "E").Str("Text", "a%LF%b%lf%c").End().End();
  s.Object("INVButton", "Extra").End().End();
  s.End();
  auto form = FormOf(s.s);
  // Three main buttons, the edit and the button Extra. AbortBtn takes the place of the cancel
  // button and the panel is not counted.
  EXPECT_EQ(form->FormItemCount(), 5);
  EXPECT_EQ(std::dynamic_pointer_cast<INVButton>(form->CancelButton())->Caption(), u"Stop");
  EXPECT_EQ(form->Name(), u"XForm");
  EXPECT_EQ(form->Message(), u"from the panel");
  EXPECT_EQ(form->FMinWidth, 400);
  EXPECT_EQ(form->Timer(), 99u);
  EXPECT_EQ(form->ActiveControl(), u"SkipBtn");
  EXPECT_EQ(form->OnAction(), &HandleContactForm);
  EXPECT_EQ(form->EditNamed(u"E")->Text(), u"a\r\nb\r\nc");
  auto extra = form->ButtonNamed(u"Extra");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Caption(), u"Extra");  // no caption: its name
}

TEST(AssistantReader, PropertyConversions) {
  constexpr int kAny = -999;  // integers are read without validation: words give no fixed number
  struct Row {
    const char16_t* text;
    bool boolean;
    int integer;
    TOutputType output;
  };
  // Unknown words fall back to false and otHeader, so "on" is not true. The output type is
  // recognised with or without its "nvo" and in any case, as nvoOwnSection and OWNSECTION show.
  const Row rows[] = {
      {u"yes", true, kAny, otHeader},   {u"TRUE", true, kAny, otHeader},   {u"1", true, 1, otHeader},
      {u"0", false, 0, otHeader},       {u"no", false, kAny, otHeader},    {u"false", false, kAny, otHeader},
      {u"on", false, kAny, otHeader},   {u"nvoOwnSection", false, kAny, otOwnSection},
      {u"OWNSECTION", false, kAny, otOwnSection}, {u"-12", false, -12, otHeader}, {u"250", false, 250, otHeader},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(WideToUtf8(r.text));
    EXPECT_EQ(PropBool(r.text), r.boolean);
    if (r.integer != kAny) {
      EXPECT_EQ(PropInt(r.text), r.integer);
    }
    EXPECT_EQ(PropOutputType(r.text), r.output);
  }
}

TEST(AssistantReader, EveryValueTypeIsReadAndAnUnknownOneStopsWithTheMessage) {
  ScopedDialogs d;
  Stream s;
  s.Object("TQEX", "F").End();
  s.Object("INVEdit", "E");
  // Writes a property with a type byte that Stream has no method for. The bytes come as a string
  // of given length, since most of these values contain zero bytes that would end a plain literal.
  auto typed = [&](const std::string& prop, char type, const std::string& bytes) {
    s.Short(prop);
    s.s += type;
    s.s += bytes;
  };
  typed("Lines", 2, std::string(1, char(-3)));        // int8
  typed("Spacing", 3, std::string("\x10\x27", 2));     // 10000
  // The four length bytes count bytes here: C3 A4 78 79 are 4 bytes but 3 characters.
  typed("Text", 20, std::string("\x04\0\0\0\xC3\xA4xy", 8));  // UTF-8
  // For UTF-16 the length counts characters: 2 stands for the four bytes E4 00 7A 00.
  typed("OutputName", 18, std::string("\x02\0\0\0\xE4\0z\0", 8));  // UTF-16
  typed("Optional", 9, "");
  typed("Colored", 8, "");
  typed("Enabled", 5, std::string(10, '\0'));  // an extended float: not understood
  typed("Valid", 8, "");                       // never reached
  s.End().End().End();
  auto form = FormOf(s.s);
  // The edit exists although its properties broke off: it was added with what had been read up to
  // the unknown type.
  auto edit = std::dynamic_pointer_cast<TNVEdit>(form->FItems[3]);
  EXPECT_EQ(edit->FLines, -3);
  EXPECT_EQ(edit->FSpacing, 10000);
  EXPECT_EQ(edit->FText, u"\u00e4xy");
  EXPECT_EQ(edit->OutputName(), u"\u00e4z");
  EXPECT_TRUE(edit->FOptional);
  EXPECT_FALSE(edit->Colored());
  // Valid was to become false by the property after the unknown one. It still has its default,
  // which shows that reading stopped there.
  EXPECT_TRUE(edit->Valid());
  auto shown = d.dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Internal error: Invalid assistant resource ($5).");
  EXPECT_EQ(shown[0].caption, "qixExcept");
}

TEST(AssistantReader, DataWithoutSignatureOrCutShortReadsCleanly) {
  for (const std::string& data : {std::string(), std::string("TPF"), std::string("XPF0\x04TQEX")}) {
    // Without usable data the form still has its three main buttons, with default captions, and
    // looking up an item beyond either end gives null.
    auto form = FormOf(data);
    EXPECT_EQ(form->FormItemCount(), 3);
    EXPECT_EQ(std::dynamic_pointer_cast<INVButton>(form->Item(0))->Caption(), u"Next >");
    EXPECT_EQ(form->Item(3), nullptr);
    EXPECT_EQ(form->Item(-1), nullptr);
  }
  // Every prefix of a real form: never past the data (ASan watches), never more than the whole.
  const std::string full = Resource("CONTACTFORM");
  ASSERT_GT(full.size(), 100u);
  // The loop includes the full length, where all 8 items must appear: three main buttons and five
  // of the form's own. The lower lengths cut the data at every possible byte, inside lengths,
  // names and values alike.
  for (size_t n = 0; n <= full.size(); ++n) {
    auto form = FormOf(full.substr(0, n));
    ASSERT_LE(form->FormItemCount(), 8);
    if (n == full.size()) {
      EXPECT_EQ(form->FormItemCount(), 8);
    }
  }
}

TEST(AssistantReader, SeededFuzzNeverReadsPastTheData) {
  ScopedDialogs d;
  const std::string base = Resource("SCRSHOTFORM");
  // A fixed seed gives the same 3000 inputs on every run, so a failure can be repeated.
  std::mt19937 rng(6911);
  for (int round = 0; round < 3000; ++round) {
    std::string data = base;
    const int flips = 1 + int(rng() % 8);
    // Changes start at offset 4: with a damaged signature the reader would stop at once and the
    // rest would go untested. Between 1 and 8 bytes are written, and two of them may hit the same
    // place.
    for (int i = 0; i < flips; ++i) data[4 + rng() % (data.size() - 4)] = char(rng());
    // About one round in three is also cut short, to no less than the signature and never to more
    // than its size, as resize would otherwise fill up with zero bytes.
    if (rng() % 3 == 0) data.resize(4 + rng() % (data.size() - 4));
    // A copy in a buffer of its own size, so that a read past it is caught.
    auto form = FormOf(std::string(data.data(), data.size()));
    ASSERT_GE(form->FormItemCount(), 3);
  }
  d.dialogs.Take();
}

// ---- Objects ---------------------------------------------------------------------------------------

TEST(AssistantObjects, LookUpsCaptionsTitlesAndTheRing) {
  // Weak pointers, declared outside the block, can tell afterwards whether the form and its items
  // were really freed without keeping them alive themselves.
  std::weak_ptr<TNVItem> item;
  std::weak_ptr<TNVForm> weakForm;
  {
    auto a = ProgramAssistant({u"ContactForm", u"DetailsForm"});
    EXPECT_EQ(a->FormNamed(u"contactform"), a->FormAt(0));
    auto contact = a->Form(0);
    EXPECT_NE(contact->EditNamed(u"NameEdit"), nullptr);
    // Item names are matched exactly, unlike the form names above.
    EXPECT_EQ(contact->EditNamed(u"nameedit"), nullptr);
    EXPECT_EQ(contact->EditNamed(u"Label1"), nullptr);  // a label is no edit
    EXPECT_EQ(a->FormAt(2), nullptr);
    a->PutTitle(u"Other");
    EXPECT_EQ(a->Form(1)->Title(), u"Other");
    // A title given to one form stays with that form, while a title given to the assistant reaches
    // its forms.
    contact->PutTitle(u"Only this");
    EXPECT_EQ(a->Form(1)->Title(), u"Other");
    // The ring runs over every item, main buttons included, both ways.
    for (int i = 0; i < 8; ++i) {
      // FNext[1] leads forward and FNext[0] back. Adding 7 modulo 8 is one step back without a
      // negative index: from item 0 it gives 7.
      EXPECT_EQ(contact->FItems[i]->FNext[1], contact->FItems[(i + 1) % 8]);
      EXPECT_EQ(contact->FItems[i]->FNext[0], contact->FItems[(i + 7) % 8]);
    }
    item = contact->FItems[5];
    weakForm = contact;
  }
  // The form's end breaks the ring, so its items go with it.
  EXPECT_TRUE(weakForm.expired());
  EXPECT_TRUE(item.expired());

  Stream s;
  s.Object("TQEX", "F").End();
  s.Object("INVLabel", "L").End().End();
  s.Object("INVCheckBox", "C").End().End();
  s.End();
  auto form = FormOf(s.s);
  // A label without a caption shows its name, as a button does, but a check box stays without
  // text.
  EXPECT_EQ(form->LabelNamed(u"L")->Caption(), u"L");
  EXPECT_EQ(form->CheckBoxNamed(u"C")->Caption(), u"");
}

// The log is global because an action handler is a plain function and cannot carry a reference to
// the test. Each test that reads it clears it first.
std::vector<std::pair<TNVAction, std::u16string>> g_events;
void Recorder(const std::shared_ptr<INVForm>&, TNVAction action, const std::shared_ptr<INVItem>& item,
              const std::shared_ptr<IQEException>&) {
  g_events.emplace_back(action, item ? item->Name() : u"-");
}

TEST(AssistantObjects, PutTextAndPutBitmapBeforeTheFormIsShown) {
  auto a = ProgramAssistant({u"ContactForm", u"ScrShotForm"});
  g_events.clear();
  a->PutOnAction(&Recorder);
  auto contact = a->Form(0);
  contact->EditNamed(u"NameEdit")->PutText(u"Ann");
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0], std::make_pair(nvaItemEvent, std::u16string(u"NameEdit")));
  EXPECT_EQ(contact->EditNamed(u"NameEdit")->Text(), u"Ann");
  // One-line edits and check boxes take no section of their own.
  auto email = contact->EditNamed(u"EmailEdit");
  email->PutOutputType(otOwnSection);
  EXPECT_EQ(email->OutputType(), otHeader);

  auto image = a->Form(1)->ImageNamed(u"ScrShotImg");
  auto big = CreateDib32(2000, 1500);
  image->PutBitmap(big);
  // The comparison is of pointers: the image hands back the very bitmap it was given, at its full
  // 2000 by 1500.
  EXPECT_EQ(image->Bitmap(), big);  // fitted only when shown
}

// ---- Layout ----------------------------------------------------------------------------------------

TEST(AssistantLayout, ContactFormSpacingAndSizes) {
  ScopedKit k;
  auto a = ProgramAssistant({u"ContactForm"});
  auto form = a->Form(0);
  std::vector<int> tops, bottoms;
  k.kit.scripts.push_back([&](TNVForm& f, FakeWindow&) {
    // The rectangles have their final places only while the form runs, so they are collected in
    // the script. The main buttons are left out, which makes tops[0] the label at item 3.
    for (size_t i = 3; i < f.FItems.size(); ++i) tops.push_back(f.FItems[i]->FRect.top), bottoms.push_back(f.FItems[i]->FRect.bottom);
  });
  form->RunModal(0);
  ASSERT_EQ(tops.size(), 5u);
  // Below a label the next top is 2 higher than the spacing (a label starts 2 higher).
  EXPECT_EQ(tops[1] - bottoms[0], 4);      // "your name:" is a heading
  // The measured gap is 6. The next label starts 2 higher than its spacing says, so 2 is added
  // back to arrive at the spacing of 8.
  EXPECT_EQ(tops[2] + 2 - bottoms[1], 8);  // name edit: between two headings, another edit two on
  EXPECT_EQ(tops[3] - bottoms[2], 4);      // "your email:"
  EXPECT_EQ(tops[4] - bottoms[3], 12);     // e-mail edit, then the check box
  // The check box is last: nothing below it before the buttons' room.
  EXPECT_EQ(form->FHeight, 32 + bottoms[4] + 33);
  // The contact form's contents need less room than this, so the form has its smallest width.
  EXPECT_EQ(form->FWidth, 315);
  FakeWindow& w = *k.kit.windows[0];
  EXPECT_EQ(w.clientW, 315);
  // Layout A: continue at 8, skip 8 further on, cancel at the right edge.
  EXPECT_EQ(ItemAt(*form, 0).FRect.left, 8);
  EXPECT_EQ(ItemAt(*form, 1).FRect.left, ItemAt(*form, 0).FRect.right + 8);
  EXPECT_EQ(ItemAt(*form, 2).FRect.right, 315 - 8);
  // The buttons are 32 high and end 9 above the lower edge.
  EXPECT_EQ(ItemAt(*form, 0).FRect.top, form->FHeight - 32 - 9);
  // The e-mail edit is required: continue is disabled while it is empty.
  EXPECT_FALSE(ControlOf(ItemAt(*form, 0))->IsEnabled());
  // Focus goes to the first focusable item after the cancel button: the name edit.
  EXPECT_EQ(w.focus, ControlOf(ItemAt(*form, 4)));
  // Nobody ended the form: the loop ended as a quit does, without a close notification.
  EXPECT_EQ(form->ModalResult(), nvmInvalid);
}

TEST(AssistantLayout, HeadingsAndSpacingRules) {
  ScopedKit k;
  // A caption ending with ":" that wraps is no heading: the edit after it gets the rule 6 spacing.
  Stream s;
  s.Object("TQEX", "F").End();
  // At 5 pixels a character the words take 150 and 205 pixels with the colon, 360 with the blank
  // between them. That is more than the form's 315, so the caption wraps.
  s.Object("INVLabel", "Long").Str("Caption", std::string(30, 'w') + " " + std::string(40, 'v') + ":").End().End();
  s.Object("INVEdit", "E1").End().End();
  s.Object("INVEdit", "E2").End().End();
  s.Object("INVCheckBox", "C1").Str("Caption", "c").End().End();
  s.Object("INVCheckBox", "C2").Str("Caption", "d").Int("Spacing", 30).End().End();
  s.Object("INVButton", "B1").End().End();
  s.Object("INVButton", "B2").End().End();
  s.End();
  auto form = FormOf(s.s);
  int step = 0;
  k.kit.scripts.push_back([&](TNVForm& f, FakeWindow& w) {
    auto label = std::dynamic_pointer_cast<TNVLabel>(f.FItems[3]);
    EXPECT_FALSE(label->IsHeading(w));
    EXPECT_EQ(label->FRect.Height(), 26);  // two lines
    struct Row {
      int index, spacing;
    };
    // Item by item: the wrapped label 12, an edit before another edit 6, an edit before a check
    // box 12, a check box before another 8, a spacing set in the resource 30, a button before
    // another 4, and the last item 0.
    for (Row r : {Row{3, 12}, Row{4, 6}, Row{5, 12}, Row{6, 8}, Row{7, 30}, Row{8, 4}, Row{9, 0}}) {
      SCOPED_TRACE(r.index);
      EXPECT_EQ(f.FItems[size_t(r.index)]->SpacingBelow(w), r.spacing);
    }
    ++step;
  });
  form->RunModal(0);
  // The checks stand in the script, so without this count the test would pass even if the form had
  // not been shown.
  EXPECT_EQ(step, 1);
}

TEST(AssistantLayout, MainButtonWidthsAndFormWidth) {
  FakeWindow w;
  auto form = FormOf("");
  struct Row {
    int captionChars;  // Arial 8, Tahoma 5 pixels a character
    bool noOwnerDraw;
    int width, height;
  };
  // 8 x 8 = 64 -> 85, 66 -> 86 (by a 2-pixel wider caption: 8 chars + a Tahoma fallback is not
  // exact, so 66 comes from a caption width measured directly below).
  for (Row r : {Row{8, false, 85, 32}, Row{1, false, 85, 32}, Row{11, true, 75, 23}, Row{12, true, 80, 23}}) {
    auto b = std::dynamic_pointer_cast<TNVButton>(form->FItems[0]);
    // The width is the caption plus 20, but at least 85 for an owner-drawn button and 75 for a
    // plain one. 8 wide characters are 64, and 84 is raised to 85; 12 narrow ones are 60 and give
    // 80.
    b->FCaption = std::u16string(size_t(r.captionChars), u'x');
    b->FNoOwnerDraw = r.noOwnerDraw;
    int h = 0;
    EXPECT_EQ(form->MeasureMainButton(*b, w, h), r.width) << r.captionChars;
    EXPECT_EQ(h, r.height);
  }
  // Reports whatever width the test sets. This reaches captions of 66, 54 or 56 pixels, which are
  // no multiple of 8 or 5 and which FakeWindow's fixed fonts cannot produce.
  struct Exact : FakeWindow {
    int width = 0;
    bool MeasureText(const TNVFont&, const std::u16string&, int& w, int& h) override {
      w = width, h = 17;
      return true;
    }
  } exact;
  auto b = std::dynamic_pointer_cast<TNVButton>(form->FItems[0]);
  int h;
  b->FNoOwnerDraw = false;
  for (auto [caption, width] : {std::pair{64, 85}, {66, 86}}) {
    exact.width = caption;
    EXPECT_EQ(form->MeasureMainButton(*b, exact, h), width);
  }
  b->FNoOwnerDraw = true;
  for (auto [caption, width] : {std::pair{54, 75}, {56, 76}}) {
    exact.width = caption;
    EXPECT_EQ(form->MeasureMainButton(*b, exact, h), width);
  }
  b->FInvisible = true;
  // An invisible button has width -8, which cancels the gap of 8 after a button, so the next one
  // moves into its place.
  EXPECT_EQ(form->MeasureMainButton(*b, exact, h), -8);

  // A long message in a five-step assistant: the message plus 5 x 19 + 36.
  ScopedKit k;
  // Five copies of the same data make an assistant of five steps. The width comes to 60 x 8 + 5 x
  // 19 + 36 = 611, well above the smallest width, so the message decides it.
  std::vector<std::string> data(5, Stream().Object("TQEX", "F").Str("Message", std::string(60, 'm')).End().End().s);
  auto a = TNVAssistant::Create(u"T", nullptr, data);
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) { EXPECT_EQ(f.FWidth, 60 * 8 + 5 * 19 + 36); });
  a->Form(0)->RunModal(0);
}

TEST(AssistantLayout, ResourceValuesBeyondAnyScreenAreLimited) {
  // The resource generator takes any 32-bit value. Read and laid out, no size, count or sum
  // overflows (the sanitizer build checks the library's arithmetic): sizes and spacings are limited
  // where they are read, the running height where the items are placed.
  ScopedKit k;
  struct Row {
    int32_t value;
    int read;                   // what the items and the form hold
    std::optional<int> height;  // the form's height where the running height reaches its limit
  } rows[] = {
      {INT32_MAX, kMaxLayoutValue, 32 + kMaxFormExtent + 33},
      {INT32_MIN, -kMaxLayoutValue, std::nullopt},
      {-3, -3, std::nullopt},
      {250, 250, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    Stream s;
    s.Object("TQEX", "F").Int("MinWidth", r.value).End();
    // 300 edits are used because one limited value is harmless by itself; it is the sum of many
    // that brings the running height to its own limit.
    for (int i = 0; i < 300; ++i)
      s.Object("INVEdit", "E" + std::to_string(i)).Int("Lines", r.value).Int("Spacing", r.value).End().End();
    s.Object("INVImage", "P").Int("Width", r.value).Int("Height", r.value).Int("Spacing", r.value).End().End();
    s.Object("INVButton", "B").Int("MinWidth", r.value).Int("Spacing", r.value).End().End();
    s.End();
    auto form = FormOf(s.s);
    // Three main buttons, 300 edits, the image and the button, which puts the image at index 303
    // and the button at 304.
    ASSERT_EQ(form->FormItemCount(), 305);
    EXPECT_EQ(form->FMinWidth, r.read);
    auto edit = std::dynamic_pointer_cast<TNVEdit>(form->FItems[3]);
    EXPECT_EQ(edit->FLines, r.read);
    EXPECT_EQ(edit->FSpacing, r.read);
    auto image = std::dynamic_pointer_cast<TNVImage>(form->FItems[303]);
    // Before the layout the rectangle holds the image's size from the resource in right and
    // bottom. Once the form has run it holds a position, so this check has to come before
    // RunModal.
    EXPECT_EQ(image->FRect.right, r.read);
    EXPECT_EQ(image->FRect.bottom, r.read);
    auto button = std::dynamic_pointer_cast<TNVButton>(form->FItems[304]);
    EXPECT_EQ(button->FMinWidth, r.read);
    int laidOut = 0;
    k.kit.scripts.push_back([&](TNVForm& f, FakeWindow& w) {
      ++laidOut;
      EXPECT_EQ(w.clientH, f.FHeight);
      if (r.height) {
        EXPECT_EQ(f.FHeight, *r.height);
      }
      // Negative line counts and spacings can make the height negative, hence the absolute value.
      EXPECT_LE(std::abs(f.FHeight), 32 + kMaxFormExtent + 33);
      // The resource's MinWidth can widen the form but not narrow it: 250 and -3 both leave it at
      // 315.
      EXPECT_EQ(f.FWidth, std::max(315, r.read));
    });
    form->RunModal(0);
    EXPECT_EQ(laidOut, 1);
  }
}

TEST(AssistantLayout, ContinueFollowsTheRequiredEdit) {
  ScopedKit k;
  auto form = ProgramAssistant({u"ContactForm"})->Form(0);
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) {
    auto email = std::dynamic_pointer_cast<TNVEdit>(f.FItems[6]);
    FakeControl* next = ControlOf(*f.FItems[0]);
    EXPECT_FALSE(next->IsEnabled());  // valid but empty
    // Writing to the control alone changes nothing in the form; the call after it reports the
    // edit, as a real window would.
    ControlOf(*email)->text = u"a";
    f.HandleEditChange(email);  // the form's handler finds it implausible
    EXPECT_FALSE(next->IsEnabled());
    ControlOf(*email)->text = u"a@b.c";
    f.HandleEditChange(email);
    EXPECT_TRUE(next->IsEnabled());
    // PutValid updates the continue button by itself, without any change to the text.
    email->PutValid(false);
    EXPECT_FALSE(next->IsEnabled());
    email->PutValid(true);
    EXPECT_TRUE(next->IsEnabled());
    // The text colours: green when valid, dark red when not, black when not coloured.
    EXPECT_EQ(f.EditTextColor(email.get()), 0x008000u);
    email->PutValid(false);
    // The lowest byte is red and the highest of the three is blue, so 0x000080 is a dark red.
    EXPECT_EQ(f.EditTextColor(email.get()), 0x000080u);
    email->PutColored(false);
    EXPECT_EQ(f.EditTextColor(email.get()), 0x000000u);
    // An item that is no edit gets the same answer as a valid coloured edit.
    EXPECT_EQ(f.EditTextColor(f.FItems[0].get()), 0x008000u);
  });
  form->RunModal(0);
}

TEST(AssistantKeys, EscapeTabEnterAndTheCloseBox) {
  ScopedKit k;
  Stream s;
  s.Object("TQEX", "F").End();
  s.Object("INVButton", "CancelBtn").Str("Enabled", "no").End().End();
  s.Object("INVEdit", "One").Int("Lines", 1).Str("Optional", "yes").End().End();
  s.Object("INVEdit", "Memo").Int("Lines", 4).Str("Optional", "yes").End().End();
  s.Object("INVCheckBox", "Box").End().End();
  s.End();
  auto form = FormOf(s.s);
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow& w) {
    auto ctl = [&](int i) { return ControlOf(*f.FItems[size_t(i)]); };
    // Escape does nothing while the cancel button is disabled.
    EXPECT_TRUE(f.HandleKey(w.focus, kVkEscape, false));
    EXPECT_TRUE(w.exists);
    // Enter: a new line in the multi-line edit, the next item from a one-line edit or a box.
    EXPECT_EQ(w.focus, ctl(3));
    EXPECT_TRUE(f.HandleKey(ctl(3), kVkReturn, false));
    EXPECT_EQ(w.focus, ctl(4));
    // False lets the multi-line edit insert the line break itself, and the focus stays where it
    // is.
    EXPECT_FALSE(f.HandleKey(ctl(4), kVkReturn, false));
    EXPECT_EQ(w.focus, ctl(4));
    // Tab and Shift+Tab walk the ring; the disabled cancel button is passed over.
    EXPECT_TRUE(f.HandleKey(ctl(4), kVkTab, false));
    EXPECT_EQ(w.focus, ctl(5));
    EXPECT_TRUE(f.HandleKey(ctl(5), kVkReturn, false));
    // The box is the last item, so the next one in the ring is the continue button at index 0. It
    // is enabled because both edits are optional.
    EXPECT_EQ(w.focus, ctl(0));
    EXPECT_TRUE(f.HandleKey(ctl(0), kVkTab, true));
    EXPECT_EQ(w.focus, ctl(5));
    // The search starts at the control passed in, not at the one with the focus, which is still
    // item 5. From skip it passes the disabled cancel button and reaches item 3.
    EXPECT_TRUE(f.HandleKey(ctl(1), kVkTab, false));
    EXPECT_EQ(w.focus, ctl(3));
    // The close box still ends the form, as a cancel.
    f.HandleClose();
  });
  EXPECT_EQ(form->RunModal(0), nvmCancel);

  // Escape with an enabled cancel button ends with nvmCancel; Enter on the focused continue
  // button ends with nvmOk and keeps the edits' texts.
  for (bool escape : {true, false}) {
    auto f2 = ProgramAssistant({u"DetailsForm"})->Form(0);
    k.kit.scripts.push_back([escape](TNVForm& f, FakeWindow& w) {
      ControlOf(*f.FItems[4])->text = u"it broke";
      f.HandleEditChange(f.FItems[4]);
      if (escape) {
        f.HandleKey(w.focus, kVkEscape, false);
      } else {
        // The memo has the focus at first and would take Enter as a line break, so the focus is
        // moved to continue before the key is sent.
        f.FItems[0]->FocusItem();
        f.HandleKey(w.focus, kVkReturn, false);
      }
      EXPECT_FALSE(w.exists);
    });
    EXPECT_EQ(f2->RunModal(0), escape ? nvmCancel : nvmOk);
    // The controls are dead by now and give no text, so this reads the item's own copy. It is
    // taken over on nvmOk and left empty on a cancel.
    EXPECT_EQ(f2->EditNamed(u"DetailsMemo")->Text(), escape ? u"" : u"it broke");
  }
}

TEST(AssistantKeys, OnlyOneFocusableItemKeepsTheFocus) {
  ScopedKit k;
  Stream s;
  s.Object("TQEX", "F").End();
  s.Object("INVButton", "ContinueBtn").Str("Enabled", "false").End().End();
  s.Object("INVButton", "SkipBtn").Str("Enabled", "false").End().End();
  s.Object("INVButton", "CancelBtn").Str("Enabled", "false").End().End();
  s.Object("INVEdit", "Only").Str("Optional", "true").End().End();
  s.Object("INVLabel", "L").End().End();
  s.End();
  auto form = FormOf(s.s);
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow& w) {
    FakeControl* only = ControlOf(*f.FItems[3]);
    EXPECT_EQ(w.focus, only);
    // The three buttons are disabled and a label takes no focus, so the walk goes round the ring
    // and comes back to its start. It has to end there in both directions, and also when no
    // starting item is given.
    f.MoveFocus(f.FItems[3].get(), true);
    f.MoveFocus(f.FItems[3].get(), false);
    EXPECT_EQ(w.focus, only);
    f.MoveFocus(nullptr, true);
    EXPECT_EQ(w.focus, only);
  });
  form->RunModal(0);
}

struct ScopedRecorder {
  ScopedRecorder() { g_events.clear(); }
};

TEST(AssistantMouse, PressOnTheImageReleaseOutsideGivesNoEvent) {
  ScopedKit k;
  auto a = ProgramAssistant({u"ScrShotForm"});
  // The recorder takes the place of the form's own handler, so a click is logged and does not
  // start an image editor.
  a->PutOnAction(&Recorder);
  auto form = a->Form(0);
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) {
    auto image = std::dynamic_pointer_cast<TNVImage>(f.FItems[4]);
    const TNVRect r = image->FRect;
    // Left and top edges are outside, right and bottom inside.
    EXPECT_EQ(f.ClickableImageAt(r.left, r.top + 1), nullptr);
    EXPECT_EQ(f.ClickableImageAt(r.right, r.bottom), image);
    // Drops whatever was recorded while the form came up, so the counts below are of mouse events
    // alone.
    g_events.clear();
    f.HandleMouseDown(r.left + 5, r.top + 5);
    f.HandleMouseUp(r.right + 5, r.top + 5);
    EXPECT_TRUE(g_events.empty());
    f.HandleMouseDown(r.left + 5, r.top + 5);
    // Press and release need not hit the same pixel; it is enough that both lie on the image.
    f.HandleMouseUp(r.left + 6, r.top + 6);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], std::make_pair(nvaItemEvent, std::u16string(u"ScrShotImg")));
    f.HandleMouseUp(r.left + 6, r.top + 6);  // no capture: nothing
    EXPECT_EQ(g_events.size(), 1u);
    // Without a bitmap the picture is 32 square inside its frame of 8.
    EXPECT_EQ(r.Width(), 40);
  });
  form->RunModal(0);
}

TEST(AssistantRun, SkippedSecondAndCancelledThirdEndsCancelledButTheFirstStaysReadable) {
  ScopedKit k;
  auto a = ProgramAssistant({u"ContactForm", u"DetailsForm", u"DetailsForm"});
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) {
    // The name is set without reporting a change. It is still kept, because the texts are read
    // from the controls when the form ends with continue.
    ControlOf(*f.FItems[4])->text = u"Ann";
    ControlOf(*f.FItems[6])->text = u"ann@example.org";
    f.HandleEditChange(f.FItems[6]);
    f.HandleClick(f.FItems[0]);
  });
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) { f.HandleClick(f.FItems[1]); });
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) { f.HandleClick(f.FItems[2]); });
  EXPECT_EQ(a->RunModal(77), nvmCancel);
  EXPECT_EQ(a->ModalResult(), nvmCancel);
  EXPECT_EQ(a->Form(0)->ModalResult(), nvmOk);
  EXPECT_EQ(a->Form(1)->ModalResult(), nvmSkip);
  EXPECT_EQ(a->Form(0)->EditNamed(u"NameEdit")->Text(), u"Ann");
  // The parent is disabled for the whole run and enabled again at its end.
  ASSERT_FALSE(k.kit.parentCalls.empty());
  // The first and the last call are checked, and calls in between are left open, since each form
  // of the run may deal with the parent too.
  EXPECT_EQ(k.kit.parentCalls.front(), std::make_pair(uintptr_t(77), false));
  EXPECT_EQ(k.kit.parentCalls.back(), std::make_pair(uintptr_t(77), true));
  // A form skipped by its handler is not shown at all.
  auto b = ProgramAssistant({u"DetailsForm"});
  b->Form(0)->SkipForm();
  // An assistant whose forms are all skipped ends as if it had been completed, while the form
  // itself reports the skip.
  EXPECT_EQ(b->RunModal(0), nvmOk);
  EXPECT_EQ(b->Form(0)->RunModal(0), nvmSkip);
}

// ---- Colours ---------------------------------------------------------------------------------------

TEST(AssistantColours, ShiftAndLightFace) {
  struct Row {
    uint32_t color, amount;
    bool lighten;
    uint32_t result;
  };
  // Lightening turns into darkening when all three channels would pass FF, and darkening into
  // lightening when all would fall below 0: 05 less 10 becomes 15. If some channel still has room
  // the direction stays and the others stop at the limit, so 0A00FF less 010101 is 0900FE.
  const Row rows[] = {
      {0xC0C0C0, 0x080808, true, 0xC8C8C8},  {0xC0C0C0, 0x101010, false, 0xB0B0B0},
      {0xC0C0C0, 0x101010, true, 0xD0D0D0},  {0xC0C0C0, 0x141414, false, 0xACACAC},
      {0xF8F8F8, 0x080808, true, 0xF0F0F0},  // would saturate all three: darkened instead
      {0xFF1010, 0x080808, true, 0xFF1818},  // one channel saturates: still lightened
      {0x050505, 0x101010, false, 0x151515}, {0x0A00FF, 0x010101, false, 0x0900FE},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ShiftColor(r.color, r.amount, r.lighten), r.result) << std::hex << r.color;
  }
  // Each channel moves halfway towards 0x100: C0 becomes E0 and 00 becomes 80.
  EXPECT_EQ(LightFaceColor(0xC0C0C0), 0xE0E0E0u);
  EXPECT_EQ(LightFaceColor(0x000000), 0x808080u);
  // The focused continue button's topmost gradient row (28 rows up from black).
  uint32_t step, pen, c = 0;
  MainButtonScheme(0, step, pen);
  // 27 additions lead from the first of 28 rows to the last. Each must come to 0x000300, for 27 x
  // 3 is 81, or 0x51, in the green channel; red and blue have to cancel out exactly.
  for (int row = 0; row < 27; ++row) c += 0x060606 - 3 * step;
  EXPECT_EQ(c, 0x005100u);
}

// ---- Contact form -----------------------------------------------------------------------------------

TEST(ContactForm, PlausibleMailAddresses) {
  struct Row {
    const char16_t* text;
    bool ok;
  };
  // The rows show the rules: one @ with something before it, a dot after it but not directly, no
  // dot at either end, and no blank, umlaut or exclamation mark. Two dots in a row or a dot before
  // the @ are let through. In "ann.example@org" the dot stands on the wrong side.
  const Row rows[] = {
      {u"ann@example.org", true},     {u"ann.b.c@example.org", true}, {u"ann.@example.org", true},
      {u"ann@ex..ample.org", true},   {u"o'neil+x-y_9@a-b.c9", true},  {u"@ann@example.org", false},
      {u"ann@exampleorg", false},     {u"ann@.example.org", false},   {u".ann@example.org", false},
      {u"ann@example.org.", false},   {u"@example.org", false},       {u"a@b@example.org", false},
      {u"an n@example.org", false},   {u"\u00e4nn@example.org", false}, {u"ann!@example.org", false},
      {u" ann@example.org", false},   {u"ann@example.org ", false},   {u"", false},
      {u"ann.example@org", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsPlausibleMailAddress(r.text), r.ok) << WideToUtf8(r.text);
}

// The temporary home keeps the stored contact apart from that of the person running the tests, and
// gives each test an empty start.
struct ContactFixture : ::testing::Test {
  qmtest::ScopedHome home;
  // Has to be called before the assistant is built, because the contact form fills its edits from
  // these values on creation and not when it is shown.
  void Remember(const std::u16string& name, const std::u16string& email) {
    WriteRegistryString(plat::RootKey::HKEY_CURRENT_USER, kContactRegistryKey, "RememberName", name);
    WriteRegistryString(plat::RootKey::HKEY_CURRENT_USER, kContactRegistryKey, "RememberEmail", email);
  }
  WideString Stored(const char* value) {
    return ReadRegistryString(plat::RootKey::HKEY_CURRENT_USER, kContactRegistryKey, value);
  }
};

TEST_F(ContactFixture, RememberedNameWithoutMailKeepsContinueDisabled) {
  Remember(u"Ann", u"");
  ScopedKit k;
  auto form = ProgramAssistant({u"ContactForm"})->Form(0);
  EXPECT_EQ(form->EditNamed(u"NameEdit")->Text(), u"Ann");
  EXPECT_TRUE(form->CheckBoxNamed(u"MemCheck")->Checked());
  EXPECT_FALSE(form->EditNamed(u"EmailEdit")->Valid());
  EXPECT_EQ(form->ActiveControl(), u"ContinueBtn");
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) {
    FakeControl* next = ControlOf(*f.FItems[0]);
    EXPECT_FALSE(next->IsEnabled());
    auto email = f.FItems[6];
    // This address has no dot after the @ and so is not plausible yet.
    ControlOf(*email)->text = u"ann@example";
    f.HandleEditChange(email);
    EXPECT_FALSE(next->IsEnabled());
    ControlOf(*email)->text = u"ann@example.org";
    f.HandleEditChange(email);
    EXPECT_TRUE(next->IsEnabled());
    f.HandleClick(f.FItems[0]);
  });
  EXPECT_EQ(form->RunModal(0), nvmOk);
  // Nobody ticked the box in this test: it came up ticked because a name was remembered, so
  // continue stores the new address.
  EXPECT_EQ(Stored("RememberEmail"), u"ann@example.org");
}

TEST_F(ContactFixture, CloseRemembersForgetsOrLeavesAlone) {
  struct Row {
    int button;      // 0 continue, 1 skip (enabled here), 2 cancel
    bool memCheck;
    const char16_t* name;
    const char16_t* email;
    const char16_t* mailFrom;  // after the form
  };
  // The sender changes only on continue, and not when the name is empty. The check box has no say
  // in it: it decides about the stored contact alone.
  const Row rows[] = {
      {0, true, u"Bob", u"bob@example.org", u"Bob <bob@example.org>"},
      {0, false, u"Bob", u"bob@example.org", u"Bob <bob@example.org>"},
      {0, true, u"", u"bob@example.org", u"unchanged"},
      {2, false, u"Bob", u"bob@example.org", u"unchanged"},
      {1, false, u"Bob", u"bob@example.org", u"unchanged"},
  };
  ScopedKit k;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.button << r.memCheck << WideToUtf8(r.name));
    // Every row starts from the same stored contact. It also makes the box come up ticked, which
    // is why the script clicks it only when it should be off.
    Remember(u"Old", u"old@example.org");
    auto exc = CreateExceptionObject(etFrozen);
    exc->Settings().SetMailFrom(u"unchanged");
    auto form = ProgramAssistant({u"ContactForm"}, exc)->Form(0);
    // The resource disables skip on this form, and a click on it would do nothing in the last row.
    form->FItems[1]->FEnabled = true;
    k.kit.scripts.push_back([&](TNVForm& f, FakeWindow&) {
      ControlOf(*f.FItems[4])->text = r.name;
      ControlOf(*f.FItems[6])->text = r.email;
      f.HandleEditChange(f.FItems[6]);
      if (!r.memCheck) f.HandleClick(f.FItems[7]);
      f.HandleClick(f.FItems[size_t(r.button)]);
    });
    form->RunModal(0);
    EXPECT_EQ(exc->Settings().GetMailFrom(), r.mailFrom);
    if (r.button != 0) {
      EXPECT_EQ(Stored("RememberName"), u"Old");
    } else if (r.memCheck) {
      EXPECT_EQ(Stored("RememberName"), r.name);
      EXPECT_EQ(Stored("RememberEmail"), r.email);
    } else {
      // Continue with the box off erases the old contact instead of leaving it.
      EXPECT_EQ(Stored("RememberName"), u"");
      EXPECT_EQ(Stored("RememberEmail"), u"");
    }
  }
}

// The remembered contact outlives the process: one process ends the form, the next reads it.
TEST_F(ContactFixture, KeptAcrossTwoProcesses) {
  if (const char* child = std::getenv("QIX_CONTACT_CHILD")) {
    (void)child;
    return;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The child gets this fixture's home through the environment, so both processes use the same
  // store. The filter keeps it to the one test that writes.
  auto r = qmtest::Run("QIX_CONTACT_CHILD=1 QUELLMARK_HOME=" + qmtest::ShellQuote(home.path().string()) + " " +
                       qmtest::ShellQuote(self) + " --gtest_filter=ContactChild.WritesContact 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // A filter that matches no test also gives exit code 0, so the output must show that one test
  // really ran.
  ASSERT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  auto form = ProgramAssistant({u"ContactForm"})->Form(0);
  EXPECT_EQ(form->EditNamed(u"NameEdit")->Text(), u"Carla");
  EXPECT_EQ(form->EditNamed(u"EmailEdit")->Text(), u"carla@example.org");
  EXPECT_TRUE(form->EditNamed(u"EmailEdit")->Valid());
  EXPECT_TRUE(form->CheckBoxNamed(u"MemCheck")->Checked());
}

TEST(ContactChild, WritesContact) {
  if (!std::getenv("QIX_CONTACT_CHILD")) return;  // the first process of ContactFixture.KeptAcrossTwoProcesses
  ScopedKit k;
  auto form = ProgramAssistant({u"ContactForm"})->Form(0);
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) {
    ControlOf(*f.FItems[4])->text = u"Carla";
    ControlOf(*f.FItems[6])->text = u"carla@example.org";
    f.HandleEditChange(f.FItems[6]);
    // Nothing is stored yet in the child, so the box starts off and one click ticks it.
    f.HandleClick(f.FItems[7]);  // remember me
    f.HandleClick(f.FItems[0]);
  });
  ASSERT_EQ(form->RunModal(0), nvmOk);
}

// ---- Screenshot form ----------------------------------------------------------------------------------

struct ScreenshotFixture : ::testing::Test {
  qmtest::ScopedHome home;
  // Declared before the four environment settings that use its path. Members are destroyed in
  // reverse order, so the settings are restored before the folder goes.
  qmtest::TempDir xdg;
  qmtest::ScopedEnv dataHome{"XDG_DATA_HOME", (xdg / "data").string()};
  // This folder is not created, so desktop entries installed on the machine cannot be chosen as
  // the editor.
  qmtest::ScopedEnv dataDirs{"XDG_DATA_DIRS", (xdg / "none").string()};
  qmtest::ScopedEnv configHome{"XDG_CONFIG_HOME", (xdg / "config").string()};
  qmtest::ScopedEnv runtime{"XDG_RUNTIME_DIR", (xdg / "run").string()};
  ScopedKit k;
  std::shared_ptr<IQEException> exc = CreateExceptionObject(etFrozen);

  void TearDown() override {
    // Editor scripts write their process ids here. If none was started the file is missing, the
    // first read fails and the loop does nothing.
    std::ifstream pids(xdg / "pids");
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
  }
  void SetUp() override {
    fs::create_directories(xdg / "data" / "applications");
    fs::create_directories(xdg / "config");
    fs::create_directories(xdg / "run");
    // The green byte of pixel x is 4x, so the second pixel has 4 at byte 5. A fresh bitmap has 0
    // there, which is how a later test recognises the edited picture.
    auto shot = CreateDib32(64, 48);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) shot->ScanLine(y)[x * 4 + 1] = uint8_t(x * 4);
    exc->SetScreenShot(shot);
  }
  // A desktop entry as the default handler of image/bmp; its Exec is a shell line run on the
  // file (as "$1").
  void Editor(const std::string& shell) {
    // Away from the test's output (a runner waits for its pipes), and ended with the fixture.
    qmtest::WriteFile(xdg / "editor.sh", "#!/bin/sh\nexec >/dev/null 2>&1\necho $$ >> " + (xdg / "pids").string() +
                                             "\n" + shell + "\n");
    // The desktop entry starts the script directly, so it needs the right to be executed.
    fs::permissions(xdg / "editor.sh", fs::perms::owner_all);
    qmtest::WriteFile(xdg / "data" / "applications" / "qmtest-editor.desktop",
                      "[Desktop Entry]\nType=Application\nName=Editor\nMimeType=image/bmp;\nExec=" +
                          (xdg / "editor.sh").string() + " %f\n");
    qmtest::WriteFile(xdg / "config" / "mimeapps.list", "[Default Applications]\nimage/bmp=qmtest-editor.desktop\n");
  }
};

TEST_F(ScreenshotFixture, ShowsTheShotAndStoresTheAttachChoiceWhateverTheEnd) {
  exc->SetAppendScreenShot(true);
  auto a = ProgramAssistant({u"ScrShotForm"}, exc);
  auto form = a->Form(0);
  EXPECT_EQ(form->ImageNamed(u"ScrShotImg")->Bitmap(), exc->GetScreenShot());
  EXPECT_TRUE(form->CheckBoxNamed(u"AttachCheck")->Checked());
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow& w) {
    EXPECT_EQ(w.timer, 250u);
    f.HandleClick(f.FItems[3]);  // untick
    f.HandleClick(f.FItems[2]);  // cancel
    EXPECT_EQ(w.timer, 0u);
  });
  EXPECT_EQ(a->RunModal(0), nvmCancel);
  // The choice is stored although the form was cancelled.
  EXPECT_FALSE(exc->GetAppendScreenShot());
}

TEST_F(ScreenshotFixture, EditorChangesArePickedUpAndTheFileGoesAtClose) {
  // The editor replaces the picture at once (a 10 x 10 BMP written by Python) and stays open a
  // while, so a second click finds it running.
  Editor("echo started >> " + (xdg / "starts").string() + "\n/usr/bin/python3 -c \"import struct,sys\n"
         "w=h=10; row=bytes([0,0,255,0])*w\n"
         "d=row*h; hdr=struct.pack('<2sIHHI',b'BM',54+len(d),0,0,54)+struct.pack('<IiiHHIIiiII',40,w,h,1,32,0,len(d),0,0,0,0)\n"
         "open(sys.argv[1]+'.tmp','wb').write(hdr+d)\n"
         "import os; os.rename(sys.argv[1]+'.tmp', sys.argv[1])\" \"$1\"; sleep 10");
  auto a = ProgramAssistant({u"ScrShotForm"}, exc);
  auto form = a->Form(0);
  k.kit.scripts.push_back([&](TNVForm& f, FakeWindow& w) {
    auto image = std::dynamic_pointer_cast<TNVImage>(f.FItems[4]);
    const auto original = exc->GetScreenShot();
    f.HandleMouseDown(image->FRect.left + 4, image->FRect.top + 4);
    f.HandleMouseUp(image->FRect.left + 4, image->FRect.top + 4);
    // The form's data is set while an edit is going on and is null again after the form has ended.
    ASSERT_NE(f.Data(), nullptr);
    EXPECT_EQ(w.beeps, 0);
    // The picture was written as a BMP for the editor; wait for the editor's own copy.
    const bool changed = qmtest::PumpUntil([&] { return exc->GetScreenShot() != original; }, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      f.HandleTimer();
    });
    ASSERT_TRUE(changed);
    EXPECT_EQ(exc->GetScreenShot()->GetWidth(), 10);
    EXPECT_EQ(image->Bitmap(), exc->GetScreenShot());  // 10 x 10 fits as it is
    // A second click while the editor runs starts none.
    f.HandleMouseDown(image->FRect.left + 4, image->FRect.top + 4);
    f.HandleMouseUp(image->FRect.left + 4, image->FRect.top + 4);
    f.HandleClick(f.FItems[0]);
    EXPECT_EQ(f.Data(), nullptr);
  });
  // Where the edit file lives: the only report folder under the runtime directory.
  form->RunModal(0);
  // The editor adds a line at each start, so a single line proves that the second click started
  // nothing.
  EXPECT_EQ(qmtest::ReadFile(xdg / "starts"), "started\n");
  for (auto& entry : fs::recursive_directory_iterator(xdg / "run"))
    EXPECT_NE(entry.path().filename(), "screenShot.bmp") << entry.path();
}

// A save within the same two seconds as the last read still counts: the full modification time
// and the size are compared, not only the 2-second DOS time.
TEST_F(ScreenshotFixture, SaveWithinTwoSecondsIsNotLost) {
  // This editor leaves the file alone, so the test can make the change itself with an exact time.
  Editor("sleep 10");
  auto form = ProgramAssistant({u"ScrShotForm"}, exc)->Form(0);
  k.kit.scripts.push_back([&](TNVForm& f, FakeWindow&) {
    auto image = std::dynamic_pointer_cast<TNVImage>(f.FItems[4]);
    f.HandleMouseDown(image->FRect.left + 4, image->FRect.top + 4);
    f.HandleMouseUp(image->FRect.left + 4, image->FRect.top + 4);
    std::string path;
    for (auto& entry : fs::recursive_directory_iterator(xdg / "run"))
      if (entry.path().filename() == "screenShot.bmp") path = entry.path().string();
    ASSERT_FALSE(path.empty());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const uint32_t before = FileDosTime(Utf8ToWide(path));
    EXPECT_NE(before, 0u);
    // The same size, new pixels, one nanosecond later: the DOS time cannot tell them apart.
    auto edited = CreateDib32(64, 48);
    ASSERT_TRUE(edited->SaveBmp(path));
    struct timespec times[2] = {st.st_mtim, st.st_mtim};
    // The step goes backwards at the last nanosecond of a second, because one more would carry
    // into the next second and might change the DOS time.
    if (times[1].tv_nsec < 999999999) ++times[1].tv_nsec;
    else --times[1].tv_nsec;
    times[0] = times[1];
    // The time is set after SaveBmp, since saving stamps the file with the current time.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Makes sure of the precondition: if the DOS times differed, the test would pass without
    // proving anything about the finer comparison.
    ASSERT_EQ(FileDosTime(Utf8ToWide(path)), before);
    const auto original = exc->GetScreenShot();
    f.HandleTimer();
    EXPECT_NE(exc->GetScreenShot(), original);
    EXPECT_EQ(exc->GetScreenShot()->ScanLine(0)[5], 0);
    f.HandleClick(f.FItems[2]);
  });
  form->RunModal(0);
}

TEST_F(ScreenshotFixture, NoEditorBeepsAndTheNextClickTriesAgain) {
  // The default handler names a desktop entry that exists in none of the folders, so no editor can
  // be found.
  qmtest::WriteFile(xdg / "config" / "mimeapps.list", "[Default Applications]\nimage/bmp=missing.desktop\n");
  auto form = ProgramAssistant({u"ScrShotForm"}, exc)->Form(0);
  k.kit.scripts.push_back([](TNVForm& f, FakeWindow& w) {
    auto image = f.FItems[4];
    f.HandleMouseDown(image->FRect.left + 4, image->FRect.top + 4);
    f.HandleMouseUp(image->FRect.left + 4, image->FRect.top + 4);
    f.HandleMouseDown(image->FRect.left + 4, image->FRect.top + 4);
    f.HandleMouseUp(image->FRect.left + 4, image->FRect.top + 4);
    // One beep for each click: a failed start leaves nothing behind that would make the form
    // ignore the next one.
    EXPECT_EQ(w.beeps, 2);
    f.HandleClick(f.FItems[0]);
  });
  form->RunModal(0);
}

TEST(ScreenshotFile, DosTimeOfAKnownStamp) {
  qmtest::TempDir dir;
  qmtest::ScopedEnv tz("TZ", "UTC");
  tzset();
  const std::string path = (dir / "f").string();
  qmtest::WriteFile(path, "x");
  ASSERT_EQ(qmtest::Run("touch -d '2019-07-04 13:45:37' " + qmtest::ShellQuote(path)).exitCode, 0);
  const uint32_t t = FileDosTime(Utf8ToWide(path));
  // The high half holds years since 1980, month and day: 2019 gives 39.
  EXPECT_EQ(t >> 16, uint32_t((39 << 9) | (7 << 5) | 4));
  // The low half holds hours, minutes and seconds in steps of two: 37 seconds become 18.
  EXPECT_EQ(t & 0xFFFF, uint32_t((13 << 11) | (45 << 5) | 18));
  EXPECT_EQ(FileDosTime(Utf8ToWide((dir / "missing").string())), 0u);
  EXPECT_EQ(FileDosTime(Utf8ToWide(dir.str())), 0u);
  unsetenv("TZ");
  tzset();
}

// ---- The assistant step of an action from a window --------------------------------------------------

std::vector<TExceptAction> g_actions;
// Leaves the handled flag alone, so the action runs on as if nobody had dealt with it.
void ActionRecorder(TExceptAction action, const std::shared_ptr<IQEException>&, bool&) { g_actions.push_back(action); }

TEST(AssistantAction, SendFromAWindowShowsTheAssistantAndCopiesTheEntries) {
  qmtest::ScopedHome home;
  ScopedKit k;
  RegisterActionHandler(&ActionRecorder, stDontSync);
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    g_actions.clear();
    auto exc = CreateExceptionObject(etFrozen);
    exc->SetScreenShot(CreateDib32(20, 10));
    k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) {
      ControlOf(*f.FItems[4])->text = u"Dan";
      ControlOf(*f.FItems[6])->text = u"dan@example.org";
      f.HandleEditChange(f.FItems[6]);
      f.HandleClick(f.FItems[0]);
    });
    k.kit.scripts.push_back([ok](TNVForm& f, FakeWindow&) {
      ControlOf(*f.FItems[4])->text = u"clicked\r\nsave";
      f.HandleEditChange(f.FItems[4]);
      f.HandleClick(f.FItems[ok ? 0 : 2]);
    });
    // Meant for the third form. When the second is cancelled this script is not taken, and the
    // check of the queue below relies on that.
    k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) { f.HandleClick(f.FItems[0]); });
    bool handled = false;
    RunExceptionHandlers(1234, kActionEvent, eaSendBugReport, handled, exc);
    // Cancelling the assistant marks the action as handled, which ends it before its second stage.
    EXPECT_EQ(handled, !ok);
    EXPECT_TRUE(k.kit.scripts.empty() == ok);
    // Removes the script left over from a cancelled run, which the first form of the next run
    // would otherwise take.
    k.kit.scripts.clear();
    if (ok) {
      EXPECT_EQ(g_actions, (std::vector<TExceptAction>{eaSendBugReport, eaSendBugReport2}));
      EXPECT_EQ(exc->GetBugReportHeader()->GetContent(u"contact name"), u"Dan");
      EXPECT_EQ(exc->GetBugReportHeader()->GetContent(u"contact email"), u"dan@example.org");
      EXPECT_EQ(exc->GetBugReportSections()->GetContent(u"error details"), u"clicked\r\nsave");
    } else {
      EXPECT_EQ(g_actions, (std::vector<TExceptAction>{eaSendBugReport}));
      EXPECT_EQ(exc->GetBugReportHeader()->FindItem(u"contact name"), -1);
    }
    // The entries are offered again to the next assistant of the same exception.
    auto again = exc->Settings().GetAssistant(u"SendAssistant");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->FormAt(0)->EditNamed(u"NameEdit")->Text(), u"Dan");
  }
  // Without a window there is no assistant step.
  g_actions.clear();
  auto exc = CreateExceptionObject(etFrozen);
  bool handled = false;
  // Window 0 means no window. The second stage is not reached either, since it follows a finished
  // assistant.
  RunExceptionHandlers(0, kActionEvent, eaSendBugReport, handled, exc);
  EXPECT_EQ(g_actions, std::vector<TExceptAction>{eaSendBugReport});
  // The registration is global and would go on recording actions of later tests.
  UnregisterActionHandler(&ActionRecorder);
}

// The show setting ssAssistant: the named assistant instead of the dialog, its entries into the
// report; a name that no definition has gives the full box.
TEST(AssistantAction, ShowSettingAssistantRunsTheAssistantOrTheFullBox) {
  qmtest::ScopedHome home;
  ScopedKit k;
  struct Measure : IQETextMeasure {
    int TextWidth(const std::u16string& t) override { return int(t.size()) * 6; }
    void WrappedSize(const std::u16string& t, int width, int& w, int& h) override {
      // Simulates wrapping without looking at words: 100 characters are 600 pixels, which at a
      // width of 200 gives 1 + 3 lines, or 52 pixels. A width of 0 is raised to 1 to avoid
      // dividing by zero.
      w = std::min(width, int(t.size()) * 6), h = 13 * (1 + int(t.size()) * 6 / std::max(width, 1));
    }
  } measure;
  for (const char16_t* name : {u"SaveAssistant", u"NoSuchAssistant"}) {
    SCOPED_TRACE(WideToUtf8(name));
    auto exc = CreateExceptionObject(etFrozen);
    exc->SetShowSetting(ssAssistant);
    exc->SetShowAssistant(name);
    k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) {
      ControlOf(*f.FItems[4])->text = u"Eve";
      f.HandleClick(f.FItems[0]);
    });
    k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) { f.HandleClick(f.FItems[1]); });
    int boxes = 0;
    EXPECT_TRUE(PresentExceptionBox(exc, measure, TQEScreen{}, [&](TExceptionBox&) { ++boxes; }));
    const bool known = std::u16string(name) == u"SaveAssistant";
    EXPECT_EQ(boxes, known ? 0 : 1);
    // With a known name both forms ran and took their scripts; with an unknown one no form was
    // shown and both are left.
    EXPECT_EQ(k.kit.scripts.empty(), known);
    k.kit.scripts.clear();
    // Skipping the second form does not discard the first: the name still goes into the report.
    EXPECT_EQ(exc->GetBugReportHeader()->GetContent(u"contact name"), known ? u"Eve" : u"");
  }
}

// The box gives its window to the action a button starts: the action's assistant comes up over it
// (the box's window disabled meanwhile); a box that no window shows has no assistant step.
TEST(AssistantAction, ABoxsButtonRunsTheAssistantOverTheBoxsWindow) {
  qmtest::ScopedHome home;
  ScopedKit k;
  ScopedDialogs d;
  struct Measure : IQETextMeasure {
    int TextWidth(const std::u16string& t) override { return int(t.size()) * 6; }
    void WrappedSize(const std::u16string& t, int width, int& w, int& h) override {
      w = std::min(width, int(t.size()) * 6), h = 13;
    }
  } measure;
  for (uintptr_t window : {uintptr_t(0), uintptr_t(0x5A5A)}) {
    SCOPED_TRACE(window);
    auto exc = CreateExceptionObject(etFrozen);
    k.kit.parentCalls.clear();
    k.kit.scripts.push_back([](TNVForm& f, FakeWindow&) { f.HandleClick(f.FItems[2]); });  // cancel
    TExceptionBox box(exc, false, false, false, measure, TQEScreen{});
    // The window has to be known before the click, because the click hands it on to the action it
    // starts.
    box.SetWindow(window);
    box.Click(bSaveBugReport);
    // The script is used up only if an assistant form came up, which needs a window other than 0.
    EXPECT_EQ(k.kit.scripts.empty(), window != 0);
    if (window) {
      ASSERT_FALSE(k.kit.parentCalls.empty());
      EXPECT_EQ(k.kit.parentCalls.front(), std::make_pair(window, false));
    }
    k.kit.scripts.clear();
  }
}

}  // namespace
}  // namespace qix
