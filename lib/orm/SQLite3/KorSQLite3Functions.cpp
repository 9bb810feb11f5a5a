// User SQL functions, and the collations and SQL functions every connection gets.

#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <cmath>
#include <cstring>

#include <boost/describe/class.hpp>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorDynArray.h"
#include "lib/orm/SQLite3/KorSQLite3Internal.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Gives a SQLite connection its extra collations and SQL functions. SQLite3RegisterBuiltIns
// installs the callbacks of the unnamed namespace, and those with variants learn theirs (collator,
// language, element kind, case rule) from the user data pointer registered with them. The classes
// at the end wrap a further function as an object that registers itself through CreateFunction and
// serves as its own user data, so it has to outlive the registration. Callbacks answer through the
// sqlite3_context: a wrong argument count becomes an SQL error, while a blob that does not fit a
// built-in array search gives 0.
BOOST_DESCRIBE_STRUCT(TSQLDataBaseSQLFunction, (plat::TObject), ())
QM_TYPEINFO_CLASS(TSQLDataBaseSQLFunction, "KorSQLite3")
BOOST_DESCRIBE_STRUCT(TSQLDataBaseSQLFunctionDynArray, (TSQLDataBaseSQLFunction), ())
QM_TYPEINFO_CLASS(TSQLDataBaseSQLFunctionDynArray, "KorSQLite3")

namespace {

constexpr const char* kWrongArgs = "wrong number of arguments";

// ---- collations --------------------------------------------------------------------------------

int CollateSystemNoCase(void*, int L1, const void* S1, int L2, const void* S2) {
  // Two empty texts are settled by their lengths alone, so neither pointer is looked at.
  if (L1 <= 0 && L2 <= 0) return 0;
  return UTF8ICompareLen(static_cast<const char*>(S1), static_cast<const char*>(S2), L1 > 0 ? size_t(L1) : 0,
                         L2 > 0 ? size_t(L2) : 0);
}

int CollateIso8601(void*, int L1, const void* S1, int L2, const void* S2) {
  // An empty text counts as absent, and two absent texts (or the same text) are equal.
  const char* p1 = L1 > 0 ? static_cast<const char*>(S1) : nullptr;
  const char* p2 = L2 > 0 ? static_cast<const char*>(S2) : nullptr;
  if (p1 == p2) return 0;
  TTimeLog v1 = p1 ? Iso8601ToTimeLog(p1, size_t(L1)) : TTimeLog(0);
  TTimeLog v2 = p2 ? Iso8601ToTimeLog(p2, size_t(L2)) : TTimeLog(0);
  // A text that gives no time value cannot be ordered as a date, so the pair is compared as plain
  // text instead. This also covers one empty text against a real date.
  if (v1 == 0 || v2 == 0) return CollateSystemNoCase(nullptr, L1, S1, L2, S2);
  return v1 < v2 ? -1 : (v1 > v2 ? 1 : 0);
}

// Locale-aware comparison of UTF-16 texts; lengths come in bytes.
int CollateLocale(void* Collator, int L1, const void* S1, int L2, const void* S2) {
  const auto* a = static_cast<const UChar*>(S1);
  const auto* b = static_cast<const UChar*>(S2);
  // From bytes to UTF-16 code units, which is what ICU counts: 10 bytes are 5 units.
  int32_t n1 = L1 / 2, n2 = L2 / 2;
  // Without a collator, as when OpenCollator failed, texts are ordered by code unit and a prefix
  // sorts first: 2 units against the same 2 plus a third give -1.
  if (!Collator) {
    int32_t n = n1 < n2 ? n1 : n2;
    for (int32_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
  }
  return static_cast<int>(ucol_strcoll(static_cast<const UCollator*>(Collator), a, n1, b, n2));
}

// The engine calls this when the collation is replaced or the connection closes, which ends the
// life of the collator opened at registration.
void CloseCollator(void* Collator) {
  if (Collator) ucol_close(static_cast<UCollator*>(Collator));
}

// The collator of the process's locale. A POSIX locale names no language, so it sorts by the
// language-neutral root rules instead of by code points.
UCollator* OpenCollator(bool IgnoreCase) {
  const char* locale = uloc_getDefault();
  if (!locale || std::strcmp(locale, "en_US_POSIX") == 0 || std::strcmp(locale, "c") == 0) locale = "";
  UErrorCode status = U_ZERO_ERROR;
  UCollator* c = ucol_open(locale, &status);
  // U_FAILURE is true for errors only. ICU's fallback warnings, for instance when a locale has no
  // rules of its own, still leave a usable collator. A null result makes CollateLocale compare
  // code units.
  if (U_FAILURE(status)) {
    if (c) ucol_close(c);
    return nullptr;
  }
  // Secondary strength leaves out case differences but keeps accents: "a" equals "A" and still
  // differs from "á".
  if (IgnoreCase) ucol_setStrength(c, UCOL_SECONDARY);
  return c;
}

// ---- scalar functions --------------------------------------------------------------------------

void FuncMod(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) return sqlite3_result_error(ctx, kWrongArgs, -1);
  int64_t a = sqlite3_value_int64(argv[0]);
  int64_t b = sqlite3_value_int64(argv[1]);
  // A NULL or non-numeric divisor also reads as 0 and ends here with NULL.
  if (b == 0) return sqlite3_result_null(ctx);
  // Any value modulo -1 is 0; the division itself would overflow for the smallest Int64.
  if (b == -1) return sqlite3_result_int64(ctx, 0);
  // The result takes the sign of the dividend: MOD(-7, 3) gives -1, not 2.
  sqlite3_result_int64(ctx, a % b);
}

void FuncSoundEx(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1) return sqlite3_result_error(ctx, kWrongArgs, -1);
  // The user data pointer is not an address: it carries the enum value itself, put there by
  // SQLite3RegisterBuiltIns.
  auto lang = static_cast<TKorSoundExPronunciation>(reinterpret_cast<intptr_t>(sqlite3_user_data(ctx)));
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  sqlite3_result_int64(ctx, static_cast<int64_t>(SoundExUTF8(text, nullptr, lang)));
}

// Copies instead of casting, since a blob has no guaranteed alignment. The value is taken in the
// machine's own byte order, the one matchinfo() writes.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Relevance of a full-text row from its match information (phrase count, column count, then three
// counts per phrase and column) and one weight per column.
void FuncRank(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1) return sqlite3_result_error(ctx, kWrongArgs, -1);
  const auto* blob = static_cast<const uint8_t*>(sqlite3_value_blob(argv[0]));
  int64_t bytes = sqlite3_value_bytes(argv[0]);
  if (!blob || bytes < 8) return sqlite3_result_error(ctx, "invalid matchinfo blob", -1);
  uint64_t phrases = ReadU32(blob), cols = ReadU32(blob + 4);
  // This check comes before the size check because it ties cols to the real argument count, which
  // keeps the 64-bit product below from wrapping on a blob with huge counts.
  if (static_cast<uint64_t>(argc) != cols + 1) return sqlite3_result_error(ctx, kWrongArgs, -1);
  // Two header words and three words per phrase and column, 4 bytes each: 2 phrases over 3 columns
  // need (2 + 18) * 4 = 80 bytes.
  if (static_cast<uint64_t>(bytes) < (2 + 3 * phrases * cols) * 4)
    return sqlite3_result_error(ctx, "invalid matchinfo blob", -1);
  double score = 0;
  const uint8_t* hits = blob + 8;
  for (uint64_t p = 0; p < phrases; ++p)
    for (uint64_t c = 0; c < cols; ++c, hits += 12) {
      // The first count is the hits in this row, the second the hits in all rows; the third is
      // stepped over by the 12-byte stride. A weight of 2.0 with 1 hit here out of 4 adds 0.5.
      uint32_t here = ReadU32(hits), all = ReadU32(hits + 4);
      if (here > 0 && all > 0)
        score += sqlite3_value_double(argv[c + 1]) * static_cast<double>(here) / static_cast<double>(all);
    }
  sqlite3_result_double(ctx, score);
}

// The engine hands this out zero-filled on the first step of a group and runs no destructor, so
// all zeros must stay a valid empty state. Buf comes from the engine's allocator and is released
// or passed on by ConcatFinal.
struct ConcatState {
  char* Buf;
  sqlite3_uint64 Len;
  sqlite3_uint64 Cap;
  bool Any;
};

// Appends one row to the group's text, with the row's own separator in front of its value except
// on the first row. A NULL value adds no characters but still counts as a row: 'a', NULL, 'b' with
// ',' gives "a,,b".
void ConcatStep(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) return sqlite3_result_error(ctx, kWrongArgs, -1);
  auto* s = static_cast<ConcatState*>(sqlite3_aggregate_context(ctx, sizeof(ConcatState)));
  if (!s) return sqlite3_result_error_nomem(ctx);
  const char* v = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // The length is asked for after the text, because fetching the text may convert the value and
  // change its byte count.
  sqlite3_uint64 vl = v ? static_cast<sqlite3_uint64>(sqlite3_value_bytes(argv[0])) : 0;
  const char* sep = nullptr;
  sqlite3_uint64 sl = 0;
  if (s->Any) {
    sep = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    sl = sep ? static_cast<sqlite3_uint64>(sqlite3_value_bytes(argv[1])) : 0;
  }
  sqlite3_uint64 need = s->Len + sl + vl + 1;
  if (need > s->Cap) {
    // Doubling keeps long groups from reallocating on each row. A first value of 3 bytes needs 4
    // and gets 68; the next growth goes to 136, or to need + 64 if that is not enough.
    sqlite3_uint64 cap = s->Cap * 2 > need ? s->Cap * 2 : need + 64;
    // The result goes to p first: on failure the old block is still valid and still held by Buf,
    // so ConcatFinal can deal with it.
    auto* p = static_cast<char*>(sqlite3_realloc64(s->Buf, cap));
    if (!p) return sqlite3_result_error_nomem(ctx);
    s->Buf = p;
    s->Cap = cap;
  }
  if (sl) std::memcpy(s->Buf + s->Len, sep, sl);
  s->Len += sl;
  if (vl) std::memcpy(s->Buf + s->Len, v, vl);
  s->Len += vl;
  s->Buf[s->Len] = 0;
  s->Any = true;
}

// Ends a group. One without rows never got a state, since size 0 allocates nothing, and gives
// NULL. Otherwise the buffer passes to the engine, which frees it with sqlite3_free, so it must
// not be touched afterwards.
void ConcatFinal(sqlite3_context* ctx) {
  auto* s = static_cast<ConcatState*>(sqlite3_aggregate_context(ctx, 0));
  if (!s || !s->Any || !s->Buf) {
    if (s && s->Buf) sqlite3_free(s->Buf);
    return sqlite3_result_null(ctx);
  }
  // The text is handed over with its terminating zero byte as part of the value.
  sqlite3_result_text64(ctx, s->Buf, s->Len + 1, sqlite3_free, SQLITE_UTF8);
}

// The element kinds of the *DYNARRAYCONTAINS functions.
struct ContainsKind {
  // A function rather than a pointer, so the type information is fetched during the call and not
  // while the constants below are initialized.
  const plat::TTypeInfo* (*ArrayType)();
  // Bytes per element; a blob whose items have another size is not searched.
  int32_t Width;
  bool Currency;
};

template <class V>
const plat::TTypeInfo* ArrayTypeOf() {
  return plat::TypeInfoOf<V>();
}

// The addresses of these constants become user data of the SQL functions, so they have to live as
// long as any connection.
const ContainsKind kByteArray{ArrayTypeOf<TByteDynArray>, 1, false};
const ContainsKind kWordArray{ArrayTypeOf<TWordDynArray>, 2, false};
const ContainsKind kIntegerArray{ArrayTypeOf<TIntegerDynArray>, 4, false};
const ContainsKind kCardinalArray{ArrayTypeOf<TCardinalDynArray>, 4, false};
const ContainsKind kInt64Array{ArrayTypeOf<TInt64DynArray>, 8, false};
const ContainsKind kCurrencyArray{ArrayTypeOf<std::vector<plat::TCurrency>>, 8, true};

void FuncDynArrayContains(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) return sqlite3_result_error(ctx, kWrongArgs, -1);
  const auto* kind = static_cast<const ContainsKind*>(sqlite3_user_data(ctx));
  const auto* blob = static_cast<const uint8_t*>(sqlite3_value_blob(argv[0]));
  int bytes = sqlite3_value_bytes(argv[0]);
  int32_t count = 0, size = 0;
  // Finds the first item inside the blob without building an array, and fills count and size. Null
  // means that there is nothing to search as this array type.
  const uint8_t* items = blob && bytes > 0 ? DynArrayBlobItems(blob, blob + bytes, kind->ArrayType(), count, size) : nullptr;
  if (!items || size != kind->Width) return sqlite3_result_int(ctx, 0);
  uint64_t wanted;
  if (kind->Currency)
    wanted = static_cast<uint64_t>(static_cast<int64_t>(std::nearbyint(sqlite3_value_double(argv[1]) * 10000.0)));
  else
    wanted = static_cast<uint64_t>(sqlite3_value_int64(argv[1]));
  // Cuts the wanted value to the element's width, so that -1 against 2-byte items becomes 0xFFFF,
  // the pattern stored for it. Width 8 is left out because a shift by 64 bits is undefined.
  if (kind->Width < 8) wanted &= (uint64_t(1) << (8 * kind->Width)) - 1;
  for (int32_t i = 0; i < count; ++i, items += size) {
    // Cleared for each item because a narrow item fills only part of the 8 bytes; on a
    // little-endian machine these are the low ones, so v compares directly with wanted.
    uint64_t v = 0;
    std::memcpy(&v, items, static_cast<size_t>(size));
    if (v == wanted) return sqlite3_result_int(ctx, 1);
  }
  sqlite3_result_int(ctx, 0);
}

void FuncRawUTF8DynArrayContains(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) return sqlite3_result_error(ctx, kWrongArgs, -1);
  // Only whether the pointer is null matters; the integer behind it is never read.
  bool caseSensitive = sqlite3_user_data(ctx) != nullptr;
  const auto* blob = static_cast<const uint8_t*>(sqlite3_value_blob(argv[0]));
  int bytes = sqlite3_value_bytes(argv[0]);
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  int len = sqlite3_value_bytes(argv[1]);
  // An empty or NULL search text gives 0 even when the array holds an empty item.
  if (!blob || bytes <= 0 || !text || len <= 0) return sqlite3_result_int(ctx, 0);
  int32_t found = RawUTF8DynArrayBlobFind(blob, blob + bytes, text, size_t(len), caseSensitive);
  sqlite3_result_int(ctx, found >= 0 ? 1 : 0);
}

}  // namespace

int SQLite3RegisterBuiltIns(TSQLite3DB DB) {
  int rc = SQLITE_OK;
  // Keeps the first error while the later registrations still run, so one failure does not cost
  // the connection the other functions.
  auto keep = [&rc](int r) {
    if (rc == SQLITE_OK && r != SQLITE_OK) rc = r;
  };
  keep(sqlite3_create_collation_v2(DB, "SYSTEMNOCASE", SQLITE_UTF8, nullptr, CollateSystemNoCase, nullptr));
  keep(sqlite3_create_collation_v2(DB, "ISO8601", SQLITE_UTF8, nullptr, CollateIso8601, nullptr));
  // SQLITE_UTF16 makes the engine pass texts in native byte order, which CollateLocale reads as
  // UChar. Each collation gets a collator of its own, so CloseCollator never closes one twice.
  keep(sqlite3_create_collation_v2(DB, "WIN32CASE", SQLITE_UTF16, OpenCollator(false), CollateLocale, CloseCollator));
  keep(sqlite3_create_collation_v2(DB, "WIN32NOCASE", SQLITE_UTF16, OpenCollator(true), CollateLocale, CloseCollator));

  // Registered for any argument count, so that a wrong count gets this layer's own message, and
  // so that they take the place of the engine's functions of the same names.
  auto scalar = [&](const char* name, int encoding, void* data, TSQLFunctionFunc f) {
    keep(sqlite3_create_function_v2(DB, name, -1, encoding, data, f, nullptr, nullptr, nullptr));
  };
  scalar("MOD", SQLITE_ANY, nullptr, FuncMod);
  scalar("SOUNDEX", SQLITE_UTF8, reinterpret_cast<void*>(intptr_t(TKorSoundExPronunciation::sndxEnglish)), FuncSoundEx);
  scalar("SOUNDEXFR", SQLITE_UTF8, reinterpret_cast<void*>(intptr_t(TKorSoundExPronunciation::sndxFrench)), FuncSoundEx);
  scalar("SOUNDEXES", SQLITE_UTF8, reinterpret_cast<void*>(intptr_t(TKorSoundExPronunciation::sndxSpanish)), FuncSoundEx);
  scalar("RANK", SQLITE_ANY, nullptr, FuncRank);
  // An aggregate: the scalar slot stays null, and the step and final callbacks take its place.
  keep(sqlite3_create_function_v2(DB, "CONCAT", -1, SQLITE_UTF8, nullptr, nullptr, ConcatStep, ConcatFinal, nullptr));
  auto contains = [&](const char* name, const ContainsKind& kind) {
    scalar(name, SQLITE_ANY, const_cast<ContainsKind*>(&kind), FuncDynArrayContains);
  };
  contains("INTEGERDYNARRAYCONTAINS", kIntegerArray);
  contains("BYTEDYNARRAYCONTAINS", kByteArray);
  contains("WORDDYNARRAYCONTAINS", kWordArray);
  contains("CARDINALDYNARRAYCONTAINS", kCardinalArray);
  contains("INT64DYNARRAYCONTAINS", kInt64Array);
  contains("CURRENCYDYNARRAYCONTAINS", kCurrencyArray);
  // Static, so that the address stays valid for every later call on the connection.
  static int caseSensitive = 1;
  scalar("RAWUTF8DYNARRAYCONTAINSCASE", SQLITE_ANY, &caseSensitive, FuncRawUTF8DynArrayContains);
  scalar("RAWUTF8DYNARRAYCONTAINSNOCASE", SQLITE_ANY, nullptr, FuncRawUTF8DynArrayContains);
  return rc;
}

// ---- TSQLDataBaseSQLFunction -------------------------------------------------------------------

TSQLDataBaseSQLFunction::TSQLDataBaseSQLFunction(TSQLFunctionFunc aFunction, int32_t aFunctionParametersCount,
                                                 const RawUTF8& aFunctionName)
    : fInternalFunction(aFunction), fSQLName(aFunctionName), fFunctionParametersCount(aFunctionParametersCount) {}

TSQLDataBaseSQLFunction::~TSQLDataBaseSQLFunction() = default;

const RawUTF8& TSQLDataBaseSQLFunction::FunctionName() const {
  // The class is known only once the object is complete, so an unnamed function is named on first
  // use.
  if (fSQLName.empty()) {
    std::string cn = ClassName();
    // Drops the leading letter of the class name, so TSample would be called as Sample in SQL. A
    // one-letter name is kept whole.
    fSQLName = cn.size() > 1 ? cn.substr(1) : cn;
  }
  return fSQLName;
}

// Registers this object as the function's user data with no destructor callback, so the engine
// never frees it. A failure is logged and also returned, for the caller to act on.
int TSQLDataBaseSQLFunction::CreateFunction(TSQLite3DB DB) {
  if (!DB) return SQLITE_MISUSE;
  int rc = sqlite3_create_function_v2(DB, FunctionName().c_str(), fFunctionParametersCount, SQLITE_ANY, this,
                                      fInternalFunction, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TKorLogFamily* f = SQLite3LogFamily();
    if (f && f->Level().Contains(sllError))
      if (TKorLog* log = f->KorLog()) log->Log(sllError, "register SQL function failed: %", FunctionName());
  }
  return rc;
}

// ---- TSQLDataBaseSQLFunctionDynArray -----------------------------------------------------------

TSQLDataBaseSQLFunctionDynArray::TSQLDataBaseSQLFunctionDynArray(const plat::TTypeInfo* aTypeInfo,
                                                                 TDynArraySortCompare aCompare,
                                                                 const RawUTF8& aFunctionName)
    : TSQLDataBaseSQLFunction(InternalFunc, 2, aFunctionName) {
  // One array value is kept for the object's life and refilled on each call, so that searches need
  // no new array set up. Calls on one object must therefore not overlap.
  fDummyDynArrayValue = std::make_unique<plat::TTypedValue>(aTypeInfo);
  fDummyDynArray.Init(aTypeInfo, fDummyDynArrayValue->Data());
  fDummyDynArray.SetCompare(aCompare);
}

TSQLDataBaseSQLFunctionDynArray::~TSQLDataBaseSQLFunctionDynArray() = default;

// Loads the first blob into the shared array and looks for the element serialized in the second.
// Missing or empty blobs give 0, and content that cannot be loaded gives an SQL error.
void TSQLDataBaseSQLFunctionDynArray::InternalFunc(sqlite3_context* Context, int argc, sqlite3_value** argv) {
  if (argc != 2) return sqlite3_result_error(Context, kWrongArgs, -1);
  auto* self = static_cast<TSQLDataBaseSQLFunctionDynArray*>(sqlite3_user_data(Context));
  const auto* array = static_cast<const uint8_t*>(sqlite3_value_blob(argv[0]));
  int arrayBytes = sqlite3_value_bytes(argv[0]);
  const auto* elem = static_cast<const uint8_t*>(sqlite3_value_blob(argv[1]));
  int elemBytes = sqlite3_value_bytes(argv[1]);
  if (!self || !array || arrayBytes <= 0 || !elem || elemBytes <= 0) return sqlite3_result_int(Context, 0);
  TDynArray& da = self->fDummyDynArray;
  bool found = false;
  bool bad = false;
  // No exception may leave this callback, since its caller is the engine's C code; it is turned
  // into an SQL error instead.
  try {
    if (!da.LoadFrom(array, array + arrayBytes))
      bad = true;
    else
      found = da.ElemLoadFind(elem, elem + elemBytes) >= 0;
  } catch (...) {
    bad = true;
  }
  // Both clears run on the found, not found and failed paths alike, so nothing of this row is left
  // for the next call.
  da.ClearLoadedElement();
  da.Clear();
  if (bad) return sqlite3_result_error(Context, "Invalid BLOB content", -1);
  sqlite3_result_int(Context, found ? 1 : 0);
}

}  // namespace kor
