#pragma once
// In-place JSON parsing: the next value of a JSON text, and skipping whole arrays and objects.
// Values are returned as pointers into the caller's buffer, ended by overwriting their separator
// with a zero byte; strings are unescaped in place; true and false become "1" and "0". The text
// ends at its zero byte. White space is every byte from 1 to 32.

#include <cstddef>

namespace kor {

// The value at P (in place), or null for null, a malformed value or the end of the text.
// Next: the byte after the separator (null when the text ends there or the value is unterminated);
// WasString: the value was a JSON string; EndOfObject: the separator (',', ':', ']' or '}').
char* GetJSONField(char* P, char** Next = nullptr, bool* WasString = nullptr, char* EndOfObject = nullptr);
// The same, with After the byte after the separator even when that is the end of the text (null
// only when no separator was found).
char* GetJSONFieldOrEnd(char* P, char** After, bool* WasString = nullptr, char* EndOfObject = nullptr);
// P at an opening double quote: the position of the closing one, which is the first double quote
// preceded by an even number of backslashes; null when the text ends first.
const char* GotoEndOfJSONString(const char* P);
// The position after the JSON array or object that starts at P (after white space); null when P
// does not start one, the text ends first, or a token is not allowed.
const char* JSONSkipObjectOrArray(const char* P);

}  // namespace kor
