#pragma once
// The language data module: the one language dispatcher that switches every translation component
// together, and the program-wide table of message texts looked up by key ("IDS_" and a number, or a
// named key such as "lblVoltage"). Non-window code gets every user-visible text here.
//
// The module is created on the main thread before the main window and lives to the end of the
// process (CreateInstance / DestroyInstance). Language changes run on the main thread and are kept
// in "quellmark.ini" (taking the settings file's lock), so the next start shows the operator's
// choice; the lookups below may be called from any thread (the scan thread asks for link result texts, the web handlers
// for alarm descriptions): they read the table's immutable snapshot. While the module does not
// exist they leave their result unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/QMTypes.h"
#include "lib/localisation/lxComp.h"

class TlxLangLinked;

// What the module needs to know of the scan to describe it; the system controller provides it.
class IScanOperationInfo {
 public:
  virtual ~IScanOperationInfo() = default;
  virtual TProcessState ScanState() const = 0;
  // 1 current, 2 voltage, 3 ohmic.
  virtual int ScanType() const = 0;
  // Voltage scans follow each other without a pause (interval 0).
  virtual bool VoltageScansContinuous() const = 0;
  virtual bool AtexPresent() const = 0;
};

class TdmLang : public plat::TComponent {
 public:
  static TdmLang* Instance();
  // Creates the module when it does not exist and runs its start-up.
  static TdmLang& CreateInstance();
  static void DestroyInstance();

  TlxLangDispatcher* lxLangDispatcher = nullptr;
  TlxLang* lxLanguage = nullptr;

  // Start-up: the external language file, then the language of "quellmark.ini". From then on every
  // change of the language is kept in that file ([Program settings] Language).
  void DataModuleCreate();
  // Writes the active language into "quellmark.ini" when the file exists (the controller creates
  // it at start); a failed write is logged and the language stays as chosen.
  void KeepLanguage();
  // <program folder>/QFL/quellmark<major><minor><release>.lxb
  std::string GetLanguageFileName() const;
  void LoadLanguageFile();

  // The controller's translation hook: the key's text in the active language (empty when unknown).
  std::string Translate(std::string_view key) const;
  bool IsEnglish() const;
  // kind: 1 current, 2 voltage, 3 ohmic, 4 temperature; the direction adds "(Low)"/"(High)".
  std::string GetAlarmDescription(int kind, TAlarmDirection direction) const;
  // "System is NOT running", or "Monitoring %s" with the scan's operation; empty for an object that
  // does not describe a scan.
  std::string GetOperationText(const plat::TObject* aController) const;
  // One line "CU %d - Set Unit Address failed" per control unit, joined by CR.
  std::string GetStartupErrorMessage(const std::vector<int>& controlUnits, bool defaultLanguage) const;

 private:
  TdmLang();
};
QM_DECLARE_TYPEINFO(TdmLang);

// The text of a key: in the default language with aDefaultLanguage, else in the active language
// (falling back to English). Leaves `text` unchanged when the module does not exist.
void GetLangText(std::string_view aKey, bool aDefaultLanguage, std::string& text);
// GetLangText with aDefaultLanguage true.
void GetLangStringValue(std::string_view aKey, std::string& text);
// The text of a link result code (0..13 and 50); empty for other codes.
void GetCommsErrorText(int resultCode, bool aDefaultLanguage, std::string& text);
std::string GetCommsErrorText(int resultCode, bool aDefaultLanguage);
// The name of one measuring ability of a DCM: 1 ohmic, 2 voltage, 4 temperature, 8 ripple,
// 16 "ATEX"; empty for any other value.
void GetUnitOptionText(uint8_t optionBit, std::string& text);

// A form's translation component: created on aForm (which owns it) under aName, filled with the
// form class's entries of the program's language data (read once per process), linked to the
// module's dispatcher and, as its common container, to the module's table (dialog captions and
// locales), and applied to the form: every caption, hint, list and font its entries name follows
// the active language from now on, written only where it differs. Without the module it answers
// in English. Create it after the controls it names. Forms of every layer get theirs here. Main
// thread.
TlxLangLinked* CreateFormLangLinked(plat::TComponent& aForm, const std::string& aName = "lxLang1");

// Applies the active language to the form again, for a form that rewrote one of its texts itself
// (a caption it formats, a title its owner gave). Called from the form's own language-change
// handler it applies once: the nested change event it raises is not applied again.
void ApplyFormLangTexts(TlxLangLinked& aLang, plat::TComponent& aForm, const std::string& aFormClass);
