/*
 * Turns JSON query results into the cell grid of a table, and JSON objects into the column and
 * value lists of SQL statements. For a table, ParseAndConvert recognises one of two layouts and
 * ParseValue cuts the text up in place, so the grid holds pointers into the buffer and that buffer
 * must live as long as the grid. UpdateFrom repeats the parse on a new text and puts the old grid
 * back if it fails. TJSONObjectDecoder works in two stages: Decode fills names, values and their
 * summed length, then the encoding methods build SQL from that state. The closing functions step
 * through JSON with the same skipping helpers.
 */
#include "lib/orm/SQLite3/SQLite3CommonsTableJSON.h"

#include <algorithm>
#include <cstring>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorCase.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorZip.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_STRUCT(TSQLTableJSON, (TSQLTable), ())
QM_TYPEINFO_CLASS(TSQLTableJSON, "SQLite3Commons")

namespace {

// Zero is deliberately not a blank: the loops further down that have no end pointer stop at the
// terminator because of it.
inline bool IsBlank(char c) { return c >= 1 && c <= 32; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// The colon counts as a separator because property names go through ParseValue like values do, and
// the caller then checks which separator it got.
inline bool IsSep(char c) { return c == ',' || c == ']' || c == '}' || c == ':'; }

inline char* SkipBlanks(char* P, const char* End) {
  while (P < End && IsBlank(*P)) ++P;
  return P;
}

// P at an opening quote: the position of the closing one, the first quote after an even run of
// backslashes; null when the text ends first.
const char* SkipString(const char* P, const char* End) {
  // Starting after the opening quote also bounds the backward scan below, which must not run past
  // the start of the string.
  const char* from = P + 1;
  for (;;) {
    const char* q = static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(End - from)));
    if (!q) return nullptr;
    const char* b = q;
    while (b > P + 1 && b[-1] == '\\') --b;
    // Backslashes pair up, so only an odd run escapes the quote. In "a\" the run is 1 and the
    // search goes on; in "a\\" it is 2, an escaped backslash, and the quote closes the string.
    if (((q - b) & 1) == 0) return q;
    from = q + 1;
  }
}

// P at '[' or '{': the position after the matching bracket; null when the text ends first.
const char* SkipNested(const char* P, const char* End) {
  // Square and curly brackets share this one counter; the kind of a closing bracket is not
  // compared with the kind that opened it.
  int depth = 0;
  for (; P < End; ++P) {
    switch (*P) {
      case '"':
        // Strings are jumped over whole so that brackets inside them do not count. P lands on the
        // closing quote and the loop's increment steps past it.
        P = SkipString(P, End);
        if (!P) return nullptr;
        break;
      case '[': case '{':
        ++depth;
        break;
      case ']': case '}':
        if (--depth == 0) return P + 1;
        break;
      // A zero byte ends the text even when it lies before End.
      case 0:
        return nullptr;
      default:
        break;
    }
  }
  return nullptr;
}

// The end of a literal or number token starting at P (bounded).
const char* SkipToken(const char* P, const char* End) {
  // Accepts more than JSON does, any run of letters, digits, signs and dots. It only finds where a
  // token stops; ParseValue decides whether the token means something.
  while (P < End && (IsDigit(*P) || *P == '+' || *P == '-' || *P == '.' || *P == 'e' || *P == 'E' ||
                     (*P >= 'a' && *P <= 'z') || (*P >= 'A' && *P <= 'Z')))
    ++P;
  return P;
}

// Skips one value without changing it; P moves past its separator, Sep receives it.
bool SkipValue(const char*& P, const char* End, char& Sep) {
  while (P < End && IsBlank(*P)) ++P;
  if (P >= End) return false;
  const char* Q;
  if (*P == '"') {
    Q = SkipString(P, End);
    if (!Q) return false;
    ++Q;
  } else if (*P == '[' || *P == '{') {
    Q = SkipNested(P, End);
  } else {
    Q = SkipToken(P, End);
    // An empty token means that P stands on a character that starts no value, for example the
    // closing bracket of an empty array.
    if (Q == P) return false;
  }
  if (!Q) return false;
  while (Q < End && IsBlank(*Q)) ++Q;
  // A value counts only together with its separator, so a text cut off right after a value is
  // refused.
  if (Q >= End || !IsSep(*Q)) return false;
  Sep = *Q;
  P = Q + 1;
  // P was changed only by skipping blanks until here, so after a failure it still stands at the
  // value.
  return true;
}

// Unescapes the string whose opening quote is at P into itself; the cell starts at P + 1 and is
// zero-terminated. Returns the position after the closing quote, null when the text ends first.
char* UnescapeString(char* P, const char* End) {
  char* S = P + 1;
  // Fast path: no backslash before the next quote, which becomes the terminator.
  char* q = static_cast<char*>(std::memchr(S, '"', static_cast<size_t>(End - S)));
  if (!q) return nullptr;
  // The search stops at the first quote. A backslash found before it may escape that quote, so the
  // slow path has to look for the real end itself.
  char* bs = static_cast<char*>(std::memchr(S, '\\', static_cast<size_t>(q - S)));
  if (!bs) {
    *q = 0;
    return q + 1;
  }
  // The bytes before the first backslash are already in place, so copying starts there. D never
  // gets ahead of S, because each escape reads at least as many bytes as it writes.
  S = bs;
  char* D = S;
  while (S < End) {
    char c = *S;
    if (c == '"') {
      *D = 0;
      return S + 1;
    }
    if (c != '\\') {
      *D++ = c;
      ++S;
      continue;
    }
    if (S + 1 >= End) return nullptr;
    c = S[1];
    switch (c) {
      case 'b': *D++ = 8; S += 2; break;
      case 't': *D++ = 9; S += 2; break;
      case 'n': *D++ = 10; S += 2; break;
      case 'f': *D++ = 12; S += 2; break;
      case 'r': *D++ = 13; S += 2; break;
      case 'u': {
        uint32_t u = 0;
        // All four digits must lie before End; otherwise the escape is handled like one with a bad
        // digit.
        bool ok = S + 6 <= End;
        for (int i = 2; ok && i < 6; ++i) {
          const uint8_t h = HexValueTable[static_cast<uint8_t>(S[i])];
          // The table gives a value above 15 for a character that is not a hexadecimal digit.
          if (h > 15) ok = false;
          u = u << 4 | h;
        }
        if (!ok) {
          *D++ = '?';
          S += 2;
          break;
        }
        // Each unit on its own (a surrogate pair gives two three-byte sequences), as every UTF-8
        // reader of the framework expects.
        if (u <= 0x7F) {
          *D++ = static_cast<char>(u);
        } else if (u <= 0x7FF) {
          *D++ = static_cast<char>(0xC0 | (u >> 6));
          *D++ = static_cast<char>(0x80 | (u & 0x3F));
        } else {
          *D++ = static_cast<char>(0xE0 | (u >> 12));
          *D++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          *D++ = static_cast<char>(0x80 | (u & 0x3F));
        }
        S += 6;
        break;
      }
      // Covers the escaped quote, backslash and slash, which stand for themselves; an unknown
      // escape likewise keeps its character and loses the backslash.
      default:
        *D++ = c;
        S += 2;
        break;
    }
  }
  return nullptr;
}

// Parses one value at P in place. Cell: the zero-terminated value (null for null); WasString: it
// was a JSON string; Sep: the separator after it; P moves past the separator. False when the
// value is malformed or the text ends before a separator.
bool ParseValue(char*& P, const char* End, char*& Cell, bool& WasString, char& Sep) {
  WasString = false;
  Cell = nullptr;
  P = SkipBlanks(P, End);
  if (P >= End) return false;
  char* Q;  // the byte after the value's text (to become its terminator)
  const char c = *P;
  if (c == '"') {
    Cell = P + 1;
    Q = UnescapeString(P, End);
    if (!Q) return false;
    WasString = true;
    // UnescapeString has already written the terminator, at the closing quote or before it, so
    // only the separator remains to be found.
    char* S = SkipBlanks(Q, End);
    if (S >= End || !IsSep(*S)) return false;
    Sep = *S;
    P = S + 1;
    return true;
  }
  if (c == '[' || c == '{') {
    Q = const_cast<char*>(SkipNested(P, End));
    if (!Q) return false;
    // A nested object or array is not taken apart: the cell is its raw JSON text, brackets
    // included.
    Cell = P;
  } else {
    Q = const_cast<char*>(SkipToken(P, End));
    const size_t len = static_cast<size_t>(Q - P);
    // The three literals are matched in any case through the upper-case table, and the length test
    // comes first so that no byte beyond the token is read.
    const uint8_t u0 = UpperAnsi7Table[static_cast<uint8_t>(c)];
    if (len == 4 && u0 == 'N' && UpperAnsi7Table[static_cast<uint8_t>(P[1])] == 'U' &&
        UpperAnsi7Table[static_cast<uint8_t>(P[2])] == 'L' && UpperAnsi7Table[static_cast<uint8_t>(P[3])] == 'L') {
      Cell = nullptr;
    } else if (len == 4 && u0 == 'T' && UpperAnsi7Table[static_cast<uint8_t>(P[1])] == 'R' &&
               UpperAnsi7Table[static_cast<uint8_t>(P[2])] == 'U' && UpperAnsi7Table[static_cast<uint8_t>(P[3])] == 'E') {
      // Booleans become the text 1 or 0, written over the literal itself, so that a reader of the
      // grid sees an integer cell.
      P[0] = '1';
      P[1] = 0;
      Cell = P;
    } else if (len == 5 && u0 == 'F' && UpperAnsi7Table[static_cast<uint8_t>(P[1])] == 'A' &&
               UpperAnsi7Table[static_cast<uint8_t>(P[2])] == 'L' && UpperAnsi7Table[static_cast<uint8_t>(P[3])] == 'S' &&
               UpperAnsi7Table[static_cast<uint8_t>(P[4])] == 'E') {
      P[0] = '0';
      P[1] = 0;
      Cell = P;
    } else if (len > 0 && (c == '-' || IsDigit(c))) {
      // Only the first character is checked here; the token goes into the cell as it was written,
      // without conversion.
      Cell = P;
    } else {
      return false;
    }
  }
  char* S = SkipBlanks(Q, End);
  if (S >= End || !IsSep(*S)) return false;
  // Must be read before the terminator is written: with no blanks in between, Q and S are the same
  // byte and the zero replaces the separator.
  Sep = *S;
  *Q = 0;  // Q <= S < End: the terminator stays inside the text
  P = S + 1;
  return true;
}

// Exactly the literal after optional blanks.
bool MatchAfterBlanks(char*& P, const char* End, std::string_view Literal) {
  // Works on a copy of P, so a failed match leaves the caller's position alone and another literal
  // can be tried from there. Blanks are allowed before the literal but not inside it.
  char* S = SkipBlanks(P, End);
  if (static_cast<size_t>(End - S) < Literal.size() || std::memcmp(S, Literal.data(), Literal.size()) != 0)
    return false;
  P = S + Literal.size();
  return true;
}

// Without a digit the result is 0 and P stays on the character found, so a missing number looks
// the same as a written 0. From " 12," it returns 12 and leaves P on the comma.
uint32_t CardinalAfterBlanks(char*& P, const char* End) {
  P = SkipBlanks(P, End);
  uint32_t v = 0;
  while (P < End && IsDigit(*P)) v = v * 10 + static_cast<uint32_t>(*P++ - '0');
  return v;
}

// P before a property name (bounded): moves past its colon.
bool SkipPropName(const char*& P, const char* End) {
  while (P < End && IsBlank(*P)) ++P;
  // Names must be quoted. An empty object therefore fails here, which makes CountProps return 0
  // for it.
  if (P >= End || *P != '"') return false;
  const char* Q = SkipString(P, End);
  if (!Q) return false;
  ++Q;
  while (Q < End && IsBlank(*Q)) ++Q;
  if (Q >= End || *Q != ':') return false;
  P = Q + 1;
  return true;
}

// The name/value pairs of the object at or after P; 0 when malformed.
int32_t CountProps(const char* P, const char* End) {
  // Runs over the text without changing it, which lets ParseAndConvert learn the row width before
  // the first terminator is written.
  while (P < End && *P != '{') {
    if (*P == 0) return 0;
    ++P;
  }
  if (P >= End) return 0;
  ++P;
  int32_t n = 0;
  for (;;) {
    if (!SkipPropName(P, End)) return 0;
    char sep = 0;
    if (!SkipValue(P, End, sep)) return 0;
    ++n;
    // Only the brace that closes this object ends the count. {"a":1,"b":[2,3]} gives 2, because
    // SkipValue takes the inner array as one value.
    if (sep == '}') return n;
    if (sep != ',') return 0;
  }
}

}  // namespace

// ---- TSQLTableJSON ---------------------------------------------------------------------------------

TSQLTableJSON::TSQLTableJSON(const TClasses& Tables, const RawUTF8& SQL, const RawUTF8& JSON) : TSQLTable(Tables, SQL) {
  // The caller's string stays untouched: parsing writes terminators and unescaped text, so it
  // works on the private copy, which the cells then point into.
  PrivateCopyChanged(JSON.data(), JSON.size());
  ParseAndConvert(fPrivateCopy.data(), JSON.size());
}

// Makes no copy. The cells point into JSONBuffer, which is modified by the parse and has to stay
// allocated and unchanged for as long as the table is used.
TSQLTableJSON::TSQLTableJSON(const TClasses& Tables, const RawUTF8& SQL, char* JSONBuffer, size_t JSONBufferLen)
    : TSQLTable(Tables, SQL) {
  ParseAndConvert(JSONBuffer, JSONBufferLen);
}

// Takes over the text and returns true unless its checksum equals that of the last one. The
// checksum is kept because the copy cannot be compared later: parsing rewrites it. A checksum of 0
// on either side never counts as equal, so such a text is taken as new.
bool TSQLTableJSON::PrivateCopyChanged(const char* P, size_t Len) {
  const uint32_t crc = UpdateCrc32(0, P, Len);
  if (fPrivateCopyHash != 0 && crc != 0 && crc == fPrivateCopyHash) return false;
  fPrivateCopy.assign(P, P + Len);
  fPrivateCopy.push_back(0);
  fPrivateCopyHash = crc;
  return true;
}

// Builds the grid from either layout: the compact one, which announces its field count and lists
// all values in one array with the names first, or an array of objects. It reads and writes only
// inside BufferLen bytes. Both layouts end up as (rows + 1) * fields pointers, row by row, with
// the names in row 0.
bool TSQLTableJSON::ParseAndConvert(char* Buffer, size_t BufferLen) {
  fFieldCount = 0;
  fRowCount = 0;
  fResults = nullptr;
  fJSONResults.clear();
  std::memset(fFieldParsedAsString, 0, sizeof fFieldParsedAsString);
  if (!Buffer) return false;
  char* P = Buffer;
  const char* End = Buffer + BufferLen;
  while (P < End && static_cast<uint8_t>(*P) < '!' && *P != 0) ++P;
  if (P >= End || *P == 0) return false;

  // Non-expanded layout.
  {
    // H is a trial position. If the compact header does not match, P is still at the start for the
    // other layout.
    char* H = P;
    if (MatchAfterBlanks(H, End, "{\"fieldCount\":")) {
      const uint32_t fields = CardinalAfterBlanks(H, End);
      uint32_t rows = 0;
      if (MatchAfterBlanks(H, End, ",\"rowCount\":")) rows = CardinalAfterBlanks(H, End);
      if (fields > 0 && MatchAfterBlanks(H, End, ",\"values\":[")) {
        // Reached when the row count is missing and also when it is given as 0; in both cases the
        // values themselves are counted, without changing them.
        if (rows == 0) {
          // Count the rows: groups of fields values up to the closing bracket, then '}'.
          const char* S = H;
          uint64_t items = 0;
          char sep = 0;
          bool ok = true;
          while (ok) {
            ok = SkipValue(S, End, sep);
            if (!ok) break;
            ++items;
            if (sep == ']') break;
            if (sep != ',') ok = false;
          }
          if (ok) {
            while (S < End && IsBlank(*S)) ++S;
            // The object must close after the array and the values must fill whole rows.
            ok = S < End && *S == '}' && items % fields == 0;
          }
          if (!ok || items / fields < 1) {
            // The announced field count is kept although there is no grid.
            fFieldCount = static_cast<int32_t>(fields);
            return false;
          }
          // One group of values is the header row: with 2 fields, 6 values are 3 groups and so 2
          // data rows.
          rows = static_cast<uint32_t>(items / fields - 1);
        }
        // Refuse counts whose grid the text cannot hold (every value takes at least two bytes).
        const uint64_t cells = (static_cast<uint64_t>(rows) + 1) * fields;
        if (fields > 0x7FFFFFFF || cells > (BufferLen / 2) + 1) {
          return false;
        }
        fFieldCount = static_cast<int32_t>(fields);
        fRowCount = static_cast<int32_t>(rows);
        // Sized once, before any cell is stored, so the fResults pointer taken from it stays valid
        // during the loop.
        fJSONResults.assign(cells, nullptr);
        fResults = fJSONResults.data();
        char* V = H;
        for (uint64_t i = 0; i < cells; ++i) {
          bool wasString = false;
          char sep = 0;
          char* cell = nullptr;
          if (!ParseValue(V, End, cell, wasString, sep)) return false;
          fJSONResults[i] = cell;
          // Remembers which columns held a JSON string, judged by the first data row alone. With 3
          // fields those are cells 3 to 5, giving bits 0 to 2; the bit array has room for 256
          // columns.
          if (wasString && i >= fields && i < 2 * static_cast<uint64_t>(fields) && i - fields < 256)
            SetBit(fFieldParsedAsString, static_cast<uint32_t>(i - fields));
          if (sep == ']' && i + 1 < cells) return false;  // fewer values than announced
          if (sep != ',' && sep != ']') return false;
        }
        return true;
      }
    }
  }

  // Expanded layout: [{"name":value,...},{...}].
  while (P < End && *P != '[' && *P != 0) ++P;
  // Text before the first bracket is skipped rather than refused.
  if (P >= End || *P != '[') return false;
  while (P < End && *P != '{' && *P != 0) ++P;
  // An array without any object, such as [], ends here with an empty grid, since the column names
  // are known only from an object.
  if (P >= End || *P != '{') return false;
  // The first object fixes the number of columns, and each later object must have exactly as many
  // properties.
  const int32_t fields = CountProps(P, End);
  if (fields <= 0) return false;
  // Room for the header row and the first data row, which are filled together from the first
  // object.
  size_t capacity = 2 * static_cast<size_t>(fields);
  fJSONResults.resize(capacity);
  size_t n = 0;
  int32_t objects = 0;
  bool first = true;
  const char* const firstObject = P;
  for (;;) {
    // P at '{'.
    ++P;
    for (int32_t f = 0; f < fields; ++f) {
      char* cell = nullptr;
      bool wasString = false;
      char sep = 0;
      if (first) {
        // The first object's names become row 0. Parsing them in place terminates them, just like
        // values.
        if (!ParseValue(P, End, cell, wasString, sep) || !wasString || sep != ':') goto fail;
        fJSONResults[f] = cell;
      } else {
        const char* Q = P;
        // Later names are skipped without being compared with the header. Cells are placed by
        // position, so the properties must come in the same order in every object.
        if (!SkipPropName(Q, End)) goto fail;
        P = const_cast<char*>(Q);
      }
      // For the first object the values go to row 1, behind the names; later, n is the start of
      // the next free row.
      const size_t at = first ? static_cast<size_t>(fields + f) : n + static_cast<size_t>(f);
      if (!ParseValue(P, End, cell, wasString, sep)) goto fail;
      fJSONResults[at] = cell;
      if (first && wasString && f < 256) SetBit(fFieldParsedAsString, static_cast<uint32_t>(f));
      // The last property has to be followed by the closing brace and each earlier one by a comma,
      // which refuses objects with more or fewer properties than the first.
      if (f + 1 < fields ? sep != ',' : sep != '}') goto fail;
    }
    if (first) {
      // The first object's size gives the likely row count: one allocation instead of a chain of
      // growths for a large result (the growth below still covers a wrong guess).
      const size_t objectBytes = static_cast<size_t>(P - firstObject);
      if (objectBytes > 0) {
        // With 1000 bytes left from the first object, 100 bytes per object and 3 fields, the guess
        // is 11 objects or 33 cells; two spare rows make the capacity 39.
        const size_t guess = (static_cast<size_t>(End - firstObject) / objectBytes + 1) * static_cast<size_t>(fields);
        if (guess + 2 * static_cast<size_t>(fields) > capacity) {
          capacity = guess + 2 * static_cast<size_t>(fields);
          fJSONResults.resize(capacity);
        }
      }
    }
    // The first pass fills two rows, names and values, and each later one a single row, so n is
    // always the number of cells used.
    n = (first ? 2 : 1) * static_cast<size_t>(fields) + n;
    first = false;
    ++objects;
    while (P < End && *P != '{' && *P != ']' && *P != 0) ++P;
    // A closing bracket, a zero byte or the end of the text all finish the list normally.
    if (P >= End || *P != '{') break;
    if (n + static_cast<size_t>(fields) > capacity) {
      capacity += capacity / 8 + static_cast<size_t>(fields) * 256;
      fJSONResults.resize(capacity);
    }
  }
  if (n != static_cast<size_t>(objects + 1) * static_cast<size_t>(fields)) goto fail;
  fJSONResults.resize(n);
  // Set only now because the resizes above may move the array; an earlier pointer could be left
  // dangling.
  fResults = fJSONResults.data();
  fFieldCount = fields;
  fRowCount = objects;
  return true;
// A failure in any object drops the whole grid; rows already read are not kept.
fail:
  fJSONResults.clear();
  fResults = nullptr;
  fFieldCount = 0;
  fRowCount = 0;
  return false;
}

// Replaces the grid by the result in aJSON and then restores the hidden ID column and the sort
// order. Returns false, with the old grid back in place, when the text does not parse. Refreshed
// is set to true only on a real change and is otherwise left as it was, so the caller must
// initialise it.
bool TSQLTableJSON::UpdateFrom(const RawUTF8& aJSON, bool& Refreshed, int32_t* PCurrentRow) {
  const uint32_t crc = UpdateCrc32(0, aJSON.data(), aJSON.size());
  if (fPrivateCopyHash != 0 && crc != 0 && crc == fPrivateCopyHash) return true;
  // Everything the old grid consists of is kept until the new text is known to parse; vectors are
  // swapped and moved, so the buffers the old cells point into never move.
  std::vector<char> otherCopy(aJSON.begin(), aJSON.end());
  otherCopy.push_back(0);
  // After the swap otherCopy owns the old text, which the old cells still point into; it is
  // released only when the method returns.
  fPrivateCopy.swap(otherCopy);
  std::vector<char*> oldResults = std::move(fJSONResults);
  std::vector<char*> oldID = std::move(fIDColumn), oldNotID = std::move(fNotIDColumn);
  fJSONResults.clear();
  fIDColumn.clear();
  fNotIDColumn.clear();
  const int32_t oldFieldCount = fFieldCount, oldRowCount = fRowCount;
  // The raw pointer stays usable for the rollback because moving a vector hands over its buffer
  // without relocating it.
  char** const oldGrid = fResults;
  uint32_t oldParsed[8];
  std::memcpy(oldParsed, fFieldParsedAsString, sizeof oldParsed);
  if (!ParseAndConvert(fPrivateCopy.data(), aJSON.size())) {
    fPrivateCopy.swap(otherCopy);
    fJSONResults = std::move(oldResults);
    fIDColumn = std::move(oldID);
    fNotIDColumn = std::move(oldNotID);
    fFieldCount = oldFieldCount;
    fRowCount = oldRowCount;
    fResults = oldGrid;
    std::memcpy(fFieldParsedAsString, oldParsed, sizeof oldParsed);
    return false;
  }
  // Stored only after a successful parse, so that after a failure the checksum still describes the
  // text in use and the same bad text is parsed again instead of being taken as unchanged.
  fPrivateCopyHash = crc;
  // Column types, widths and the string bits computed before are kept.
  std::memcpy(fFieldParsedAsString, oldParsed, sizeof oldParsed);
  const std::vector<TSQLTableFieldType> types = fFieldType;
  const std::vector<int32_t> means = fFieldLengthMean;
  const int32_t meanSum = fFieldLengthMeanSum;
  // The new grid has its ID column visible again, so it is hidden anew if it was before. Types and
  // widths are saved around this call so that they come out the same whatever it does to them.
  if (!oldID.empty()) IDColumnHide();
  fFieldType = types;
  fFieldLengthMean = means;
  fFieldLengthMeanSum = meanSum;
  // The new rows come in the order of the text, so the last sort is repeated; PCurrentRow is
  // passed on to follow its row through that sort.
  if (fSortParams.FieldCount != 0)
    SortFields(fSortParams.FieldIndex, fSortParams.Asc, PCurrentRow, fSortParams.FieldType);
  Refreshed = true;
  return true;
}

// ---- TJSONObjectDecoder ---------------------------------------------------------------------------

namespace {

bool IsIDNameText(std::string_view N) {
  // Clearing bit 5 folds ASCII letters to upper case, so id, Id and ID all match.
  return (N.size() == 2 && (N[0] & 0xDF) == 'I' && (N[1] & 0xDF) == 'D') ||
         (N.size() == 5 && SamePropNameU(N, "RowID"));
}

// A complete JSON number at P up to the byte at the returned position (nothing consumed when not).
const char* ScanJSONNumber(const char* P) {
  // Follows the JSON number grammar: a leading zero ends the integer part, so of 012 only the 0 is
  // consumed and the caller then stumbles over the 1.
  const char* S = P;
  if (*S == '-') ++S;
  if (*S == '0') {
    ++S;
  } else if (*S >= '1' && *S <= '9') {
    while (IsDigit(*S)) ++S;
  } else {
    return P;
  }
  if (*S == '.') {
    // A point needs a digit after it. Returning P rejects the whole number instead of accepting
    // the part before the point.
    if (!IsDigit(S[1])) return P;
    S += 2;
    while (IsDigit(*S)) ++S;
  }
  if (*S == 'e' || *S == 'E') {
    const char* E = S + 1;
    if (*E == '+' || *E == '-') ++E;
    if (!IsDigit(*E)) return P;
    while (IsDigit(*E)) ++E;
    S = E;
  }
  return S;
}

// The value at P (not a string, array or object) is one whole number, true or false followed only by
// blanks and then the end of the text or a separator of objects.
bool IsCompleteScalar(const char* P) {
  const char* S = ScanJSONNumber(P);
  if (S == P) {
    if (StartsWithUpper(P, "TRUE"))
      S = P + 4;
    else if (StartsWithUpper(P, "FALSE"))
      S = P + 5;
    else
      return false;
  }
  while (IsBlank(*S)) ++S;
  // What follows decides: "true}" passes, while "trueish" is refused because of the i after the
  // fourth letter.
  return *S == 0 || *S == ',' || *S == '}' || *S == ']';
}

// Whether field f of the class is stored as text (markers in its values are text too).
bool IsTextField(const TSQLRecordProperties& aProps, int32_t f) {
  // Also takes the -1 of a failed field lookup, which counts as not text.
  if (f < 0 || f >= aProps.FieldCount()) return false;
  const TSQLFieldType kind = aProps.Fields[static_cast<size_t>(f)]->SQLFieldType();
  return kind == sftUTF8Text || kind == sftAnsiText;
}

// Throws and never returns; the callers rely on this and go on as if the value were valid after
// it.
[[noreturn]] void RefuseValue(int32_t Index) {
  throw EParsingException("GetJSONObjectAsSQL: value %d is not a valid JSON value", Index);
}

}  // namespace

// Converts the value at P into the SQL text of slot Index and adds its length to FieldLen.
// EndOfObject receives the separator found, and P moves past it, or becomes null when the text
// ends. For strings, Params chooses between a quoted literal, the form for inlined parameters and
// the bare bytes; aText says that the column holds text, so that markers in it are content and not
// encoding.
void TJSONObjectDecoder::GetSQLValue(char*& P, int32_t Index, TJSONObjectDecoderParams Params, char& EndOfObject,
                                     bool aText) {
  RawUTF8& Value = FieldValues[Index];
  Value.clear();
  EndOfObject = 0;
  if (!P) return;
  while (IsBlank(*P)) ++P;
  // The character after the word is checked too, so that nullable is not taken for null but
  // reaches the scalar check and is refused.
  if (StartsWithUpper(P, "NULL") &&
      (P[4] == 0 || P[4] == '\t' || P[4] == '\n' || P[4] == '\r' || P[4] == ' ' || P[4] == ',' || P[4] == ']' ||
       P[4] == '}')) {
    // One bit per slot, and only the first 64 slots have one; a later null is recognisable only by
    // its text.
    if (Index < 64) FieldNull |= uint64_t(1) << Index;
    Value = "null";
    P += 4;
    while (IsBlank(*P)) ++P;
    EndOfObject = *P;
    if (*P == 0)
      P = nullptr;
    else if (*P == ',' || *P == '}' || *P == ']')
      ++P;
    else
      RefuseValue(Index);
  } else if (*P == '[' || *P == '{') {
    // A nested value is stored as text: its raw JSON becomes one quoted SQL string.
    const char* E = JSONSkipObjectOrArray(P);
    if (!E) RefuseValue(Index);
    Value = QuotedStrUTF8(std::string_view(P, static_cast<size_t>(E - P)), '\'');
    while (IsBlank(*E)) ++E;
    EndOfObject = *E;
    if (*E == 0)
      P = nullptr;
    else if (*E == ',' || *E == '}' || *E == ']')
      P = const_cast<char*>(E) + 1;
    else
      RefuseValue(Index);
  } else {
    // The whole scalar is checked before it is extracted, because it goes into the SQL text
    // without quotes.
    if (*P != '"' && !IsCompleteScalar(P)) RefuseValue(Index);
    if (*P == '"') {
      // Nothing but blanks between the closing quote and the separator.
      const char* q = GotoEndOfJSONString(P);
      if (!q) RefuseValue(Index);
      ++q;
      while (IsBlank(*q)) ++q;
      if (*q != 0 && *q != ',' && *q != '}' && *q != ']') RefuseValue(Index);
    }
    char* after = nullptr;
    bool wasString = false;
    char* v = GetJSONFieldOrEnd(P, &after, &wasString, &EndOfObject);
    if (!v) RefuseValue(Index);
    // Null tells the caller that no further value follows.
    P = after && *after ? after : nullptr;
    if (!after) EndOfObject = 0;
    if (wasString && aText) {
      // A label or any other text: the client's or the configuration's bytes, markers and all. An
      // inlined text that begins with a marker goes in double quotes, which the inlined-value
      // reader takes as text whatever follows.
      const std::string_view t(v, std::strlen(v));
      const bool marked = t.size() >= 3 && (t.substr(0, 3) == JSON_BASE64_MAGIC || t.substr(0, 3) == "\xEF\xBF\xB1");
      Value = Params == pNonQuoted ? RawUTF8(t) : QuotedStrUTF8(t, Params == pInlined && marked ? '"' : '\'');
    } else if (wasString) {
      const size_t len = std::strlen(v);
      // The value is encoded binary. Inlined, it keeps its marker and Base64 text; quoted, it
      // becomes a hexadecimal literal; unquoted, it is the decoded bytes, or empty when the Base64
      // is malformed.
      if (len >= 3 && std::memcmp(v, JSON_BASE64_MAGIC.data(), 3) == 0) {
        if (Params == pInlined) {
          Value = QuotedStrUTF8(std::string_view(v, len), '\'');
        } else {
          RawByteString bin;
          if (!Base64ToBin(std::string_view(v + 3, len - 3), bin)) bin.clear();
          Value = Params == pQuoted ? BinToSQLHex(bin) : bin;
        }
      } else {
        std::string_view t(v, len);
        // This marker is dropped, and the rest is treated like any other text.
        if (len >= 3 && std::memcmp(v, "\xEF\xBF\xB1", 3) == 0) t.remove_prefix(3);
        Value = Params == pNonQuoted ? RawUTF8(t) : QuotedStrUTF8(t, '\'');
      }
    } else {
      Value = v;
    }
  }
  // Has to match what was stored: EncodeAsSQL computes its exact output size from this sum.
  FieldLen += static_cast<int32_t>(Value.size());
}

// Reads one object into the name and value slots. With Fields, P is at a plain run of values in
// the order of those names; without it, P is at name/value pairs after the opening brace and
// aTable is required. A null P leaves zero fields. The values are copied out, so the JSON buffer
// is not needed afterwards.
void TJSONObjectDecoder::Decode(char*& P, const std::vector<RawUTF8>* Fields, TJSONObjectDecoderParams Params,
                                int32_t RowID, bool ReplaceRowIDWithID, TSQLRecordClass aTable) {
  FieldCount = 0;
  FieldLen = 0;
  FieldNull = 0;
  InlinedParams = Params == pInlined;
  DecodedFieldNames = FieldNames;
  if (!P) return;
  const TSQLRecordProperties* props = aTable ? TSQLRecord::RecordProps(aTable) : nullptr;
  if (aTable && !props) throw EParsingException("GetJSONObjectAsSQL: %s is not a record class", aTable->ClassName);
  char eoo = 0;
  if (Fields) {
    if (RowID > 0) throw EParsingException("GetJSONObjectAsSQL(expanded) won't handle RowID");
    if (Fields->size() > static_cast<size_t>(MaxFields)) throw EParsingException("Too many inlines in GetJSONObjectAsSQL");
    for (const RawUTF8& n : *Fields)
      if (props && !props->IsFieldName(n))
        throw EParsingException("GetJSONObjectAsSQL: unknown field %s for %s", n, aTable->ClassName);
    // Points into the caller's vector instead of copying it, so Fields must stay alive and
    // unchanged until the SQL has been built.
    DecodedFieldNames = Fields->data();
    FieldCount = static_cast<int32_t>(Fields->size());
    for (int32_t i = 0; i < FieldCount; ++i) {
      // A run shorter than the names would leave an empty value in the SQL text.
      if (!P) throw EParsingException("GetJSONObjectAsSQL: value %d missing", i);
      FieldLen += static_cast<int32_t>((*Fields)[i].size());
      GetSQLValue(P, i, Params, eoo, props && IsTextField(*props, props->FieldIndex((*Fields)[i])));
    }
    // Reading stops after the last expected value; P stands behind it, ready for what comes next.
    return;
  }
  // Names reach the SQL text only as the class's own field names or as ID/RowID.
  if (!props) throw EParsingException("GetJSONObjectAsSQL: no record class to check the names against");
  // The caller's ID takes slot 0, and its length is added by hand since it does not pass through
  // GetSQLValue.
  if (RowID > 0) {
    FieldNames[0] = ReplaceRowIDWithID ? "ID" : "RowID";
    FieldValues[0] = std::to_string(RowID);
    FieldLen = static_cast<int32_t>(FieldNames[0].size() + FieldValues[0].size());
    FieldCount = 1;
  }
  for (;;) {
    if (!P) break;
    while (IsBlank(*P)) ++P;
    // Covers an object without properties and the end of the text.
    if (*P == 0 || *P == '}' || *P == ']') break;
    char* after = nullptr;
    bool wasString = false;
    char sep = 0;
    char* name = GetJSONFieldOrEnd(P, &after, &wasString, &sep);
    if (!name || !wasString || sep != ':' || !after)
      throw EParsingException("GetJSONObjectAsSQL: malformed property name");
    P = after;
    const std::string_view nameV(name);
    RawUTF8 sqlName;
    bool text = false;
    if (IsIDNameText(nameV)) {
      if (RowID > 0) {
        // The ID comes from the caller; the object's own is read and dropped.
        const int32_t keepLen = FieldLen;
        // The value must still be parsed to move P past it. The slot serves as scratch space:
        // FieldCount is not raised, so the next property overwrites it.
        GetSQLValue(P, FieldCount < MaxFields ? FieldCount : MaxFields - 1, Params, eoo, false);
        FieldLen = keepLen;
        // Otherwise a null ID would mark the next field, which reuses this slot, as null.
        FieldNull &= ~(uint64_t(1) << (FieldCount < MaxFields ? FieldCount : MaxFields - 1));
        if (!P || eoo == '}' || eoo == ']') break;
        continue;
      }
      sqlName = ReplaceRowIDWithID ? RawUTF8("ID") : RawUTF8(nameV);
    } else {
      const int32_t f = props->FieldIndex(nameV);
      if (f < 0) throw EParsingException("GetJSONObjectAsSQL: unknown field %s for %s", RawUTF8(nameV), aTable->ClassName);
      // Takes the class's own spelling of the name, so text from the JSON does not get into the
      // statement here.
      sqlName = props->FieldsName[f];
      text = IsTextField(*props, f);
    }
    // Fields stop one short of the array's size, so a dropped ID always finds a free slot at
    // FieldCount.
    if (FieldCount >= MaxFields - 1) throw EParsingException("Too many inlines in GetJSONObjectAsSQL");
    FieldNames[FieldCount] = sqlName;
    FieldLen += static_cast<int32_t>(sqlName.size());
    GetSQLValue(P, FieldCount, Params, eoo, text);
    ++FieldCount;
    if (!P || eoo == '}' || eoo == ']') break;
  }
}

void TJSONObjectDecoder::Decode(const RawUTF8& JSON, const std::vector<RawUTF8>* Fields, TJSONObjectDecoderParams Params,
                                int32_t RowID, bool ReplaceRowIDWithID, TSQLRecordClass aTable) {
  // Reset here as well, so that an empty text yields an empty SQL result and not the previous
  // object's fields.
  FieldCount = 0;
  FieldLen = 0;
  if (JSON.empty()) return;
  // Decoding needs a writable buffer, and the caller's string is const. The copy may go at the
  // end, since names and values do not point into it.
  std::string copy = JSON;
  char* P = copy.data();
  while (IsBlank(*P) || *P == '[' || *P == '{') ++P;
  Decode(P, Fields, Params, RowID, ReplaceRowIDWithID, aTable);
}

// Builds the part after the table name: assignments for an update, or the column list and VALUES
// for an insert. No fields give an empty text. Inlined values are wrapped as :(value): so that
// they can be told from the surrounding SQL.
RawUTF8 TJSONObjectDecoder::EncodeAsSQL(bool Update) const {
  RawUTF8 r;
  if (FieldCount == 0) return r;
  // Per field an update adds = and a comma, an insert two commas, and inlining four characters
  // more. Name='Bob',Age=5 has FieldLen 13, so L is 17 and the update takes 16 bytes, one less for
  // the dropped last comma. The insert adds 11 for its fixed text, giving 28.
  const size_t L = static_cast<size_t>(FieldLen) + static_cast<size_t>(FieldCount) * (InlinedParams ? 6 : 2);
  const size_t expected = Update ? L - 1 : L + 11;
  r.reserve(expected);
  if (Update) {
    for (int32_t i = 0; i < FieldCount; ++i) {
      r += DecodedFieldNames[i];
      if (InlinedParams) {
        r += "=:(";
        r += FieldValues[i];
        r += "):";
      } else {
        r += '=';
        r += FieldValues[i];
      }
      r += ',';
    }
    r.pop_back();
  } else {
    r += " (";
    for (int32_t i = 0; i < FieldCount; ++i) {
      r += DecodedFieldNames[i];
      r += ',';
    }
    r.pop_back();
    r += ") VALUES (";
    for (int32_t i = 0; i < FieldCount; ++i) {
      if (InlinedParams) r += ":(";
      r += FieldValues[i];
      if (InlinedParams) r += "):";
      r += ',';
    }
    r.pop_back();
    r += ')';
  }
  // Guards the bookkeeping: code that changes a name, a value or the punctuation must adjust
  // FieldLen or the sums above as well, or each statement ends here.
  if (r.size() != expected)
    throw EParsingException("TJSONObjectDecoder.EncodeAsSQL: %d bytes written for %d", static_cast<int32_t>(r.size()),
                            static_cast<int32_t>(expected));
  return r;
}

// Uses only the names and puts a ? for each value, to be bound in field order. The update has one
// more parameter at the end, the ID: update T set Name=?,Age=? where ID=?
RawUTF8 TJSONObjectDecoder::EncodeAsSQLPrepared(const RawUTF8& TableName, bool Update) const {
  if (FieldCount == 0) return RawUTF8();
  RawUTF8 list;
  if (Update) {
    for (int32_t i = 0; i < FieldCount; ++i) {
      list += DecodedFieldNames[i];
      list += "=?,";
    }
    list.pop_back();
    return FormatUTF8("update % set % where ID=?", {TableName, list});
  }
  list = " (";
  for (int32_t i = 0; i < FieldCount; ++i) {
    list += DecodedFieldNames[i];
    list += ',';
  }
  list.pop_back();
  list += ") VALUES (";
  for (int32_t i = 0; i < FieldCount; ++i) list += "?,";
  list.pop_back();
  list += ')';
  // The two placeholders need no space between them because the list starts with one.
  return FormatUTF8("insert into %%", {TableName, list});
}

void TJSONObjectDecoder::AssignFieldNamesTo(std::vector<RawUTF8>& Fields) const {
  // Falls back to the decoder's own array when no decoded name list has been set.
  Fields.assign(DecodedFieldNames ? DecodedFieldNames : FieldNames,
                (DecodedFieldNames ? DecodedFieldNames : FieldNames) + FieldCount);
}

// Order matters: the same names in another order count as different, as a statement prepared for
// one would bind its values to the wrong columns for the other.
bool TJSONObjectDecoder::SameFieldNames(const std::vector<RawUTF8>& Fields) const {
  if (Fields.size() != static_cast<size_t>(FieldCount)) return false;
  for (int32_t i = 0; i < FieldCount; ++i)
    if (!SamePropNameU(Fields[i], DecodedFieldNames[i])) return false;
  return true;
}

// Decodes and encodes in one step. Since no field list is passed, aTable must be a record class
// unless JSON is empty.
RawUTF8 GetJSONObjectAsSQL(const RawUTF8& JSON, bool Update, bool InlinedParams, TSQLRecordClass aTable, int32_t RowID,
                           bool ReplaceRowIDWithID) {
  TJSONObjectDecoder D;
  D.Decode(JSON, nullptr, InlinedParams ? pInlined : pQuoted, RowID, ReplaceRowIDWithID, aTable);
  return D.EncodeAsSQL(Update);
}

// Works directly in the caller's buffer and leaves P behind what was decoded, or null when the
// text ended there.
RawUTF8 GetJSONObjectAsSQL(char*& P, const std::vector<RawUTF8>* Fields, bool Update, bool InlinedParams,
                           TSQLRecordClass aTable, int32_t RowID, bool ReplaceRowIDWithID) {
  TJSONObjectDecoder D;
  D.Decode(P, Fields, InlinedParams ? pInlined : pQuoted, RowID, ReplaceRowIDWithID, aTable);
  return D.EncodeAsSQL(Update);
}

// ---- SELECT over several classes -------------------------------------------------------------------

RawUTF8 SQLFromSelectWhere(const TClasses& Tables, const RawUTF8& SQLSelect, const RawUTF8& SQLWhere) {
  // A single class builds its own statement; what follows handles joins of 2 to 32 classes.
  if (Tables.size() == 1) {
    const TSQLRecordProperties* props = TSQLRecord::RecordProps(Tables[0]);
    if (!props)
      throw EModelException("SQLFromSelectWhere: not in Model: %s", Tables[0] ? Tables[0]->ClassName : std::string("nil"));
    return props->SQLFromSelectWhere(SQLSelect, SQLWhere);
  }
  if (Tables.empty() || Tables.size() > 32) throw EModelException("SQLFromSelectWhere");
  std::vector<const TSQLRecordProperties*> props;
  for (TSQLRecordClass c : Tables) {
    const TSQLRecordProperties* p = TSQLRecord::RecordProps(c);
    // Checked for each class before any text is built, so the loops below can use the pointers
    // without testing them.
    if (!p) throw EModelException("SQLFromSelectWhere: not in Model: %s", c ? c->ClassName : std::string("nil"));
    props.push_back(p);
  }
  RawUTF8 r = "SELECT ";
  if (SQLSelect == "*") {
    for (size_t i = 0; i < props.size(); ++i) {
      if (i) r += ',';
      r += props[i]->SQLTableSimpleFields[1][1];
    }
  } else {
    r += SQLSelect;
  }
  r += " FROM ";
  for (size_t i = 0; i < props.size(); ++i) {
    if (i) r += ',';
    r += props[i]->SQLTableName;
  }
  if (!SQLWhere.empty()) {
    const char* w = SQLWhere.c_str();
    // SQLWhere may be a condition or start directly with another clause. "A.ID=B.ID" gets WHERE in
    // front, while "ORDER BY Name" is only set off by a space.
    if (StartsWithUpper(w, "ORDER BY ") || StartsWithUpper(w, "GROUP BY ") || StartsWithUpper(w, "LIMIT "))
      r += ' ';
    else
      r += " WHERE ";
    r += SQLWhere;
  }
  r += ';';
  return r;
}

// ---- JSON scanning ------------------------------------------------------------------------------------

bool IsNotExpandedBuffer(const char* P) {
  if (!P) return false;
  while (IsBlank(*P)) ++P;
  // 14 is the length of the literal, so only the beginning of the text is compared. Blanks are
  // skipped before the brace but not accepted inside the literal.
  return std::strncmp(P, "{\"fieldCount\":", 14) == 0;
}

bool SkipBlanksAndMatch(const char*& P, const char* Literal) {
  if (!P || !Literal) return false;
  const char* S = P;
  while (IsBlank(*S)) ++S;
  const size_t n = std::strlen(Literal);
  // The comparison stops at a terminating zero, so a text shorter than the literal is not read
  // beyond its end. P moves only on success.
  if (std::strncmp(S, Literal, n) != 0) return false;
  P = S + n;
  return true;
}

uint32_t GetCardinalAfterBlanks(const char*& P) {
  if (!P) return 0;
  while (IsBlank(*P)) ++P;
  uint32_t v = 0;
  while (IsDigit(*P)) v = v * 10 + static_cast<uint32_t>(*P++ - '0');
  return v;
}

bool JSONSkipPropName(const char*& P) {
  if (!P) return false;
  // The bounded helper needs an end pointer, so each call measures the rest of the text first. On
  // failure P has moved over leading blanks at most.
  return SkipPropName(P, P + std::strlen(P));
}

bool JSONSkipPropValue(const char*& P) {
  if (!P) return false;
  char sep = 0;
  // Steps over the separator too but does not report which one it was, so the caller cannot tell
  // from the result whether the object has ended.
  return SkipValue(P, P + std::strlen(P), sep);
}

bool JSONSkipObject(const char*& P) {
  if (!P) return false;
  const char* S = P;
  while (*S && *S != '{') ++S;
  if (*S != '{') return false;
  const char* E = SkipNested(S, S + std::strlen(S));
  if (!E) return false;
  // P ends right behind the closing brace, before any separator, and is left unchanged when no
  // complete object is found.
  P = E;
  return true;
}

int32_t JSONCountProps(const char* P) {
  if (!P) return 0;
  return CountProps(P, P + std::strlen(P));
}

// Cuts the next object out of the text and returns it as a string, with P moved past its separator
// and EndOfObject set to it. When ID is given and the first property is ID or RowID, that property
// is extracted and left out of the result. P becomes null when no object can be taken.
RawUTF8 JSONGetObject(char*& P, int32_t* ID, char& EndOfObject) {
  EndOfObject = 0;
  if (ID) *ID = 0;
  if (!P) return RawUTF8();
  char* S = P;
  while (*S && *S != '{') ++S;
  if (*S != '{') {
    P = nullptr;
    return RawUTF8();
  }
  char* E = const_cast<char*>(SkipNested(S, S + std::strlen(S)));
  // The separator must follow the brace directly; a blank or the end of the text here gives an
  // empty result.
  if (!E || !(*E == ',' || *E == ':' || *E == ']' || *E == '}')) {
    P = nullptr;
    return RawUTF8();
  }
  EndOfObject = *E;
  P = E + 1;
  char* begin = S;
  if (ID) {
    // Looks only at the first property; an ID further back stays in the object and *ID remains 0.
    const char* q = S + 1;
    while (*q && *q != '"' && q < E) ++q;
    size_t skip = 0;
    // The skipped lengths, 5 and 8, are those of the quoted name with its colon.
    if (StartsWithUpper(q, "\"ID\":"))
      skip = 5;
    else if (StartsWithUpper(q, "\"ROWID\":"))
      skip = 8;
    if (skip) {
      const char* v = q + skip;
      while (IsBlank(*v)) ++v;
      *ID = UTF8ToInteger(v);
      const char* c = v;
      while (c < E - 1 && *c != ',') ++c;
      if (*c == ',') {
        // The comma after the ID is overwritten in the caller's buffer to serve as the new opening
        // brace: {"ID":12,"Name":"x"} gives 12 and {"Name":"x"}.
        char* cm = const_cast<char*>(c);
        *cm = '{';
        begin = cm;
      } else {
        // Only the ID: what is left is the empty object.
        return RawUTF8("{}");
      }
    }
  }
  return RawUTF8(begin, static_cast<size_t>(E - begin));
}

}  // namespace kor
