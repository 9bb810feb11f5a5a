// Random result tables written in both layouts are checked by independent readers: jq must accept
// them, and Python must read back exactly the values that were written.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorUTF8.h"
#include "testsupport/TestSupport.h"

using namespace kor;

namespace {

// Every value of the table in the form the Python script prints it.
std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string r;
  // Iterating as unsigned char keeps the shift and the table index non-negative for bytes of 0x80
  // and above; 0xE9 gives "e9".
  for (unsigned char c : bytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}
// The type prefix keeps values of different types apart: the string "1" becomes "s:31", the
// integer 1 becomes "i:1".
std::string StringValue(const std::string& utf8) { return "s:" + Hex(utf8); }
// Doubles are compared by bit pattern, most significant digit first, to match Python's
// struct.pack('>d'); 1.0 gives "f:3ff0000000000000".
std::string DoubleBits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  char buf[24];
  std::snprintf(buf, sizeof buf, "f:%016llx", static_cast<unsigned long long>(bits));
  return buf;
}
// A number token as Python reads it: an int without '.' or exponent, else a float.
std::string NumberValue(const std::string& token) {
  if (token.find_first_of(".eE") == std::string::npos) return "i:" + token;
  return DoubleBits(std::strtod(token.c_str(), nullptr));
}

// Encodes one code point, for example 0x20AC as E2 82 AC. Surrogates and values above 0x10FFFF are
// not checked here, so callers must keep them out.
void AppendUTF8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
}

struct Generator {
  // The fixed seed makes each new Generator repeat the same sequence, so a failing row can be
  // reproduced.
  std::mt19937_64 rng{20240612};
  // Gives 0 to n - 1; n must not be zero.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

  // Valid UTF-8 without zero bytes: control characters, the escaped ASCII characters, and
  // characters of two, three and four bytes.
  std::string Text() {
    std::string s;
    uint32_t len = Below(12);
    for (uint32_t i = 0; i < len; ++i) {
      switch (Below(6)) {
        case 0: s += char(1 + Below(31)); break;
        case 1: s += "\"\\/\x7F"[Below(4)]; break;
        case 2: AppendUTF8(s, 0x80 + Below(0x780)); break;
        case 3: {
          // Reaches 0x800 to 0xFFFD. Surrogates have no valid UTF-8 form, so they are replaced by
          // the euro sign, which also takes three bytes.
          uint32_t cp = 0x800 + Below(0xF7FE);
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x20AC;
          AppendUTF8(s, cp);
          break;
        }
        case 4: AppendUTF8(s, 0x10000 + Below(0xFFFFF)); break;
        default: s += char(' ' + Below(95)); break;
      }
    }
    return s;
  }
  // UTF-16 without surrogates (which the framework writes one by one) and without zero units.
  std::u16string Wide() {
    std::u16string s;
    uint32_t len = Below(8);
    for (uint32_t i = 0; i < len; ++i) {
      uint32_t u = 1 + Below(0xFFFE);
      // The replacement is a quote, so the surrogate range yields a character that JSON must
      // escape.
      if (u >= 0xD800 && u <= 0xDFFF) u = '"';
      s += char16_t(u);
    }
    return s;
  }
  double Double() {
    switch (Below(4)) {
      // The shift leaves 53 random bits, which a double holds exactly, so ldexp only moves the
      // exponent.
      case 0: return std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(Below(80)));
      case 1: return -std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(Below(200)));
      case 2: return static_cast<double>(static_cast<int32_t>(rng())) / 1000;
      // Powers of two from 2^-1000 to 2^999 stay within the normal doubles, where 15 digits keep
      // their relative precision.
      default: return std::ldexp(1.0, static_cast<int>(Below(2000)) - 1000);
    }
  }
};

// Writes one random row through the writer's primitives and appends the values Python must read.
void WriteRow(TTextWriter& w, const std::vector<RawUTF8>& names, Generator& g, std::vector<std::string>& expected,
              bool expand) {
  size_t col = 0;
  // Called before each value, in column order. It adds no quotes or colon of its own, which is why
  // the caller passes the writer's ColNames rather than the plain column list.
  auto value = [&]() {
    if (expand) w.AddString(names[col]);
    ++col;
  };
  if (expand) w.Add('{');
  // ID: 64-bit integer
  value();
  int64_t id = static_cast<int64_t>(g.rng());
  w.Add(id);
  w.Add(',');
  expected.push_back("i:" + std::to_string(id));
  // Int: 32-bit integer
  value();
  int32_t n = static_cast<int32_t>(g.rng());
  w.Add(n);
  w.Add(',');
  expected.push_back("i:" + std::to_string(n));
  // Real: 15 significant digits
  value();
  double d = g.Double();
  char buf[256];
  size_t len = ExtendedToBuffer(buf, d, 15);
  std::string token(buf, len);
  w.Add(d);
  w.Add(',');
  // The expected value comes from the 15-digit text, not from d, because 15 digits do not restore
  // the bits of every double.
  expected.push_back(NumberValue(token));
  double back = std::strtod(token.c_str(), nullptr);
  // Bounds what the rounding lost: 15 significant digits are off by at most about 5e-15 relative.
  // For d = 0 the bound is 0, so the text must read back as exactly zero.
  EXPECT_LE(std::fabs(back - d), std::fabs(d) * 1e-14) << token;
  // Text: UTF-8 escaped
  value();
  std::string text = g.Text();
  w.Add('"');
  w.AddJSONEscape(text);
  w.Add('"', ',');
  expected.push_back(StringValue(text));
  // Wide: UTF-16 escaped
  value();
  std::u16string wide = g.Wide();
  w.Add('"');
  w.AddJSONEscapeString(wide);
  w.Add('"', ',');
  expected.push_back(StringValue(UnicodeBufferToUTF8(wide)));
  // Nothing: null or a Boolean
  value();
  switch (g.Below(3)) {
    case 0: w.AddShort("null"); expected.push_back("n"); break;
    case 1: w.AddShort("true"); expected.push_back("b:True"); break;
    default: w.AddShort("false"); expected.push_back("b:False"); break;
  }
  w.Add(',');
  // Amount: currency
  value();
  int64_t cents = static_cast<int64_t>(g.rng() % 2000000000ull) - 1000000000;
  w.AddCurr64(cents);
  w.Add(',');
  expected.push_back(NumberValue(Curr64ToUTF8(cents)));
  // Blob: Base64 with the marker
  value();
  std::string blob;
  for (uint32_t i = g.Below(40); i > 0; --i) blob += char(g.rng());
  w.WrBase64(blob.data(), static_cast<int64_t>(blob.size()), true);
  w.Add(',');
  // An empty blob is expected as null, not as a marker with no data after it.
  expected.push_back(blob.empty() ? "n" : StringValue(std::string(JSON_BASE64_MAGIC) + BinToBase64(blob)));
  if (expand) {
    // Each value left a comma behind; the last must go before the brace. The comma after the brace
    // serves the next row, and the caller removes the final one.
    w.CancelLastComma();
    w.Add('}', ',');
  }
}

// Prints one tagged value per line. bool is tested before int because Python's bool is a subclass
// of int. A list is the expanded layout, whose keys are printed in file order; otherwise the
// object's flat values array is read.
const char* kPythonReader = R"PY(
import json, struct, sys
data = json.loads(open(sys.argv[1], 'rb').read())
def show(v):
    if v is None: return 'n'
    if isinstance(v, bool): return 'b:' + str(v)
    if isinstance(v, int): return 'i:' + str(v)
    if isinstance(v, float): return 'f:' + struct.pack('>d', v).hex()
    return 's:' + v.encode('utf-8').hex()
out = []
if isinstance(data, list):
    for row in data:
        out.append('row:' + ','.join(row.keys()))
        out.extend(show(v) for v in row.values())
else:
    out.append('fieldCount:%d' % data['fieldCount'])
    if 'rowCount' in data: out.append('rowCount:%d' % data['rowCount'])
    out.extend(show(v) for v in data['values'])
sys.stdout.write('\n'.join(out) + '\n')
)PY";

}  // namespace

TEST(KorJSONWriterOracle, RandomTablesReadBackByJqAndPython) {
  QM_REQUIRE_TOOL("jq");
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  const std::vector<RawUTF8> columns = {"ID", "Int", "Real", "Text", "Wide", "Nothing", "Amount", "Blob"};
  const int rows = 400;
  for (bool expand : {true, false}) {
    for (int32_t bufSize : {256, 8192}) {
      SCOPED_TRACE(std::string(expand ? "expanded" : "non-expanded") + " buffer " + std::to_string(bufSize));
      Generator g;
      std::string path = (dir / "table.json").string();
      std::vector<std::string> expected;
      {
        // This scope ends before jq and Python run, so the writers and the stream are destroyed
        // before the file is read.
        TFileStream f(path, TFileStream::fmCreate);
        TJSONWriter w(&f, expand, false, 0);
        w.ColNames = columns;
        w.AddColumns(expand ? 0 : rows);
        if (!expand) {
          expected.push_back("fieldCount:" + std::to_string(columns.size()));
          expected.push_back("rowCount:" + std::to_string(rows));
          // In the non-expanded layout the column names are the first entries of the values array,
          // ahead of the row data.
          for (const RawUTF8& c : columns) expected.push_back(StringValue(c));
        } else {
          w.Add('[');
        }
        // The rows through the table writer, or through a writer with a small buffer that
        // continues the same stream.
        w.Flush();
        std::unique_ptr<TTextWriter> small;
        TTextWriter* out = &w;
        if (bufSize != 8192) {
          // Both writers append to f, so w had to be flushed first, or its buffered header could
          // land after the rows.
          small = std::make_unique<TTextWriter>(&f, bufSize);
          out = small.get();
        }
        for (int r = 0; r < rows; ++r) {
          if (expand) {
            std::string keys = "row:";
            for (const RawUTF8& c : columns) keys += c + ",";
            keys.pop_back();
            expected.push_back(keys);
          }
          WriteRow(*out, w.ColNames, g, expected, expand);
        }
        // Must go through out, the writer that wrote the last comma. An expanded table loses the
        // comma after its last row, a non-expanded one the comma after its last value.
        out->CancelLastComma();
        if (expand)
          out->Add(']', '\n');
        else
          out->AddShort("]}\n");
        out->Flush();
      }
      // With -e, jq also fails on a null or false result, but the top level here is an array or
      // object, so "ok" depends on the parse alone.
      auto jq = qmtest::Run("jq -e . " + qmtest::ShellQuote(path) + " >/dev/null 2>&1 && echo ok");
      EXPECT_EQ(jq.output, "ok\n");
      qmtest::WriteFile(dir / "reader.py", kPythonReader);
      auto py = qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote((dir / "reader.py").string()) + " " + qmtest::ShellQuote(path));
      ASSERT_EQ(py.exitCode, 0) << qmtest::ReadFile(path).substr(0, 400);
      std::string want;
      // Strings are in hex, so no value can contain a newline and break the line-by-line match.
      for (const std::string& e : expected) want += e + "\n";
      EXPECT_EQ(py.output, want);
    }
  }
}
