#pragma once
// How the windows name a field in their messages (the settings forms, the system test, the hardware
// search): by the captions the operator sees beside it (its group's and its label's), so a message
// about a refused entry says which field it means in the language shown. Main thread (the captions
// are the forms').

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/Dialogs.h"

namespace plat {

class TEdit;

// The captions on one line: blanks and line breaks as one blank, a label's closing colon dropped,
// empty ones left out, the rest joined by " - " ("Voltage ( V ) - High limit").
std::string FieldName(std::initializer_list<std::string_view> aCaptions);
// A message about one field: its name on the first line, the text below.
std::string FieldMessage(std::string_view aFieldName, std::string_view aText);
// An entry as a message quotes it: without the blanks around it.
std::string Typed(std::string_view aEntry);
// Refuses the entry of a field: one box (FieldMessage: the field's name, then the text; the text
// alone without a name) with OK, then the focus back in the field with its text selected, for the
// operator to put it right.
void RefuseEntry(TEdit& aField, std::string_view aFieldName, std::string_view aText,
                 TMsgDlgType aType = TMsgDlgType::mtError);

}  // namespace plat
