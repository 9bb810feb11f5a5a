#pragma once
// Conversions between text and binary language files as a whole, for the language-file tool and
// the tests: every owner class of a text file becomes one entry of a binary file (a TlxLang for
// the language data module "TdmLang", a TlxLangLinked for forms), and back. Main thread only.

#include <string>
#include <string_view>
#include <vector>

// The owner classes that the keys of a text language file name, sorted and each once.
std::vector<std::string> OwnerClassesOfTextFile(std::string_view TextBytes);
// The bytes of a binary language file holding every owner class of a text file. Raises
// ELanguageError on data that the binary format cannot hold.
std::string TextFileToBinary(std::string_view TextBytes);
// The bytes of a text language file holding every entry of a binary file (separator "~!@#").
// Raises ELanguageError on a damaged file.
std::string BinaryFileToText(std::string_view BinaryBytes);
// The language names of a text or binary language file (binary: those of its first entry).
std::vector<std::string> LanguageNamesOfFile(std::string_view Bytes, bool Binary);
