#pragma once
// The files of the built-in web client, embedded at build time under names such as
// "ALARMS/INDEX.HTML"; looked up without regard to letter case. Any thread; the table is constant.

#include <string>
#include <string_view>

// The bytes of the resource of that name; null when there is none.
const std::string* FindWebResource(std::string_view aName);
