# Writes the bytes of IN as a C++ array into OUT (function LanguageDataBytes).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from the language data file; do not edit.\n#include <string_view>\n"
  "namespace {\nconst unsigned char kData[${size} + 1] = {\n${body}0};\n}\n"
  "std::string_view LanguageDataBytes() { return {reinterpret_cast<const char*>(kData), ${size}}; }\n")
