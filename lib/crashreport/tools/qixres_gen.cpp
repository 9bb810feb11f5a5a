// qixres_gen TABLE OUTPUT.cpp: turns a text table of crash-reporter settings into a C++ source
// that puts their binary form stream into the ELF section ".qixres.RCDATA.TQIXEXCEPT" of the
// program or library it is compiled into.
// qixres_gen --forms TABLE OUTPUT.cpp: the assistant forms of a table, each in its section
// ".qixres.RCDATA.TQE<NAME IN UPPER CASE>" (the table's own comment says how it is written).
//
// Table: one setting a line, "key type value" ('#' starts a comment line); type bool (true or
// false), int (32-bit) or str (the rest of the line; \r, \n and \\ are escapes; stored as
// Windows-1252 text of type 12). The stream: "TPF0", the class name TQixExcept, the object name
// qixExcept, the entries in table order, and a 0 byte.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/CodePage.h"

namespace {

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "qixres_gen: %s: %s\n", where.c_str(), what.c_str());
  std::exit(1);
}

void PutLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
}

std::string Unescape(const std::string& text, const std::string& where) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) Fail(where, "a backslash ends the line");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '\\': out += '\\'; break;
      default: Fail(where, std::string("unknown escape \\") + text[i]);
    }
  }
  return out;
}

void ShortText(std::string& out, const std::string& text, const std::string& where) {
  if (text.size() > 255) Fail(where, "a name of at most 255 bytes is needed");
  out += char(text.size());
  out += text;
}

// One form a section: "TPF0", the top object with its properties, its items as children.
// A boolean value: its own type code, true (9) or false (8).
void PutBool(std::string& out, const std::string& value, const std::string& where) {
  if (value != "true" && value != "false") Fail(where, "bool needs true or false");
  out += char(value == "true" ? 9 : 8);
}

int32_t ParseInt32(const std::string& value, const std::string& where) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
    Fail(where, "int needs a 32-bit decimal number");
  return int32_t(v);
}

int Forms(const char* tablePath, const char* outPath) {
  std::ifstream in(tablePath);
  if (!in) Fail(tablePath, "cannot be read");
  std::vector<std::pair<std::string, std::string>> forms;  // name, stream
  bool inItem = false;
  std::string line;
  int lineNo = 0;
  auto closeObject = [&] {
    if (forms.empty()) return;
    forms.back().second += char(0);  // end of properties
    if (inItem) forms.back().second += char(0);  // an item has no children
  };
  auto closeForm = [&] {
    if (forms.empty()) return;
    closeObject();
    forms.back().second += char(0);               // end of the form's children
    inItem = false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    const std::string where = std::string(tablePath) + ":" + std::to_string(lineNo);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    std::string key, type;
    words >> key >> type;
    std::string value;
    std::getline(words, value);
    const size_t start = value.find_first_not_of(" \t");
    value.erase(0, start == std::string::npos ? value.size() : start);
    if (key == "form") {
      closeForm();
      std::string klass = value;
      if (type.empty() || klass.empty()) Fail(where, "form needs a name and a class");
      std::string stream = "TPF0";
      ShortText(stream, klass, where);
      ShortText(stream, type, where);
      forms.emplace_back(type, stream);
      continue;
    }
    if (forms.empty()) Fail(where, "a form must come first");
    std::string& stream = forms.back().second;
    if (key == "item") {
      if (type.empty() || value.empty()) Fail(where, "item needs a name and a class");
      closeObject();
      ShortText(stream, value, where);
      ShortText(stream, type, where);
      inItem = true;
      continue;
    }
    ShortText(stream, key, where);
    if (type == "bool") {
      PutBool(stream, value, where);
    } else if (type == "int") {
      const int32_t v = ParseInt32(value, where);
      // The smallest integer type that holds it.
      if (v >= -128 && v <= 127) stream += char(2), PutLE(stream, uint32_t(v), 1);
      else if (v >= -32768 && v <= 32767) stream += char(3), PutLE(stream, uint32_t(v), 2);
      else stream += char(4), PutLE(stream, uint32_t(v), 4);
    } else if (type == "ident") {
      if (value.empty()) Fail(where, "ident needs a name");
      stream += char(7);
      ShortText(stream, value, where);
    } else if (type == "str") {
      bool lossless = true;
      const std::string ansi = plat::Utf8ToAnsi(Unescape(value, where), &lossless);
      if (!lossless) Fail(where, "the text has characters that Windows-1252 lacks");
      if (ansi.size() <= 255) {
        stream += char(6);
        ShortText(stream, ansi, where);
      } else {
        stream += char(12);
        PutLE(stream, uint32_t(ansi.size()), 4);
        stream += ansi;
      }
    } else {
      Fail(where, "unknown type '" + type + "'");
    }
  }
  closeForm();
  std::ostringstream out;
  out << "// Generated by qixres_gen --forms from " << tablePath << ": " << forms.size() << " forms.\n";
  for (const auto& [name, stream] : forms) {
    std::string upper = name;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    out << "__attribute__((section(\".qixres.RCDATA.TQE" << upper << "\"), used, aligned(1)))\n"
        << "static const unsigned char qixres_RCDATA_TQE" << upper << "[" << stream.size() << "] = {";
    for (size_t i = 0; i < stream.size(); ++i)
      out << (i % 16 == 0 ? "\n    " : " ") << unsigned(uint8_t(stream[i])) << ",";
    out << "\n};\n";
  }
  std::ofstream file(outPath, std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) Fail(outPath, "cannot be written");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--forms") return Forms(argv[2], argv[3]);
  if (argc != 3) {
    std::fprintf(stderr, "usage: qixres_gen [--forms] TABLE OUTPUT.cpp\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) Fail(argv[1], "cannot be read");
  std::string stream = "TPF0";
  stream += char(10);
  stream += "TQixExcept";
  stream += char(9);
  stream += "qixExcept";
  std::string line;
  int lineNo = 0, entries = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::string where = std::string(argv[1]) + ":" + std::to_string(lineNo);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    std::string key, type;
    words >> key >> type;
    std::string value;
    std::getline(words, value);
    value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size() : value.find_first_not_of(" \t"));
    if (key.empty() || key.size() > 255) Fail(where, "a key of 1 to 255 characters is needed");
    stream += char(key.size());
    stream += key;
    if (type == "bool") {
      PutBool(stream, value, where);
    } else if (type == "int") {
      const int32_t v = ParseInt32(value, where);
      stream += char(4);
      PutLE(stream, uint32_t(v), 4);
    } else if (type == "str") {
      bool lossless = true;
      const std::string ansi = plat::Utf8ToAnsi(Unescape(value, where), &lossless);
      if (!lossless) Fail(where, "the text has characters that Windows-1252 lacks");
      stream += char(12);
      PutLE(stream, uint32_t(ansi.size()), 4);
      stream += ansi;
    } else {
      Fail(where, "unknown type '" + type + "'");
    }
    ++entries;
  }
  stream += char(0);

  std::ostringstream out;
  out << "// Generated by qixres_gen from " << argv[1] << ": " << entries << " settings.\n"
      << "__attribute__((section(\".qixres.RCDATA.TQIXEXCEPT\"), used, aligned(1)))\n"
      << "static const unsigned char qixres_RCDATA_TQIXEXCEPT[" << stream.size() << "] = {";
  for (size_t i = 0; i < stream.size(); ++i)
    out << (i % 16 == 0 ? "\n    " : " ") << unsigned(uint8_t(stream[i])) << ",";
  out << "\n};\n";
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) Fail(argv[2], "cannot be written");
  return 0;
}
