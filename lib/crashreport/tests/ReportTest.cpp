// The exception object and its report: the lookup of an exception's settings, filters, the text's
// layout rules, callbacks, header and section rules, the plugins, the thread registry and the
// thread exception memory.

#include <gtest/gtest.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixProgressAlert.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/qixStackTrace.h"
#include "lib/crashreport/qixWindowSide.h"
#include "lib/crashreport/tests/ThreadTags.h"
#include "platform/Messages.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

namespace fs = std::filesystem;

// The program's filter 1 names this class; a class derived from it is caught by the same filter.
class EDBEditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Adds nothing to its base. A throw of this type is told apart by its dynamic class alone, which
// is what the lookup through ancestors needs for its check.
class EDerivedEditError : public EDBEditError {
 public:
  using EDBEditError::EDBEditError;
};

// Returns the whole report line that begins with name, or an empty string if there is none. A
// match inside a line does not count. The name works as a prefix, so "date" would also find
// "date/time".
std::string Line(const std::string& report, const std::string& name) {
  // Searching for the break together with the name limits the match to line starts; p then stands
  // on the CR, and the two characters are skipped further down.
  size_t p = report.find("\r\n" + name);
  // The first line has no break before it and needs a check of its own. A match there wins over
  // one found further down.
  if (report.rfind(name, 0) == 0) p = 0;
  else if (p == std::string::npos) return {};
  else p += 2;
  // On the last line find gives npos. npos - p is still larger than what is left, so substr simply
  // runs to the end of the text.
  return report.substr(p, report.find("\r\n", p) - p);
}

TEST(ExceptionObject, FrozenReportShowsTheFrozenMessageAndTheMainThreadFirst) {
  auto ex = CreateExceptionObject(etFrozen);
  std::string r = ex->GetBugReport();
  EXPECT_EQ(ReportHeaderValue(r, "exception message"), "The application seems to be frozen.");
  EXPECT_EQ(ReportHeaderValue(r, "exception class"), "");
  // The first blank line ends the header, so the first section's heading starts four characters
  // after it. Comparing exactly at that place proves the order of the sections, which a search
  // through the whole text would not.
  size_t firstSection = r.find("\r\n\r\n");
  ASSERT_NE(firstSection, std::string::npos);
  EXPECT_EQ(r.compare(firstSection + 4, 12, "main thread "), 0) << r.substr(firstSection, 80);
  // Compares the length of the field and not its value, so the test does not depend on what the
  // call stack looks like.
  EXPECT_EQ(ReportHeaderValue(r, "callstack crc").size(), 31u);
  // Indexes such as 3 and -1 give 0 instead of a failure.
  EXPECT_EQ(ex->GetCallstackCrc(3), 0u);
  EXPECT_EQ(ex->GetCallstackCrc(-1), 0u);
}

TEST(ExceptionObject, WithoutArgumentsTheHandledExceptionIsReported) {
  // Declared outside the try block because the checks run after the handler has ended. They show
  // that the object still has the class, message and address once the handler is left.
  std::shared_ptr<IQEException> ex;
  try {
    throw std::out_of_range("index 7 beyond 3");
  } catch (...) {
    // Has to stand inside the handler: without arguments the call takes the exception being
    // handled. The same call outside a handler gives an etFrozen object, as the last check of this
    // test shows.
    ex = ::CreateExceptionObject();
  }
  EXPECT_EQ(ex->GetExceptType(), etNormal);
  EXPECT_EQ(ex->GetCrashedThreadId(), gettid());
  // The namespace is dropped, so std::out_of_range is reported as out_of_range.
  EXPECT_EQ(ex->GetExceptClass(), u"out_of_range");
  // The message gains a full stop that what() does not have: "index 7 beyond 3" becomes "index 7
  // beyond 3.".
  EXPECT_EQ(ex->GetExceptMessage(), u"index 7 beyond 3.");
  EXPECT_NE(ex->GetExceptAddr(), 0u);
  std::string r = ex->GetBugReport();
  EXPECT_EQ(ReportHeaderValue(r, "exception class"), "out_of_range");
  EXPECT_EQ(ReportHeaderValue(r, "exception message"), "index 7 beyond 3.");
  // Outside a handler: the current state.
  EXPECT_EQ(::CreateExceptionObject()->GetExceptType(), etFrozen);
}

// Both exceptions carry the same text, so the differences below come from their classes. The
// lookup goes from the thrown class up to its bases: std::runtime_error is a base of the class the
// filter names, and must not match.
TEST(ExceptionObject, FilterNamingAnAncestorSelectsItsSettings) {
  std::shared_ptr<IQEException> derived, plain;
  try {
    throw EDerivedEditError("bad input");
  } catch (...) {
    derived = ::CreateExceptionObject();
  }
  try {
    throw std::runtime_error("bad input");
  } catch (...) {
    plain = ::CreateExceptionObject();
  }
  EXPECT_FALSE(derived->GetCreateBugReport());
  EXPECT_FALSE(derived->GetCallHandlers());
  EXPECT_EQ(derived->GetShowSetting(), ssSimpleBox);
  EXPECT_FALSE(derived->Settings().GetSuspendThreads());
  // With the creation of bug reports off, the text is empty and not a shortened report.
  EXPECT_EQ(derived->GetBugReport(), "");
  EXPECT_TRUE(plain->GetCreateBugReport());
}

TEST(ExceptionObject, SettingsWrittenThroughAnExceptionStayItsOwn) {
  auto a = CreateExceptionObject(etFrozen);
  auto b = CreateExceptionObject(etFrozen);
  // The second object exists before this write, and both it and the module's settings are read
  // afterwards. If either shared storage with the first object, it would show 1234 instead of
  // 5000000.
  a->Settings().SetBugReportFileSize(1234);
  EXPECT_EQ(a->Settings().GetBugReportFileSize(), 1234);
  EXPECT_EQ(b->Settings().GetBugReportFileSize(), 5000000);
  EXPECT_EQ(SettingsForModule(0)->GetBugReportFileSize(), 5000000);
}

TEST(ExceptionObject, TextLayoutRules) {
  std::shared_ptr<IQEException> ex;
  try {
    throw std::runtime_error("runtime_error");  // a message equal to the class gives no line
  } catch (...) {
    ex = ::CreateExceptionObject();
  }
  std::string r = ex->GetBugReport();
  EXPECT_EQ(ReportHeaderValue(r, "exception message"), "");
  auto header = ex->GetBugReportHeader();
  // A header value has to fit on one line, so the CR LF and each run of blanks shrink to one
  // space. A break kept here would start what looks like a new header line.
  header->SetContent(u"remark", u"two\r\nlines  and   gaps");
  auto sections = ex->GetBugReportSections();
  // A section keeps its line breaks, but a line of nothing but blanks would look like the blank
  // line that separates sections. It is written as "." instead, and the blanks at the end of "last
  // " are dropped.
  sections->SetContent(u"notes", u"first\r\n   \r\nlast   ");
  // Asked for again because r still holds the text from before the two changes.
  r = ex->GetBugReport();
  EXPECT_EQ(ReportHeaderValue(r, "remark"), "two lines and gaps");
  EXPECT_EQ(ReportSectionText(r, "notes"), "\r\nfirst\r\n.\r\nlast");
  // Every header line has its colon in one column; only CR LF breaks lines.
  std::string head = r.substr(0, r.find("\r\n\r\n"));
  // The first header line sets the column for the others. The loop looks for the first ": " of
  // each line, so colons further right, inside a value, do no harm.
  size_t column = head.find(':');
  for (size_t p = 0; p < head.size();) {
    size_t e = head.find("\r\n", p);
    std::string line = head.substr(p, e == std::string::npos ? std::string::npos : e - p);
    EXPECT_EQ(line.find(": "), column - 0) << line;
    // Without a further break this was the last line. Going on would add 2 to npos, which wraps
    // round to 1, and the loop would start over near the beginning of the header.
    if (e == std::string::npos) break;
    p = e + 2;
  }
  EXPECT_EQ(Line(r, "date/time").find(':'), column);
  // The two checks look in opposite directions: an LF needs a CR before it, and a CR needs an LF
  // after it. The index tests come first so that a break at either end of the text is not compared
  // with a character outside it.
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '\n') {
      ASSERT_TRUE(i > 0 && r[i - 1] == '\r') << i;
    }
    if (r[i] == '\r') {
      ASSERT_TRUE(i + 1 < r.size() && r[i + 1] == '\n') << i;
    }
  }
}

// The callback is a plain function with no object to keep its counts in, so they live here. The
// test that uses them has to reset them first.
int g_calls = 0;
bool g_lastComplete = false;
void CountCalls(bool complete, const std::string&, const std::shared_ptr<IQEException>&) {
  ++g_calls;
  g_lastComplete = complete;
}

TEST(ExceptionObject, PhaseContinuationCallbacksAndOneShots) {
  auto ex = CreateExceptionObject(etFrozen, nullptr, 0, false);
  // The order matters here. The phase reads back as set while the report is unfinished; once
  // GetBugReport has completed it, setting epPostProcessing a second time reads back as
  // epCompleteReport.
  ex->SetPhase(epPostProcessing);
  EXPECT_EQ(ex->GetPhase(), epPostProcessing);
  ex->GetBugReport();
  ex->SetPhase(epPostProcessing);
  EXPECT_EQ(ex->GetPhase(), epCompleteReport);
  ex->SetCanContinue(true);
  EXPECT_FALSE(ex->GetCanContinue());  // created without continuation

  g_calls = 0;
  ex->RegisterBugReportCallback(CountCalls, false);
  ex->RegisterBugReportCallback(CountCalls, true);
  // The same function was registered twice, yet one call is counted. The report is already
  // complete, so the call comes during registration, with complete set, and does not wait for a
  // later change.
  EXPECT_EQ(g_calls, 1);
  EXPECT_TRUE(g_lastComplete);
  EXPECT_TRUE(ex->CriticalBugReportCallbackExists());
  // A burst of changes inside one update gives one change event.
  ex->BeginUpdate();
  ex->GetBugReportHeader()->SetContent(u"a", u"1");
  ex->GetBugReportHeader()->SetContent(u"b", u"2");
  ex->EndUpdate();
  // The count was 1 before the update. Two fields changed inside it and the count is 2, not 3.
  EXPECT_EQ(g_calls, 2);
  // One call has to be enough to undo both registrations of the function.
  ex->UnregisterBugReportCallback(CountCalls);
  EXPECT_FALSE(ex->CriticalBugReportCallbackExists());

  // Each of these answers true the first time and false after that, so asking is also marking. The
  // marks are separate: using up the first leaves the second at true.
  EXPECT_TRUE(ex->FirstAutoSave());
  EXPECT_FALSE(ex->FirstAutoSave());
  EXPECT_TRUE(ex->FirstCompleteCallback());
  EXPECT_FALSE(ex->FirstCompleteCallback());
}

TEST(ExceptionObject, ContextAddsRegistersAndStackDump) {
  ucontext_t uc;
  // Fills uc with this thread's own registers, so that rsp points into a live stack which the dump
  // can read. The assertion stops the test if that fails, before unset registers are used.
  ASSERT_EQ(getcontext(&uc), 0);
  TCpuContext ctx = ContextFromUcontext(&uc);
  auto ex = CreateExceptionObject(etNormal, nullptr, 0, true, 0, 0, 0, &ctx);
  ASSERT_NE(ex->GetContext(), nullptr);
  std::string r = ex->GetBugReport();
  std::string regs = ReportSectionText(r, "cpu registers");
  EXPECT_NE(regs.find("\r\nrax = "), std::string::npos);
  // The expected value is the register as 16 hex digits with leading zeros, the full width of 64
  // bits. The buffer's 17th character is for the terminating zero.
  EXPECT_NE(regs.find("\r\nrip = " + [&] {
    char b[17];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)ctx.rip);
    return std::string(b);
  }()), std::string::npos);
  std::string dump = ReportSectionText(r, "stack dump");
  char first[17];
  snprintf(first, sizeof first, "%016llx", (unsigned long long)ctx.rsp);
  // The section's text starts with a CR LF, so its first line begins at 2. The 16 characters there
  // are the address of that line, which has to be the stack pointer itself.
  EXPECT_EQ(dump.compare(2, 16, first), 0) << dump.substr(0, 80);
}

TEST(ExceptionObject, ShowWithoutWindowsWritesTheMessageAndTheReport) {
  std::shared_ptr<IQEException> ex;
  try {
    throw std::runtime_error("valve stuck");
  } catch (...) {
    ex = ::CreateExceptionObject();
  }
  // The placeholder is replaced by the exception's message when the text is shown. The full stop
  // in the expected output comes from that message, not from this template.
  ex->Settings().SetExceptMsg(u"Failure: %exceptMsg%");
  // With the show button hidden and the automatic display off, the message is printed alone.
  // Making the button visible again further down is enough to add the report after a blank line.
  ex->Settings().SetShowBtnVisible(false);
  ex->Settings().SetAutoShowBugReport(false);
  // A capture ends when its text is fetched, so each of the two Show calls needs a start of its
  // own.
  testing::internal::CaptureStdout();
  ex->Show();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failure: valve stuck.\n");
  ex->Settings().SetShowBtnVisible(true);
  testing::internal::CaptureStdout();
  ex->Show();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failure: valve stuck.\n\n" + ex->GetBugReport() + "\n");
}

TEST(ReportTexts, DurationRegistersAndDumpTables) {
  // The text names at most two units and leaves out those that are zero. 7322 is 2 * 3600 + 2 * 60
  // + 2, and its last 2 seconds are dropped; 3600 gives the hour alone. A count of 1 takes the
  // singular, each part ends in a blank, and zero or a negative duration gives an empty text.
  struct Case {
    int64_t s;
    const char* text;
  } durations[] = {{-5, ""}, {0, ""}, {1, "1 second "}, {61, "1 minute 1 second "}, {3600, "1 hour "},
                   {2 * 86400 + 3 * 3600 + 59, "2 days 3 hours "}, {7322, "2 hours 2 minutes "}};
  for (const Case& c : durations) EXPECT_EQ(DurationText(c.s), c.text) << c.s;

  TCpuContext c;
  c.rax = 0x1122334455667788;
  c.r15 = 0xf;
  std::string regs = CpuRegistersText(c);
  // The first line is 24 characters long: 6 for "rax = ", 16 for the digits and 2 for the CR LF.
  EXPECT_EQ(regs.substr(0, 24), "rax = 1122334455667788\r\n");
  EXPECT_NE(regs.find("\r\nr15 = 000000000000000f\r\n"), std::string::npos);
  EXPECT_NE(regs.find("\r\nrbp = "), std::string::npos);

  // A region that ends inside a line: blanks for the missing bytes, no characters for them.
  alignas(16) unsigned char mem[32];
  // Letters make each byte known by its place: byte 16 is 'A' + 16, which is 'Q' or hex 51.
  for (int i = 0; i < 32; ++i) mem[i] = uint8_t('A' + i % 26);
  TCpuContext sp;
  sp.rsp = reinterpret_cast<uintptr_t>(mem);
  // The second argument is the end of the region. 20 bytes give one full line of 16 and a second
  // with 4; the 12 bytes of the array after that must not appear.
  std::string dump = StackDumpText(sp, sp.rsp + 20);
  size_t br = dump.find("\r\n");
  ASSERT_NE(br, std::string::npos);
  std::string second = dump.substr(br + 2);
  // After the 16 characters of the address come four bytes at three characters each, then 12
  // blanks for the four missing bytes of the first half. The gap of two follows, then 24 blanks
  // for the eight bytes of the second half, and last the four characters.
  EXPECT_EQ(second.substr(16), "  51 52 53 54 " + std::string(12, ' ') + "  " + std::string(24, ' ') + " QRST");
  // There is no third line and no break after the second.
  EXPECT_EQ(dump.find("\r\n", br + 2), std::string::npos);
}

// ---- Plugins -----------------------------------------------------------------------------------

TEST(Plugins, HardwareClassesAndDevicesKeepTheirOrderRules) {
  qmtest::TempDir dir;
  // Builds the tree that the plugin reads: a directory for the class, one in it for the device,
  // and a file "name" in that. The line feed written at the end of the file must not reach the
  // plugin's text.
  auto dev = [&](const std::string& cls, const std::string& name, const std::string& device) {
    fs::create_directories(dir.path() / cls / name);
    qmtest::WriteFile(dir.path() / cls / name / "name", device + "\n");
  };
  dev("net", "eth0", "Ethernet");
  dev("NET", "eth1", "Second");
  dev("block", "sda", "disk");
  dev("block", "sdb", "DISK");
  dev("input", "nothing", "");  // no name: left out
  // Sorting ignores case first, so block stands before both spellings of net. Ties are settled in
  // opposite ways: among devices DISK comes before disk, among classes net before NET. The class
  // "input" has no device with a name, so its heading is missing as well.
  EXPECT_EQ(HardwarePluginTextOf(dir.str()),
            "+ block\r\n  - DISK\r\n  - disk\r\n+ net\r\n  - Ethernet\r\n+ NET\r\n  - Second");
}

TEST(Plugins, PriorityClassTable) {
  struct Case {
    int nice, policy;
    const char* text;
  } cases[] = {{0, SCHED_OTHER, "normal"},      {5, SCHED_OTHER, "below normal"}, {19, SCHED_OTHER, "idle"},
               {-5, SCHED_OTHER, "above normal"}, {-20, SCHED_OTHER, "high"},     {0, SCHED_FIFO, "realtime"},
               {0, SCHED_IDLE, "idle"}};
  // The policy outweighs the nice value: nice 0 is "normal" under SCHED_OTHER, "realtime" under
  // SCHED_FIFO and "idle" under SCHED_IDLE. Under SCHED_OTHER a higher nice value means a lower
  // priority, so 5 is below normal and -5 above.
  for (const Case& c : cases) EXPECT_EQ(PriorityClassText(c.nice, c.policy), c.text) << c.nice;
}

TEST(Plugins, ProcessesAgreeWithPsAndModulesWithTheMaps) {
  QM_REQUIRE_TOOL("ps");
  std::string procs = ProcessesPluginText();
  auto ps = qmtest::Run("ps -o pid= -p " + std::to_string(getpid()));
  ASSERT_EQ(ps.exitCode, 0);
  char id[32];
  // The plugin writes process ids in hexadecimal. The blank after the digits keeps this id from
  // matching a longer one that begins with the same digits.
  snprintf(id, sizeof id, "%x ", getpid());
  EXPECT_NE(procs.find(id), std::string::npos);
  // The first six characters of the name are enough, and taking no more keeps out the line feed at
  // the end of comm for names of at least that length.
  EXPECT_NE(procs.find(fs::path(qmtest::ReadFile("/proc/self/comm")).string().substr(0, 6)), std::string::npos);
  // A blank line inside the text would look like the end of the section in a report.
  EXPECT_EQ(procs.find("\r\n\r\n"), std::string::npos);

  std::string mods = ModulesPluginText();
  std::string maps = qmtest::ReadFile("/proc/self/maps");
  size_t lines = 0;
  for (size_t p = 0; p <= mods.size();) {
    size_t e = mods.find("\r\n", p);
    std::string line = mods.substr(p, e == std::string::npos ? std::string::npos : e - p);
    // The directory starts at the first slash of the line and may be followed by blanks, which are
    // cut off next. The module's name starts at column 17 and ends at the next blank.
    std::string path = line.substr(line.find('/'));
    path = path.substr(0, path.find_last_not_of(' ') + 1);
    std::string name = line.substr(17, line.find(' ', 17) - 17);
    // The kernel lists mapped files by their resolved paths, so links in the module's path have to
    // be resolved before the two can be compared.
    EXPECT_NE(maps.find(fs::canonical(path + "/" + name).string()), std::string::npos) << line;
    ++lines;
    if (e == std::string::npos) break;
    p = e + 2;
  }
  // Keeps an almost empty module list from passing.
  EXPECT_GE(lines, 3u);
}

TEST(Plugins, UnregisteredNamesAddNothingAndOwnHeaderPluginsDo) {
  // The last argument decides where the plugin's text goes: false makes it a header field, true,
  // as in the next test, a section of its own.
  AddReportPlugin(u"weather", u"test plugin", [] { return std::string("sunny"); }, false);
  auto ex = CreateExceptionObject(etFrozen);
  // Names are separated by "|" and matched without regard to case: WEATHER finds the plugin
  // registered as weather. The list replaces the earlier one, so the processes section, which it
  // does not name, is missing from the report.
  ex->Settings().SetPropStr("Plugins", u"nosuch|WEATHER|modules");
  std::string r = ex->GetBugReport();
  // The registration is not tied to the exception object, so it has to be taken back by name. It
  // comes before the checks because r already holds the finished text.
  RemoveReportPlugin(u"weather");
  EXPECT_EQ(ReportHeaderValue(r, "weather"), "sunny");
  EXPECT_EQ(ReportHeaderValue(r, "nosuch"), "");
  EXPECT_EQ(ReportSectionText(r, "nosuch"), "");
  EXPECT_NE(ReportSectionText(r, "modules"), "");
  EXPECT_EQ(ReportSectionText(r, "processes"), "");
}

TEST(Plugins, FailingPluginGivesTheInternalErrorLine) {
  AddReportPlugin(u"broken", u"test plugin", []() -> std::string { throw std::runtime_error("x"); }, true);
  auto ex = CreateExceptionObject(etFrozen);
  ex->Settings().SetPropStr("Plugins", u"broken");
  std::string r = ex->GetBugReport();
  RemoveReportPlugin(u"broken");
  EXPECT_NE(ReportSectionText(r, "broken").find(">> internal error in plugin"), std::string::npos);
  // The checksum field shows that the rest of the report was still completed after the plugin had
  // thrown.
  EXPECT_EQ(ReportHeaderValue(r, "callstack crc").size(), 31u);
}

// A report made at once and completed later (the handling flow's way) fills the sections it was made
// with, whatever the plugin list says by then: none keeps its placeholder, none is added.
TEST(Plugins, SectionsMadeEarlyAreCompletedAfterTheListChanged) {
  for (const char16_t* later : {u"", u"modules"}) {
    // The last argument, true, has the report laid out now but completed later. The sections
    // follow the plugin list as it stands at this moment, so the new list has to be set after this
    // call for the test to mean anything.
    auto ex = CreateExceptionObject(etFrozen, nullptr, 0, true, 0, 0, 0, nullptr, nullptr, esManual, nullptr, 0, {},
                                    true);
    ex->Settings().SetPropStr("Plugins", later);
    const std::string r = ex->GetBugReport(true);
    EXPECT_EQ(r.find("will be calculated soon"), std::string::npos) << r;
    for (const char* name : {"modules", "processes"}) EXPECT_NE(ReportSectionText(r, name), "") << name;
    EXPECT_EQ(ReportHeaderValue(r, "callstack crc").size(), 31u);
  }
}

// ---- Registry and thread memory ---------------------------------------------------------------

TEST(ThreadRegistry, DescriptionsTable) {
  // On Linux the main thread's id equals the process id, so getpid() names the main thread here.
  char mainHex[16];
  snprintf(mainHex, sizeof mainHex, "$%x", getpid());
  EXPECT_EQ(WideToUtf8(DescribeThread(getpid(), false)), "main thread (" + std::string(mainHex) + ")");
  // The steps run in a thread of their own because they change its registered name and record.
  // They build on each other, so their order must be kept.
  std::thread worker([] {
    pid_t self = gettid();
    char hex[16];
    snprintf(hex, sizeof hex, "$%x", self);
    const std::string plain = "thread " + std::string(hex);
    EXPECT_EQ(WideToUtf8(DescribeThread(self, false)), plain);
    RegisterThreadName(self, u"scan thread");
    EXPECT_EQ(WideToUtf8(DescribeThread(self, false)), "scan thread (" + std::string(hex) + ")");
    // A registered name of "-" hides the thread: its description is empty unless the second
    // argument asks for hidden threads too, and then it is the plain form without a name.
    RegisterThreadName(self, u"-");
    EXPECT_EQ(WideToUtf8(DescribeThread(self, false)), "");
    EXPECT_EQ(WideToUtf8(DescribeThread(self, true)), plain);
    // This name hides the thread in the same way as "-".
    RegisterThreadName(self, u"qixExcept - AntiFreezeThread");
    EXPECT_EQ(WideToUtf8(DescribeThread(self, false)), "");
    // The new record replaces the registered name, so the thread is no longer hidden. Without a
    // name, the class is added in brackets after the id.
    UpdateThreadRecord(self, {}, 0, 0x1234, u"TScanThread");
    EXPECT_EQ(WideToUtf8(DescribeThread(self, false)), plain + " (TScanThread)");
    UpdateThreadRecord(self, {}, 0, 0, {});
    EXPECT_EQ(WideToUtf8(DescribeThread(self, false)), plain);
    // The kernel's name stands in for a thread that never registered.
    pthread_setname_np(pthread_self(), "kernelnamed");
    // Until its name was set just above, the thread carried the one inherited from its creator.
    // The earlier checks gave the plain form all the same, so an inherited name does not count as
    // the thread's own.
    EXPECT_EQ(WideToUtf8(DescribeThread(self, false)), "kernelnamed (" + std::string(hex) + ")");
  });
  worker.join();
}

TEST(ThreadMemory, InnerExceptionsRecordsAndReleases) {
  // These objects are not thrown in this test; the calls below know them by their addresses.
  std::runtime_error first("first"), second("second");
  TCpuContext c1, c2;
  c1.rip = 0x1000;
  c2.rip = 0x2000;
  AttachStackInfo(&first);
  RememberThreadException(&first, 0x1111, &c1);
  RememberThreadException(&first, 0x9999, &c2);  // the same object again: no inner, first values kept
  EXPECT_TRUE(ThreadInnerExceptions(&first).empty());
  uintptr_t addr = 0;
  TCpuContext ctx;
  std::string prepared;
  ASSERT_TRUE(StackInfoOf(&first, addr, ctx, prepared));
  EXPECT_EQ(addr, 0x1111u);
  EXPECT_EQ(ctx.rip, 0x1000u);

  AttachStackInfo(&second);
  RememberThreadException(&second, 0x2222, &c2);
  // The first exception counts as inner to the second because it was remembered earlier on this
  // thread and has not been released.
  TDAInnerException inner = ThreadInnerExceptions(&second);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].ExceptClass, u"runtime_error");
  // An inner exception's message is what() as it stands, without the full stop that
  // GetExceptMessage adds.
  EXPECT_EQ(inner[0].ExceptMessage, u"first");
  EXPECT_EQ(inner[0].ExceptAddr, 0x1111u);
  EXPECT_EQ(inner[0].Context.rip, 0x1000u);

  // The report of the newer exception has a section for the inner one.
  auto ex = CreateExceptionObject(etNormal, &second);
  // No address was passed when the object was created. The value comes from what was remembered
  // for this exception.
  EXPECT_EQ(ex->GetExceptAddr(), 0x2222u);
  std::string r = qixtest::WithoutPriorityTags(ex->GetBugReport());
  EXPECT_NE(r.find(", inner exception level 1:\r\n>> runtime_error, first"), std::string::npos) << r;

  // Both exceptions are locals of this test. Releasing them keeps their entries from outliving
  // them and from turning up as inner exceptions in a later test on this thread.
  ReleaseStackInfo(&first);
  EXPECT_FALSE(StackInfoOf(&first, addr, ctx, prepared));
  ReleaseStackInfo(&second);
  EXPECT_TRUE(ThreadInnerExceptions(&second).empty());
}

// ---- Handlers ----------------------------------------------------------------------------------

std::vector<TExceptAction> g_actions;
// Set by the test before each save; true makes the handler claim the work for itself.
bool g_handleSave = false;
void RecordAction(TExceptAction action, const std::shared_ptr<IQEException>&, bool& handled) {
  g_actions.push_back(action);
  // Only the action that comes before the save is claimed. eaSaveBugReport3, which follows it, is
  // recorded and nothing more.
  if (action == eaSaveBugReport && g_handleSave) handled = true;
}

// Answers the question for a file name with a fixed path, so that saving needs no dialog.
struct SaveTo : IQEWindowSide {
  std::u16string file;
  std::u16string AskSaveFileName(const std::u16string&, const std::u16string&, const std::u16string&) override {
    return file;
  }
};

TEST(Handlers, ActionHandlersComeBeforeAndAfterAndMayStopTheWork) {
  qmtest::TempDir dir;
  SaveTo side;
  side.file = Utf8ToWide((dir.path() / "saved.txt").string());
  // A pointer to a local object is handed over, so it has to be set back to null before the
  // object's scope ends, as the last line of the test does.
  SetWindowSide(&side);
  RegisterActionHandler(RecordAction, stDontSync);
  // The claimed run has to come first, while the file does not exist yet. In the other order the
  // file left by the normal run would fail the check that nothing was written.
  for (bool handle : {true, false}) {
    g_actions.clear();
    g_handleSave = handle;
    auto ex = CreateExceptionObject(etFrozen);
    EXPECT_EQ(ex->SaveBugReport(0), !handle);
    EXPECT_EQ(fs::exists(dir.path() / "saved.txt"), !handle);
    // The action after the save is reported in both runs, even when the handler has claimed the
    // work and nothing was saved.
    EXPECT_EQ(g_actions, (std::vector<TExceptAction>{eaSaveBugReport, eaSaveBugReport3}));
  }
  EXPECT_EQ(ReportHeaderValue(qmtest::ReadFile(dir.path() / "saved.txt"), "exception message"),
            "The application seems to be frozen.");
  // An exception whose handlers are off calls none.
  g_actions.clear();
  auto quiet = CreateExceptionObject(etFrozen);
  quiet->SetCallHandlers(false);
  quiet->PrintBugReport(0);
  EXPECT_TRUE(g_actions.empty());
  UnregisterActionHandler(RecordAction);
  SetWindowSide(nullptr);
}

// The please-wait box as the report drives it: what it was told, without a window.
struct RecordingAlert : TIProgressAlert {
  RecordingAlert(std::u16string title, std::u16string bitmap) : TIProgressAlert(std::move(title), std::move(bitmap), nullptr) {}
  std::vector<std::pair<int64_t, std::u16string>> areas;
  std::vector<bool> shows;  // the activate flag of each Show
  std::vector<int> positions;
  int done = 0, closes = 0;
  // Like the other overrides, this one notes the call and passes it on to the base class, so the
  // bar position and the shown state read by the test are the real ones.
  void AddArea(int64_t weight, const std::u16string& text) override {
    areas.emplace_back(weight, text);
    TIProgressAlert::AddArea(weight, text);
  }
  bool Show(uintptr_t parent, bool activate) override {
    shows.push_back(activate);
    return TIProgressAlert::Show(parent, activate);
  }
  void SetPosition(int value) override {
    positions.push_back(value);
    TIProgressAlert::SetPosition(value);
  }
  void AreaDone() override {
    ++done;
    TIProgressAlert::AreaDone();
  }
  void Close() override {
    ++closes;
    TIProgressAlert::Close();
  }
};
// Hands out a recording box and keeps a reference to it, so that its notes can be read after the
// report is done. A later request replaces it.
struct AlertSide : IQEWindowSide {
  std::u16string title, bitmap;
  std::shared_ptr<RecordingAlert> alert;
  std::shared_ptr<IProgressAlert> CreateProgressAlert(const std::u16string& t, uintptr_t,
                                                      const std::u16string& b) override {
    title = t, bitmap = b;
    alert = std::make_shared<RecordingAlert>(t, b);
    return alert;
  }
};

TEST(ReportPleaseWait, ThreadsAreWeightedAreasTracedUnderTheBoxWhichClosesAfterwards) {
  AlertSide side;
  SetWindowSide(&side);
  struct Case {
    bool dontCompleteYet, box;
  } cases[] = {{true, true}, {false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dontCompleteYet) + std::to_string(c.box));
    auto ex = CreateExceptionObject(etFrozen, nullptr, 0, true, 0, 0, 0, nullptr, nullptr, esManual, nullptr, 0, {},
                                    c.dontCompleteYet);
    // The box is requested while the exception object is being created, before the report is asked
    // for.
    ASSERT_TRUE(side.alert);
    RecordingAlert& alert = *side.alert;
    EXPECT_EQ(side.title, u"Information");
    EXPECT_EQ(side.bitmap, u"QEIPLWAIT");
    // The setting comes after the box was created and decides whether it is shown. With it off,
    // the areas, the positions and the closing are still expected; just the call of Show is
    // missing.
    ex->Settings().SetShowPleaseWaitBox(c.box);
    const std::string report = ex->GetBugReport(true);
    // One area for each thread's section, by its stack's size.
    ASSERT_GE(alert.areas.size(), 1u);
    size_t sections = 0;  // headings of thread sections: "<name> ($<id>)...:"
    for (size_t p = report.find("\r\n\r\n"); p != std::string::npos; p = report.find("\r\n\r\n", p + 4)) {
      const std::string heading = report.substr(p + 4, report.find("\r\n", p + 4) - p - 4);
      if (heading.find(" ($") != std::string::npos && heading.back() == ':') ++sections;
    }
    EXPECT_EQ(alert.areas.size(), sections) << report;
    // The exact weight depends on the stack's size and varies, so the test asks for a positive
    // multiple of 100 and nothing closer.
    for (const auto& [weight, text] : alert.areas) {
      EXPECT_EQ(text, u"Please wait a moment...");
      EXPECT_TRUE(weight > 0 && weight % 100 == 0) << weight;
    }
    EXPECT_EQ(alert.done, int(alert.areas.size()));
    // A position above 0 shows that progress was reported while the work went on, and not just at
    // its end.
    EXPECT_TRUE(std::any_of(alert.positions.begin(), alert.positions.end(), [](int p) { return p > 0 && p <= 1000; }));
    // Asked for the whole report, the box comes to the front; built on the way, it waits in its corner.
    EXPECT_EQ(alert.shows, c.box ? std::vector<bool>{c.dontCompleteYet} : std::vector<bool>{});
    // Closing may happen more than once, so the test sets a lower limit and no exact count.
    EXPECT_GE(alert.closes, 1);
    EXPECT_FALSE(alert.Shown());
    EXPECT_EQ(alert.BarPos(), 1000);
  }
  SetWindowSide(nullptr);
}

int g_completeCalls = 0;
// The phase is checked here and not in the test, because what matters is its value at the moment
// of the call.
void OnComplete(const std::shared_ptr<IQEException>& ex, bool&) {
  ++g_completeCalls;
  EXPECT_EQ(ex->GetPhase(), epCompleteReport);
}

TEST(Handlers, CompletingAReportInPostProcessingFiresTheCompletePhase) {
  RegisterExceptionHandler(OnComplete, stDontSync, epCompleteReport);
  EXPECT_TRUE(HasCompletePhaseHandler());
  g_completeCalls = 0;
  auto ex = CreateExceptionObject(etFrozen);
  // Has to be set before the report is built: completing the report in this phase moves it on to
  // epCompleteReport and calls the handler from within GetBugReport.
  ex->SetPhase(epPostProcessing);
  ex->GetBugReport();
  EXPECT_EQ(g_completeCalls, 1);
  // A report completed in an earlier phase fires nothing.
  CreateExceptionObject(etFrozen)->GetBugReport();
  EXPECT_EQ(g_completeCalls, 1);
  UnregisterExceptionHandler(OnComplete);
  EXPECT_FALSE(HasCompletePhaseHandler());
}

// 0 means that the handler was not called, as no thread has that id. Atomic because a worker may
// write it while the main thread goes on running.
std::atomic<pid_t> g_ranOn{0};
void WhereAmI(const std::shared_ptr<IQEException>&, bool&) { g_ranOn = gettid(); }

// Handlers that ask for the main thread are called there through its message queue; a frozen
// report never asks it, and then only "always" handlers run on the calling thread.
TEST(Handlers, MainThreadCallsTable) {
  // The table expects getpid() as the main thread's id, so the thread that works the queue below
  // must be that one.
  ASSERT_EQ(gettid(), getpid());
  ASSERT_TRUE(StartHandlerWindow());
  auto queue = ThreadMessageWindow(0);
  enum Where { nowhere, mainThread, worker };
  struct Case {
    TSyncType sync;
    TExceptType type;
    Where where;
  } cases[] = {
      {stDontSync, etNormal, worker},          {stDontSync, etFrozen, worker},
      {stTrySyncCallOnSuccess, etNormal, mainThread}, {stTrySyncCallOnSuccess, etFrozen, nowhere},
      {stTrySyncCallAlways, etNormal, mainThread},    {stTrySyncCallAlways, etFrozen, worker},
  };
  for (const Case& c : cases) {
    RegisterExceptionHandler(WhereAmI, c.sync, epMainPhase);
    auto ex = CreateExceptionObject(c.type, nullptr, 0x1234);
    ex->SetPhase(epMainPhase);
    // Cleared after the phase was set, so that what counts is a call made by RunExceptionHandlers
    // below.
    g_ranOn = 0;
    std::atomic<pid_t> workerTid{0};
    std::atomic<bool> done{false};
    // The handlers are started from a worker so that this thread stays free to serve its queue. If
    // it waited in join instead, a call meant for the main thread could not be carried out.
    std::thread t([&] {
      workerTid = gettid();
      bool handled = false;
      RunExceptionHandlers(0, kExceptionEvent, eaSendBugReport, handled, ex);
      done = true;
    });
    // The flag is set after RunExceptionHandlers has returned, so the queue is served for as long
    // as the worker may still need it.
    while (!done) {
      queue->ProcessMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    pid_t expected = c.where == nowhere ? 0 : c.where == mainThread ? getpid() : workerTid.load();
    EXPECT_EQ(g_ranOn.load(), expected) << "sync " << int(c.sync) << " type " << int(c.type);
    // Taken back in each round, since the next one registers the same function with another sync
    // type.
    UnregisterExceptionHandler(WhereAmI);
  }
  StopHandlerWindow();
}

struct FakeEdit : INVEdit {
  std::u16string name, output, text;
  bool ownSection = false;
  // Works together with ownSection: the text gets a section of its own if that flag is set and the
  // field has more than one line.
  int lines = 1;
  std::u16string Name() const override { return name; }
  bool Enabled() const override { return true; }
  std::u16string OutputName() const override { return output; }
  std::u16string Text() override { return text; }
  void PutText(const std::u16string& v) override { text = v; }
  bool OutputOwnSection() const override { return ownSection; }
  int Lines() const override { return lines; }
};
struct FakeBox : INVCheckBox {
  std::u16string output;
  bool checked = false;
  std::u16string Name() const override { return u"box"; }
  bool Enabled() const override { return true; }
  std::u16string OutputName() const override { return output; }
  bool Checked() const override { return checked; }
  void PutChecked(bool v) override { checked = v; }
};
struct FakeForm : INVForm {
  std::vector<std::shared_ptr<INVItem>> items;
  // Decides whether the form's input is used; the test sets it to nvmCancel on one form.
  TNVModalResult result = nvmOk;
  std::u16string Name() const override { return u"form"; }
  int FormItemCount() const override { return int(items.size()); }
  // An index outside the list gives null instead of reading past the vector.
  std::shared_ptr<INVItem> Item(int i) const override {
    return i >= 0 && size_t(i) < items.size() ? items[size_t(i)] : nullptr;
  }
  std::shared_ptr<INVButton> ContinueButton() const override { return nullptr; }
  TNVModalResult ModalResult() const override { return result; }
  std::u16string ActiveControl() const override { return {}; }
  void PutActiveControl(const std::u16string&) override {}
};
struct FakeAssistant : INVAssistant {
  std::vector<std::shared_ptr<FakeForm>> forms;
  std::u16string Title() const override { return u"send"; }
  int FormCount() const override { return int(forms.size()); }
  std::shared_ptr<INVForm> FormAt(int i) const override {
    return i >= 0 && size_t(i) < forms.size() ? forms[size_t(i)] : nullptr;
  }
};

TEST(Handlers, AssistantInputGoesIntoTheReport) {
  auto assistant = std::make_shared<FakeAssistant>();
  auto ok = std::make_shared<FakeForm>(), cancelled = std::make_shared<FakeForm>();
  cancelled->result = nvmCancel;
  auto mail = std::make_shared<FakeEdit>();
  mail->output = u"contact", mail->text = u"ops@example.org";
  auto details = std::make_shared<FakeEdit>();
  details->output = u"details", details->text = u"It stopped\r\nafter the update", details->ownSection = true;
  // This field has both the flag and several lines, so it becomes a section. The next one has the
  // flag but keeps the default of one line.
  details->lines = 5;
  auto oneLine = std::make_shared<FakeEdit>();
  oneLine->output = u"short", oneLine->text = u"x", oneLine->ownSection = true;  // one line: a header field
  auto unnamed = std::make_shared<FakeEdit>();
  // Text without an output name has no place in the report and is left out.
  unnamed->text = u"nowhere";
  auto empty = std::make_shared<FakeEdit>();
  empty->output = u"empty";
  auto box = std::make_shared<FakeBox>();
  // The box is left unchecked and still gives a field, with the value "no".
  box->output = u"call back";
  ok->items = {mail, details, oneLine, unnamed, empty, box};
  auto skipped = std::make_shared<FakeEdit>();
  skipped->output = u"skipped", skipped->text = u"lost";
  cancelled->items = {skipped};
  assistant->forms = {ok, cancelled};
  auto ex = CreateExceptionObject(etFrozen);
  // Has to run before the text is built, as it writes the input into the exception's header and
  // sections.
  StoreAssistantInput(assistant, ex);
  std::string r = ex->GetBugReport();
  EXPECT_EQ(ReportHeaderValue(r, "contact"), "ops@example.org");
  EXPECT_EQ(ReportHeaderValue(r, "short"), "x");
  EXPECT_EQ(ReportHeaderValue(r, "call back"), "no");
  EXPECT_EQ(ReportSectionText(r, "details"), "\r\nIt stopped\r\nafter the update");
  // Searches the whole text, since a dropped value could otherwise turn up under another name. The
  // same goes for "lost", whose edit is complete but belongs to the cancelled form.
  EXPECT_EQ(r.find("nowhere"), std::string::npos);
  EXPECT_EQ(ReportHeaderValue(r, "empty"), "");
  EXPECT_EQ(r.find("lost"), std::string::npos);
  // New header fields stand before "callstack crc".
  EXPECT_LT(r.find("\r\ncontact"), r.find("\r\ncallstack crc"));
}

}  // namespace
}  // namespace qix
