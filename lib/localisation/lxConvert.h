#pragma once
// Conversions between text and binary language files as a whole, for the language-file tool and
// the tests: every owner class of a text file becomes one entry of a binary file (a TlxLang for
// the language data module "TdmLang", a TlxLangLinked for forms), and back. Main thread only.
//
// A conversion either keeps everything or refuses with ELanguageError naming what it cannot keep:
// a file converted and converted back holds the same entries with the same texts (a language
// without text being the same whether an entry names it or not), and the text form of a
// converted file converts to itself again byte for byte. Nothing is escaped in a way that readers of either format would not read
// back: a text file takes another value separator when a text holds "~!@#", and control
// characters that would end or split an entry, or come back as other characters, are refused.

#include <string>
#include <string_view>
#include <vector>

// The owner classes that the keys of a text language file name, sorted and each once (owners
// that differ in letter case only are one, as the loaders match them).
std::vector<std::string> OwnerClassesOfTextFile(std::string_view TextBytes);
// The bytes of a binary language file holding every owner class of a text file, each entry with one
// text per language (an empty one for a language the text file gives none), as the binary files
// that BinaryFileToText reads back have them: text -> binary -> text -> binary gives the first
// binary's entries again. Raises
// ELanguageError on what the binary form cannot hold as it is: a section or line that no reader
// takes, a key named twice, a key without owner and entry, a control character in an identifier
// or text, dialog captions or locales of another owner than TdmLang, and whatever would not come
// back the same (a text that its language's code page cannot hold, texts beyond the languages).
std::string TextFileToBinary(std::string_view TextBytes);
// The bytes of a text language file holding every entry of a binary file: separator "~!@#", or
// "~!@#1", "~!@#2" ... when a text holds it; each language in its code page when every entry
// stores its texts so and they fit, else UTF-8; the file's fixed languages as Language_Fixed<n>.
// Raises ELanguageError on a damaged file and on entries that a text file cannot hold (a language
// name, identifier or text that is not UTF-8 among them). Each entry is written once: the time
// and memory grow with the file.
std::string BinaryFileToText(std::string_view BinaryBytes);
// The language names of a text or binary language file (binary: those of its first entry).
std::vector<std::string> LanguageNamesOfFile(std::string_view Bytes, bool Binary);
