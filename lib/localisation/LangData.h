#pragma once
// The program's language data (data/quellmark.lang), built into the program: the message texts and
// dialog captions of the language data module in five languages, in the text language file layout.

#include <string_view>

std::string_view LanguageDataBytes();
