#pragma once
// Text encodings. Inside the program text is UTF-8 (std::string) or, where a model works on UTF-16
// code units, std::u16string. "ANSI" is Windows-1252. Single-byte Windows pages use our own tables;
// every other code page goes through iconv.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

inline constexpr int CP_ACP = 0;  // the system ANSI code page
inline constexpr int CP_UTF8 = 65001;
inline constexpr int CP_UTF7 = 65000;
inline constexpr int CP_UTF16LE = 1200;
inline constexpr int CP_UTF16BE = 1201;
inline constexpr int CP_UTF32LE = 12000;
inline constexpr int CP_UTF32BE = 12001;
inline constexpr int CP_ASCII = 20127;
inline constexpr int CP_LATIN1 = 28591;

// The system ANSI code page of the program: 1252.
int SystemAnsiCodePage();
// The character set of the system's locale, as the environment names it for LC_CTYPE (LC_ALL,
// LC_CTYPE, LANG), as a code page: CP_UTF8 on Debian's usual locales, CP_ASCII in the C locale.
// Read afresh at each call, without touching the process's locale. A locale that is not installed
// is taken by the charset its name gives ("xx_YY.UTF-8"); a set this program cannot name is
// CP_ASCII, whose escapes a reader can always take back.
int LocaleCodePage();
// The code page of a charset as the C library names it (nl_langinfo(CODESET): "UTF-8",
// "ANSI_X3.4-1968", "ISO-8859-15", "EUC-JP" ...), in any letter case and with or without its
// dashes and underscores; 0 for a set it does not know.
int CodePageOfCharset(std::string_view name);
// True when text in the code page can be converted.
bool IsCodePageSupported(int codePage);
// True for code pages where every byte is one character.
bool IsSingleByteCodePage(int codePage);

// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD per bad sequence; an unpaired surrogate
// becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// The same conversion appended to `out` (whose room a caller can reuse from call to call).
void AppendUtf16AsUtf8(std::string& out, std::u16string_view utf16);
void AppendUtf8(std::string& out, char32_t codePoint);
bool IsValidUtf8(std::string_view text);
// No byte above 0x7F: the text reads the same in every code page this program uses.
bool IsAscii(std::string_view text);
// Decodes the UTF-8 sequence at text[i] and moves i past it; -1 for an invalid sequence (i then
// moves past its longest valid start). i must be below text.size().
int32_t NextUtf8(std::string_view text, size_t& i);

// Bytes of a code page -> Unicode. Undecodable bytes become U+FFFD.
std::u16string CodePageToUtf16(std::string_view bytes, int codePage);
std::string CodePageToUtf8(std::string_view bytes, int codePage);
// Unicode -> bytes of a code page. Characters the page lacks become '?'; `lossless` (when given)
// tells whether every character was kept.
std::string Utf16ToCodePage(std::u16string_view text, int codePage, bool* lossless = nullptr);
std::string Utf8ToCodePage(std::string_view utf8, int codePage, bool* lossless = nullptr);

inline std::string AnsiToUtf8(std::string_view ansi) { return CodePageToUtf8(ansi, CP_ACP); }
inline std::string Utf8ToAnsi(std::string_view utf8, bool* lossless = nullptr) {
  return Utf8ToCodePage(utf8, CP_ACP, lossless);
}

// Incremental decoding of a byte stream: a character split between two buffers is kept until the
// rest arrives, so multi-byte code pages are never cut at buffer ends.
class CodePageDecoder {
 public:
  explicit CodePageDecoder(int codePage);
  ~CodePageDecoder();
  CodePageDecoder(const CodePageDecoder&) = delete;
  CodePageDecoder& operator=(const CodePageDecoder&) = delete;

  int codePage() const { return codePage_; }
  bool ok() const;
  // Appends the characters of `bytes` to `out`; an incomplete character at the end is kept.
  void Decode(std::string_view bytes, std::u16string& out);
  // Ends the stream: a kept incomplete character becomes U+FFFD.
  void Finish(std::u16string& out);

 private:
  struct Impl;
  int codePage_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
