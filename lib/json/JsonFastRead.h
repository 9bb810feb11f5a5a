#pragma once
// The parser's quick road for whole documents in plain JSON (what the program's peers send and its
// own writer produces): one pass over the text, values built as they are read, without the
// tokenizer's character-by-character state machine. Whatever goes beyond plain JSON (comments,
// single quotes, unquoted names and values, \x escapes, a NUL, nesting past the tokenizer's depth)
// and every malformed text makes it give up with an empty reference, and the tokenizer reads the
// text from the start: results and failures are the tokenizer's in every case.
//
// Internal to the JSON library; any thread.

#include <cstdint>
#include <string_view>

#include "lib/json/Json.h"

namespace qmjson::detail {

// UTF-8 decoded as ParseJson decodes it (invalid sequences become U+FFFD).
IJsonObject ReadPlainJson(std::string_view utf8);
IJsonObject ReadPlainJson(std::u16string_view text);

// The order of two member names of equal hash: their UTF-16 units compared up to the first NUL
// of either, as the member table compares them.
int CompareMemberNames(std::u16string_view a, std::u16string_view b);

// The value of a number token (ASCII number characters) as the tokenizer reads it: integers that
// overflow 64 bits become doubles, up to four decimals a currency value, a token that is no
// well-formed number the value of its longest numeric prefix, or 0. `isDouble` and `floatCount`
// are the tokenizer's account of the token ('.' or an exponent seen; digits after the point, -1
// past four or after an exponent).
IJsonObject NumberTokenValue(const char* b, const char* e, int isDouble, int floatCount, bool& isInt,
                             int64_t& intValue);

}  // namespace qmjson::detail
