#pragma once
// The crash reporter's settings. Every module (the program, a shared object) that carries the
// reporter is configured at build time by its ELF section ".qixres.RCDATA.TQIXEXCEPT": a form
// stream ("TPF0", class TQixExcept, object qixExcept) of named, typed values. The settings store
// reads it into one property table per module, shared by every settings object of the process;
// TIQESettings answers each setting by key, falling back to the program's settings and to the
// built-in defaults, and expands report variables ("%appname%") in texts. It also builds the
// additional attachments, header fields, plugin list and assistants that settings describe, and
// keeps the form cache of assistants.
//
// Threads: any thread may create settings objects and read or write settings. The module list and
// every property table are guarded by SettingsLock() (recursive; a getter copies the value out
// under it). The store's reference count has a mutex of its own; the two are never held together.
// A settings object's lazily built lists are made without a lock: one thread uses an object at a
// time (the handling thread, or the owner of an exception object). The lists lock themselves.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crashreport/qixNVAssistant.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"

namespace qix {

class IQEException;
class TIQESettings;

// ---- Settings store -----------------------------------------------------------------------------

enum TPropertyType : uint8_t { ptString, ptInteger, ptBoolean, ptBinary };

// One entry of a property table.
struct TQEProperty {
  std::string name;  // the key as stored (Ansi), compared case-sensitively
  TPropertyType typ = ptBoolean;
  bool vBool = false;
  int32_t vInt = 0;
  WideString vStr;  // empty is the nil text
};

// The settings of one module.
struct TQESettingsModule {
  int32_t refCount = 0;
  TModuleHandle module = 0;
  int32_t propCap = 0;  // entries allocated: 147 at first, then 20 more at a time
  std::vector<TQEProperty> props;  // resource order, then entries added at run time
};

// The lock of the module list and of every property table.
std::recursive_mutex& SettingsLock();

// The resource's bytes of a module (0: the program); empty when it has none.
std::string FindSettingsResource(TModuleHandle module);
// Reads a resource into the block's table. False (table empty) when the 25-byte header differs. An
// unknown value type shows "Internal error: Invalid settings resource ($<type>)." in a message
// box and ends the parse; a truncated entry ends it silently. Entries read so far are kept.
bool ParseSettingsResource(std::string_view resource, TQESettingsModule& block);
// Appends an entry (growing the table by 20 when full); its index.
int AddSettingProp(TQESettingsModule& block, TQEProperty prop);
// The first entry of exactly that name, or -1.
int FindSettingIndex(const TQESettingsModule& block, std::string_view name);

// The process-wide record of module blocks: true when it exists and a reference was counted.
bool AcquireSettingsBuffer();
void ReleaseSettingsBuffer();
// References held on the record (0 when it does not exist).
int SettingsBufferReferences();
// The module's block with one more reference (filled from its resource by the first user), or
// nullptr when the module has no settings resource.
TQESettingsModule* AcquireModuleSettings(TModuleHandle module);
void ReleaseModuleSettings(TQESettingsModule* block);
// Reads the module's resource again; changes made at run time are lost.
void RefillModuleSettings(TModuleHandle module, TQESettingsModule* block);
void FillModuleSettings(TModuleHandle module, TQESettingsModule& block);
WideString ReadSettingStr(const TQESettingsModule& block, std::string_view name);
void WriteSettingStr(TQESettingsModule& block, std::string_view name, std::u16string_view value);

// Stored passwords: Base64 of Blowfish (counter mode, padded) keyed first with the account's UTF-8
// bytes and counter 2, then with the server's Ansi bytes and counter 1; read back in reverse.
inline constexpr uint64_t kPasswordCounter1 = 0x51495831;  // "QIX1"
inline constexpr uint64_t kPasswordCounter2 = 0x51495832;  // "QIX2"
WideString DecodeStoredPassword(std::string_view stored, std::u16string_view account, std::string_view server);

// The built-in defaults, read when a module's table lacks a key.
const std::vector<TQEProperty>& DefaultSettingsTable();

// ---- Fields and attachments ---------------------------------------------------------------------
// Two small thread-safe lists: named texts (header fields, sections, the form cache) and files to
// attach. A list with a settings parent writes itself back into that parent's setting ("AddFields",
// "AddAttachs") after every change. Each list has its own recursive lock.

class IQEFields {
 public:
  virtual ~IQEFields() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual int GetItemCount() = 0;
  // The name at index; empty outside the list.
  virtual WideString GetItem(int index) = 0;
  virtual void SetItem(int index, std::u16string_view name) = 0;
  // Index of the first item of that name (case ignored), or -1.
  virtual int FindItem(std::u16string_view item) = 0;
  virtual WideString GetContent(std::u16string_view item) = 0;
  // Sets an item's content (trimmed); an empty content deletes the item.
  virtual void SetContent(std::u16string_view item, std::u16string_view value) = 0;
  virtual void Add(std::u16string_view item, std::u16string_view content) = 0;
  virtual void Insert(int index, std::u16string_view item, std::u16string_view content) = 0;
  virtual void Delete(int index) = 0;
  virtual void Delete(std::u16string_view item) = 0;
  // A new list that accepts data, with the same items and no parent.
  virtual std::shared_ptr<IQEFields> Clone() = 0;
};

class IQEAttachments {
 public:
  virtual ~IQEAttachments() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual int GetItemCount() = 0;
  // False outside the list (the outputs untouched).
  virtual bool GetItem(int index, WideString& originalFile, WideString& sendAsFileName, WideString& zipFile,
                       WideString& fieldName) = 0;
  // A missing send-as name is the file's name, a missing field name the send-as name without
  // extension; nothing happens for an empty file.
  virtual void Add(std::u16string_view originalFile, std::u16string_view sendAsFileName = {},
                   std::u16string_view zipFile = {}, std::u16string_view fieldName = {}) = 0;
  virtual bool Delete(std::u16string_view originalFile) = 0;
  virtual void Clear() = 0;
  virtual std::shared_ptr<IQEAttachments> Clone() = 0;
};

class TIQEFields final : public IQEFields {
 public:
  void Lock() override;
  void Unlock() override;
  int GetItemCount() override;
  WideString GetItem(int index) override;
  void SetItem(int index, std::u16string_view name) override;
  int FindItem(std::u16string_view item) override;
  WideString GetContent(std::u16string_view item) override;
  void SetContent(std::u16string_view item, std::u16string_view value) override;
  void Add(std::u16string_view item, std::u16string_view content) override { SetContent(item, content); }
  void Insert(int index, std::u16string_view item, std::u16string_view content) override;
  void Delete(int index) override;
  void Delete(std::u16string_view item) override;
  std::shared_ptr<IQEFields> Clone() override;

  // Until AcceptData, SetContent and Insert change nothing.
  void AcceptData() { acceptData_ = true; }
  // Where SetContent inserts new names; below 1 means at the end.
  void SetAddIndex(int addIndex);
  // The settings object whose "AddFields" mirrors this list; nullptr detaches it.
  void SetMesParent(TIQESettings* parent);
  void ClearMesParent() { SetMesParent(nullptr); }
  // The exception whose report the list is part of: every access is bracketed by its update mode
  // and every change drops its cached text. nullptr detaches it.
  void SetExcParent(IQEException* parent);
  void ClearExcParent() { SetExcParent(nullptr); }

 private:
  void DeleteLocked(int index);
  void Modified();
  std::recursive_mutex section_;
  std::atomic<IQEException*> excParent_{nullptr};
  std::vector<std::pair<WideString, WideString>> items_;
  int addIndex_ = 0;
  bool acceptData_ = false;
  TIQESettings* mesParent_ = nullptr;
};

class TIQEAttachments final : public IQEAttachments {
 public:
  void Lock() override { section_.lock(); }
  void Unlock() override { section_.unlock(); }
  int GetItemCount() override;
  bool GetItem(int index, WideString& originalFile, WideString& sendAsFileName, WideString& zipFile,
               WideString& fieldName) override;
  void Add(std::u16string_view originalFile, std::u16string_view sendAsFileName = {},
           std::u16string_view zipFile = {}, std::u16string_view fieldName = {}) override;
  bool Delete(std::u16string_view originalFile) override;
  void Clear() override;
  std::shared_ptr<IQEAttachments> Clone() override;

  // The settings object whose "AddAttachs" mirrors this list; nullptr detaches it.
  void SetParent(TIQESettings* parent);
  void ClearParent() { SetParent(nullptr); }

 private:
  struct Item {
    WideString orgFile, sendAs, zip, field;
  };
  void Modified();
  std::recursive_mutex section_;
  std::vector<Item> items_;
  TIQESettings* parent_ = nullptr;
};

// The send routine's own list of attachments.
std::shared_ptr<IQEAttachments> CreateAttachmentList();

// ---- Settings interface -------------------------------------------------------------------------

enum TQEButton {
  bSendBugReport, bSaveBugReport, bPrintBugReport, bShowBugReport, bContinueApplication, bRestartApplication,
  bCloseApplication
};
enum TQEDupDef { ddExceptAddrIdentical, ddCrashStackIdentical, ddAllStacksIdentical };
enum TQEShowSetting { ssFullBox, ssAssistant, ssDetailBox, ssSimpleBox, ssNothing };

// Getter and setter name, stored key.
#define QIX_BOOL_SETTINGS(X)                                                                                       \
  X(AutoSave, "AutoSave") X(AutoSaveIfNotSent, "AutoSaveIfNotSent") X(AutoSend, "AutoSend")                       \
  X(AutoSendPrgrBox, "AutoSendBox") X(AutoClipboard, "AutoClip") X(SuspendThreads, "PauseThreads")                \
  X(ShowPleaseWaitBox, "PlWaitBox") X(AutoContinue, "AutoContinue") X(SendBtnVisible, "SendBtnVis")               \
  X(SaveBtnVisible, "SaveBtnVis") X(PrintBtnVisible, "PrintBtnVis") X(ShowBtnVisible, "ShowBtnVis")               \
  X(ContinueBtnVisible, "ContinueBtnVis") X(RestartBtnVisible, "RestartBtnVis")                                   \
  X(CloseBtnVisible, "CloseBtnVis") X(AutoShowBugReport, "AutoShowBugRep") X(NoOwnerDrawButtons, "UglyBtns")      \
  X(SendInBackground, "SendInBackgr") X(UploadToFogBugz, "FogBugz") X(UploadToBugZilla, "BugZilla")               \
  X(UploadToMantis, "Mantis") X(UploadToCustomScript, "UploadViaHttp") X(HttpSsl, "HttpSsl")                      \
  X(MailAsSmtpServer, "MailAsSmtpServer") X(MailAsSmtpClient, "MailAsSmtpClient") X(SmtpSsl, "SmtpSsl")           \
  X(SmtpTls, "SmtpTls") X(MailViaMapi, "MailViaMapi") X(MailViaMailto, "MailViaMailto")                           \
  X(AttachBugReport, "AttachBugRep") X(AttachBugReportFile, "AttachBugRepFile")                                   \
  X(DeleteBugReportFile, "DelBugRepFile") X(ScreenShotAppOnly, "ScrShotAppOnly")                                  \
  X(AppendBugReports, "AppendBugReps") X(NoDupExcepts, "NoDupExcepts") X(NoDupFreezes, "NoDupFreezes")            \
  X(ListThreads, "ListThreads") X(ShowCpuRegisters, "CpuRegs") X(ShowStackDump, "StackDump")                     \
  X(ShowDisAsm, "ShowDisAsm") X(HideUglyItems, "HideUglyItems") X(ShowRelativeAddrs, "ShowRelAddrs")              \
  X(ShowRelativeLines, "ShowRelLines") X(FormatDisassembly, "FormatDisAsm")

#define QIX_INT_SETTINGS(X)                                                                                        \
  X(AutoRestart, "AutoRestart") X(AutoClose, "AutoClose") X(AutoDelay, "AutoDelay") X(HttpPort, "HttpPort")       \
  X(SmtpPort, "SmtpPort") X(ScreenShotDepth, "ScrShotDepth") X(BugReportFileSize, "BugRepFileSize")               \
  X(LimitDisassembly, "LimitDisAsm")

// Getter and setter name, stored key, enumeration (kept as its ordinal).
#define QIX_ENUM_SETTINGS(X)                                                                                       \
  X(FocusedButton, "FocusedBtn", TQEButton) X(DupExceptDef, "DupExceptDef", TQEDupDef)                            \
  X(DupFreezeDef, "DupFreezeDef", TQEDupDef)

#define QIX_STR_SETTINGS(X)                                                                                        \
  X(SendAssistant, "SendAssis") X(SaveAssistant, "SaveAssis") X(PrintAssistant, "PrintAssis")                     \
  X(MailAddr, "MailAddr") X(HttpAccount, "HttpAccount") X(HttpPassword, "HttpPassword")                           \
  X(BugTrackerAccount, "BugTrAccount") X(BugTrackerPassword, "BugTrPassword")                                     \
  X(BugTrackerProject, "BugTrProject") X(BugTrackerArea, "BugTrArea") X(BugTrackerAssignTo, "BugTrAssignTo")      \
  X(SmtpAccount, "SmtpAccount") X(SmtpPassword, "SmtpPassword") X(MailFrom, "MailFrom")                           \
  X(BugReportSendAs, "BugRepSendAs") X(BugReportZip, "BugRepZip") X(ScreenShotSendAs, "ScrShotSendAs")            \
  X(ScreenShotZip, "ScrShotZip") X(BugReportFile, "BugRepFile") X(TitleBar, "TitleBar") X(ExceptMsg, "ExceptMsg") \
  X(FrozenMsg, "FrozenMsg") X(SendBtnCaption, "SendBtnTxt") X(SaveBtnCaption, "SaveBtnTxt")                       \
  X(PrintBtnCaption, "PrintBtnTxt") X(ShowBtnCaption, "ShowBtnTxt") X(ContinueBtnCaption, "ContinueBtnTxt")       \
  X(RestartBtnCaption, "RestartBtnTxt") X(CloseBtnCaption, "CloseBtnTxt") X(OkBtnCaption, "OkBtnTxt")             \
  X(DetailsBtnCaption, "DetailsBtnTxt") X(PleaseWaitTitle, "PlWaitTitle") X(PleaseWaitText, "PlWaitText")         \
  X(BugTrackerTitle, "BugTrTitle") X(BugTrackerDescription, "BugTrDescr") X(MailSubject, "MailSubj")              \
  X(MailBody, "MailBody") X(SendBoxTitle, "SendBoxTitle") X(PrepareAttachMsg, "PrepAttMsg")                       \
  X(MxLookupMsg, "MxLookMsg") X(ConnectMsg, "ConnMsg") X(SendMailMsg, "SendMailMsg") X(FieldsMsg, "FieldMsg")     \
  X(SendAttachMsg, "SendAttMsg") X(SendFinalizeMsg, "SendFinalMsg") X(SendFailureMsg, "SendFailMsg")

// Texts kept in the system code page.
#define QIX_ANSI_SETTINGS(X) X(HttpServer, "HttpServer") X(SmtpServer, "SmtpServer")

// The exception filters: Filter1, Filter2 and General (no filter matched), each with these.
#define QIX_FILTER_SETTINGS(X, Filter, Prefix)                                                                     \
  X(Filter##NoBugReport, Prefix "NoBugRep", bool) X(Filter##NoScreenShot, Prefix "NoScrShot", bool)               \
  X(Filter##NoSuspend, Prefix "NoSuspend", bool) X(Filter##NoHandlers, Prefix "NoHandlers", bool)                 \
  X(Filter##ShowSetting, Prefix "ShowCfg", TQEShowSetting) X(Filter##Assistant, Prefix "Assis", WideString)

// Access by key: the lookup rules of the settings, without the typed accessors.
class IQESettingsEx {
 public:
  virtual ~IQESettingsEx() = default;
  // False, 0 or an empty text when the key is found nowhere.
  virtual bool GetPropBool(std::string_view name) = 0;
  virtual int32_t GetPropInt(std::string_view name) = 0;
  uint32_t GetPropDw(std::string_view name) { return uint32_t(GetPropInt(name)); }
  // The text with report variables expanded.
  virtual WideString GetPropStr(std::string_view name) = 0;
  // The text as stored, not expanded.
  virtual WideString GetPropStrRaw(std::string_view name) = 0;
  // True when the value was stored: the object is valid and the key is missing (then added) or of
  // the same type.
  virtual bool SetPropBool(std::string_view name, bool value) = 0;
  virtual bool SetPropInt(std::string_view name, int32_t value) = 0;
  bool SetPropDw(std::string_view name, uint32_t value) { return SetPropInt(name, int32_t(value)); }
  virtual bool SetPropStr(std::string_view name, std::u16string_view value) = 0;
  // The form cache: what the user entered in an assistant, and putting it back into the next.
  virtual void FillFormCache(const std::shared_ptr<INVAssistant>& assistant) = 0;
  virtual void ReadFormCache(const std::shared_ptr<INVAssistant>& assistant) = 0;
  virtual TIQESettings* GetSelf() = 0;
};

// Every setting of the reporter by name: one-line getters and setters over the access by key.
class IQESettings : public IQESettingsEx {
 public:
  virtual TModuleHandle Module() const = 0;
  virtual std::shared_ptr<IQEFields> GetAdditionalFields() = 0;
  virtual std::shared_ptr<IQEAttachments> GetAdditionalAttachments() = 0;
  virtual bool GetPluginEnabled(std::u16string_view plugin) = 0;
  virtual void SetPluginEnabled(std::u16string_view plugin, bool value) = 0;
  // The version text that the "VersionVar" setting pointed to at creation; empty without one.
  virtual WideString VersionVar() const = 0;
  // The named assistant built from its "AssistantN" definition; nullptr when none is defined or
  // there are no windows.
  virtual std::shared_ptr<INVAssistant> GetAssistant(std::u16string_view name) = 0;

#define QIX_BOOL_ACCESSORS(Name, Key) \
  bool Get##Name() { return GetPropBool(Key); } \
  void Set##Name(bool v) { SetPropBool(Key, v); }
#define QIX_INT_ACCESSORS(Name, Key) \
  int32_t Get##Name() { return GetPropInt(Key); } \
  void Set##Name(int32_t v) { SetPropInt(Key, v); }
#define QIX_ENUM_ACCESSORS(Name, Key, Enum) \
  Enum Get##Name() { return Enum(GetPropInt(Key)); } \
  void Set##Name(Enum v) { SetPropInt(Key, int32_t(v)); }
#define QIX_STR_ACCESSORS(Name, Key) \
  WideString Get##Name() { return GetPropStr(Key); } \
  void Set##Name(std::u16string_view v) { SetPropStr(Key, v); }
#define QIX_ANSI_ACCESSORS(Name, Key) \
  AnsiString Get##Name() { return WideToAnsi(GetPropStr(Key)); } \
  void Set##Name(std::string_view v) { SetPropStr(Key, AnsiToWide(v)); }
  QIX_BOOL_SETTINGS(QIX_BOOL_ACCESSORS)
  QIX_INT_SETTINGS(QIX_INT_ACCESSORS)
  QIX_ENUM_SETTINGS(QIX_ENUM_ACCESSORS)
  QIX_STR_SETTINGS(QIX_STR_ACCESSORS)
  QIX_ANSI_SETTINGS(QIX_ANSI_ACCESSORS)
};

// Module-wide switches and the exception filters.
class IQEModuleSettings : public IQESettings {
 public:
  virtual bool IsValid() const = 0;
  // Reads the module's resource again (run-time changes are lost).
  virtual void Reload() = 0;

  bool Enabled() { return GetPropBool("Enabled"); }
  bool LinkInSettings() { return !GetPropBool("NoSettings"); }
  bool LinkInMapFile() { return GetPropStr("MinDebugInfo").empty(); }
  bool CheckForFreeze() { return GetPropBool("CheckFreeze"); }
  int32_t FreezeTimeout() { return GetPropInt("FreezeTimeout"); }
  bool ReportLeaks() { return GetPropBool("ReportLeaks"); }
  bool CrashOnOverrun() { return GetPropBool("CrashOnBuffer") && !GetPropBool("CrashOnUnderrun"); }
  bool CrashOnUnderrun() { return GetPropBool("CrashOnBuffer") && GetPropBool("CrashOnUnderrun"); }
  QIX_BOOL_ACCESSORS(WindowsLogo, "WindowsLogo")
  QIX_STR_ACCESSORS(Filter1Classes, "F1Classes")
  QIX_STR_ACCESSORS(Filter2Classes, "F2Classes")
#define QIX_FILTER_ACCESSORS(Name, Key, Type) QIX_FILTER_##Type(Name, Key)
#define QIX_FILTER_bool(Name, Key) QIX_BOOL_ACCESSORS(Name, Key)
#define QIX_FILTER_TQEShowSetting(Name, Key) QIX_ENUM_ACCESSORS(Name, Key, TQEShowSetting)
#define QIX_FILTER_WideString(Name, Key) QIX_STR_ACCESSORS(Name, Key)
  QIX_FILTER_SETTINGS(QIX_FILTER_ACCESSORS, Filter1, "F1")
  QIX_FILTER_SETTINGS(QIX_FILTER_ACCESSORS, Filter2, "F2")
  QIX_FILTER_SETTINGS(QIX_FILTER_ACCESSORS, General, "Gn")
};

// The settings object over one module's block. The exception object derives from it and
// overrides FindProp (a private table first) and the three hooks below.
class TIQESettings : public IQEModuleSettings {
 public:
  // With `init` a reference to the module's block is taken; valid when the module has a settings
  // resource. Module 0 is the program.
  TIQESettings(TModuleHandle module, bool init = true);
  ~TIQESettings() override;
  TIQESettings(const TIQESettings&) = delete;
  TIQESettings& operator=(const TIQESettings&) = delete;

  bool GetPropBool(std::string_view name) override;
  int32_t GetPropInt(std::string_view name) override;
  WideString GetPropStr(std::string_view name) override;
  WideString GetPropStrRaw(std::string_view name) override;
  bool SetPropBool(std::string_view name, bool value) override;
  bool SetPropInt(std::string_view name, int32_t value) override;
  bool SetPropStr(std::string_view name, std::u16string_view value) override;
  void FillFormCache(const std::shared_ptr<INVAssistant>& assistant) override;
  void ReadFormCache(const std::shared_ptr<INVAssistant>& assistant) override;
  TIQESettings* GetSelf() override { return this; }

  TModuleHandle Module() const override { return FModule; }
  std::shared_ptr<IQEFields> GetAdditionalFields() override;
  std::shared_ptr<IQEAttachments> GetAdditionalAttachments() override;
  bool GetPluginEnabled(std::u16string_view plugin) override;
  void SetPluginEnabled(std::u16string_view plugin, bool value) override;
  WideString VersionVar() const override { return FVersionVar; }
  std::shared_ptr<INVAssistant> GetAssistant(std::u16string_view name) override;
  bool IsValid() const override { return FValid; }
  void Reload() override;

  // The form cache, once an assistant filled it.
  std::shared_ptr<IQEFields> FormCache() const { return FFormCache; }

 protected:
  // The entry for a key, called with SettingsLock() held: the module's table, then (write) a new
  // entry of type createTyp, then (allowDefault) the built-in defaults; nullptr when none.
  virtual TQEProperty* FindProp(std::string_view name, bool allowDefault, bool write, TPropertyType createTyp);
  // The texts that replace "%exceptClass%", "%errorDetails%", "%bugReport%" and "%exceptMsg%".
  // A plain settings object keeps the variables for a later expansion. The bug report, the costly
  // one (a trace of every thread), is asked for only withReport.
  virtual void ReportVariableTexts(WideString& exceptClass, WideString& errorDetails, WideString& bugReport,
                                   WideString& exceptMsg, bool withReport);
  // Whether a screenshot is to be made for this object (an exception may say no).
  virtual bool ScreenShotWanted() { return true; }
  // The exception object that assistants of these settings carry; nullptr for plain settings.
  virtual std::shared_ptr<IQEException> AttachedException() { return nullptr; }

 private:
  template <class T>
  T ReadProp(std::string_view name, T (*get)(const TQEProperty&), T (IQESettingsEx::*fallback)(std::string_view));
  template <class Store>
  bool WriteProp(std::string_view name, TPropertyType typ, Store store);
  bool DefaultsAllowed() const;

  bool FValid = false;
  TModuleHandle FModule = 0;
  TQESettingsModule* FSettings = nullptr;
  WideString FVersionVar;
  std::shared_ptr<TIQEAttachments> FAddAttachs;
  std::shared_ptr<TIQEFields> FAddFields;
  std::shared_ptr<TIQEFields> FFormCache;
};

// The settings that apply to a module (0: the program): its own when it has a resource and links
// its settings in, else those of the first module that links its settings in.
std::shared_ptr<IQEModuleSettings> SettingsForModule(TModuleHandle module);
// The settings of the module that holds a code address.
std::shared_ptr<IQEModuleSettings> SettingsForAddress(uintptr_t address);
// The settings of the calling module (what the reporter uses when an application passes none).
std::shared_ptr<IQEModuleSettings> SettingsForCaller();
// The settings of the first module of the process that links its settings in.
std::shared_ptr<IQEModuleSettings> FindLinkedSettings();

// The process's settings: where keys that a module's table lacks are read. Set at reporter
// start-up, cleared at shut-down.
std::shared_ptr<IQEModuleSettings> ProcessSettings();
void SetProcessSettings(std::shared_ptr<IQEModuleSettings> settings);

// Replaces the report variables in `text`: "%appname%", "%modname%", "%appversion%",
// "%modversion%", "%LF%", "%date%", "%time%", "%datetime%", "%computerName%", "%os%", "%desktop%",
// "%userappdata%", "%commonappdata%" (case ignored), and last, in one pass whose results are not
// scanned again, the four texts taken from an exception, so that a message holding a variable
// stays text.
void ExpandReportVariables(TModuleHandle module, WideString& text, std::u16string_view exceptClass,
                           std::u16string_view errorDetails, std::u16string_view bugReport,
                           std::u16string_view exceptMsg);
// Replaces "%<prefix>version%" (prefix "app" or "mod") by the module's version variable, else its
// file's version, else "?".
void ExpandVersionVariable(std::u16string_view prefix, TModuleHandle module, WideString& text);

}  // namespace qix
