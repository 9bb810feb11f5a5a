#pragma once
// In-place JSON parsing: the next value of a JSON text, and skipping whole arrays and objects.
// Values are returned as pointers into the caller's buffer, ended by overwriting their separator
// with a zero byte; strings are unescaped in place; true and false become "1" and "0". The text
// ends at its zero byte. White space is every byte from 1 to 32.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kor {

using TPUTF8CharDynArray = std::vector<char*>;

// The value at P (in place), or null for null, a malformed value, a string without its closing
// quote, or the end of the text.
// Next: the byte after the separator (null when the text ends there);
// WasString: the value was a JSON string; EndOfObject: the separator (',', ':', ']' or '}').
char* GetJSONField(char* P, char** Next = nullptr, bool* WasString = nullptr, char* EndOfObject = nullptr);
// The same, with After the byte after the separator even when that is the end of the text (null
// only when no separator was found).
char* GetJSONFieldOrEnd(char* P, char** After, bool* WasString = nullptr, char* EndOfObject = nullptr);
// GetJSONField that moves P to the next position itself. With HandleValuesAsObjectOrArray, a value
// starting with '[' or '{' is the whole nested text: it is ended by a zero byte after its closing
// bracket, the separator after it (white space skipped) is reported, WasString is False, and P moves
// past the separator. A nested value that cannot be skipped gives null.
char* GetJSONFieldOrNested(char*& P, char* EndOfObject = nullptr, bool* WasString = nullptr,
                           bool HandleValuesAsObjectOrArray = false);
// Decodes the members of the JSON object at (or after) P in place: Values gets one entry per name,
// in the names' order (member names compare without ASCII letter case), null for names not met.
// Returns the position after the object (a pointer to an empty text when the text ends there), or
// null when the object is malformed or ends before its closing '}'.
char* JSONDecode(char* P, std::span<const std::string_view> Names, TPUTF8CharDynArray& Values,
                 bool HandleValuesAsObjectOrArray = false);
// The same over a text variable, which is decoded in place (Values point into it).
char* JSONDecode(std::string& JSON, std::span<const std::string_view> Names, TPUTF8CharDynArray& Values,
                 bool HandleValuesAsObjectOrArray = false);
inline char* JSONDecode(char* P, std::initializer_list<std::string_view> Names, TPUTF8CharDynArray& Values,
                        bool HandleValuesAsObjectOrArray = false) {
  return JSONDecode(P, std::span<const std::string_view>(Names.begin(), Names.size()), Values,
                    HandleValuesAsObjectOrArray);
}
inline char* JSONDecode(std::string& JSON, std::initializer_list<std::string_view> Names,
                        TPUTF8CharDynArray& Values, bool HandleValuesAsObjectOrArray = false) {
  return JSONDecode(JSON, std::span<const std::string_view>(Names.begin(), Names.size()), Values,
                    HandleValuesAsObjectOrArray);
}
// The value of one named member (empty when absent), WasString whether it was a JSON string.
// The text at P is decoded in place as far as the member. True when the member was found.
bool JSONDecodeField(char* P, std::string_view FieldName, bool* WasString, std::string& Value,
                     bool HandleValuesAsObjectOrArray = false);
// False when the text is a JSON number (optional '-', digits without a leading 0, optional
// decimals and exponent), null, true or false, with nothing but white space around it; True when
// it must be written as a JSON string ("00", "-.5", "1e", "12a"...). False for null P.
bool IsJSONStringValue(const char* P);
// The position of the item that follows Count items of a flat JSON array (blanks after each ','
// skipped); null when the text or the array ends first.
const char* JSONSkipArrayItems(const char* P, int32_t Count);

// P at an opening double quote: the position of the closing one, which is the first double quote
// preceded by an even number of backslashes; null when the text ends first.
const char* GotoEndOfJSONString(const char* P);
// The position after the JSON array or object that starts at P (after white space); null when P
// does not start one, the text ends first, or a token is not allowed.
const char* JSONSkipObjectOrArray(const char* P);

}  // namespace kor
