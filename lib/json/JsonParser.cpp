// The tokenizer: one pass over the text with an explicit stack of 32 levels. Without a context value
// it parses JSON (leniently: comments, single quotes, \x escapes, trailing commas, and when not strict
// unquoted names and values); with one it evaluates a path against that value.

#include "platform/CodePage.h"
#include "lib/json/JsonTokenizer.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/json/JsonFastRead.h"
#include "lib/json/JsonStream.h"

namespace qmjson {

namespace {

// The vertical tab (11) and the blanks beyond ASCII are not in the set and so count as text.
inline bool IsBlank(char16_t c) { return c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

// The characters that end a name in a path. NUL is among them, so the end of the text closes the
// last name just as a '.' would.
inline bool IsDelimiter(char16_t c) {
  switch (c) {
    case 0: case 8: case 9: case 10: case 12: case 13: case 32:
    case u'"': case u'(': case u')': case u',': case u'.': case u':':
    case u'[': case u']': case u'{': case u'}':
      return true;
    default:
      return false;
  }
}

inline bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Looser than a number's grammar: a run like 1-2 is gathered as one token, and NumberTokenValue
// decides what it is worth.
inline bool IsNumberChar(char16_t c) {
  return IsDigit(c) || c == u'.' || c == u'e' || c == u'E' || c == u'+' || c == u'-';
}
inline bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
inline int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Number tokens: the token buffer holds only number characters, ASCII.
IJsonObject NumberValue(const std::u16string& pb, int is_double, int floatcount, bool& isInt, int64_t& intValue) {
  // A narrow copy on the stack (a heap one for absurdly long tokens).
  char local[64];
  std::string heap;
  char* s = local;
  if (pb.size() >= sizeof local) {
    heap.resize(pb.size());
    s = heap.data();
  }
  for (size_t i = 0; i < pb.size(); ++i) s[i] = static_cast<char>(pb[i]);
  return detail::NumberTokenValue(s, s + pb.size(), is_double, floatcount, isInt, intValue);
}

}  // namespace

namespace detail {

IJsonObject NumberTokenValue(const char* b, const char* e, int is_double, int floatcount, bool& isInt,
                             int64_t& intValue) {
  // std::from_chars takes no leading '+'.
  if (b < e && *b == '+') ++b;
  isInt = false;
  auto asDouble = [&]() {
    double d = 0;
    auto r = std::from_chars(b, e, d);
    // For a token that is no number at all `d` keeps its 0, and for one with a tail it holds the
    // value of the numeric prefix.
    if (r.ec != std::errc::result_out_of_range) return TJsonObject::Create(d);
    // Beyond a double's range: the value the conversion gives, marked, so that a reader for which
    // 1e-400 is not 0 (an alarm limit) can tell.
    return TJsonObject::CreateOutOfRange(std::strtod(std::string(b, e).c_str(), nullptr));
  };
  if (!is_double) {
    int64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec == std::errc() && r.ptr == e) {
      isInt = true;
      intValue = v;
      return TJsonObject::Create(static_cast<long long>(v));
    }
    if (r.ec == std::errc::result_out_of_range) {
      // Too large for 64 bits: keep the magnitude as a double.
      return asDouble();
    }
    // Reached by a token that is only partly a number: "12-3" gives 12 and a lone "-" gives 0.
    // Both still count as integers.
    isInt = true;
    intValue = r.ec == std::errc() ? v : 0;
    return TJsonObject::Create(static_cast<long long>(intValue));
  }
  // 12.5 has floatcount 1: its digits 125 are multiplied by 1000 to 125000 ten-thousandths. "1."
  // has floatcount 0 and becomes 10000. This way no binary fraction is involved.
  if (floatcount >= 0 && floatcount <= 4) {
    // The digits without the '.', read as an integer and scaled to ten-thousandths.
    char dlocal[64];
    std::string dheap;
    char* digits = dlocal;
    size_t len = static_cast<size_t>(e - b);
    if (len >= sizeof dlocal) {
      dheap.resize(len);
      digits = dheap.data();
    }
    // Only the first '.' is dropped. In "1.2.3" the second one stays among the digits, the integer
    // conversion stops there, and the token falls back to a double of 1.2.
    const char* dot = static_cast<const char*>(std::memchr(b, '.', len));
    size_t n = 0;
    for (const char* q = b; q < e; ++q)
      if (q != dot) digits[n++] = *q;
    int64_t v = 0;
    auto r = std::from_chars(digits, digits + n, v);
    if (r.ec == std::errc() && r.ptr == digits + n) {
      // 128 bits hold any 64-bit value times 10000. What then exceeds a currency becomes a double:
      // 1000000000000000.0 scales to 10^19, beyond the 64-bit limit.
      __int128 scaled = v;
      for (int i = floatcount; i < 4; ++i) scaled *= 10;
      if (scaled >= INT64_MIN && scaled <= INT64_MAX) return TJsonObject::CreateCurrency(static_cast<int64_t>(scaled));
    }
    return asDouble();
  }
  return asDouble();
}

}  // namespace detail

// A fresh level eats blanks first and then expects a value. Clearing the references also releases
// the values a finished level still held.
void TJsonTokenizer::ResetLevel(int adepth) {
  TJsonTokenerSrec& r = stack[adepth];
  r.state = tsEatws;
  r.saved_state = tsStart;
  r.obj.reset();
  r.current.reset();
  r.field_name.clear();
  r.parent.reset();
  r.gparent.reset();
  r.indexed = false;
}

// Levels above `depth` need no work, since tsFinish resets a level when it is left and DESCEND
// when it is entered.
void TJsonTokenizer::Reset() {
  for (int i = depth; i >= 0; --i) ResetLevel(i);
  depth = 0;
  err = teSuccess;
  handed.reset();
  nesting = 0;
}

// Looks at the same character again in the state just set. The jump reloads `r`, because `depth`
// may have changed.
#define REPROCESS goto redo
#define CONSUME goto consume
// Leaves the loop at once; with an error set, Run returns an empty reference.
#define FAIL(e)  \
  do {           \
    err = (e);   \
    goto out;    \
  } while (0)
// Blanks are eaten in tsEatws; when the character at hand is no blank and no comment, the state
// after them is entered at once.
#define EAT_THEN_REPROCESS                                   \
  do {                                                       \
    r->state = tsEatws;                                      \
    if (!IsBlank(c) && c != u'/') r->state = r->saved_state; \
    REPROCESS;                                               \
  } while (0)
// For values whose end shows only at the character after them, such as numbers and bare words:
// that character is not part of the value and is processed again.
#define FINISH_VALUE(v)         \
  do {                          \
    r->current = (v);           \
    r->saved_state = tsFinish;  \
    EAT_THEN_REPROCESS;         \
  } while (0)
// Opens a level for a nested value. `st` is the state in which the present level will take the
// finished value out of `handed`, so it is set before the step down.
#define DESCEND(st)                           \
  do {                                        \
    if (depth >= kMaxDepth - 1) FAIL(teDepth); \
    r->state = (st);                          \
    ++depth;                                  \
    ResetLevel(depth);                        \
    if (!IsBlank(c) && c != u'/') stack[depth].state = tsStart; \
    REPROCESS;                                \
  } while (0)

// Runs the state machine over one piece of text. Level stack, token buffer and counters are
// members, so after teContinue the next call goes on in the middle of a token. With `toNul` the
// end of the piece is read as a NUL and ends the text; without it, more may follow.
IJsonObject TJsonTokenizer::Run(const char16_t* str, int64_t size, bool toNul, bool strict,
                                const IJsonObject& This, TJsonFindOptions options,
                                const IJsonObject& put, TJsonType dt) {
  // Offset and error belong to the piece, while the stack is kept from the previous call.
  char_offset = 0;
  err = teSuccess;
  const bool pathMode = static_cast<bool>(This);
  TJsonTokenerSrec* r = nullptr;
  char16_t c = 0;

  for (;;) {
    if (!toNul && char_offset >= size) {
      TJsonTokenerSrec& top = stack[depth];
      // A piece is complete only when the top-level value has closed. A number at the very end
      // still gives teContinue, as its next digits may be in the next piece.
      err = (depth == 0 && top.state == tsEatws && top.saved_state == tsFinish) ? teSuccess : teContinue;
      break;
    }
    // Past the end a NUL stands in, so the states close their tokens in one way for both kinds of
    // ending.
    c = char_offset < size ? str[char_offset] : 0;

  redo:
    r = &stack[depth];
    switch (r->state) {
      case tsEatws:
        if (IsBlank(c)) CONSUME;
        if (c == u'/') {
          pb.assign(1, u'/');
          r->state = tsCommentStart;
          CONSUME;
        }
        r->state = r->saved_state;
        REPROCESS;

      case tsStart:
        switch (c) {
          case u'"':
          case u'\'':
            quote_char = c;
            pb.clear();
            r->state = tsString;
            CONSUME;
          case u'[':
            r->current = TJsonObject::Create(stArray);
            r->saved_state = tsArray;
            r->state = tsEatws;
            CONSUME;
          case u'{':
            r->current = TJsonObject::Create(stObject);
            r->saved_state = tsObjectFieldStart;
            r->state = tsEatws;
            CONSUME;
          case u'-':
            goto number_start;
          // A word is tried letter by letter and turns into a name at the first mismatch. Capitals
          // come here too, but the match is case-sensitive, so True becomes an identifier at its
          // first letter.
          case u't': case u'T': case u'f': case u'F':
            pb.clear();
            st_pos = 0;
            r->state = tsBoolean;
            REPROCESS;
          case u'n': case u'N':
            pb.clear();
            st_pos = 0;
            r->state = tsNull;
            REPROCESS;
          case u'(':
            if (depth == 0 && pathMode && This->DataType() == stMethod) {
              r->current = This;
              r->state = tsParamValue;
            }
            CONSUME;
          default:
            if (IsDigit(c)) {
              // On an object a path may begin with a digit, and is then a member name, not a
              // number.
              if (depth == 0 && pathMode && This->DataType() == stObject) {
                r->current = This;
                pb.clear();
                r->state = tsIdentifier;
                REPROCESS;
              }
              goto number_start;
            }
            pb.clear();
            r->state = tsIdentifier;
            REPROCESS;
        }
      // A floatcount of -1 means that no decimals are being counted; a '.' starts the count at 0.
      number_start:
        pb.clear();
        is_double = 0;
        floatcount = -1;
        r->state = tsNumber;
        REPROCESS;

      case tsFinish:
        if (depth == 0) goto out;
        // Hands the value to the level below through `handed`. The level is reset before the step
        // down, and the same character then goes to the state DESCEND left there, which stores the
        // value.
        handed = std::move(r->current);
        ResetLevel(depth);
        --depth;
        REPROCESS;

      case tsNull:
      case tsBoolean: {
        pb.push_back(c);
        size_t seen = static_cast<size_t>(st_pos) + 1;
        // Compares at most the word's own length, so the match still holds when `pb` already
        // contains the character after the word. That character decides the case below.
        auto matches = [&](std::u16string_view word) {
          size_t n = seen < word.size() ? seen : word.size();
          return std::u16string_view(pb).substr(0, n) == word.substr(0, n);
        };
        std::u16string_view word;
        if (r->state == tsNull) {
          if (matches(u"null")) word = u"null";
        } else if (matches(u"true")) {
          word = u"true";
        } else if (matches(u"false")) {
          word = u"false";
        }
        if (word.empty()) {
          // The character is taken back, because tsIdentifier will add it again.
          pb.pop_back();
          r->state = tsIdentifier;
          REPROCESS;
        }
        // All letters have matched and `c` is the character after them. In nullable it is an 'a',
        // so the word goes on as a name; `c` is already in `pb` and is consumed rather than
        // processed again.
        if (static_cast<size_t>(st_pos) == word.size()) {
          if (c == u'.' || c == u'_' || IsAsciiLetter(c) || c > 255) {
            r->state = tsIdentifier;  // the word starts a longer name
            CONSUME;
          }
          if (word == u"null") FINISH_VALUE(TJsonObject::Create(stNull));
          FINISH_VALUE(TJsonObject::Create(word == u"true"));
        }
        ++st_pos;
        CONSUME;
      }

      // The comment states leave `saved_state` alone, so after the comment tsEatws goes on to
      // whatever was expected before it. A '/' followed by neither '*' nor '/' is an error.
      case tsCommentStart:
        pb.push_back(c);
        if (c == u'*')
          r->state = tsComment;
        else if (c == u'/')
          r->state = tsCommentEol;
        else
          FAIL(teParseComment);
        CONSUME;

      case tsComment:
        pb.push_back(c);
        if (c == u'*') r->state = tsCommentEnd;
        CONSUME;

      case tsCommentEol:
        pb.push_back(c);
        if (c == u'\n') r->state = tsEatws;
        CONSUME;

      case tsCommentEnd:
        pb.push_back(c);
        r->state = c == u'/' ? tsEatws : tsComment;
        CONSUME;

      case tsString:
      case tsObjectField: {
        // Only the quote that opened the string closes it, so the other kind may stand inside
        // unescaped.
        if (c == quote_char) {
          if (r->state == tsString) {
            r->current = TJsonObject::Own(TJsonObject::New(stString, pb.data(), pb.size()));
            r->saved_state = tsFinish;
          } else {
            r->field_name = pb;
            r->saved_state = tsObjectFieldEnd;
          }
          r->state = tsEatws;
          CONSUME;
        }
        if (c == u'\\') {
          // The escape states return through `saved_state`. The string does not need it meanwhile,
          // as its closing quote sets it anew.
          r->saved_state = r->state;
          r->state = tsStringEscape;
          CONSUME;
        }
        // A NUL ends the text in the consume step, and with the string still open that gives
        // teParseEof.
        if (c == 0) {
          pb.push_back(c);
          CONSUME;
        }
        // Take the whole run of plain characters at once.
        int64_t j = char_offset + 1;
        // The run may reach the end of the piece. The string then stays open with its text in
        // `pb`, and the next piece adds to it.
        while (j < size) {
          char16_t d = str[j];
          if (d == quote_char || d == u'\\' || d == 0) break;
          ++j;
        }
        pb.append(str + char_offset, static_cast<size_t>(j - char_offset));
        // One short of the stop, since the consume step moves on by one.
        char_offset = j - 1;
        CONSUME;
      }

      case tsStringEscape:
        switch (c) {
          case u'b': pb.push_back(8); break;
          case u't': pb.push_back(9); break;
          case u'n': pb.push_back(10); break;
          case u'f': pb.push_back(12); break;
          case u'r': pb.push_back(13); break;
          case u'u':
            // Each escape gives one UTF-16 unit, so a character beyond U+FFFF is written as two
            // escapes whose units land side by side.
            ucs_char = 0;
            st_pos = 0;
            r->state = tsEscapeUnicode;
            CONSUME;
          case u'x':
            ucs_char = 0;
            st_pos = 0;
            r->state = tsEscapeHexadecimal;
            CONSUME;
          default: pb.push_back(c); break;
        }
        r->state = r->saved_state;
        CONSUME;

      case tsEscapeUnicode:
      case tsEscapeHexadecimal: {
        int v = HexValue(c);
        if (v < 0) FAIL(teParseString);
        int digits = r->state == tsEscapeUnicode ? 4 : 2;
        ucs_char = static_cast<char16_t>(ucs_char | (v << (4 * (digits - 1 - st_pos))));
        if (++st_pos == digits) {
          pb.push_back(ucs_char);
          r->state = r->saved_state;
        }
        CONSUME;
      }

      case tsNumber:
        if (IsNumberChar(c)) {
          // Take the whole run of number characters at once.
          int64_t j = char_offset;
          do {
            char16_t d = str[j];
            if (IsDigit(d)) {
              // The fifth decimal sets the count to -1, where it stays for the digits that follow,
              // so 1.23456 becomes a double and not a currency.
              if (floatcount >= 0 && ++floatcount > 4) floatcount = -1;
            } else if (d == u'.') {
              is_double = 1;
              floatcount = 0;
            } else if (d == u'e' || d == u'E') {
              is_double = 1;
              floatcount = -1;
            }
            ++j;
          } while (j < size && IsNumberChar(str[j]));
          pb.append(str + char_offset, static_cast<size_t>(j - char_offset));
          char_offset = j - 1;
          CONSUME;
        }
        {
          // `c` is the first character after the token, so the token is complete even if it came
          // in several pieces.
          bool isInt = false;
          int64_t iv = 0;
          IJsonObject v = NumberValue(pb, is_double, floatcount, isInt, iv);
          if (pathMode && depth == 0 && isInt && This->DataType() == stArray) {
            // A path that is a number on an array: the element at that index.
            TJsonArray* a = This->AsArray();
            // Brought into the range of an int before the cast: negative indexes become -1 and
            // huge ones INT_MAX - 1. The put below then checks the original value too, so that a
            // clamped index is not written to.
            int idx = iv < 0 ? -1 : (iv > INT_MAX - 1 ? INT_MAX - 1 : static_cast<int>(iv));
            if ((options & foPutValue) && nesting == 0) {
              if (idx >= 0 && iv <= INT_MAX - 1) a->PutO(idx, put);
              v = a->GetO(idx);
            } else if ((options & foDelete) && nesting == 0) {
              v = a->Delete(idx);
            } else {
              v = a->GetO(idx);
            }
          }
          FINISH_VALUE(std::move(v));
        }

      case tsArray:
        // Also reached after a comma, which is why [1,2,] is accepted and has two elements.
        if (c == u']') {
          r->saved_state = tsFinish;
          r->state = tsEatws;
          CONSUME;
        }
        // Whatever else stands here begins an element. It is read on a level of its own, and this
        // level continues in tsArrayAdd.
        DESCEND(tsArrayAdd);

      case tsArrayAdd:
        r->current->AsArray()->Add(std::move(handed));
        r->saved_state = tsArraySep;
        EAT_THEN_REPROCESS;

      case tsArraySep:
        if (c == u']')
          r->saved_state = tsFinish;
        else if (c == u',')
          r->saved_state = tsArray;
        else
          FAIL(teParseArray);
        r->state = tsEatws;
        CONSUME;

      case tsObjectFieldStart:
        if (c == u'}') {
          r->saved_state = tsFinish;
          r->state = tsEatws;
          CONSUME;
        }
        if (c == u'"' || c == u'\'') {
          quote_char = c;
          pb.clear();
          r->state = tsObjectField;
          CONSUME;
        }
        // With `strict` an ASCII name must be quoted. NUL is a delimiter, so a text that ends
        // right after '{' or a comma fails here.
        if (c < 256 && (IsDelimiter(c) || strict)) FAIL(teParseObjectKeyName);
        pb.clear();
        r->state = tsObjectUnquotedField;
        REPROCESS;

      // An unquoted name runs up to the ':' and keeps the blanks in it, even those just before the
      // colon: {a b : 1} names the member "a b ". A ':' inside the name needs a backslash.
      case tsObjectUnquotedField:
        if (c == 0 || c == u':') {
          r->field_name = pb;
          r->saved_state = tsObjectFieldEnd;
          r->state = tsEatws;
          REPROCESS;
        }
        if (c == u'\\') {
          r->saved_state = tsObjectUnquotedField;
          r->state = tsStringEscape;
          CONSUME;
        }
        pb.push_back(c);
        CONSUME;

      case tsObjectFieldEnd:
        if (c != u':') FAIL(teParseObjectKeySep);
        r->saved_state = tsObjectValue;
        r->state = tsEatws;
        CONSUME;

      case tsObjectValue:
        DESCEND(tsObjectValueAdd);

      case tsObjectValueAdd:
        r->current->AsObject()->PutOwned(std::move(r->field_name), std::move(handed));
        // A string that has been moved from has no specified content, so it is cleared before the
        // next name.
        r->field_name.clear();
        r->saved_state = tsObjectSep;
        EAT_THEN_REPROCESS;

      case tsObjectSep:
        if (c == u'}')
          r->saved_state = tsFinish;
        else if (c == u',')
          r->saved_state = tsObjectFieldStart;
        else
          FAIL(teParseObjectValueSep);
        r->state = tsEatws;
        CONSUME;

      case tsIdentifier:
        // When parsing, an unquoted value ends at a character that its container gives a meaning:
        // ',' or ']' in an array, ',' or '}' in an object. At the top level only a NUL ends it, so
        // a,b is one string there.
        if (!pathMode) {
          if (c < 256) {
            bool ends = c == 0;
            if (!ends && depth > 0) {
              // The level below already holds the state that DESCEND set for taking this value,
              // which tells what kind of container it is.
              TJsonTokenerState up = stack[depth - 1].state;
              if (up == tsArrayAdd)
                ends = c == u',' || c == u']';
              else if (up == tsObjectValueAdd)
                ends = c == u',' || c == u'}';
            }
            // An empty text also arrives here when not strict, with nothing in `pb`, and gives an
            // empty string value.
            if (ends) {
              if (strict) FAIL(teParseString);
              // Blanks before the value were eaten earlier; those gathered after it are removed
              // here. Tabs are not among them and stay.
              while (!pb.empty() && (pb.back() == u'\r' || pb.back() == u'\n' || pb.back() == u' '))
                pb.pop_back();
              FINISH_VALUE(TJsonObject::Own(TJsonObject::New(stString, pb.data(), pb.size())));
            }
          }
          if (c == u'\\') {
            r->saved_state = tsIdentifier;
            r->state = tsStringEscape;
            CONSUME;
          }
          pb.push_back(c);
          CONSUME;
        }
        // In a path a delimiter ends the name, and what happens next depends on the type of the
        // value reached. A backslash keeps a delimiter in the name: a\.b is the member "a.b".
        if (c < 256 && IsDelimiter(c)) goto path_delimiter;
        if (c == u'\\') {
          r->saved_state = tsIdentifier;
          r->state = tsStringEscape;
          CONSUME;
        }
        pb.push_back(c);
        CONSUME;

      case tsEvalProperty:
      case tsEvalArray: {
        bool wantObject = r->state == tsEvalProperty;
        TJsonType want = wantObject ? stObject : stArray;
        if (!r->current) {
          // Creates a missing container on the way: with foCreatePath, a.b on an empty object
          // first puts an object under "a". `pb` still holds the name just read, which is why it
          // is cleared only further down.
          if ((options & foCreatePath) && r->parent && r->parent->DataType() == stObject) {
            r->current = TJsonObject::Create(want);
            r->parent->AsObject()->PutO(pb, r->current);
          } else {
            FAIL(wantObject ? teEvalObject : teEvalArray);
          }
        } else if (r->current->DataType() != want) {
          FAIL(wantObject ? teEvalObject : teEvalArray);
        }
        pb.clear();
        r->state = wantObject ? tsIdentifier : tsParamValue;
        REPROCESS;
      }

      case tsParamValue:
        if (c == u']') {
          r->obj.reset();  // empty brackets: the last element
          r->indexed = false;
          r->state = tsIdentifier;
          CONSUME;
        }
        // While `nesting` is above 0, puts and deletes are held back, so an index or argument is
        // evaluated without taking the action meant for the end of the path. In list[pos] the name
        // pos is looked up in the value the whole path started from.
        ++nesting;
        DESCEND(tsParamPut);

      case tsParamPut:
        r->obj = std::move(handed);
        r->indexed = true;
        --nesting;
        r->saved_state = tsIdentifier;
        if (c != u']') FAIL(teEvalArray);
        r->state = tsEatws;
        CONSUME;

      case tsEvalMethod:
        if (!r->current || r->current->DataType() != stMethod) FAIL(teEvalMethod);
        // Collects the arguments. The call itself waits for the next delimiter, when the method
        // has become the parent.
        r->obj = TJsonObject::Create(stArray);
        r->state = tsMethodValue;
        REPROCESS;

      case tsMethodValue:
        if (c == u')') {
          r->state = tsIdentifier;
          CONSUME;
        }
        ++nesting;
        DESCEND(tsMethodPut);

      case tsMethodPut:
        r->obj->AsArray()->Add(std::move(handed));
        --nesting;
        if (c == u')') {
          // A single argument is passed as it is and several as an array: f(1) gets 1, f(1,2) gets
          // [1,2]. With f() the array stays empty.
          if (r->obj->AsArray()->Length() == 1) r->obj = r->obj->AsArray()->GetO(0);
          r->saved_state = tsIdentifier;
        } else if (c == u',') {
          r->saved_state = tsMethodValue;
        } else {
          FAIL(teEvalMethod);
        }
        r->state = tsEatws;
        CONSUME;
    }
    // (every state leaves through REPROCESS, CONSUME or out)

  path_delimiter: {
    const bool active = nesting == 0;
    // Both move up one step. `parent` becomes the value this step is applied to, or the starting
    // value at first, and `gparent` the one before it, which a method receives as its owner.
    r->gparent = r->parent;
    r->parent = r->current ? r->current : This;
    TJsonObject* par = r->parent.get();
    auto callMethod = [&]() {
      // Holds the method value during the call, as the result replaces `current` afterwards.
      IJsonObject m = r->current;
      IJsonObject result;
      TJsonMethod method = m->AsMethod();
      if (method) method(r->gparent, r->obj, result);
      r->current = std::move(result);
      r->obj.reset();
    };
    switch (par->DataType()) {
      case stObject: {
        TJsonTableString* t = par->AsObject();
        // Looks the name up before the delimiter is judged: '.', '[' and '(' only set the state
        // that will check the type found.
        if (!pb.empty()) r->current = t->GetO(pb);
        if (c == u'.') {
          r->state = tsEvalProperty;
          CONSUME;
        }
        if (c == u'[') {
          r->state = tsEvalArray;
          CONSUME;
        }
        if (c == u'(') {
          r->state = tsEvalMethod;
          CONSUME;
        }
        // No further step follows, so this is the member the path means. Creating happens only
        // when it is absent; an existing value is kept whatever its type.
        if ((options & foPutValue) && active) {
          t->PutO(pb, put);
        } else if ((options & foDelete) && active) {
          FINISH_VALUE(t->Delete(pb));
        } else if ((options & foCreatePath) && !t->GetO(pb)) {
          t->PutO(pb, TJsonObject::Create(dt));
        }
        FINISH_VALUE(t->GetO(pb));
      }
      case stArray: {
        TJsonArray* a = par->AsArray();
        if (r->indexed) {
          IJsonObject index = std::move(r->obj);
          r->indexed = false;
          // The index must be a non-negative integer value. 1.0 is read as a currency and fails,
          // as does a name that leads to nothing.
          if (!index || index->DataType() != stInt || index->AsInteger() < 0) FAIL(teEvalInt);
          int64_t iv = index->AsInteger();
          // Indexes beyond an int are lowered to INT_MAX - 1, so the cast cannot wrap.
          int idx = iv > INT_MAX - 1 ? INT_MAX - 1 : static_cast<int>(iv);
          r->current = a->GetO(idx);
          if (c == u'(') {
            r->state = tsEvalMethod;
            CONSUME;
          }
          if (c == u'.') {
            if (!r->current) {
              if (!(options & foCreatePath)) FAIL(teEvalObject);
              r->current = TJsonObject::Create(stObject);
              a->PutO(idx, r->current);
            }
            r->state = tsEvalProperty;
            CONSUME;
          }
          if (c == u'[') {
            if (!r->current) {
              if (!(options & foCreatePath)) FAIL(teEvalArray);
              r->current = TJsonObject::Create(stArray);
              a->Add(r->current);
            }
            r->state = tsEvalArray;
            CONSUME;
          }
          if ((options & foPutValue) && active) {
            a->PutO(idx, put);
            FINISH_VALUE(a->GetO(idx));
          }
          if ((options & foDelete) && active) FINISH_VALUE(a->Delete(idx));
          FINISH_VALUE(r->current);
        }
        // Empty brackets: the last element.
        if (c == u'(') {
          if (options & foPutValue)
            r->current.reset();
          else
            r->current = a->GetO(a->Length() - 1);
          r->state = tsEvalMethod;
          CONSUME;
        }
        if (c == u'.' || c == u'[') {
          // Reading list[].name uses the last element; putting to it appends a new object first
          // and sets the name there.
          if (!(options & foPutValue)) {
            r->current = a->GetO(a->Length() - 1);
          } else {
            r->current = TJsonObject::Create(c == u'.' ? stObject : stArray);
            a->Add(r->current);
          }
          r->state = c == u'.' ? tsEvalProperty : tsEvalArray;
          CONSUME;
        }
        if ((options & foPutValue) && active) {
          // Putting to list[] appends the value.
          a->Add(put);
          FINISH_VALUE(put);
        }
        if (pb.empty()) r->current = a->GetO(a->Length() - 1);
        FINISH_VALUE(r->current);
      }
      case stMethod:
        // The arguments are complete once another delimiter comes, so the method is called now and
        // the path continues in its result.
        if (c == u'(' || c == u'.' || c == u'[') {
          callMethod();
          r->state = c == u'(' ? tsEvalMethod : (c == u'.' ? tsEvalProperty : tsEvalArray);
          CONSUME;
        }
        if ((options & foPutValue) && active) FAIL(teEvalMethod);
        callMethod();
        FINISH_VALUE(r->current);
      default:
        CONSUME;  // a step into a plain value: the path ends in teParseEof
    }
  }

  consume:
    ++char_offset;
    // A shortcut for the usual blanks after a token. NUL is left out because it must reach the end
    // test below.
    if (stack[depth].state == tsEatws && c != 0) {
      // Eat the blanks that follow at once; the next character decides as tsEatws would.
      while (char_offset < size && IsBlank(str[char_offset])) ++char_offset;
      // At the end of a piece the state stays tsEatws, which the test at the top of the loop looks
      // for, and a '/' is left to tsEatws to open a comment. Otherwise the state that was waiting
      // is entered directly.
      if (char_offset < size && str[char_offset] != u'/') stack[depth].state = stack[depth].saved_state;
      continue;
    }
    if (c == 0) {
      // The text ended. Only a finished value at the top level is a result: a value finished
      // inside an open container (in a comment that runs to the end, say) is not the document.
      TJsonTokenerSrec& top = stack[depth];
      if (depth > 0 || (top.state != tsFinish && top.saved_state != tsFinish)) err = teParseEof;
      break;
    }
  }

out:
  // An unfinished piece returns nothing as well; the caller tells it from a failure by teContinue
  // in `err`.
  if (err != teSuccess) return {};
  TJsonTokenerSrec& top = stack[depth];
  IJsonObject result = top.current;
  // For call() the path ends at the method itself. `put` then carries the parameter, and the value
  // the method was found in is passed as its owner.
  if ((options & foCallMethod) && result && result->DataType() == stMethod) {
    TJsonMethod method = result->AsMethod();
    IJsonObject res;
    if (method) method(top.parent, put, res);
    result = std::move(res);
  }
  return result;
}

#undef REPROCESS
#undef CONSUME
#undef FAIL
#undef FINISH_VALUE
#undef DESCEND

// ---- entry points ------------------------------------------------------------------------------

IJsonObject TJsonObject::ParseEx(TJsonTokenizer& tok, const char16_t* str, int len, bool strict,
                                 const IJsonObject& This, TJsonFindOptions options,
                                 const IJsonObject& put, TJsonType dt) {
  // A negative length means a NUL-terminated text, which is parsed to its end. With a length the
  // text is one piece, and the same tokenizer can be given the next one after teContinue.
  if (len < 0) {
    int64_t n = 0;
    while (str[n]) ++n;
    return tok.Run(str, n, true, strict, This, options, put, dt);
  }
  return tok.Run(str, len, false, strict, This, options, put, dt);
}

IJsonObject TJsonObject::ParseString(std::u16string_view s, bool strict, bool partial,
                                     const IJsonObject& This, TJsonFindOptions options,
                                     const IJsonObject& put, TJsonType dt) {
  // The quick reader knows no path, no strict mode and no check of what follows the value, so it
  // is tried only when none of these is asked for. An empty result just means that the tokenizer
  // starts from the beginning.
  if (!This && !strict && partial) {
    if (IJsonObject v = detail::ReadPlainJson(s)) return v;
  }
  TJsonTokenizer tok;
  IJsonObject r = tok.Run(s.data(), static_cast<int64_t>(s.size()), true, strict, This, options, put, dt);
  if (tok.err != teSuccess) return {};
  // The tokenizer has passed the blanks and comments after the value, so anything but the end or a
  // NUL at its offset is extra text.
  if (!partial && tok.char_offset < static_cast<int64_t>(s.size()) && s[tok.char_offset] != 0) return {};
  return r;
}

namespace {

// UTF-8 is decoded in blocks of this many units, as the platform's conversion decodes it (invalid
// sequences become U+FFFD, characters beyond U+FFFF surrogate pairs), without a whole UTF-16 copy.
constexpr size_t kUtf8Block = 8192;

// Decodes from s[i] into `out` (room for kUtf8Block units). A block never splits a sequence; it ends
// after a NUL unit (`nul` set), at the end of the text, or when fewer than two units of room remain.
size_t DecodeUtf8Block(std::string_view s, size_t& i, char16_t* out, bool& nul) {
  const size_t n = s.size();
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t o = 0;
  nul = false;
  // Two free units are required because one character may need a surrogate pair.
  while (o + 2 <= kUtf8Block && i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      // A run of ASCII.
      size_t stop = i + (kUtf8Block - o);
      if (stop > n) stop = n;
      // Eight bytes at a time while none is NUL or beyond ASCII.
      while (i + 8 <= stop) {
        uint64_t w;
        std::memcpy(&w, b + i, 8);
        // The first test finds a byte with its high bit set. The second finds a zero byte: 0x00
        // minus 1 borrows and sets the high bit, while 0x41 becomes 0x40 and does not. The result
        // does not depend on the byte order.
        if ((w & 0x8080808080808080ULL) || ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL)) break;
        for (int k = 0; k < 8; ++k) out[o + k] = b[i + k];
        o += 8;
        i += 8;
      }
      while (i < stop && b[i] < 0x80 && b[i] != 0) out[o++] = b[i++];
      // The NUL is passed on as a unit so that the tokenizer sees the end, and bytes after it are
      // not decoded.
      if (i < stop && b[i] == 0) {
        out[o++] = 0;
        ++i;
        nul = true;
        return o;
      }
      continue;
    }
    const int32_t cp = plat::NextUtf8(s, i);
    if (cp < 0) {
      out[o++] = 0xFFFD;
    } else if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper bits 0x3D give 0xD83D and the lower ten bits 0x200 give
      // 0xDE00.
      const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (v >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out[o++] = static_cast<char16_t>(cp);
    }
  }
  return o;
}

}  // namespace

IJsonObject ParseJson(std::string_view utf8) {
  if (IJsonObject v = detail::ReadPlainJson(utf8)) return v;
  // The blocks go through one tokenizer as pieces of one text; the last one (the end of the text or
  // a NUL) ends it as the end of a whole text does.
  TJsonTokenizer tok;
  char16_t units[kUtf8Block];
  size_t i = 0;
  for (;;) {
    bool nul = false;
    size_t n = DecodeUtf8Block(utf8, i, units, nul);
    // Only the last block is run to its NUL. Before that, a token cut off at the end of a block
    // must stay open for the next one.
    bool last = nul || i >= utf8.size();
    IJsonObject r = tok.Run(units, static_cast<int64_t>(n), last, false, {}, 0, {}, stNull);
    if (last) return tok.err == teSuccess ? r : IJsonObject();
    if (tok.err != teSuccess && tok.err != teContinue) return {};
    // A value that closes exactly at the block's end goes on to the next block, which may hold
    // blanks or comments after it; the tokenizer keeps the value meanwhile.
    if (tok.char_offset < static_cast<int64_t>(n)) return r;  // the value ended inside the block
  }
}

IJsonObject TJsonObject::ParseStream(TStream& stream, bool strict, bool partial,
                                     const IJsonObject& This, TJsonFindOptions options,
                                     const IJsonObject& put, TJsonType dt) {
  TJsonTokenizer tok;
  int64_t start = stream.Position();
  unsigned char bom[2];
  bool utf16 = stream.Read(bom, 2) == 2 && bom[0] == 0xFF && bom[1] == 0xFE;
  // Without the mark the two bytes belong to the text and have to be read again.
  if (!utf16) stream.Seek(start);
  unsigned char bytes[2048];
  char16_t units[2048];
  int carry = 0;  // an odd byte left from the previous UTF-16 block
  IJsonObject result;
  bool any = false;
  for (;;) {
    // The carried byte takes the first place in the buffer, so one byte less is read after it.
    int want = utf16 ? 2048 - carry : 1024;
    int64_t n = stream.Read(bytes + carry, want);
    if (n <= 0) break;
    int count;
    if (utf16) {
      int total = carry + static_cast<int>(n);
      count = total / 2;
      // The low byte comes first: 41 00 is the unit 0x0041.
      for (int i = 0; i < count; ++i) units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      carry = total % 2;
      if (carry) bytes[0] = bytes[total - 1];
    } else {
      count = static_cast<int>(n);
      // Without the mark each byte becomes the unit of the same value, so 0xE9 gives U+00E9.
      for (int i = 0; i < count; ++i) units[i] = bytes[i];
    }
    // A read of one byte completes no UTF-16 unit; it is only carried to the next round.
    if (count == 0) continue;
    any = true;
    result = tok.Run(units, count, false, strict, This, options, put, dt);
    if (tok.err != teContinue) {
      // The tokenizer succeeded. Unless `partial` is set, the next unit in this block must be its
      // end or a NUL.
      if (tok.err == teSuccess && !partial && tok.char_offset < count && units[tok.char_offset] != 0)
        return {};
      break;
    }
  }
  // A stream that gave no units, or ended with teContinue inside a value, has no result.
  if (!any || tok.err != teSuccess) return {};
  return result;
}

IJsonObject TJsonObject::ParseFile(const std::string& FileName, bool strict, bool partial,
                                   const IJsonObject& This, TJsonFindOptions options,
                                   const IJsonObject& put, TJsonType dt) {
  TFileStream f(FileName, TFileStream::fmOpenRead);
  // A file that cannot be opened gives the same empty result as one that does not parse.
  if (!f.IsOpen()) return {};
  return ParseStream(f, strict, partial, This, options, put, dt);
}

// ---- path operations ---------------------------------------------------------------------------

IJsonObject TJsonObject::Path(std::u16string_view path, bool strict, bool partial,
                              TJsonFindOptions options, const IJsonObject& put, TJsonType dt) {
  // Passing the value itself as context turns the parser into the path evaluator.
  return ParseString(path, strict, partial, Self(), options, put, dt);
}

IJsonObject TJsonObject::GetO(std::u16string_view path) { return Path(path, false, true, 0, {}, stNull); }
// Evaluated strictly, with containers missing on the way created.
void TJsonObject::PutO(std::u16string_view path, const IJsonObject& value) {
  Path(path, true, false, foCreatePath | foPutValue, value, stNull);
}
bool TJsonObject::GetB(std::u16string_view path) {
  IJsonObject v = GetO(path);
  return v ? v->AsBoolean() : false;
}
void TJsonObject::PutB(std::u16string_view path, bool v) { PutO(path, Create(v)); }
int64_t TJsonObject::GetI(std::u16string_view path) {
  IJsonObject v = GetO(path);
  return v ? v->AsInteger() : 0;
}
void TJsonObject::PutI(std::u16string_view path, int64_t v) { PutO(path, Create(static_cast<long long>(v))); }
double TJsonObject::GetD(std::u16string_view path) {
  IJsonObject v = GetO(path);
  return v ? v->AsDouble() : 0;
}
void TJsonObject::PutD(std::u16string_view path, double v) { PutO(path, Create(v)); }
int64_t TJsonObject::GetC(std::u16string_view path) {
  IJsonObject v = GetO(path);
  return v ? v->AsCurrency() : 0;
}
void TJsonObject::PutC(std::u16string_view path, int64_t v) { PutO(path, CreateCurrency(v)); }
std::u16string TJsonObject::GetS(std::u16string_view path) {
  IJsonObject v = GetO(path);
  return v ? v->AsString() : std::u16string();
}
void TJsonObject::PutS(std::u16string_view path, std::u16string v) { PutO(path, Create(std::move(v))); }
TJsonMethod TJsonObject::GetM(std::u16string_view path) {
  IJsonObject v = GetO(path);
  return v ? v->AsMethod() : TJsonMethod();
}
void TJsonObject::PutM(std::u16string_view path, TJsonMethod v) {
  Path(path, false, true, foCreatePath | foPutValue, Create(std::move(v)), stNull);
}
// The pointer carries no reference of its own: it is good only while the container keeps holding
// the array. Null when the path finds nothing.
TJsonArray* TJsonObject::GetA(std::u16string_view path) {
  IJsonObject v = GetO(path);
  return v ? v->AsArray() : nullptr;
}
// Gives a null value in place of an empty reference, so the result can be used without a test.
// That null is not stored at the path.
IJsonObject TJsonObject::GetN(std::u16string_view path) {
  IJsonObject v = GetO(path);
  return v ? v : Create(stNull);
}
// An empty reference is stored as a null value, so the member exists afterwards.
void TJsonObject::PutN(std::u16string_view path, const IJsonObject& value) {
  Path(path, false, true, foCreatePath | foPutValue, value ? value : Create(stNull), stNull);
}
// `dataType` is used only when the member is missing; an existing value is returned with the type
// it has.
IJsonObject TJsonObject::ForcePath(std::u16string_view path, TJsonType dataType) {
  return Path(path, false, true, foCreatePath, {}, dataType);
}
IJsonObject TJsonObject::Delete(std::u16string_view path) { return Path(path, false, true, foDelete, {}, stNull); }
// The parameter travels as `put`. Without foPutValue it is not stored, only passed to the method
// when the path has been evaluated.
IJsonObject TJsonObject::call(std::u16string_view path, const IJsonObject& param) {
  return Path(path, false, true, foCallMethod, param, stNull);
}
// The parameter text is parsed leniently, so a bare word reaches the method as a string.
IJsonObject TJsonObject::call(std::u16string_view path, std::u16string_view param) {
  return call(path, ParseJson(param));
}

}  // namespace qmjson
