// Writing values as JSON text: layout, escaping, number formats and the writer classes.

#include "lib/json/JsonWriter.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "lib/json/JsonStream.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

namespace qmjson {

// ---- number texts ------------------------------------------------------------------------------

namespace {

// The general format with 15 significant digits; non-finite values have no JSON form and are
// written as null. Returns the length written into `out` (at most 32 characters).
int FormatDouble(double v, char* out) {
  if (!std::isfinite(v)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (v == 0) {
    out[0] = '0';
    return 1;
  }
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific, 14);
  // sci: [-]d.dddddddddddddde[+-]xx
  const char* p = sci;
  const char* end = res.ptr;
  int o = 0;
  if (*p == '-') {
    out[o++] = '-';
    ++p;
  }
  char digits[16];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') ++p;
  while (p < end && *p != 'e') digits[n++] = *p++;
  ++p;  // 'e'
  int exp10 = 0;
  std::from_chars(*p == '+' ? p + 1 : p, end, exp10);
  while (n > 1 && digits[n - 1] == '0') --n;
  int E = exp10 + 1;  // value = 0.d1d2...dn x 10^E
  if (E >= -3 && E <= 15) {
    if (E <= 0) {
      out[o++] = '0';
      out[o++] = '.';
      for (int i = 0; i < -E; ++i) out[o++] = '0';
      for (int i = 0; i < n; ++i) out[o++] = digits[i];
    } else {
      for (int i = 0; i < E; ++i) out[o++] = i < n ? digits[i] : '0';
      if (n > E) {
        out[o++] = '.';
        for (int i = E; i < n; ++i) out[o++] = digits[i];
      }
    }
  } else {
    out[o++] = digits[0];
    if (n > 1) {
      out[o++] = '.';
      for (int i = 1; i < n; ++i) out[o++] = digits[i];
    }
    out[o++] = 'E';
    auto r = std::to_chars(out + o, out + o + 8, E - 1);
    o = static_cast<int>(r.ptr - out);
  }
  return o;
}

int FormatCurrency(int64_t c, char* out) {
  // The count of ten-thousandths as integer digits, then the four fraction digits without their
  // trailing zeros.
  uint64_t u = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
  int o = 0;
  if (c < 0) out[o++] = '-';
  auto r = std::to_chars(out + o, out + o + 24, u / 10000);
  o = static_cast<int>(r.ptr - out);
  unsigned frac = static_cast<unsigned>(u % 10000);
  if (frac != 0) {
    char f[4] = {static_cast<char>('0' + frac / 1000), static_cast<char>('0' + frac / 100 % 10),
                 static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
    int n = 4;
    while (f[n - 1] == '0') --n;
    out[o++] = '.';
    for (int i = 0; i < n; ++i) out[o++] = f[i];
  }
  return o;
}

std::u16string Widen(const char* s, int n) { return std::u16string(s, s + n); }

std::string_view OutOfRangeText(double v) {
  const bool negative = std::signbit(v);
  if (std::isnan(v) || std::fabs(v) >= 1) return negative ? "-1E400" : "1E400";
  return negative ? "-1E-400" : "1E-400";
}

}  // namespace

std::u16string DoubleToJsonText(double d) {
  char buf[40];
  return Widen(buf, FormatDouble(d, buf));
}

std::u16string OutOfRangeJsonText(double d) {
  const std::string_view t = OutOfRangeText(d);
  return Widen(t.data(), static_cast<int>(t.size()));
}

std::u16string CurrencyToJsonText(int64_t c) {
  char buf[40];
  return Widen(buf, FormatCurrency(c, buf));
}

// ---- writer classes ----------------------------------------------------------------------------

int TJsonBaseWriter::Append(const char16_t* buf) {
  int n = 0;
  while (buf[n]) ++n;
  return Append(buf, n);
}

TJsonWriterString::TJsonWriterString() : FBuf(new char16_t[32]), FSize(32) { FBuf[0] = 0; }

TJsonWriterString::~TJsonWriterString() { delete[] FBuf; }

int TJsonWriterString::Append(const char16_t* buf, int Size) {
  if (Size <= 0) return Size;
  if (Size >= FSize - FBPos) {
    int cap = std::max(FSize * 2, FBPos + Size + 8);
    auto* n = new char16_t[cap];
    std::memcpy(n, FBuf, sizeof(char16_t) * FBPos);
    delete[] FBuf;
    FBuf = n;
    FSize = cap;
  }
  std::memcpy(FBuf + FBPos, buf, sizeof(char16_t) * Size);
  FBPos += Size;
  FBuf[FBPos] = 0;
  return Size;
}

void TJsonWriterString::Reset() {
  FBPos = 0;
  FBuf[0] = 0;
}

void TJsonWriterString::TrimRight() {
  while (FBPos > 0 && (FBuf[FBPos - 1] == u'\n' || FBuf[FBPos - 1] == u'\r' || FBuf[FBPos - 1] == u' '))
    --FBPos;
  FBuf[FBPos] = 0;
}

void TJsonWriterStream::Reset() { FStream.SetSize(0); }

int TJsonAnsiWriterStream::Append(const char16_t* buf, int Size) {
  if (Size <= 0) return 0;
  char local[1024];
  std::string heap;
  char* b = local;
  if (Size > static_cast<int>(sizeof local)) {
    heap.resize(static_cast<size_t>(Size));
    b = heap.data();
  }
  for (int i = 0; i < Size; ++i) b[i] = static_cast<char>(buf[i] & 0xFF);
  int64_t n = FStream.Write(b, Size);
  return n == Size ? static_cast<int>(n) : -1;
}

int TJsonUnicodeWriterStream::Append(const char16_t* buf, int Size) {
  if (Size <= 0) return 0;
  char local[1024];
  std::string heap;
  char* b = local;
  int bytes = Size * 2;
  if (bytes > static_cast<int>(sizeof local)) {
    heap.resize(static_cast<size_t>(bytes));
    b = heap.data();
  }
  for (int i = 0; i < Size; ++i) {
    b[2 * i] = static_cast<char>(buf[i] & 0xFF);
    b[2 * i + 1] = static_cast<char>(buf[i] >> 8);
  }
  int64_t n = FStream.Write(b, bytes);
  return n == bytes ? static_cast<int>(n) : -1;
}

int TJsonWriterFake::Append(const char16_t*, int Size) {
  if (Size > 0) FSize += Size;
  return static_cast<int>(FSize > INT32_MAX ? INT32_MAX : FSize);
}

int TJsonWriterSock::Append(const char16_t* buf, int Size) {
  if (Size <= 0) return 0;
  std::string bytes(static_cast<size_t>(Size), '\0');
  for (int i = 0; i < Size; ++i) bytes[i] = static_cast<char>(buf[i] & 0xFF);
  // A short send would lose the rest of the text: send until everything went or the socket failed.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(FSocket.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  FSize += static_cast<int64_t>(done);
  return static_cast<int>(done);
}

// ---- WriteJson ---------------------------------------------------------------------------------

namespace {

// Which ASCII units pass unescaped with escaping on and off.
struct EscapeTables {
  bool full[128];
  bool minimal[128];
  EscapeTables() {
    for (int c = 0; c < 128; ++c) {
      bool special = c == '"' || c == '\\' || c == '/';
      full[c] = c >= 32 && !special;
      minimal[c] = c != 0 && !special;
    }
  }
};
const EscapeTables kEscape;
const char kHex[] = "0123456789abcdef";

// Output units per UTF-16 unit of a text, at most: "\uXXXX", or a surrogate pair as 4 UTF-8 bytes.
constexpr size_t kWorstPerUnit = 6;
// Texts longer than this are written in slices, so that a slice's worst case fits the buffers.
constexpr size_t kSlice = 1024;

// Where one write call puts its text: a window [cur, end) of units of type Ch that More() refills
// (the window always holds at least what Reserve asked for). It also holds the call's cycle guard,
// the containers being written on the way down from the top, so that several threads may write
// the same value at once.
template <class Ch>
class Out {
 public:
  using Unit = Ch;
  Out(bool indent, bool escape) : indent(indent), escape(escape) {}
  virtual ~Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  const bool indent, escape;
  std::vector<const TJsonObject*> open;

  bool IsOpen(const TJsonObject* v) const {
    for (const TJsonObject* o : open)
      if (o == v) return true;
    return false;
  }
  void Reserve(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) More(n);
  }
  void Put(char c) {
    Reserve(1);
    *cur_++ = static_cast<Ch>(c);
  }
  void Ascii(const char* s, size_t n) {
    Reserve(n);
    if constexpr (sizeof(Ch) == 1) {
      std::memcpy(cur_, s, n);  // names written once per record are copied whole, not unit by unit
    } else {
      for (size_t i = 0; i < n; ++i) cur_[i] = static_cast<Ch>(static_cast<unsigned char>(s[i]));
    }
    cur_ += n;
  }
  void Indent(int level) {
    Reserve(2);
    *cur_++ = '\r';
    *cur_++ = '\n';
    for (size_t left = level > 0 ? static_cast<size_t>(level) : 0; left > 0;) {
      size_t n = left < 256 ? left : 256;
      Reserve(n);
      for (size_t i = 0; i < n; ++i) *cur_++ = ' ';
      left -= n;
    }
  }
  // A quoted text of ASCII bytes only (every byte below 128), written as Quoted writes the same
  // units; `before` and `after` as there.
  void QuotedAscii(std::string_view s, char before, char after) {
    Reserve(s.size() * kWorstPerUnit + 4);
    if (before) *cur_++ = static_cast<Ch>(before);
    *cur_++ = '"';
    const bool* pass = escape ? kEscape.full : kEscape.minimal;
    for (char b : s) {
      const char16_t c = static_cast<unsigned char>(b);
      if (pass[c])
        *cur_++ = static_cast<Ch>(c);
      else
        cur_ = Backslash(cur_, c);
    }
    *cur_++ = '"';
    if (after) *cur_++ = static_cast<Ch>(after);
  }
  // A quoted text; `before` (',' or 0) goes in front and `after` (':' or 0) behind.
  void Quoted(std::u16string_view s, char before, char after) {
    if (s.size() <= kSlice) {
      Reserve(s.size() * kWorstPerUnit + 4);
      if (before) *cur_++ = static_cast<Ch>(before);
      *cur_++ = '"';
      cur_ = Encode(s.data(), s.data() + s.size(), cur_);
      *cur_++ = '"';
      if (after) *cur_++ = static_cast<Ch>(after);
      return;
    }
    Reserve(2);
    if (before) *cur_++ = static_cast<Ch>(before);
    *cur_++ = '"';
    const char16_t* p = s.data();
    const char16_t* e = p + s.size();
    while (p < e) {
      const char16_t* q = static_cast<size_t>(e - p) > kSlice ? p + kSlice : e;
      // A surrogate pair stays in one slice (UTF-8 writes it as one character).
      if (q < e && q[-1] >= 0xD800 && q[-1] <= 0xDBFF) ++q;
      Reserve(static_cast<size_t>(q - p) * kWorstPerUnit + 2);
      cur_ = Encode(p, q, cur_);
      p = q;
    }
    *cur_++ = '"';
    if (after) *cur_++ = static_cast<Ch>(after);
  }

 protected:
  virtual void More(size_t n) = 0;
  Ch* cur_ = nullptr;
  Ch* end_ = nullptr;

 private:
  static Ch* Backslash(Ch* o, char16_t c) {
    *o++ = '\\';
    switch (c) {
      case u'"': case u'\\': case u'/': *o++ = static_cast<Ch>(c); break;
      case 8: *o++ = 'b'; break;
      case 9: *o++ = 't'; break;
      case 10: *o++ = 'n'; break;
      case 12: *o++ = 'f'; break;
      case 13: *o++ = 'r'; break;
      default:
        *o++ = 'u';
        *o++ = kHex[(c >> 12) & 15];
        *o++ = kHex[(c >> 8) & 15];
        *o++ = kHex[(c >> 4) & 15];
        *o++ = kHex[c & 15];
        break;
    }
    return o;
  }

  // The escaped units of [p, e) into o (room for the worst case is there).
  Ch* Encode(const char16_t* p, const char16_t* e, Ch* o) const {
    if (escape) {
      // Pure ASCII out: everything outside the printable range is a \u escape.
      for (; p < e; ++p) {
        char16_t c = *p;
        if (c < 128 && kEscape.full[c])
          *o++ = static_cast<Ch>(c);
        else
          o = Backslash(o, c);
      }
      return o;
    }
    for (; p < e; ++p) {
      char16_t c = *p;
      if (c < 128) {
        if (kEscape.minimal[c])
          *o++ = static_cast<Ch>(c);
        else
          o = Backslash(o, c);  // '"', '\\', '/' and NUL (\u0000)
        continue;
      }
      if constexpr (sizeof(Ch) == 2) {
        *o++ = c;
      } else {
        // UTF-8 with a lone surrogate as U+FFFD, as the platform's conversion does.
        char32_t cp = c;
        if (c >= 0xD800 && c <= 0xDBFF && p + 1 < e && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
          cp = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
          ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (cp < 0x800) {
          *o++ = static_cast<Ch>(0xC0 | (cp >> 6));
          *o++ = static_cast<Ch>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          *o++ = static_cast<Ch>(0xE0 | (cp >> 12));
          *o++ = static_cast<Ch>(0x80 | ((cp >> 6) & 0x3F));
          *o++ = static_cast<Ch>(0x80 | (cp & 0x3F));
        } else {
          *o++ = static_cast<Ch>(0xF0 | (cp >> 18));
          *o++ = static_cast<Ch>(0x80 | ((cp >> 12) & 0x3F));
          *o++ = static_cast<Ch>(0x80 | ((cp >> 6) & 0x3F));
          *o++ = static_cast<Ch>(0x80 | (cp & 0x3F));
        }
      }
    }
    return o;
  }
};

// Through a writer object, in pieces of the local buffer (every Reserve fits it).
class WriterOut final : public Out<char16_t> {
 public:
  WriterOut(TJsonBaseWriter& w, bool indent, bool escape) : Out(indent, escape), writer_(w) {
    cur_ = local_;
    end_ = local_ + kLocal;
  }
  // Hands what is buffered to the writer.
  void Flush() {
    int n = static_cast<int>(cur_ - local_);
    if (n > 0 && !failed) {
      if (writer_.Append(local_, n) < 0) failed = true;
      total += n;
    }
    cur_ = local_;
  }
  bool failed = false;
  int64_t total = 0;

 protected:
  void More(size_t) override { Flush(); }

 private:
  static constexpr size_t kLocal = kSlice * kWorstPerUnit + 64;
  TJsonBaseWriter& writer_;
  char16_t local_[kLocal];
};

// Into a new text of type S: the pieces are kept and joined once at the end, so a large document
// is copied once instead of at every doubling of a growing text. Pieces of type Ch may be narrower
// than the text's units (pure ASCII written as bytes, half the memory in between).
template <class S, class Ch = typename S::value_type>
class TextOut final : public Out<Ch> {
  using Out<Ch>::cur_;
  using Out<Ch>::end_;

 public:
  TextOut(bool indent, bool escape) : Out<Ch>(indent, escape) {
    cur_ = start_ = local_;
    end_ = local_ + kLocal;
  }
  S Take() {
    size_t last = static_cast<size_t>(cur_ - start_);
    size_t total = last;
    for (const auto& p : pieces_) total += p.second;
    if (!pieces_.empty()) total += localUsed_;
    S s;
    s.reserve(total);
    if (!pieces_.empty()) {
      Append(s, local_, localUsed_);
      for (const auto& p : pieces_)
        if (p.first.get() != start_) Append(s, p.first.get(), p.second);
    }
    Append(s, start_, last);
    return s;
  }

 protected:
  void More(size_t n) override {
    size_t used = static_cast<size_t>(cur_ - start_);
    if (start_ == local_)
      localUsed_ = used;
    else
      pieces_.back().second = used;
    size_t size = n > kPiece ? n : kPiece;
    pieces_.emplace_back(std::unique_ptr<Ch[]>(new Ch[size]), 0);
    cur_ = start_ = pieces_.back().first.get();
    end_ = start_ + size;
  }

 private:
  static void Append(S& s, const Ch* p, size_t n) {
    if constexpr (std::is_same_v<Ch, typename S::value_type>) {
      s.append(p, n);
    } else {
      typename S::value_type wide[1024];
      while (n > 0) {
        size_t k = n < std::size(wide) ? n : std::size(wide);
        for (size_t i = 0; i < k; ++i) wide[i] = static_cast<unsigned char>(p[i]);
        s.append(wide, k);
        p += k;
        n -= k;
      }
    }
  }

  static constexpr size_t kLocal = kSlice * kWorstPerUnit + 64;
  static constexpr size_t kPiece = 64 * 1024 / sizeof(Ch);
  Ch* start_;
  size_t localUsed_ = 0;
  std::vector<std::pair<std::unique_ptr<Ch[]>, size_t>> pieces_;  // the last one is being filled
  Ch local_[kLocal];
};

// Into one growing byte text (the typed writer's output).
class StringOut final : public Out<char> {
 public:
  explicit StringOut(bool escape) : Out(false, escape) {
    text_.resize(256);
    cur_ = text_.data();
    end_ = cur_ + text_.size();
  }
  std::string Take() {
    text_.resize(static_cast<size_t>(cur_ - text_.data()));
    std::string s = std::move(text_);
    text_.clear();
    cur_ = end_ = nullptr;
    return s;
  }

 protected:
  void More(size_t n) override {
    const size_t used = static_cast<size_t>(cur_ - text_.data());
    text_.resize(std::max(text_.size() * 2, used + n + 64));
    cur_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }

 private:
  std::string text_;
};

}  // namespace

template <class O>
void TJsonObject::WriteTo(O& out, int level) const {
  char num[40];
  switch (FDataType) {
    case stNull: out.Ascii("null", 4); break;
    case stBoolean:
      if (FO.c_boolean)
        out.Ascii("true", 4);
      else
        out.Ascii("false", 5);
      break;
    case stInt: {
      auto r = std::to_chars(num, num + sizeof num, FO.c_int);
      out.Ascii(num, static_cast<size_t>(r.ptr - num));
      break;
    }
    case stDouble:
      // A number read beyond a double's range is written beyond it again: as null and 0 a limit a
      // request's reader refuses would become "no limit" and "not set" for the next reader.
      if (NumberOutOfRange()) {
        const std::string_view t = OutOfRangeText(FO.c_double);
        out.Ascii(t.data(), t.size());
      } else {
        out.Ascii(num, static_cast<size_t>(FormatDouble(FO.c_double, num)));
      }
      break;
    case stCurrency: out.Ascii(num, static_cast<size_t>(FormatCurrency(FO.c_currency, num))); break;
    case stString: out.Quoted(Text(), 0, 0); break;
    case stMethod: break;
    case stObject: {
      const TJsonTableString* t = FO.c_object;
      if (t->IsEmpty()) {
        out.Ascii("{}", 2);
        break;
      }
      out.open.push_back(this);
      out.Put('{');
      if (out.indent) ++level;
      bool written = false;
      t->ForEach([&](const TJsonMember* e) {
        const TJsonObject* v = e->FPtr.get();
        if (v && (v->FDataType == stMethod || v->FProcessing ||
                  ((v->FDataType == stObject || v->FDataType == stArray) && out.IsOpen(v))))
          return;
        if (out.indent) {
          if (written) out.Put(',');
          out.Indent(level);
          out.Quoted(e->NameView(), 0, ':');
          out.Put(' ');
        } else {
          out.Quoted(e->NameView(), written ? ',' : 0, ':');
        }
        if (v)
          v->WriteTo(out, level);
        else
          out.Ascii("null", 4);
        written = true;
      });
      if (out.indent) out.Indent(--level);
      out.Put('}');
      out.open.pop_back();
      break;
    }
    case stArray: {
      const TJsonArray* a = FO.c_array;
      if (a->Length() == 0) {
        out.Ascii("[]", 2);
        break;
      }
      out.open.push_back(this);
      out.Put('[');
      if (out.indent) out.Indent(++level);
      bool written = false;
      for (int i = 0, n = a->Length(); i < n; ++i) {
        const TJsonObject* v = (*a)[i].get();
        if (v && (v->FDataType == stMethod || v->FProcessing ||
                  ((v->FDataType == stObject || v->FDataType == stArray) && out.IsOpen(v))))
          continue;
        if (written) out.Put(',');
        if (v)
          v->WriteTo(out, level);
        else
          out.Ascii("null", 4);
        written = true;
      }
      if (out.indent) --level;
      out.Put(']');
      out.open.pop_back();
      break;
    }
  }
}

int TJsonObject::WriteJson(TJsonBaseWriter& writer, bool indent, bool escape, int level) {
  WriterOut out(writer, indent, escape);
  if (FProcessing)
    out.Ascii("null", 4);
  else
    WriteTo(out, level);
  out.Flush();
  if (out.failed) return -1;
  return static_cast<int>(out.total > INT32_MAX ? INT32_MAX : out.total);
}

std::u16string TJsonObject::AsJSon(bool indent, bool escape) {
  if (escape) {
    // Pure ASCII: written as bytes and widened once into the text.
    TextOut<std::u16string, char> out(indent, escape);
    if (FProcessing)
      out.Ascii("null", 4);
    else
      WriteTo(out, 0);
    return out.Take();
  }
  TextOut<std::u16string> out(indent, escape);
  if (FProcessing)
    out.Ascii("null", 4);
  else
    WriteTo(out, 0);
  return out.Take();
}

std::string TJsonObject::AsJSonUtf8(bool indent, bool escape) {
  // With escaping on the text is pure ASCII; with it off, texts are encoded as UTF-8 on the way.
  TextOut<std::string> out(indent, escape);
  if (FProcessing)
    out.Ascii("null", 4);
  else
    WriteTo(out, 0);
  return out.Take();
}

int64_t TJsonObject::SaveTo(TStream& stream, bool indent, bool escape) {
  TJsonAnsiWriterStream ansi(stream);
  TJsonUnicodeWriterStream unicode(stream);
  TJsonWriterStream& w = escape ? static_cast<TJsonWriterStream&>(ansi) : unicode;
  if (WriteJson(w, indent, escape, 0) < 0) {
    w.Reset();
    return 0;
  }
  return stream.Size();
}

int64_t TJsonObject::SaveTo(const std::string& FileName, bool indent, bool escape) {
  // Written beside the file and renamed over it, so a failure leaves the old file whole.
  TMemoryStream mem;
  int64_t n = SaveTo(mem, indent, escape);
  if (n == 0 && mem.Size() == 0 && FDataType != stMethod) return 0;
  if (!plat::TryAtomicWriteFile(FileName, mem.Bytes())) return 0;
  return n;
}

int64_t TJsonObject::SaveTo(TSocketHandle socket, bool indent, bool escape) {
  TJsonWriterSock w(socket);
  if (WriteJson(w, indent, escape, 0) < 0) return 0;
  return w.Size();
}

int64_t TJsonObject::CalcSize(bool indent, bool escape) {
  TJsonWriterFake w;
  if (WriteJson(w, indent, escape, 0) < 0) return 0;
  return w.Size();
}

}  // namespace qmjson

namespace qmjson {

struct TJsonTextWriter::TImpl {
  explicit TImpl(bool escape) : out(escape) {}
  StringOut out;
};

TJsonTextWriter::TJsonTextWriter(bool escape) : impl_(std::make_unique<TImpl>(escape)) {}
TJsonTextWriter::~TJsonTextWriter() = default;

void TJsonTextWriter::Put(char c) { impl_->out.Put(c); }
void TJsonTextWriter::Null() { impl_->out.Ascii("null", 4); }
void TJsonTextWriter::Bool(bool v) {
  if (v)
    impl_->out.Ascii("true", 4);
  else
    impl_->out.Ascii("false", 5);
}
void TJsonTextWriter::Int(int64_t v) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, v);
  impl_->out.Ascii(num, static_cast<size_t>(r.ptr - num));
}
void TJsonTextWriter::Double(double v) {
  char num[40];
  impl_->out.Ascii(num, static_cast<size_t>(FormatDouble(v, num)));
}
void TJsonTextWriter::Currency(int64_t v) {
  char num[40];
  impl_->out.Ascii(num, static_cast<size_t>(FormatCurrency(v, num)));
}
void TJsonTextWriter::String(std::u16string_view s, char before, char after) { impl_->out.Quoted(s, before, after); }
void TJsonTextWriter::StringUtf8(std::string_view s, char before, char after) {
  for (char b : s)
    if (static_cast<unsigned char>(b) >= 128) return impl_->out.Quoted(plat::Utf8ToUtf16(s), before, after);
  impl_->out.QuotedAscii(s, before, after);
}
void TJsonTextWriter::Value(const TJsonObject* v) {
  if (!v || v->FProcessing)
    Null();
  else
    v->WriteTo(impl_->out, 0);
}
void TJsonTextWriter::Raw(std::string_view ascii) { impl_->out.Ascii(ascii.data(), ascii.size()); }
bool TJsonTextWriter::Escapes() const { return impl_->out.escape; }
std::string TJsonTextWriter::Take() { return impl_->out.Take(); }

}  // namespace qmjson
