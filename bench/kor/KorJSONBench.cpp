// Result tables as JSON: writing 10^6 rows x 10 columns in both layouts beside RapidJSON's Writer,
// and decoding a 10 MB non-expanded result in place beside RapidJSON's in-situ parsing (DOM and
// SAX), in the same run.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorJSONWriter.h"
#include "lib/orm/KorNameValue.h"

namespace {

// Builds one fixed table in memory and times turning it into JSON with kor::TJSONWriter and with
// RapidJSON, then times reading such a text back in place with both. Rows() and Texts() are
// created once and shared, so the writers see the same values in the same column order. KorTable
// also produces the source text for the three decoders, which each work on a fresh copy because
// decoding overwrites its input. Expanded means an object with names for each row; non-expanded
// means one flat array of values after the column names.
constexpr int kRows = 1000000;
// The order is a contract: index i here is the i used by name(i) in WriteRow and key(i) in
// RapidRowValues, next to the matching Row field. A new column needs a change in all of these.
const std::vector<std::string> kColumns = {"ID",      "BatteryNo", "StringNo", "CellNo",   "Voltage",
                                           "Ohmic",   "Temperature", "Label",  "AlarmType", "Note"};

// One row of an alarm-like table: four integers, three floats, three texts.
struct Row {
  int64_t id;
  int32_t battery, string, cell;
  double voltage, ohmic, temperature;
  // The texts are not owned: the pointers lead into the vector of Texts(), which is never changed
  // once built, so they stay valid for the whole run.
  const std::string* label;
  const std::string* type;
  const std::string* note;
};

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    std::mt19937 rng(7);
    // Quotes, a line break and a tab are among the words so that the writers have something to
    // escape, and multi-byte characters so that they meet UTF-8. The last literal is split before
    // "12" because a hex escape takes in all hex digits that follow it.
    const char* words[] = {"Battery", "String", "cell", "HV", "LT", "TRS", "caf\xC3\xA9", "\"quoted\"", "path/to",
                           "line\nbreak", "tab\there", "\xE2\x82\xAC" "12"};
    for (int i = 0; i < 1000; ++i) {
      std::string s;
      for (int w = 0, n = 1 + int(rng() % 3); w < n; ++w) {
        if (w) s += ' ';
        s += words[rng() % (sizeof words / sizeof words[0])];
      }
      s += ' ' + std::to_string(rng() % 1000);
      t.push_back(s);
    }
    return t;
  }();
  return texts;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> r(kRows);
    std::mt19937_64 rng(11);
    const auto& t = Texts();
    for (int i = 0; i < kRows; ++i) {
      Row& x = r[size_t(i)];
      x.id = i + 1;
      x.battery = int32_t(rng() % 8) + 1;
      x.string = int32_t(rng() % 4) + 1;
      x.cell = int32_t(rng() % 240) + 1;
      // The values have a bounded number of decimals: a remainder of 123456 gives 2.123456.
      // Voltages lie from 2.0 to 2.399999, ohmic values from 0 to 99.9999 and temperatures from
      // 15.00 to 44.99.
      x.voltage = 2.0 + double(rng() % 400000) / 1e6;
      x.ohmic = double(rng() % 1000000) / 1e4;
      x.temperature = 15.0 + double(rng() % 3000) / 100;
      x.label = &t[rng() % t.size()];
      x.type = &t[rng() % t.size()];
      x.note = &t[rng() % t.size()];
    }
    return r;
  }();
  return rows;
}

inline void WriteText(kor::TTextWriter& w, const std::string& s) {
  // The surrounding quotes are written here; the escaping call gets only the content and its
  // length.
  w.Add('"');
  w.AddJSONEscape(s.data(), static_cast<int64_t>(s.size()));
  w.Add('"');
}

// The values of one row, each followed by ','; in the expanded layout each after its name prefix.
template <bool Expand>
inline void WriteRow(kor::TJSONWriter& w, const Row& r) {
  const auto& n = w.ColNames;
  auto name = [&](size_t i) {
    // Decided at compile time, so name(i) does nothing in the non-expanded layout and costs no
    // test per value.
    if constexpr (Expand) w.AddString(n[i]);
  };
  if constexpr (Expand) w.Add('{');
  name(0), w.Add(r.id), w.Add(',');
  name(1), w.Add(r.battery), w.Add(',');
  name(2), w.Add(r.string), w.Add(',');
  name(3), w.Add(r.cell), w.Add(',');
  name(4), w.Add(r.voltage), w.Add(',');
  name(5), w.Add(r.ohmic), w.Add(',');
  name(6), w.Add(r.temperature), w.Add(',');
  name(7), WriteText(w, *r.label), w.Add(',');
  name(8), WriteText(w, *r.type), w.Add(',');
  name(9), WriteText(w, *r.note);
  // The last value has no comma of its own above, because in the expanded layout the brace must
  // come first. Both layouts thus leave one comma after the row, ready for the next one.
  if constexpr (Expand)
    w.Add('}', ',');
  else
    w.Add(',');
}

template <bool Expand>
std::string KorTable(int rows) {
  kor::TRawByteStringStream s;
  kor::TJSONWriter w(&s, Expand, false, 0);
  w.ColNames = kColumns;
  // Must run before the first row. WriteRow puts neither quotes nor a colon around a name, so
  // ColNames has to hold complete prefixes by then. In the non-expanded layout the row count is
  // passed ahead, and the opening part of the document comes from this call, as KorTable itself
  // writes only its closing "]}".
  w.AddColumns(Expand ? 0 : rows);
  if (Expand) w.Add('[');
  const auto& data = Rows();
  for (int i = 0; i < rows; ++i) WriteRow<Expand>(w, data[size_t(i)]);
  // The last row also left a comma, which would stand before the closing bracket and make the JSON
  // invalid.
  w.CancelLastComma();
  if (Expand)
    w.Add(']', '\n');
  else
    w.AddShort("]}\n");
  // Text may still be held in the writer, so it is flushed before the stream's string is taken.
  w.Flush();
  return s.TakeDataString();
}

// Makes the same ten values in the same order as WriteRow. Commas and colons come from the
// RapidJSON writer, and expand is an ordinary argument here, tested for each key.
template <class W>
void RapidRowValues(W& w, const Row& r, bool expand) {
  auto key = [&](size_t i) {
    if (expand) w.Key(kColumns[i].data(), rapidjson::SizeType(kColumns[i].size()));
  };
  key(0), w.Int64(r.id);
  key(1), w.Int(r.battery);
  key(2), w.Int(r.string);
  key(3), w.Int(r.cell);
  key(4), w.Double(r.voltage);
  key(5), w.Double(r.ohmic);
  key(6), w.Double(r.temperature);
  key(7), w.String(r.label->data(), rapidjson::SizeType(r.label->size()));
  key(8), w.String(r.type->data(), rapidjson::SizeType(r.type->size()));
  key(9), w.String(r.note->data(), rapidjson::SizeType(r.note->size()));
}

std::string RapidTable(int rows, bool expand) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  const auto& data = Rows();
  if (expand) {
    w.StartArray();
    for (int i = 0; i < rows; ++i) {
      w.StartObject();
      RapidRowValues(w, data[size_t(i)], true);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.StartObject();
    w.Key("fieldCount");
    w.Int(int(kColumns.size()));
    w.Key("rowCount");
    w.Int(rows);
    w.Key("values");
    w.StartArray();
    // The column names are the first elements of the values array, so a table of 1000 rows has 10
    // + 10 000 elements in it.
    for (const auto& c : kColumns) w.String(c.data(), rapidjson::SizeType(c.size()));
    for (int i = 0; i < rows; ++i) RapidRowValues(w, data[size_t(i)], false);
    w.EndArray();
    w.EndObject();
  }
  return std::string(sb.GetString(), sb.GetSize());
}

void BM_KorWriteExpanded(benchmark::State& state) {
  // Builds the rows before the loop, so that their generation is not timed.
  Rows();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = KorTable<true>(kRows);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  // The library multiplies this by the number of iterations and divides by the time: three passes
  // count as 3 000 000 rows.
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_KorWriteNonExpanded(benchmark::State& state) {
  Rows();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = KorTable<false>(kRows);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RapidJSONWriteExpanded(benchmark::State& state) {
  Rows();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = RapidTable(kRows, true);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RapidJSONWriteNonExpanded(benchmark::State& state) {
  Rows();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = RapidTable(kRows, false);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["rows/s"] = benchmark::Counter(double(kRows), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- in-place decoding of a 10 MB non-expanded result ---------------------------------------------

const std::string& TenMegabyteResult() {
  static const std::string text = [] {
    // Rows until the text passes 10 MB.
    int rows = 1;
    std::string probe = KorTable<false>(1000);
    // Estimates the row count from the average size of 1000 rows. With a probe of 120 000 bytes a
    // row takes 120, and 10 485 760 / 120 gives 87 381, plus one. KorTable reads Rows() by index,
    // so the result has to stay within kRows.
    rows = int(10.0 * 1024 * 1024 / (double(probe.size()) / 1000)) + 1;
    return KorTable<false>(rows);
  }();
  return text;
}

void BM_KorDecodeInPlace(benchmark::State& state) {
  const std::string& source = TenMegabyteResult();
  std::string buffer;
  size_t values = 0;
  for (auto _ : state) {
    // Decoding changes the buffer, so each pass needs the text anew. The copy is timed, in the
    // RapidJSON benchmarks as well, which keeps the comparison even.
    buffer = source;
    char* P = buffer.data();
    // The header: the field count, then the values one by one, decoded where they are.
    P = std::strstr(P, "\"values\":[");
    // Skips the 10 characters of "values":[ with its quotes, to stand on the first element. The
    // search text has no space after the colon, so it depends on the compact output of KorTable.
    P += 10;
    char sep = ',';
    size_t n = 0, bytes = 0;
    // sep starts as a comma to enter the loop and is then set by GetJSONField to the character
    // after the value. The bracket that closes the array therefore ends the loop, as does a null
    // next position.
    while (P && sep == ',') {
      char* next = nullptr;
      char* v = kor::GetJSONField(P, &next, nullptr, &sep);
      // Reading the first byte makes use of the decoded value. A null result adds nothing here but
      // is still counted in n.
      if (v) bytes += static_cast<uint8_t>(v[0]);
      ++n;
      P = next;
    }
    values = n;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
  state.counters["values"] = double(values);
}

void BM_RapidJSONParseInsituDOM(benchmark::State& state) {
  const std::string& source = TenMegabyteResult();
  std::string buffer;
  size_t values = 0;
  for (auto _ : state) {
    buffer = source;
    // The document's strings point into buffer. It is declared inside the loop so that it is gone
    // before the next pass overwrites that buffer; its destruction is timed too.
    rapidjson::Document d;
    d.ParseInsitu(buffer.data());
    values = d["values"].Size();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
  state.counters["values"] = double(values);
}

// Counts scalar values and touches the first byte of texts and numbers. The base class sends the
// events not defined here, such as null and booleans, to Default. The structural events and Key
// are overridden because the base versions would end up being counted as values. Each method
// returns true, since false would stop the parse.
struct CountingHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, CountingHandler> {
  size_t values = 0, bytes = 0;
  bool Default() {
    ++values;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType, bool) {
    ++values;
    bytes += static_cast<uint8_t>(s[0]);
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType, bool) {
    ++values;
    bytes += static_cast<uint8_t>(s[0]);
    return true;
  }
  bool StartObject() { return true; }
  bool EndObject(rapidjson::SizeType) { return true; }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) { return true; }
  bool Key(const char*, rapidjson::SizeType, bool) { return true; }
};

void BM_RapidJSONParseInsituSAX(benchmark::State& state) {
  const std::string& source = TenMegabyteResult();
  std::string buffer;
  size_t values = 0;
  for (auto _ : state) {
    buffer = source;
    CountingHandler h;
    rapidjson::Reader reader;
    rapidjson::InsituStringStream is(buffer.data());
    // Numbers as their text, as the in-place decoder gives them.
    reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(is, h);
    values = h.values;
    benchmark::DoNotOptimize(h.bytes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
  state.counters["values"] = double(values);
}

}  // namespace

// Three fixed passes, as each one writes a million rows; for the decoders below the library picks
// the number itself.
BENCHMARK(BM_KorWriteExpanded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RapidJSONWriteExpanded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KorWriteNonExpanded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RapidJSONWriteNonExpanded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_KorDecodeInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSONParseInsituDOM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSONParseInsituSAX)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
