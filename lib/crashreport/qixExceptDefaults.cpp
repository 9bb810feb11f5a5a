// The built-in defaults of the reporter's settings: what a key reads as when a module's table
// lacks it. Flags and ordinals whose default is 0 (FocusedBtn, DupExceptDef, DupFreezeDef, the
// ShowCfg keys) are stored as flags with integer 0, so they read as 0 either way.

#include "lib/crashreport/qixExcept.h"

namespace qix {
namespace {

// Holds the fallback values of the reporter's settings as a compile-time table of plain C data,
// and turns that table into property records on first use. The rows name a key, a type and three
// value slots, of which the type tells the meaningful one. DefaultSettingsTable walks the rows in
// order, widens the text values and keeps the result in one static vector that callers share by
// const reference. The raw rows need no run-time construction, so the vector can be built even
// before the program's own initialisation has run.
struct DefaultEntry {
  const char* name;
  // Decides which of the three value slots carries the default. Nothing here checks that the type
  // and the filled slot agree, so a number placed in the wrong slot compiles without complaint.
  TPropertyType typ;
  // Used by ptBoolean rows; the ptInteger and ptString rows leave it false.
  bool vBool;
  // Used by ptInteger rows, such as 100000 for BugRepFileSize; rows of the other two types leave
  // it 0.
  int32_t vInt;
  // Null in the boolean and integer rows. ptString rows give a literal, also for an empty default,
  // and it goes through AnsiToWide, so keep it to characters that conversion can take.
  const char* vStr;  // plain Ansi text
};

// Rows are grouped by subject and not sorted by name, so a binary search over them would fail.
// Uniqueness of names is not checked either: a repeated key would end up in the table twice.
// AutoRestart and AutoClose default to 0, the value for which AutoActionAllowed answers never, so
// a module without these keys gets no automatic end. Texts with %appname% or %exceptMsg% are
// stored with the placeholders as they stand; nothing here expands them.
constexpr DefaultEntry kDefaults[] = {
    {"Enabled", ptBoolean, false, 0, nullptr},
    {"NoSettings", ptBoolean, true, 0, nullptr},
    {"CheckFreeze", ptBoolean, false, 0, nullptr},
    {"FreezeTimeout", ptInteger, false, 60, nullptr},
    {"WindowsLogo", ptBoolean, false, 0, nullptr},
    {"ReportLeaks", ptBoolean, false, 0, nullptr},
    {"CrashOnUnderrun", ptBoolean, false, 0, nullptr},
    {"AutoSave", ptBoolean, true, 0, nullptr},
    {"AutoSaveIfNotSent", ptBoolean, true, 0, nullptr},
    {"AutoSend", ptBoolean, false, 0, nullptr},
    {"AutoSendBox", ptBoolean, false, 0, nullptr},
    {"AutoClip", ptBoolean, true, 0, nullptr},
    {"PauseThreads", ptBoolean, false, 0, nullptr},
    {"PlWaitBox", ptBoolean, true, 0, nullptr},
    {"AutoContinue", ptBoolean, false, 0, nullptr},
    {"AutoRestart", ptInteger, false, 0, nullptr},
    {"AutoClose", ptInteger, false, 0, nullptr},
    {"AutoDelay", ptInteger, false, 60, nullptr},
    {"SendBtnVis", ptBoolean, true, 0, nullptr},
    {"SaveBtnVis", ptBoolean, false, 0, nullptr},
    {"PrintBtnVis", ptBoolean, false, 0, nullptr},
    {"ShowBtnVis", ptBoolean, true, 0, nullptr},
    {"ContinueBtnVis", ptBoolean, true, 0, nullptr},
    {"RestartBtnVis", ptBoolean, true, 0, nullptr},
    {"CloseBtnVis", ptBoolean, true, 0, nullptr},
    {"FocusedBtn", ptBoolean, false, 0, nullptr},
    {"SendAssis", ptString, false, 0, ""},
    {"SaveAssis", ptString, false, 0, ""},
    {"PrintAssis", ptString, false, 0, ""},
    {"AutoShowBugRep", ptBoolean, false, 0, nullptr},
    {"UglyBtns", ptBoolean, false, 0, nullptr},
    {"SendInBackgr", ptBoolean, true, 0, nullptr},
    {"UploadViaHttp", ptBoolean, false, 0, nullptr},
    {"HttpServer", ptString, false, 0, ""},
    {"HttpSsl", ptBoolean, false, 0, nullptr},
    {"HttpPort", ptInteger, false, 0, nullptr},
    {"HttpAccount", ptString, false, 0, ""},
    {"HttpPassword", ptString, false, 0, ""},
    {"FogBugz", ptBoolean, false, 0, nullptr},
    {"BugZilla", ptBoolean, false, 0, nullptr},
    {"Mantis", ptBoolean, false, 0, nullptr},
    {"BugTrAccount", ptString, false, 0, ""},
    {"BugTrPassword", ptString, false, 0, ""},
    {"BugTrProject", ptString, false, 0, ""},
    {"BugTrArea", ptString, false, 0, ""},
    {"BugTrAssignTo", ptString, false, 0, ""},
    {"MailAsSmtpServer", ptBoolean, false, 0, nullptr},
    {"MailAsSmtpClient", ptBoolean, false, 0, nullptr},
    {"SmtpServer", ptString, false, 0, ""},
    {"SmtpSsl", ptBoolean, false, 0, nullptr},
    {"SmtpTls", ptBoolean, false, 0, nullptr},
    {"SmtpPort", ptInteger, false, 0, nullptr},
    {"SmtpAccount", ptString, false, 0, ""},
    {"SmtpPassword", ptString, false, 0, ""},
    {"MailViaMapi", ptBoolean, true, 0, nullptr},
    {"MailViaMailto", ptBoolean, true, 0, nullptr},
    {"MailAddr", ptString, false, 0, ""},
    {"AttachBugRep", ptBoolean, true, 0, nullptr},
    {"AttachBugRepFile", ptBoolean, true, 0, nullptr},
    {"DelBugRepFile", ptBoolean, true, 0, nullptr},
    {"BugRepSendAs", ptString, false, 0, "bugreport.qbr"},
    {"BugRepZip", ptString, false, 0, ""},
    {"ScrShotDepth", ptInteger, false, 0, nullptr},
    {"ScrShotAppOnly", ptBoolean, true, 0, nullptr},
    {"ScrShotSendAs", ptString, false, 0, "screenshot.png"},
    {"ScrShotZip", ptString, false, 0, ""},
    {"AddAttachs", ptString, false, 0, ""},
    {"MailFrom", ptString, false, 0, ""},
    {"AddFields", ptString, false, 0, ""},
    {"BugRepFile", ptString, false, 0, "bugreport.qbr"},
    {"AppendBugReps", ptBoolean, true, 0, nullptr},
    {"BugRepFileSize", ptInteger, false, 100000, nullptr},
    {"NoDupExcepts", ptBoolean, true, 0, nullptr},
    {"NoDupFreezes", ptBoolean, true, 0, nullptr},
    {"DupExceptDef", ptBoolean, false, 0, nullptr},
    {"DupFreezeDef", ptBoolean, false, 0, nullptr},
    {"ListThreads", ptBoolean, true, 0, nullptr},
    {"CpuRegs", ptBoolean, true, 0, nullptr},
    {"StackDump", ptBoolean, true, 0, nullptr},
    {"ShowDisAsm", ptBoolean, true, 0, nullptr},
    {"HideUglyItems", ptBoolean, false, 0, nullptr},
    {"ShowRelAddrs", ptBoolean, true, 0, nullptr},
    {"ShowRelLines", ptBoolean, true, 0, nullptr},
    {"FormatDisAsm", ptBoolean, false, 0, nullptr},
    {"LimitDisAsm", ptInteger, false, 5, nullptr},
    {"Plugins", ptString, false, 0, "modules|processes|hardware"},
    {"F1Classes", ptString, false, 0, ""},
    {"F1NoBugRep", ptBoolean, false, 0, nullptr},
    {"F1NoScrShot", ptBoolean, false, 0, nullptr},
    {"F1NoHandlers", ptBoolean, false, 0, nullptr},
    {"F1NoSuspend", ptBoolean, false, 0, nullptr},
    {"F1ShowCfg", ptBoolean, false, 0, nullptr},
    {"F1Assis", ptString, false, 0, ""},
    {"F2Classes", ptString, false, 0, ""},
    {"F2NoBugRep", ptBoolean, false, 0, nullptr},
    {"F2NoScrShot", ptBoolean, false, 0, nullptr},
    {"F2NoHandlers", ptBoolean, false, 0, nullptr},
    {"F2NoSuspend", ptBoolean, false, 0, nullptr},
    {"F2ShowCfg", ptBoolean, false, 0, nullptr},
    {"F2Assis", ptString, false, 0, ""},
    {"GnNoBugRep", ptBoolean, false, 0, nullptr},
    {"GnNoScrShot", ptBoolean, false, 0, nullptr},
    {"GnNoHandlers", ptBoolean, false, 0, nullptr},
    {"GnNoSuspend", ptBoolean, false, 0, nullptr},
    {"GnShowCfg", ptBoolean, false, 0, nullptr},
    {"GnAssis", ptString, false, 0, ""},
    {"TitleBar", ptString, false, 0, "%appname%"},
    {"ExceptMsg", ptString, false, 0, "An error occurred in the application."},
    {"FrozenMsg", ptString, false, 0, "The application seems to be frozen."},
    {"SendBtnTxt", ptString, false, 0, "send bug report"},
    {"SaveBtnTxt", ptString, false, 0, "save bug report"},
    {"PrintBtnTxt", ptString, false, 0, "print bug report"},
    {"ShowBtnTxt", ptString, false, 0, "show bug report"},
    {"ContinueBtnTxt", ptString, false, 0, "continue bug report"},
    {"RestartBtnTxt", ptString, false, 0, "restart bug report"},
    {"CloseBtnTxt", ptString, false, 0, "close bug report"},
    {"OkBtnTxt", ptString, false, 0, "&OK"},
    {"DetailsBtnTxt", ptString, false, 0, "&Details"},
    {"PlWaitTitle", ptString, false, 0, "Information"},
    {"PlWaitText", ptString, false, 0, "Please wait a moment..."},
    {"BugTrTitle", ptString, false, 0, "%appname%, %exceptMsg%"},
    {"BugTrDescr", ptString, false, 0, "error details: \r\n%errorDetails%"},
    {"MailSubj", ptString, false, 0, "bug report"},
    {"MailBody", ptString, false, 0, "please find the bug report attached"},
    {"SendBoxTitle", ptString, false, 0, "Sending bug report..."},
    {"PrepAttMsg", ptString, false, 0, "Prepare attachments..."},
    {"MxLookMsg", ptString, false, 0, "Searching for mail server..."},
    {"ConnMsg", ptString, false, 0, "Connecting to server..."},
    {"SendMailMsg", ptString, false, 0, "Sending mail..."},
    {"FieldMsg", ptString, false, 0, "Setting fields..."},
    {"SendAttMsg", ptString, false, 0, "Sending attachments..."},
    {"SendFinalMsg", ptString, false, 0, "Finalizing..."},
    {"SendFailMsg", ptString, false, 0, "Sorry, sending the bug report didn't work."},
    {"VersionVar", ptInteger, false, 0, nullptr},
};

}  // namespace

// The returned reference names the same vector on each call, and its elements stay in place
// because nothing changes it after the build. It must not be used once static objects are being
// destroyed at process exit.
const std::vector<TQEProperty>& DefaultSettingsTable() {
  // A function-local static is built on the first call, under the language's own guard, so two
  // threads calling at once still get one table. A namespace-scope vector could still be unbuilt
  // when InitReporter runs from an early constructor. The first call allocates and may wait on
  // that guard, which rules it out inside a signal handler. If the build throws, the next call
  // tries again.
  static const std::vector<TQEProperty> table = [] {
    std::vector<TQEProperty> t;
    // Copies the slots across unchanged whatever the type, so the FreezeTimeout row becomes a
    // ptInteger property with false, 60 and a default-constructed text. The null test is needed
    // because the boolean and integer rows have no string to convert. AnsiToWide must not ask for
    // this table itself, since re-entering the initialisation of a static is undefined behaviour.
    for (const DefaultEntry& d : kDefaults)
      t.push_back(TQEProperty{d.name, d.typ, d.vBool, d.vInt, d.vStr ? AnsiToWide(d.vStr) : WideString()});
    // The local vector is moved or constructed straight into the static, so the property records
    // are not copied a second time.
    return t;
  }();
  return table;
}

}  // namespace qix
