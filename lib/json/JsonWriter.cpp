// Writing values as JSON text: layout, escaping, number formats and the writer classes.

#include "lib/json/JsonWriter.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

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
  if (c == 0) {
    out[0] = '0';
    return 1;
  }
  uint64_t u = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
  char d[24];
  auto r = std::to_chars(d, d + sizeof d, u);
  int n = static_cast<int>(r.ptr - d);
  char padded[32];
  int pad = n < 5 ? 5 - n : 0;
  for (int i = 0; i < pad; ++i) padded[i] = '0';
  std::memcpy(padded + pad, d, n);
  n += pad;
  int intLen = n - 4;
  int fracLen = 4;
  while (fracLen > 0 && padded[intLen + fracLen - 1] == '0') --fracLen;
  int o = 0;
  if (c < 0) out[o++] = '-';
  std::memcpy(out + o, padded, intLen);
  o += intLen;
  if (fracLen > 0) {
    out[o++] = '.';
    std::memcpy(out + o, padded + intLen, fracLen);
    o += fracLen;
  }
  return o;
}

std::u16string Widen(const char* s, int n) { return std::u16string(s, s + n); }

}  // namespace

std::u16string DoubleToJsonText(double d) {
  char buf[40];
  return Widen(buf, FormatDouble(d, buf));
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
// Which ASCII units pass unescaped (1) with escaping on and off.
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
const char16_t kHex[] = u"0123456789abcdef";
}  // namespace

// The state of one write call: the output buffer in front of the writer and the values being
// written on the way down from the top (the cycle guard, private to this call so that several
// threads may write the same value at once).
struct TJsonObject::WriteContext {
  TJsonBaseWriter& writer;
  bool indent, escape;
  std::vector<const TJsonObject*> open;
  bool failed = false;
  int64_t total = 0;
  char16_t buf[4096];
  int pos = 0;

  WriteContext(TJsonBaseWriter& w, bool ind, bool esc) : writer(w), indent(ind), escape(esc) {}

  void Flush() {
    if (pos > 0 && !failed) {
      if (writer.Append(buf, pos) < 0) failed = true;
      total += pos;
    }
    pos = 0;
  }
  void Put(char16_t c) {
    if (pos == static_cast<int>(std::size(buf))) Flush();
    buf[pos++] = c;
  }
  void Put(const char16_t* s, size_t n) {
    if (pos + n > std::size(buf)) {
      Flush();
      if (n > std::size(buf)) {
        if (!failed && writer.Append(s, static_cast<int>(n)) < 0) failed = true;
        total += static_cast<int64_t>(n);
        return;
      }
    }
    std::memcpy(buf + pos, s, n * sizeof(char16_t));
    pos += static_cast<int>(n);
  }
  void PutAscii(const char* s, int n) {
    if (pos + n > static_cast<int>(std::size(buf))) Flush();
    for (int i = 0; i < n; ++i) buf[pos++] = static_cast<char16_t>(static_cast<unsigned char>(s[i]));
  }
  void Indent(int level) {
    Put(u'\r');
    Put(u'\n');
    for (int i = 0; i < level; ++i) Put(u' ');
  }
  bool IsOpen(const TJsonObject* v) const {
    for (const TJsonObject* o : open)
      if (o == v) return true;
    return false;
  }
  void Escaped(std::u16string_view s) {
    const char16_t* p = s.data();
    const char16_t* end = p + s.size();
    const bool* safe = escape ? kEscape.full : kEscape.minimal;
    while (p < end) {
      const char16_t* q = p;
      if (escape) {
        while (p < end && *p < 128 && safe[*p]) ++p;
      } else {
        while (p < end && (*p >= 128 || safe[*p])) ++p;
      }
      if (p > q) Put(q, static_cast<size_t>(p - q));
      if (p == end) break;
      char16_t c = *p++;
      char16_t e[6] = {u'\\', c, 0, 0, 0, 0};
      size_t n = 2;
      if (c == u'"' || c == u'\\' || c == u'/') {
        // a backslash and the character itself
      } else if (escape && c == 8) {
        e[1] = u'b';
      } else if (escape && c == 9) {
        e[1] = u't';
      } else if (escape && c == 10) {
        e[1] = u'n';
      } else if (escape && c == 12) {
        e[1] = u'f';
      } else if (escape && c == 13) {
        e[1] = u'r';
      } else {  // with escaping off only NUL comes here
        e[1] = u'u';
        e[2] = kHex[(c >> 12) & 15];
        e[3] = kHex[(c >> 8) & 15];
        e[4] = kHex[(c >> 4) & 15];
        e[5] = kHex[c & 15];
        n = 6;
      }
      Put(e, n);
    }
  }
};

int TJsonObject::WriteJson(TJsonBaseWriter& writer, bool indent, bool escape, int level) {
  WriteContext ctx(writer, indent, escape);
  if (FProcessing)
    ctx.PutAscii("null", 4);
  else
    Write(ctx, level);
  ctx.Flush();
  if (ctx.failed) return -1;
  return static_cast<int>(ctx.total > INT32_MAX ? INT32_MAX : ctx.total);
}

int TJsonObject::Write(WriteContext& ctx, int level) {
  char num[40];
  switch (FDataType) {
    case stNull: ctx.PutAscii("null", 4); break;
    case stBoolean:
      if (FO.c_boolean)
        ctx.PutAscii("true", 4);
      else
        ctx.PutAscii("false", 5);
      break;
    case stInt: {
      auto r = std::to_chars(num, num + sizeof num, FO.c_int);
      ctx.PutAscii(num, static_cast<int>(r.ptr - num));
      break;
    }
    case stDouble: ctx.PutAscii(num, FormatDouble(FO.c_double, num)); break;
    case stCurrency: ctx.PutAscii(num, FormatCurrency(FO.c_currency, num)); break;
    case stString:
      ctx.Put(u'"');
      ctx.Escaped(Text());
      ctx.Put(u'"');
      break;
    case stMethod: break;
    case stObject: {
      TJsonTableString* t = FO.c_object;
      if (t->IsEmpty()) {
        ctx.PutAscii("{}", 2);
        break;
      }
      ctx.open.push_back(this);
      ctx.Put(u'{');
      if (ctx.indent) ++level;
      bool written = false;
      t->ForEach([&](TJsonAvlEntry* e) {
        const TJsonObject* v = e->FPtr.get();
        if (v && (v->FDataType == stMethod || v->FProcessing || ctx.IsOpen(v))) return;
        if (written) ctx.Put(u',');
        if (ctx.indent) ctx.Indent(level);
        ctx.Put(u'"');
        ctx.Escaped(e->FName);
        ctx.Put(u'"');
        ctx.Put(u':');
        if (ctx.indent) ctx.Put(u' ');
        if (v)
          const_cast<TJsonObject*>(v)->Write(ctx, level);
        else
          ctx.PutAscii("null", 4);
        written = true;
      });
      if (ctx.indent) ctx.Indent(--level);
      ctx.Put(u'}');
      ctx.open.pop_back();
      break;
    }
    case stArray: {
      TJsonArray* a = FO.c_array;
      if (a->Length() == 0) {
        ctx.PutAscii("[]", 2);
        break;
      }
      ctx.open.push_back(this);
      ctx.Put(u'[');
      if (ctx.indent) ctx.Indent(++level);
      bool written = false;
      for (int i = 0; i < a->Length(); ++i) {
        const TJsonObject* v = (*a)[i].get();
        if (v && (v->FDataType == stMethod || v->FProcessing || ctx.IsOpen(v))) continue;
        if (written) ctx.Put(u',');
        if (v)
          const_cast<TJsonObject*>(v)->Write(ctx, level);
        else
          ctx.PutAscii("null", 4);
        written = true;
      }
      if (ctx.indent) --level;
      ctx.Put(u']');
      ctx.open.pop_back();
      break;
    }
  }
  return 0;
}

namespace {
// Appends to a text that AsJSon hands over without a final copy.
class TextWriter : public TJsonBaseWriter {
 public:
  using TJsonBaseWriter::Append;
  int Append(const char16_t* buf, int Size) override {
    if (Size > 0) text.append(buf, static_cast<size_t>(Size));
    return Size;
  }
  void Reset() override { text.clear(); }
  std::u16string text;
};
}  // namespace

std::u16string TJsonObject::AsJSon(bool indent, bool escape) {
  TextWriter w;
  if (WriteJson(w, indent, escape, 0) < 0) return {};
  return std::move(w.text);
}

std::string TJsonObject::AsJSonUtf8(bool indent, bool escape) {
  TJsonWriterString w;
  if (WriteJson(w, indent, escape, 0) < 0) return {};
  if (!escape) return plat::Utf16ToUtf8(w.View());
  std::u16string_view v = w.View();
  std::string out(v.size(), '\0');
  for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<char>(v[i]);
  return out;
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
