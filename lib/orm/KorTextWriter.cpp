/*
 * Builds UTF-8 text, mainly JSON and log lines, in a fixed memory buffer that goes to a stream
 * when it fills. B points at the last byte written, so the next byte goes to B + 1, and in an
 * empty buffer B stands one before fTempBuf. Short items take space with Room and hand their end
 * position to Commit, while long texts are cut into pieces with FlushBuffer between them. Code
 * that writes to fStream directly must flush first, or the output would come out of order. Lists
 * write a comma after each item and take the last one back with CancelLastComma.
 */
#include "lib/orm/KorTextWriter.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorRawUTF8List.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorUTF8.h"
#include "platform/Clock.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kor {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// What JSON escaping does with each byte: 0 copy, 1 end of text, 2 backslash and a letter,
// 3 \u00XX.
struct JsonEscapeTable {
  uint8_t kind[256];
  char letter[256];
  constexpr JsonEscapeTable() : kind(), letter() {
    kind[0] = 1;
    for (int c = 1; c < 32; ++c) kind[c] = 3;
    const char shorts[][2] = {{8, 'b'}, {9, 't'}, {10, 'n'}, {12, 'f'}, {13, 'r'}, {'"', '"'}, {'/', '/'}, {'\\', '\\'}};
    for (const auto& s : shorts) {
      kind[static_cast<uint8_t>(s[0])] = 2;
      letter[static_cast<uint8_t>(s[0])] = s[1];
    }
  }
};
constexpr JsonEscapeTable kJson;

// Writes the escape of byte c (kind 2 or 3) at d; returns the position after it.
inline char* WriteEscape(char* d, uint8_t c) {
  d[0] = '\\';
  if (kJson.kind[c] == 2) {
    d[1] = kJson.letter[c];
    return d + 2;
  }
  d[1] = 'u';
  d[2] = '0';
  d[3] = '0';
  d[4] = kHex[c >> 4];
  d[5] = kHex[c & 15];
  return d + 6;
}

// A unit that JSON escaping converts as text: everything but the zero unit, control units and the
// three escaped characters.
inline bool PlainJsonUnit(char16_t u) { return u >= 0x20 && u != u'"' && u != u'/' && u != u'\\'; }

// A Count of 0 means that P is zero-terminated and its length is unknown; otherwise Count is an
// upper limit and a zero unit before it still ends the text. Callers sort out a null P and a
// negative Count first.
size_t UnitsUpToZero(const char16_t* P, int64_t Count) {
  if (Count == 0) return StrLenW(P);
  size_t n = 0;
  while (n < static_cast<size_t>(Count) && P[n]) ++n;
  return n;
}

// Turns a mangled type name into the bare class name, so a::b::C gives C. If demangling fails, the
// raw name goes through the same cut.
std::string Demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string r = status == 0 && d ? d : name;
  // __cxa_demangle allocates its result with malloc, so it is released with free, which also
  // accepts the null of a failed call.
  std::free(d);
  // The name without namespaces (template arguments are not expected here).
  size_t colon = r.rfind("::");
  return colon == std::string::npos ? r : r.substr(colon + 2);
}

// The local time of the log lines, read again only when the tick count moves. Each thread keeps
// its own copy, so that threads logging at once never share a half-written text.
struct LogTimeCache {
  // No real tick count is expected to equal this start value, so the first call on each thread
  // reads the clock.
  uint64_t tick = ~0ull;
  // Exactly 17 characters with no terminating zero: 8 for the date, a space, 6 for the time and 2
  // for the fraction of a second.
  char text[17];
};
thread_local LogTimeCache tLogTime;

}  // namespace

// A null instance gives an empty name; the test must come first because typeid on a null pointer
// dereference throws std::bad_typeid.
RawUTF8 ObjectClassName(const plat::TObject* Instance) {
  if (!Instance) return RawUTF8();
  if (const plat::TClassInfo* c = plat::ClassInfoOf(Instance)) {
    // The registered name counts only if it belongs to the exact dynamic type. Otherwise the C++
    // type name is used, so an object is not reported under the name of some other class.
    if (c->CppType && *c->CppType == typeid(*Instance)) return c->ClassName;
  }
  return Demangled(typeid(*Instance).name());
}

RawUTF8 ExceptionClassName(const std::exception& E) { return Demangled(typeid(E).name()); }

// ---- construction and output ---------------------------------------------------------------------

TTextWriter::TTextWriter(TStream* aStream, int32_t aBufSize) : fStream(aStream) {
  if (aStream) fInitialStreamPosition = aStream->Position();
  if (aBufSize < 256) aBufSize = 256;
  fTempBufSize = aBufSize;
  // The extra byte in front lets B stand at fTempBuf - 1 and still point inside the allocation.
  fAlloc.reset(new char[static_cast<size_t>(aBufSize) + 1]);
  fTempBuf = fAlloc.get() + 1;
  B = fTempBuf - 1;
  BEnd = fTempBuf + aBufSize - 2;
}

std::unique_ptr<TTextWriter> TTextWriter::CreateOwnedStream() {
  auto w = std::make_unique<TTextWriter>(nullptr, 4096);
  w->UseOwnedStream();
  return w;
}

// Deletes the former stream only if the writer owned it; a stream passed in by the caller is just
// let go. The buffer is not touched, so pending bytes go to the new stream.
void TTextWriter::UseOwnedStream() {
  if (fStreamIsOwned) delete fStream;
  fStream = new TRawByteStringStream;
  fStreamIsOwned = true;
  fInitialStreamPosition = 0;
}

// Does not flush: bytes still in the buffer are lost unless Flush or Text ran before.
TTextWriter::~TTextWriter() {
  if (fStreamIsOwned) delete fStream;
}

// With nothing pending this works even without a stream. B is reset only after the write, so if an
// exception is thrown the pending bytes are still in the buffer.
void TTextWriter::FlushBuffer() {
  int64_t n = B + 1 - fTempBuf;
  if (n > 0) {
    if (!fStream) throw EStreamError("TTextWriter has no stream to write to");
    fStream->WriteBuffer(fTempBuf, n);
  }
  B = fTempBuf - 1;
}

void TTextWriter::Flush() { FlushBuffer(); }

// Unlike after FlushBuffer, B stands on the first buffer byte, which therefore already counts as
// written. The caller has to store a byte at the returned position before anything else is added.
char* TTextWriter::FlushToStream() {
  FlushBuffer();
  B = fTempBuf;
  return B;
}

// Flushes first so that the stream holds everything. A string stream returns its whole content,
// which is why a start position other than 0 is refused there; a memory stream returns the part
// from the start position to the current one. Other streams, or none, give an empty text.
RawUTF8 TTextWriter::Text() {
  Flush();
  if (auto* s = dynamic_cast<TRawByteStringStream*>(fStream)) {
    if (fInitialStreamPosition != 0)
      throw EKorException("TTextWriter.Text with fInitialStreamPosition=%d", fInitialStreamPosition);
    return s->DataString();
  }
  if (auto* m = dynamic_cast<TCustomMemoryStream*>(fStream)) {
    // The position of a memory stream can lie past its size, so it is capped to keep the copy
    // inside the stored bytes.
    int64_t pos = std::min(m->Position(), m->Size());
    if (pos <= fInitialStreamPosition) return RawUTF8();
    return RawUTF8(static_cast<const char*>(m->Memory()) + fInitialStreamPosition,
                   static_cast<size_t>(pos - fInitialStreamPosition));
  }
  return RawUTF8();
}

// Counts the bytes still waiting in the buffer, so no flush is needed. Without a stream only those
// are counted.
int64_t TTextWriter::WrittenLength() {
  int64_t written = fStream ? fStream->Position() - fInitialStreamPosition : 0;
  return written + PendingBytes();
}

// Drops the pending bytes and takes the stream back to where it stood when the writer got it, so
// text before that point survives.
void TTextWriter::CancelAll() {
  B = fTempBuf - 1;
  if (!fStream) return;
  fStream->Seek(fInitialStreamPosition, soFromBeginning);
  // Output written after the cancel may be shorter than what it replaces: cut the old bytes.
  if (fStream->Size() > fInitialStreamPosition) fStream->SetSize(fInitialStreamPosition);
}

// ---- bytes and numbers ----------------------------------------------------------------------------

void TTextWriter::AddChars(char aChar, int32_t aCount) {
  size_t left = aCount > 0 ? static_cast<size_t>(aCount) : 0;
  while (left) {
    if (!Free()) FlushBuffer();
    size_t n = std::min(left, Free());
    std::memset(B + 1, aChar, n);
    B += n;
    left -= n;
  }
}

// The digits are produced backwards from the end of tmp, so the text starts at b and is e - b
// bytes long. The longest one, -2147483648, takes 11 of the 12 bytes.
void TTextWriter::Add(int32_t Value) {
  char tmp[12];
  char* e = tmp + sizeof tmp;
  char* b = Int32ToTextBuffer(e, Value);
  char* p = Room(12);
  std::memcpy(p, b, static_cast<size_t>(e - b));
  Commit(p + (e - b));
}

void TTextWriter::AddU(uint32_t Value) {
  char tmp[12];
  char* e = tmp + sizeof tmp;
  char* b = UInt32ToTextBuffer(e, Value);
  char* p = Room(12);
  std::memcpy(p, b, static_cast<size_t>(e - b));
  Commit(p + (e - b));
}

// The longest text, -9223372036854775808, has 20 characters and fits the 24 bytes.
void TTextWriter::Add(int64_t Value) {
  char tmp[24];
  char* e = tmp + sizeof tmp;
  char* b = Int64ToTextBuffer(e, Value);
  char* p = Room(24);
  std::memcpy(p, b, static_cast<size_t>(e - b));
  Commit(p + (e - b));
}

// JSON has no NaN, so it is written as 0, like zero itself. Other values get a precision of 15
// digits.
void TTextWriter::Add(double Value) {
  if (Value == 0 || std::isnan(Value)) {
    Add('0');
    return;
  }
  char tmp[256];
  size_t n = ExtendedToBuffer(tmp, Value, 15);
  char* p = Room(32);
  std::memcpy(p, tmp, n);
  Commit(p + n);
}

void TTextWriter::AddCurr64(int64_t Value) {
  char* p = Room(32);
  Commit(p + Curr64ToPChar(Value, p));
}

// Adds the leading zero that JSON demands: .5 becomes 0.5 and -.5 becomes -0.5. Null or empty text
// gives 0. The length limit of 28 leaves space for the added digit within the 32 bytes taken.
void TTextWriter::AddFloatStr(const char* P) {
  size_t n = P ? std::strlen(P) : 0;
  if (n > 28) throw EAssertionFailed("AddFloatStr: a number text of more than 28 bytes");
  char* d = Room(32);
  if (n == 0) {
    *d++ = '0';
  } else if (P[0] == '-' && P[1] == '.') {
    std::memcpy(d, "-0", 2);
    std::memcpy(d + 2, P + 1, n - 1);
    d += n + 1;
  } else if (P[0] == '.') {
    *d = '0';
    std::memcpy(d + 1, P, n);
    d += n + 1;
  } else {
    std::memcpy(d, P, n);
    d += n;
  }
  Commit(d);
}

void TTextWriter::AddTimeLog(TTimeLog Value) {
  Iso8601 t{Value};
  char* p = Room(24);
  Commit(p + t.Text(p, true, 'T'));
}

namespace {
// The date (when the day part is not 0) and FirstChar and the time (when the fraction is not 0).
char* WriteDateTime(char* d, TDateTime Value, char FirstChar) {
  double v = Value.value;
  double whole = std::trunc(v);
  plat::DateParts dp;
  plat::TimeParts tp;
  plat::DecodeDateTime(Value, dp, tp);
  if (whole != 0)
    d = WriteIso8601Date(d, true, static_cast<uint32_t>(dp.year), static_cast<uint32_t>(dp.month),
                         static_cast<uint32_t>(dp.day));
  if (v != whole)
    d = WriteIso8601Time(d, true, FirstChar, static_cast<uint32_t>(tp.hour), static_cast<uint32_t>(tp.minute),
                         static_cast<uint32_t>(tp.second));
  return d;
}
// Zero stands for no date at all. Infinities and NaN are sorted out here too, because they cannot
// be decoded into date parts.
inline bool NoDate(TDateTime Value) { return Value.value == 0 || !std::isfinite(Value.value); }
}  // namespace

void TTextWriter::AddDateTime(TDateTime Value) {
  if (NoDate(Value)) return;
  char* p = Room(32);
  Commit(WriteDateTime(p, Value, 'T'));
}

// When there is no date even the quotes are left out, so a caller that needs a value in every case
// has to write the quotes itself, as AddDynArrayJSON does.
void TTextWriter::AddDateTime(TDateTime Value, char FirstChar, char QuoteChar) {
  if (NoDate(Value)) return;
  char* p = Room(32);
  if (QuoteChar) *p++ = QuoteChar;
  p = WriteDateTime(p, Value, FirstChar);
  if (QuoteChar) *p++ = QuoteChar;
  Commit(p);
}

// Writes a fixed width with a comma behind: 7 gives 07 and the comma. Values above 99 become 00
// rather than widen the field; Add3 and Add4 treat their own limits the same way.
void TTextWriter::Add2(uint32_t Value) {
  char* p = Room(3);
  std::memcpy(p, TwoDigitTable[Value > 99 ? 0 : Value], 2);
  p[2] = ',';
  Commit(p + 3);
}

// For example 42 is split into 0 and 42 and gives 042 with the comma.
void TTextWriter::Add3(uint32_t Value) {
  if (Value > 999) Value = 0;
  char* p = Room(4);
  p[0] = static_cast<char>('0' + Value / 100);
  std::memcpy(p + 1, TwoDigitTable[Value % 100], 2);
  p[3] = ',';
  Commit(p + 4);
}

void TTextWriter::Add4(uint32_t Value) {
  if (Value > 9999) Value = 0;
  char* p = Room(5);
  FourDigitsToBuffer(Value, p);
  p[4] = ',';
  Commit(p + 5);
}

void TTextWriter::AddCurrentLogTime() {
  uint64_t tick = plat::GetTickCount64();
  LogTimeCache& c = tLogTime;
  // Calls within the same tick reuse the text and skip reading and decoding the clock.
  if (tick != c.tick) {
    c.tick = tick;
    plat::DateParts dp;
    plat::TimeParts tp;
    plat::DecodeDateTime(plat::Now(), dp, tp);
    char* d = WriteIso8601Date(c.text, false, static_cast<uint32_t>(dp.year), static_cast<uint32_t>(dp.month),
                               static_cast<uint32_t>(dp.day));
    d = WriteIso8601Time(d, false, ' ', static_cast<uint32_t>(tp.hour), static_cast<uint32_t>(tp.minute),
                         static_cast<uint32_t>(tp.second));
    // Milliseconds divided by 16 always fit two digits: 999 gives 62 and 500 gives 31. So these
    // digits count sixteenths of milliseconds steps, not hundredths of a second.
    std::memcpy(d, TwoDigitTable[tp.msec / 16], 2);
  }
  char* p = Room(17);
  std::memcpy(p, c.text, 17);
  Commit(p + 17);
}

// Splits microseconds into seconds, milliseconds and microseconds: 1234567 gives 01.234.567.
// Seconds stop at 99 so that the field keeps its 10 characters, since 32 bits can hold more than
// 4000 seconds.
void TTextWriter::AddMicroSec(uint32_t MS) {
  uint32_t s = MS / 1000000;
  if (s > 99) s = 99;
  uint32_t ms = MS / 1000 % 1000;
  uint32_t us = MS % 1000;
  char* p = Room(10);
  std::memcpy(p, TwoDigitTable[s], 2);
  p[2] = '.';
  p[3] = static_cast<char>('0' + ms / 100);
  std::memcpy(p + 4, TwoDigitTable[ms % 100], 2);
  p[6] = '.';
  p[7] = static_cast<char>('0' + us / 100);
  std::memcpy(p + 8, TwoDigitTable[us % 100], 2);
  Commit(p + 10);
}

// ---- texts ------------------------------------------------------------------------------------------

void TTextWriter::AddBytes(const char* P, size_t Len) {
  if (!P || !Len) return;
  if (Len <= Free()) {
    std::memcpy(B + 1, P, Len);
    B += Len;
    return;
  }
  FlushBuffer();
  if (Len > static_cast<size_t>(fTempBufSize / 2)) {
    // Large texts go straight to the stream behind what was buffered.
    if (!fStream) throw EStreamError("TTextWriter has no stream to write to");
    fStream->WriteBuffer(P, static_cast<int64_t>(Len));
    return;
  }
  std::memcpy(B + 1, P, Len);
  B += Len;
}

void TTextWriter::AddLine(std::string_view Text) {
  AddBytes(Text.data(), Text.size());
  AddCR();
}

void TTextWriter::AddShort(std::string_view Text) { AddBytes(Text.data(), Text.size()); }

// An empty name writes nothing, whereas AddFieldName would write a pair of quotes and a colon.
void TTextWriter::AddPropName(std::string_view PropName) {
  if (PropName.empty()) return;
  AddFieldName(PropName);
}

// The name is copied without escaping, so it must not hold quotes, backslashes or control
// characters.
void TTextWriter::AddFieldName(std::string_view FieldName) {
  Add('"');
  AddBytes(FieldName.data(), FieldName.size());
  Add('"', ':');
}

void TTextWriter::AddClassName(const plat::TClassInfo* aClass) {
  if (aClass) AddBytes(aClass->ClassName.data(), aClass->ClassName.size());
}

// The width is fixed at two digits for each byte of a pointer, so null comes out as zeros only.
void TTextWriter::AddPointer(const void* P) {
  uintptr_t v = reinterpret_cast<uintptr_t>(P);
  char* d = Room(2 * sizeof v);
  BinToHexDisplay(&v, d, sizeof v);
  Commit(d + 2 * sizeof v);
}

// A null instance is written as void with a zero pointer, so the result is a quoted JSON string in
// either case. A SepChar of 0 adds no separator.
void TTextWriter::AddInstanceName(const plat::TObject* Instance, char SepChar) {
  Add('"');
  if (Instance) {
    AddString(ObjectClassName(Instance));
  } else {
    AddBytes("void", 4);
  }
  Add('(');
  AddPointer(Instance);
  Add(')', '"');
  if (SepChar) Add(SepChar);
}

// The unquoted form for plain text; for null the class name is empty and only the bracketed zero
// pointer remains.
void TTextWriter::AddInstancePointer(const plat::TObject* Instance, char SepChar) {
  AddString(ObjectClassName(Instance));
  Add('(');
  AddPointer(Instance);
  Add(')');
  if (SepChar) Add(SepChar);
}

void TTextWriter::AddBinToHex(const void* P, int64_t Len) {
  if (!P || Len <= 0) return;
  auto* s = static_cast<const uint8_t*>(P);
  size_t left = static_cast<size_t>(Len);
  while (left) {
    if (Free() < 2) FlushBuffer();
    // Each byte needs two characters, so a piece takes half of the free space. The test above
    // ensures that n is at least 1 and the loop moves on.
    size_t n = std::min(left, Free() / 2);
    BinToHex(s, B + 1, n);
    B += 2 * n;
    s += n;
    left -= n;
  }
}

void TTextWriter::AddBinToHexDisplay(const void* Bin, int64_t BinBytes) {
  if (!Bin || BinBytes <= 0) return;
  auto* s = static_cast<const uint8_t*>(Bin);
  size_t left = static_cast<size_t>(BinBytes);
  // From the last byte down, in pieces that fit the buffer.
  while (left) {
    if (Free() < 2) FlushBuffer();
    size_t n = std::min(left, Free() / 2);
    // The piece is taken from the end of what is left, because the digits of the last byte come
    // first in the output. Bytes 01 02 03 are thus written as 030201, however the pieces fall.
    BinToHexDisplay(s + left - n, B + 1, n);
    B += 2 * n;
    left -= n;
  }
}

void TTextWriter::AddCSV(std::span<const int32_t> Integers) {
  // Returning here keeps CancelLastComma away from a comma that earlier output may have left.
  if (Integers.empty()) return;
  for (int32_t v : Integers) {
    Add(v);
    Add(',');
  }
  CancelLastComma();
}

void TTextWriter::AddCSV(std::span<const double> Doubles) {
  if (Doubles.empty()) return;
  for (double v : Doubles) {
    Add(v);
    Add(',');
  }
  CancelLastComma();
}

// Each text is quoted and escaped, so the list can be placed between JSON brackets as it is.
void TTextWriter::AddCSV(std::span<const RawUTF8> Values) {
  if (Values.empty()) return;
  for (const RawUTF8& v : Values) {
    Add('"');
    AddJSONEscape(v);
    Add('"', ',');
  }
  CancelLastComma();
}

// A length of 0 means zero-terminated, not empty. Callers with an empty counted text must not come
// here; AddEscaped stops them beforehand.
void TTextWriter::AddNoJSONEscape(const char* P, int64_t Len) {
  if (!P || Len < 0) return;
  AddBytes(P, Len == 0 ? std::strlen(P) : static_cast<size_t>(Len));
}

void TTextWriter::AddNoJSONEscapeW(const char16_t* P, int64_t WideCharCount) {
  if (!P || WideCharCount < 0) return;
  size_t n = UnitsUpToZero(P, WideCharCount);
  while (n) {
    // Each unit takes at most 3 bytes, and the converter ends with a zero byte.
    if (Free() < 4) FlushBuffer();
    size_t units = std::min(n, (Free() - 1) / 3);
    Commit(WideCharToUTF8End(B + 1, P, units));
    P += units;
    n -= units;
  }
}

// As in AddNoJSONEscape, a Len of 0 means zero-terminated. A zero byte ends the text even before
// Len is reached. Bytes from 128 up are copied as they are, so the input has to be UTF-8 already.
void TTextWriter::AddJSONEscape(const char* P, int64_t Len) {
  if (!P || Len < 0) return;
  auto* s = reinterpret_cast<const uint8_t*>(P);
  const uint8_t* end = s + (Len == 0 ? std::strlen(P) : static_cast<size_t>(Len));
  // Writes through a local pointer, and B lags behind until Commit. That is why d is committed
  // before each flush and fetched again after it.
  char* d = B + 1;
  char* limit = BEnd - 6;  // room for the longest escape
  while (s < end) {
    if (d >= limit) {
      Commit(d);
      FlushBuffer();
      d = B + 1;
    }
    while (s < end && d < limit && kJson.kind[*s] == 0) *d++ = static_cast<char>(*s++);
    if (s == end || d >= limit) continue;
    if (*s == 0) break;
    d = WriteEscape(d, *s++);
  }
  Commit(d);
}

// Plain units are converted in runs, the others escaped one by one. The 8 free bytes asked for
// cover the longest escape of 6 and let a run have at least (8 - 1) / 3 = 2 units.
void TTextWriter::AddJSONEscapeW(const char16_t* P, int64_t Len) {
  if (!P || Len < 0) return;
  size_t n = UnitsUpToZero(P, Len);
  while (n) {
    if (Free() < 8) FlushBuffer();
    if (PlainJsonUnit(*P)) {
      size_t run = 1;
      size_t most = std::min(n, (Free() - 1) / 3);
      while (run < most && PlainJsonUnit(P[run])) ++run;
      Commit(WideCharToUTF8End(B + 1, P, run));
      P += run;
      n -= run;
    } else {
      // The cast loses nothing: units that are not plain are either below 32 or one of the three
      // escaped characters.
      Commit(WriteEscape(B + 1, static_cast<uint8_t>(*P)));
      ++P;
      --n;
    }
  }
}

void TTextWriter::AddOnSameLine(const char* P) {
  if (!P) return;
  AddOnSameLine(P, static_cast<int64_t>(std::strlen(P)));
}

// Bytes below 32 become spaces one for one, so the length stays the same and line breaks cannot
// split a log line. Zero bytes within Len become spaces too and do not end the text.
void TTextWriter::AddOnSameLine(const char* P, int64_t Len) {
  if (!P || Len <= 0) return;
  size_t left = static_cast<size_t>(Len);
  while (left) {
    if (!Free()) FlushBuffer();
    size_t n = std::min(left, Free());
    char* d = B + 1;
    for (size_t i = 0; i < n; ++i) {
      char c = P[i];
      d[i] = static_cast<uint8_t>(c) < 32 ? ' ' : c;
    }
    B += n;
    P += n;
    left -= n;
  }
}

// Unlike the byte version, this one stops at a zero unit.
void TTextWriter::AddOnSameLineW(const char16_t* P, int64_t Len) {
  if (!P || Len <= 0) return;
  size_t n = UnitsUpToZero(P, Len);
  while (n) {
    if (Free() < 4) FlushBuffer();
    if (*P <= 32) {
      Add(' ');
      ++P;
      --n;
      continue;
    }
    size_t run = 1;
    size_t most = std::min(n, (Free() - 1) / 3);
    while (run < most && P[run] > 32) ++run;
    Commit(WideCharToUTF8End(B + 1, P, run));
    P += run;
    n -= run;
  }
}

// Empty text must return here, because the methods called below would take a length of 0 as
// zero-terminated and read on.
void TTextWriter::AddEscaped(const char* P, size_t Len, TTextWriterKind Escape) {
  if (!P || !Len) return;
  switch (Escape) {
    case twNone: AddBytes(P, Len); break;
    case twJSONEscape: AddJSONEscape(P, static_cast<int64_t>(Len)); break;
    case twOnSameLine: AddOnSameLine(P, static_cast<int64_t>(Len)); break;
  }
}

void TTextWriter::Add(const char* P, TTextWriterKind Escape) {
  if (P) AddEscaped(P, std::strlen(P), Escape);
}

void TTextWriter::Add(const char* P, int64_t Len, TTextWriterKind Escape) {
  if (Len > 0) AddEscaped(P, static_cast<size_t>(Len), Escape);
}

void TTextWriter::AddW(const char16_t* P, int64_t Len, TTextWriterKind Escape) {
  if (!P || Len <= 0) return;
  switch (Escape) {
    case twNone: AddNoJSONEscapeW(P, Len); break;
    case twJSONEscape: AddJSONEscapeW(P, Len); break;
    case twOnSameLine: AddOnSameLineW(P, Len); break;
  }
}

// Writes one value as JSON: numbers and booleans bare, texts quoted and escaped. The kinds grouped
// at the end write nothing.
void TTextWriter::AddJSONEscape(const TVarRec& V) {
  switch (V.VType) {
    case TVarKind::vtInteger: Add(V.VInteger); break;
    case TVarKind::vtInt64: Add(static_cast<int64_t>(V.VInt64)); break;
    case TVarKind::vtExtended: Add(static_cast<double>(V.VExtended)); break;
    case TVarKind::vtCurrency: AddCurr64(static_cast<int64_t>(V.VInt64)); break;
    case TVarKind::vtBoolean:
      if (V.VBoolean)
        AddBytes("true", 4);
      else
        AddBytes("false", 5);
      break;
    case TVarKind::vtChar:
      Add('"');
      AddJSONEscape(&V.VChar, 1);
      Add('"');
      break;
    case TVarKind::vtPChar:
      Add('"');
      if (V.VPChar) AddJSONEscape(V.VPChar);
      Add('"');
      break;
    case TVarKind::vtAnsiString:
      Add('"');
      // The test is needed because a length of 0 would make AddJSONEscape search for a terminating
      // zero.
      if (!V.VString.empty()) AddJSONEscape(V.VString.data(), static_cast<int64_t>(V.VString.size()));
      Add('"');
      break;
    case TVarKind::vtWideChar:
      Add('"');
      AddJSONEscapeW(&V.VWideChar, 1);
      Add('"');
      break;
    case TVarKind::vtUnicodeString:
      Add('"');
      AddJSONEscapeString(V.VUString);
      Add('"');
      break;
    case TVarKind::vtPointer:
    case TVarKind::vtPWideChar:
    case TVarKind::vtObject:
    case TVarKind::vtClass:
    case TVarKind::vtException: break;
  }
}

// Names stand at even positions with their values behind them; a last name without a value is
// ignored.
void TTextWriter::AddJSONEscapePairs(std::span<const TVarRec> NameValuePairs) {
  Add('{');
  for (size_t i = 0; i + 1 < NameValuePairs.size(); i += 2) {
    AddJSONEscape(NameValuePairs[i]);
    Add(':');
    AddJSONEscape(NameValuePairs[i + 1]);
    Add(',');
  }
  CancelLastComma();
  Add('}');
}

// Writes one value as plain text for the format method, with no quotes around it. Booleans give 1
// or 0 here, not true or false. Escape applies to texts and exception messages, not to numbers,
// pointers or class names.
void TTextWriter::AddVarRec(const TVarRec& V, TTextWriterKind Escape) {
  switch (V.VType) {
    case TVarKind::vtInteger: Add(V.VInteger); break;
    case TVarKind::vtBoolean: Add(V.VBoolean ? '1' : '0'); break;
    case TVarKind::vtChar: AddEscaped(&V.VChar, 1, Escape); break;
    case TVarKind::vtAnsiString: {
      // Up to the first zero byte, as for a zero-terminated text.
      const char* z = static_cast<const char*>(std::memchr(V.VString.data(), 0, V.VString.size()));
      AddEscaped(V.VString.data(), z ? static_cast<size_t>(z - V.VString.data()) : V.VString.size(), Escape);
      break;
    }
    case TVarKind::vtPChar: Add(V.VPChar, Escape); break;
    case TVarKind::vtExtended: Add(static_cast<double>(V.VExtended)); break;
    case TVarKind::vtPointer: AddPointer(V.VPointer); break;
    case TVarKind::vtObject:
      if (V.VObject) {
        AddString(ObjectClassName(V.VObject));
        Add('(');
        AddPointer(V.VObject);
        Add(')');
      }
      break;
    case TVarKind::vtException:
      if (V.VException) {
        AddString(ExceptionClassName(*V.VException));
        Add('(');
        Add(V.VException->what(), Escape);
        Add(')');
      }
      break;
    case TVarKind::vtClass: AddClassName(V.VClass); break;
    case TVarKind::vtWideChar: AddW(&V.VWideChar, 1, Escape); break;
    case TVarKind::vtPWideChar:
      if (V.VPWideChar) AddW(V.VPWideChar, static_cast<int64_t>(StrLenW(V.VPWideChar)), Escape);
      break;
    case TVarKind::vtUnicodeString:
      AddW(V.VUString.data(), static_cast<int64_t>(V.VUString.size()), Escape);
      break;
    case TVarKind::vtCurrency: AddCurr64(static_cast<int64_t>(V.VInt64)); break;
    case TVarKind::vtInt64: Add(static_cast<int64_t>(V.VInt64)); break;
  }
}

// A % writes the next value, a $ writes the next integer through Add2, and a carriage return
// becomes a line end. The format %-$ with 5 and 7 gives 5-07 followed by the comma of Add2. A $
// uses up its value even if that is no integer, and marks beyond the last value vanish. Only the
// values are escaped, not the format text.
void TTextWriter::Add(const char* Format, std::span<const TVarRec> Values, TTextWriterKind Escape) {
  if (!Format) return;
  size_t next = 0;
  const char* F = Format;
  for (;;) {
    const char* run = F;
    while (*F && *F != '%' && *F != '$' && *F != '\r') ++F;
    if (F > run) AddBytes(run, static_cast<size_t>(F - run));
    char c = *F++;
    if (c == 0) return;
    if (c == '\r') {
      AddCR();
    } else if (next < Values.size()) {
      const TVarRec& v = Values[next++];
      if (c == '%')
        AddVarRec(v, Escape);
      else if (v.VType == TVarKind::vtInteger)
        Add2(static_cast<uint32_t>(v.VInteger));
    }
  }
}

// ---- binary -----------------------------------------------------------------------------------------

void TTextWriter::WrHex(const void* P, int64_t Len) {
  // Needed before the loop, which uses the buffer from its start as scratch space and would
  // overwrite pending bytes. B stays at the empty position throughout, so the pieces are not
  // written twice.
  FlushBuffer();
  if (!P || Len <= 0) return;
  if (!fStream) throw EStreamError("TTextWriter has no stream to write to");
  auto* s = static_cast<const uint8_t*>(P);
  size_t piece = static_cast<size_t>(fTempBufSize / 2);
  size_t left = static_cast<size_t>(Len);
  while (left) {
    size_t n = std::min(left, piece);
    BinToHex(s, fTempBuf, n);
    fStream->WriteBuffer(fTempBuf, static_cast<int64_t>(2 * n));
    s += n;
    left -= n;
  }
}

// With withMagic the result is a complete JSON value: a quoted string that starts with the marker,
// or null when there is no data. Without it only the bare Base64 characters are added.
void TTextWriter::WrBase64(const void* P, int64_t Len, bool withMagic) {
  if (withMagic) {
    if (Len <= 0 || !P) {
      AddBytes("null", 4);
      return;
    }
    char* d = Room(4);
    d[0] = '"';
    std::memcpy(d + 1, JSON_BASE64_MAGIC.data(), 3);
    Commit(d + 4);
  }
  if (P && Len > 0) {
    auto* s = static_cast<const uint8_t*>(P);
    size_t left = static_cast<size_t>(Len);
    // Every started group of 3 bytes gives 4 characters: 10 bytes make (10 + 2) / 3 = 4 groups, so
    // 16 characters.
    size_t chars = (left + 2) / 3 * 4;
    if (chars < Free()) {
      Base64Encode(B + 1, s, left);
      B += chars;
    } else {
      FlushBuffer();
      // A multiple of 3, so that no padding appears in the middle of the text. A buffer of 4096
      // gives 1023 * 3 = 3069 bytes, which encode to 4092 characters.
      size_t chunk = static_cast<size_t>((fTempBufSize - 4) / 4) * 3;
      // Stops while up to one full chunk is left, so the last piece, the only one that may be
      // padded, stays in the buffer and later output follows it.
      while (left > chunk) {
        if (!fStream) throw EStreamError("TTextWriter has no stream to write to");
        Base64Encode(fTempBuf, s, chunk);
        fStream->WriteBuffer(fTempBuf, static_cast<int64_t>(chunk / 3 * 4));
        s += chunk;
        left -= chunk;
      }
      Base64Encode(B + 1, s, left);
      B += (left + 2) / 3 * 4;
    }
  }
  if (withMagic) Add('"');
}

// Saves the record to a temporary binary image and writes that as marked Base64. A length of 0 or
// a failed save gives null, so a JSON value is written in each case.
void TTextWriter::WrRecord(const void* Rec, const plat::TTypeInfo* aTypeInfo) {
  size_t len = RecordSaveBinaryLength(Rec, aTypeInfo);
  if (!len) {
    WrBase64(nullptr, 0, true);
    return;
  }
  std::string image(len, '\0');
  auto* d = reinterpret_cast<uint8_t*>(image.data());
  if (!RecordSaveBinary(Rec, d, aTypeInfo)) {
    WrBase64(nullptr, 0, true);
    return;
  }
  WrBase64(image.data(), static_cast<int64_t>(len), true);
}

// A registered writer decides the form of the JSON; without one the record is written as binary by
// WrRecord. Anything but a record type with data is refused with an exception.
void TTextWriter::AddRecordJSON(const void* Rec, const plat::TTypeInfo* aTypeInfo) {
  if (!Rec || !aTypeInfo || aTypeInfo->Kind != plat::tkRecord)
    throw EKorException("Invalid TTextWriter.AddRecordJSON call");
  TJSONCustomParser custom;
  if (FindCustomJSONSerializer(aTypeInfo, custom) && custom.Writer) {
    custom.Writer(*this, Rec);
    return;
  }
  WrRecord(Rec, aTypeInfo);
}

// Looks for a registered serializer first, then for a known element type, and falls back to a
// binary image. Every branch that writes elements leaves a comma after the last one, which is
// removed before the closing bracket.
void TTextWriter::AddDynArrayJSON(const TDynArray& DynArray) {
  int32_t n = DynArray.Count();
  if (n <= 0) {
    Add('[', ']');
    return;
  }
  TJSONCustomParser custom;
  if (FindCustomJSONSerializer(DynArray.ArrayType(), custom)) {
    // A type registered with a reader only is written as an empty array and does not reach the
    // standard forms below.
    if (!custom.Writer) {
      Add('[', ']');
      return;
    }
    Add('[');
    for (int32_t i = 0; i < n; ++i) {
      custom.Writer(*this, DynArray.ElemPtr(i));
      Add(',');
    }
    CancelLastComma();
    Add(']');
    return;
  }
  Add('[');
  auto quotedText = [this](const std::string& s) {
    Add('"');
    AddJSONEscape(s);
    Add('"', ',');
  };
  switch (DynArrayKnownTypeOf(DynArray.ArrayType())) {
    case djByte:
      for (int32_t i = 0; i < n; ++i) AddU(*static_cast<const uint8_t*>(DynArray.ElemPtr(i))), Add(',');
      break;
    case djWord:
      for (int32_t i = 0; i < n; ++i) AddU(*static_cast<const uint16_t*>(DynArray.ElemPtr(i))), Add(',');
      break;
    case djCardinal:
      for (int32_t i = 0; i < n; ++i) AddU(*static_cast<const uint32_t*>(DynArray.ElemPtr(i))), Add(',');
      break;
    case djInteger:
      for (int32_t i = 0; i < n; ++i) Add(*static_cast<const int32_t*>(DynArray.ElemPtr(i))), Add(',');
      break;
    case djInt64:
      for (int32_t i = 0; i < n; ++i) Add(*static_cast<const int64_t*>(DynArray.ElemPtr(i))), Add(',');
      break;
    case djDouble:
      for (int32_t i = 0; i < n; ++i) Add(*static_cast<const double*>(DynArray.ElemPtr(i))), Add(',');
      break;
    case djCurrency:
      for (int32_t i = 0; i < n; ++i) AddCurr64(static_cast<const plat::TCurrency*>(DynArray.ElemPtr(i))->scaled), Add(',');
      break;
    case djTimeLog:
      for (int32_t i = 0; i < n; ++i) {
        Add('"');
        AddTimeLog(*static_cast<const TTimeLog*>(DynArray.ElemPtr(i)));
        Add('"', ',');
      }
      break;
    case djDateTime:
      // Always quoted, so that a zero date stays a value ("") and the array stays valid JSON.
      for (int32_t i = 0; i < n; ++i) {
        Add('"');
        AddDateTime(*static_cast<const TDateTime*>(DynArray.ElemPtr(i)));
        Add('"', ',');
      }
      break;
    case djRawUTF8:
      for (int32_t i = 0; i < n; ++i) quotedText(*static_cast<const std::string*>(DynArray.ElemPtr(i)));
      break;
    case djWinAnsi:
      for (int32_t i = 0; i < n; ++i)
        quotedText(WinAnsiEngine()->AnsiToUTF8(*static_cast<const std::string*>(DynArray.ElemPtr(i))));
      break;
    case djString:
    case djWideString:
    case djKorUnicode:
      for (int32_t i = 0; i < n; ++i) {
        Add('"');
        AddJSONEscapeString(*static_cast<const std::u16string*>(DynArray.ElemPtr(i)));
        Add('"', ',');
      }
      break;
    default: {
      // The whole array becomes one Base64 string, the single element of the JSON array. The comma
      // is added so that the common CancelLastComma below has one to remove.
      RawByteString image = DynArray.SaveTo();
      WrBase64(image.data(), static_cast<int64_t>(image.size()), true);
      Add(',');
      break;
    }
  }
  CancelLastComma();
  Add(']');
}

// Only a TRawUTF8List has a form of its own, an array of strings. Other objects and a null
// pointer, for which dynamic_cast gives null, are written as null. The three flags have no effect.
void TTextWriter::WriteObject(const plat::TObject* Value, bool, bool, bool) {
  if (const auto* list = dynamic_cast<const TRawUTF8List*>(Value)) {
    Add('[');
    for (int32_t i = 0; i < list->Count(); ++i) {
      Add('"');
      AddJSONEscape(list->ListPtr()[static_cast<size_t>(i)]);
      Add('"', ',');
    }
    CancelLastComma();
    Add(']');
    return;
  }
  AddBytes("null", 4);
}

void TTextWriter::RegisterCustomJSONSerializer(const plat::TTypeInfo* aTypeInfo, TDynArrayJSONCustomReader aReader,
                                               TDynArrayJSONCustomWriter aWriter) {
  // The kor:: prefix is required: without it the name would find this member itself and call it
  // without end.
  kor::RegisterCustomJSONSerializer(aTypeInfo, std::move(aReader), std::move(aWriter));
}

}  // namespace kor
