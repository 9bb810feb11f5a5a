/*
 * Turns binary data into hexadecimal or base64 text and back, and adds small helpers for letter
 * case, whole files and file extensions. The encoders share one character table, while decoding
 * looks characters up in 256-entry tables. The low-level converters write into buffers the caller
 * has sized and add no closing zero. Base64ToBin relies on a fixed order: IsBase64 checks the
 * text, Base64ToBinLength gives the size, and Base64Decode writes the bytes.
 */
#include "lib/orm/KorBase64.h"

#include <array>
#include <cstring>
#include <fstream>

#include "lib/orm/KorCase.h"
#include "platform/Files.h"

namespace kor {

// Two tables in one: the 64 base64 characters, then 16 hexadecimal digits from offset 64, where
// kHexDigits points. The closing zero makes 81.
const char b64enc[81] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/0123456789ABCDEF";

namespace {

const char* const kHexDigits = b64enc + 64;

// Each alphabet byte gives its 6-bit value, "=" gives -2, every other byte -1.
constexpr std::array<int8_t, 256> MakeBase64DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  // A negative value of its own lets one test below zero stop at padding and bad characters alike,
  // while -1 still marks only the bad ones.
  t['='] = -2;
  return t;
}
constexpr std::array<int8_t, 256> Base64DecodeTable = MakeBase64DecodeTable();

// The cast matters where char is signed: a byte above 127 would otherwise index before the table.
inline int8_t B64(char c) { return Base64DecodeTable[static_cast<uint8_t>(c)]; }

}  // namespace

// ---- Hexadecimal ---------------------------------------------------------------------------------

void BinToHex(const void* Bin, char* Hex, size_t BinBytes) {
  const uint8_t* b = static_cast<const uint8_t*>(Bin);
  for (size_t i = 0; i < BinBytes; ++i) {
    Hex[2 * i] = kHexDigits[b[i] >> 4];
    Hex[2 * i + 1] = kHexDigits[b[i] & 15];
  }
}

void BinToHexDisplay(const void* Bin, char* Hex, size_t BinBytes) {
  const uint8_t* b = static_cast<const uint8_t*>(Bin);
  for (size_t i = 0; i < BinBytes; ++i) {
    // Takes the bytes from last to first, so a little-endian integer shows its highest digits
    // first: 0x12AB is stored as AB 12 00 00, and CardinalToHex gives 000012AB.
    uint8_t v = b[BinBytes - 1 - i];
    Hex[2 * i] = kHexDigits[v >> 4];
    Hex[2 * i + 1] = kHexDigits[v & 15];
  }
}

namespace {
// Reads one pair of digits; the second byte is not read when the first is not a digit, so a text
// that ends early is never read past its zero byte.
inline bool HexPair(const char* h, uint8_t& out) {
  uint8_t hi = HexValueTable[static_cast<uint8_t>(h[0])];
  if (hi > 15) return false;
  uint8_t lo = HexValueTable[static_cast<uint8_t>(h[1])];
  if (lo > 15) return false;
  out = static_cast<uint8_t>(hi << 4 | lo);
  return true;
}
}  // namespace

// A null Hex succeeds only for zero bytes, and a null Bin checks the digits without storing. On a
// bad digit the bytes before it are already written.
bool HexToBin(const char* Hex, void* Bin, size_t BinBytes) {
  if (!Hex) return BinBytes == 0;
  uint8_t* b = static_cast<uint8_t*>(Bin);
  for (size_t i = 0; i < BinBytes; ++i) {
    uint8_t v;
    if (!HexPair(Hex + 2 * i, v)) return false;
    if (b) b[i] = v;
  }
  return true;
}

bool HexDisplayToBin(const char* Hex, void* Bin, size_t BinBytes) {
  // Unlike in HexToBin, a null Bin does not mean a check of the digits alone: it fails unless zero
  // bytes are asked for.
  if (!Hex || !Bin) return BinBytes == 0;
  uint8_t* b = static_cast<uint8_t*>(Bin);
  for (size_t i = 0; i < BinBytes; ++i) {
    uint8_t v;
    if (!HexPair(Hex + 2 * i, v)) return false;
    b[BinBytes - 1 - i] = v;
  }
  return true;
}

RawUTF8 CardinalToHex(uint32_t Value) {
  RawUTF8 r(8, '0');
  BinToHexDisplay(&Value, r.data(), 4);
  return r;
}

RawUTF8 PointerToHex(const void* Pointer) {
  uintptr_t v = reinterpret_cast<uintptr_t>(Pointer);
  RawUTF8 r(2 * sizeof v, '0');
  BinToHexDisplay(&v, r.data(), sizeof v);
  return r;
}

// ---- Base64 ----------------------------------------------------------------------------------------

void Base64Encode(char* Dest, const void* Source, size_t Len) {
  const uint8_t* s = static_cast<const uint8_t*>(Source);
  size_t full = Len / 3;
  for (size_t g = 0; g < full; ++g, s += 3, Dest += 4) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. "Man" is 4D 61 6E, which gives 19,
    // 22, 5 and 46, so TWFu.
    uint32_t v = static_cast<uint32_t>(s[0]) << 16 | static_cast<uint32_t>(s[1]) << 8 | s[2];
    Dest[0] = b64enc[v >> 18];
    Dest[1] = b64enc[(v >> 12) & 63];
    Dest[2] = b64enc[(v >> 6) & 63];
    Dest[3] = b64enc[v & 63];
  }
  // One or two bytes left over are filled up with zero bits and '=': "M" becomes TQ== and "Ma"
  // becomes TWE=. With nothing left over, no group is added.
  switch (Len - full * 3) {
    case 1:
      Dest[0] = b64enc[s[0] >> 2];
      Dest[1] = b64enc[(s[0] & 3) << 4];
      Dest[2] = '=';
      Dest[3] = '=';
      break;
    case 2:
      Dest[0] = b64enc[s[0] >> 2];
      Dest[1] = b64enc[((s[0] & 3) << 4) | (s[1] >> 4)];
      Dest[2] = b64enc[(s[1] & 15) << 2];
      Dest[3] = '=';
      break;
    default: break;
  }
}

RawByteString BinToBase64(const void* Source, size_t Len) {
  RawByteString r;
  if (!Source || Len == 0) return r;
  r.resize((Len + 2) / 3 * 4);
  Base64Encode(r.data(), Source, Len);
  return r;
}

// Besides replacing '+' and '/', this cuts the padding, so Base64ToBin, which wants whole groups
// of the standard alphabet, cannot read the result in general.
RawByteString BinToBase64URI(const void* Source, size_t Len) {
  RawByteString r = BinToBase64(Source, Len);
  for (char& c : r) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  size_t eq = r.find('=');
  if (eq != std::string::npos) r.resize(eq);
  return r;
}

RawByteString BinToBase64WithMagic(std::string_view Data) {
  RawByteString r;
  if (Data.empty()) return r;
  r.resize(JSON_BASE64_MAGIC.size() + (Data.size() + 2) / 3 * 4);
  std::memcpy(r.data(), JSON_BASE64_MAGIC.data(), JSON_BASE64_MAGIC.size());
  Base64Encode(r.data() + JSON_BASE64_MAGIC.size(), Data.data(), Data.size());
  return r;
}

// Padding is accepted only in the last four characters, but in any place there; Base64Decode
// decides whether it stands correctly.
bool IsBase64(const char* Text, size_t Len) {
  if (!Text || Len == 0 || Len % 4 != 0) return false;
  for (size_t i = 0; i + 4 < Len; ++i)
    if (B64(Text[i]) < 0) return false;
  for (size_t i = Len - 4; i < Len; ++i)
    if (B64(Text[i]) == -1) return false;
  return true;
}

// Expects text that passed IsBase64, since only its last two characters are looked at. TQ== gives
// 3 - 2 = 1 byte, and TWE= gives 2.
size_t Base64ToBinLength(const char* Text, size_t Len) {
  if (!Text || Len == 0 || Len % 4 != 0) return 0;
  size_t r = Len / 4 * 3;
  if (B64(Text[Len - 2]) < 0)
    r -= 2;
  else if (B64(Text[Len - 1]) < 0)
    r -= 1;
  return r;
}

bool Base64Decode(const char* Source, void* Dest, size_t Groups) {
  uint8_t* d = static_cast<uint8_t*>(Dest);
  for (size_t g = 0; g < Groups; ++g, Source += 4) {
    int a = B64(Source[0]), b = B64(Source[1]);
    if (a < 0 || b < 0) return false;
    int c = B64(Source[2]);
    bool last = g + 1 == Groups;
    // Padding in the third place must be followed by padding in the fourth and stand in the final
    // group. A byte is written before that test, so a false result can leave Dest partly filled.
    if (c < 0) {
      *d = static_cast<uint8_t>(a << 2 | b >> 4);
      return last && c == -2 && B64(Source[3]) == -2;
    }
    int e = B64(Source[3]);
    if (e < 0) {
      d[0] = static_cast<uint8_t>(a << 2 | b >> 4);
      d[1] = static_cast<uint8_t>((b & 15) << 4 | c >> 2);
      return last && e == -2;
    }
    d[0] = static_cast<uint8_t>(a << 2 | b >> 4);
    d[1] = static_cast<uint8_t>((b & 15) << 4 | c >> 2);
    d[2] = static_cast<uint8_t>((c & 3) << 6 | e);
    d += 3;
  }
  return true;
}

bool Base64ToBin(std::string_view Text, RawByteString& Bin) {
  Bin.clear();
  if (Text.empty()) return true;
  if (!IsBase64(Text.data(), Text.size())) return false;
  size_t len = Base64ToBinLength(Text.data(), Text.size());
  if (len == 0) return false;
  // Decoding gets room for whole groups, and the buffer is cut to the real length afterwards. Bin
  // receives it only on success, so a failed decode leaves Bin empty.
  std::string buf(Text.size() / 4 * 3, '\0');
  if (!Base64Decode(Text.data(), buf.data(), Text.size() / 4)) return false;
  buf.resize(len);
  Bin = RawByteString(std::move(buf));
  return true;
}

RawByteString Base64ToBin(const char* Text, size_t Len) {
  RawByteString r;
  if (!Text) return r;
  Base64ToBin(std::string_view(Text, Len), r);
  return r;
}

// ---- Case copies ------------------------------------------------------------------------------------

RawUTF8 UpperCaseRawUTF8(std::string_view S) {
  // Only a to z change. The bytes of multi-byte UTF-8 characters are above 127, so they pass
  // through as they are.
  RawUTF8 r(S);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

RawUTF8 LowerCaseRawUTF8(std::string_view S) {
  RawUTF8 r(S);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// The prefix must already be in upper case, since only Text goes through the table. A null Text
// fails even with a null prefix.
bool StartsWithUpperW(const char16_t* Text, const char* UpperPrefix) {
  if (!Text) return false;
  if (!UpperPrefix) return true;
  for (const uint8_t* u = reinterpret_cast<const uint8_t*>(UpperPrefix); *u; ++u, ++Text) {
    uint32_t w = *Text;
    if (w > 255 || NormUpperTable[w] != *u) return false;  // the zero unit never matches
  }
  return true;
}

bool RawUTF8DynArrayEquals(const TRawUTF8DynArray& A, const TRawUTF8DynArray& B) { return A == B; }

// ---- Files ------------------------------------------------------------------------------------------

RawByteString StringFromFile(const std::string& FileName) {
  // The failure paths return this empty value, so a caller cannot tell them from an empty file.
  RawByteString r;
  if (FileName.empty()) return r;
  std::ifstream f(FileName, std::ios::binary);
  if (!f) return r;
  f.seekg(0, std::ios::end);
  std::streamoff size = f.tellg();
  // Sizes are 32-bit in the stored formats that read whole files: 4 GiB and more is refused
  // rather than cut.
  if (size < 0 || size >= (std::streamoff(1) << 32)) return r;
  f.seekg(0, std::ios::beg);
  std::string data(static_cast<size_t>(size), '\0');
  if (size > 0 && !f.read(data.data(), size)) return r;
  if (f.gcount() != size && size > 0) return r;
  r = RawByteString(std::move(data));
  return r;
}

bool FileFromString(std::string_view Content, const std::string& FileName, bool FlushOnDisk) {
  (void)FlushOnDisk;
  if (FileName.empty()) return false;
  return plat::TryAtomicWriteFile(FileName, Content);
}

int GetFileNameExtIndex(std::string_view FileName, std::string_view CSVExt) {
  size_t slash = FileName.find_last_of('/');
  size_t dot = FileName.find_last_of('.');
  // A dot before the last slash belongs to a folder: /a.b/file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return -1;
  std::string_view ext = FileName.substr(dot + 1);
  if (ext.empty() || CSVExt.empty()) return -1;
  // Items count from 0, empty ones included, and case is ignored: x.TXT with the list pas,txt
  // gives 1.
  int index = 0;
  size_t i = 0;
  for (;;) {
    size_t j = CSVExt.find(',', i);
    std::string_view item = CSVExt.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (item.size() == ext.size()) {
      size_t k = 0;
      while (k < ext.size() && UpperAnsi7Table[static_cast<uint8_t>(item[k])] ==
                                   UpperAnsi7Table[static_cast<uint8_t>(ext[k])])
        ++k;
      if (k == ext.size()) return index;
    }
    if (j == std::string_view::npos) return -1;
    i = j + 1;
    ++index;
  }
}

TDateTime FileAgeToDateTime(const std::string& FileName) {
  if (FileName.empty()) return TDateTime(0);
  return plat::FileDateTime(FileName);
}

}  // namespace kor
