#pragma once
// The character-driven state machine behind parsing and path evaluation. Most callers use
// ParseJson or the path operations of TJsonObject; the tokenizer is public for callers that feed
// text in pieces (ParseEx with a length, as stream parsing does) and want the error reason.

#include <cstdint>
#include <string>

#include "lib/json/Json.h"

namespace qmjson {

enum TJsonTokenerState : uint8_t {
  tsEatws, tsStart, tsFinish, tsNull, tsCommentStart, tsComment, tsCommentEol, tsCommentEnd,
  tsString, tsStringEscape, tsIdentifier, tsEscapeUnicode, tsEscapeHexadecimal, tsBoolean, tsNumber,
  tsArray, tsArrayAdd, tsArraySep, tsObjectFieldStart, tsObjectField, tsObjectUnquotedField,
  tsObjectFieldEnd, tsObjectValue, tsObjectValueAdd, tsObjectSep, tsEvalProperty, tsEvalArray,
  tsEvalMethod, tsParamValue, tsParamPut, tsMethodValue, tsMethodPut
};

enum TJsonTokenizerError : uint8_t {
  teSuccess, teContinue, teDepth, teParseEof, teParseUnexpected, teParseNull, teParseBoolean,
  teParseNumber, teParseArray, teParseObjectKeyName, teParseObjectKeySep, teParseObjectValueSep,
  teParseString, teParseComment, teEvalObject, teEvalArray, teEvalMethod, teEvalInt
};

// One nesting level.
struct TJsonTokenerSrec {
  TJsonTokenerState state = tsEatws;
  TJsonTokenerState saved_state = tsStart;
  IJsonObject obj;
  IJsonObject current;
  std::u16string field_name;
  IJsonObject parent;
  IJsonObject gparent;
  bool indexed = false;  // obj holds an index from brackets (which may have evaluated to nothing)
};

class TJsonTokenizer {
 public:
  static constexpr int kMaxDepth = 32;

  TJsonTokenizer() { Reset(); }
  TJsonTokenizer(const TJsonTokenizer&) = delete;
  TJsonTokenizer& operator=(const TJsonTokenizer&) = delete;
  void Reset();
  void ResetLevel(int adepth);

  std::u16string pb;  // token buffer
  int depth = 0;
  int is_double = 0;
  int floatcount = -1;
  int st_pos = 0;
  int64_t char_offset = 0;
  TJsonTokenizerError err = teSuccess;
  char16_t ucs_char = 0;
  char16_t quote_char = 0;
  TJsonTokenerSrec stack[kMaxDepth];
  IJsonObject handed;  // the value a finished level hands to its parent
  int nesting = 0;     // open path indexes and method arguments

  // The machine itself; `toNul` makes the end of the text act as a NUL.
  IJsonObject Run(const char16_t* str, int64_t size, bool toNul, bool strict, const IJsonObject& This,
                  TJsonFindOptions options, const IJsonObject& put, TJsonType dt);
};

}  // namespace qmjson
