#pragma once
// How the windows name a field in their messages (the settings forms, the system test, the hardware
// search): by the captions the operator sees beside it (its group's and its label's), so a message
// about a refused entry says which field it means in the language shown. Main thread (the captions
// are the forms').

#include <initializer_list>
#include <string>
#include <string_view>

namespace plat {

// The captions on one line: blanks and line breaks as one blank, a label's closing colon dropped,
// empty ones left out, the rest joined by " - " ("Voltage ( V ) - High limit").
std::string FieldName(std::initializer_list<std::string_view> aCaptions);
// A message about one field: its name on the first line, the text below.
std::string FieldMessage(std::string_view aFieldName, std::string_view aText);
// An entry as a message quotes it: without the blanks around it.
std::string Typed(std::string_view aEntry);

}  // namespace plat
