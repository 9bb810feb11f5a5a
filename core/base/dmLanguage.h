#pragma once
// Text lookup by key ("IDS_" and a number, or a named key such as "lblVoltage") through the
// process-wide language data module. Non-window code gets every user-visible text here. The texts
// come from a replaceable source: until the translation components are installed it is the table
// of built-in English texts.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/QMTypes.h"

// Where the texts come from.
class ILangTextSource {
 public:
  virtual ~ILangTextSource() = default;
  // The text of a key in the active language (falling back to the default language and then to
  // English) or, with defaultLanguage, in the default language. False when the key is unknown.
  virtual bool GetText(std::string_view key, bool defaultLanguage, std::string& text) const = 0;
  // 1 English, 2 French, 3 Chinese, 4 Korean, 5 Japanese.
  virtual int ActiveLanguage() const = 0;
};

// The built-in English texts.
class TBuiltInEnglishTexts final : public ILangTextSource {
 public:
  bool GetText(std::string_view key, bool defaultLanguage, std::string& text) const override;
  int ActiveLanguage() const override { return 1; }
};

// The language data module. One instance exists from start-up to the end of the process
// (CreateInstance); the routines below leave their result unchanged while it does not exist.
// Lookups read the source installed at the time; installing a new source is done on the main
// thread before workers start or through a new immutable source object.
class TdmLang {
 public:
  static TdmLang* Instance();
  static TdmLang& CreateInstance();
  static void DestroyInstance();

  // Installs the text source (nullptr: the built-in English texts).
  void SetSource(std::shared_ptr<const ILangTextSource> source);
  std::shared_ptr<const ILangTextSource> Source() const;

  // The text of a key in the active language; the key itself when it is unknown.
  std::string Translate(std::string_view key) const;
  bool IsEnglish() const;
  // kind: 1 current, 2 voltage, 3 ohmic, 4 temperature; the direction adds "(Low)"/"(High)".
  std::string GetAlarmDescription(int kind, TAlarmDirection direction) const;
  // One line "CU %d - Set Unit Address failed" per control unit, joined by CR.
  std::string GetStartupErrorMessage(const std::vector<int>& controlUnits, bool defaultLanguage) const;

 private:
  TdmLang();
  mutable std::mutex sourceMutex_;
  std::shared_ptr<const ILangTextSource> source_;
};

// The text of a key: in the default language with aDefaultLanguage, else in the active language.
// Leaves `text` unchanged when the module does not exist or the key is unknown.
void GetLangText(std::string_view aKey, bool aDefaultLanguage, std::string& text);
// GetLangText with aDefaultLanguage true.
void GetLangStringValue(std::string_view aKey, std::string& text);
// The text of a link result code (0..13 and 50); empty for other codes.
void GetCommsErrorText(int resultCode, bool aDefaultLanguage, std::string& text);
std::string GetCommsErrorText(int resultCode, bool aDefaultLanguage);
// The name of one measuring ability of a DCM: 1 ohmic, 2 voltage, 4 temperature, 8 ripple,
// 16 "ATEX"; empty for any other value.
void GetUnitOptionText(uint8_t optionBit, std::string& text);
