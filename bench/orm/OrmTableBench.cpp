// Parsing a 100,000-row query result shaped like the alarm table (17 columns) into a TSQLTableJSON,
// in both JSON result layouts, beside RapidJSON's in-situ parse of the same text. Every list query
// of the storage framework goes through this parse. Both sides copy the text first and parse the
// copy in place; ours points its cells into it, RapidJSON builds its document tree.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "lib/orm/SQLite3/SQLite3CommonsTableJSON.h"

using namespace kor;

namespace {

constexpr int kRows = 100000;

const char* const kNames[17] = {"ID",        "BatteryNo",   "BatteryName", "StartTime", "EndTime", "AlarmType",
                                "StringName", "Value",      "DisplayName", "Acknowledged", "StringNo", "EndStyle",
                                "DisplayNo", "LowLimit",    "HighLimit",   "BlkFr",     "BlkTo"};

// The values of one row, each already in its JSON form.
void RowValues(int i, std::string (&v)[17]) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "\"2024-%02d-%02dT%02d:%02d:%02d\"", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                (i * 7) % 60);
  v[0] = std::to_string(i + 1);
  v[1] = std::to_string(1 + i % 8);
  v[2] = "\"Battery " + std::to_string(1 + i % 8) + "\"";
  v[3] = stamp;
  v[4] = i % 3 ? std::string(stamp) : "\"\"";
  v[5] = i % 2 ? "\"High voltage\"" : "\"Low \\\"cell\\\" temperature\"";
  v[6] = "\"String " + std::to_string(1 + i % 4) + "\"";
  v[7] = std::to_string(2 + (i % 1000) / 1000.0);
  v[8] = "\"Cell " + std::to_string(1 + i % 240) + "\"";
  v[9] = i % 5 ? "0" : "1";
  v[10] = std::to_string(1 + i % 4);
  v[11] = std::to_string(i % 5);
  v[12] = std::to_string(1 + i % 240);
  v[13] = "1.85";
  v[14] = "2.45";
  v[15] = std::to_string(i % 20);
  v[16] = std::to_string(i % 20 + 4);
}

std::string MakeText(bool expanded) {
  std::string s;
  s.reserve(static_cast<size_t>(kRows) * 360);
  std::string v[17];
  if (expanded) {
    s += '[';
    for (int i = 0; i < kRows; ++i) {
      RowValues(i, v);
      s += '{';
      for (int f = 0; f < 17; ++f) {
        s += '"';
        s += kNames[f];
        s += "\":";
        s += v[f];
        s += f < 16 ? "," : "}";
      }
      if (i + 1 < kRows) s += ",\r\n";
    }
    s += "]\n";
  } else {
    s += "{\"fieldCount\":17,\"rowCount\":" + std::to_string(kRows) + ",\"values\":[";
    for (int f = 0; f < 17; ++f) s += std::string("\"") + kNames[f] + "\",";
    for (int i = 0; i < kRows; ++i) {
      RowValues(i, v);
      for (int f = 0; f < 17; ++f) {
        s += v[f];
        s += ',';
      }
    }
    s.back() = ']';
    s += "}\n";
  }
  return s;
}

const std::string& Text(bool expanded) {
  static const std::string e = MakeText(true), n = MakeText(false);
  return expanded ? e : n;
}

void BM_TSQLTableJSON(benchmark::State& state) {
  const std::string& text = Text(state.range(0) != 0);
  for (auto _ : state) {
    TSQLTableJSON t({}, "", text);
    if (t.RowCount() != kRows) state.SkipWithError("the table did not parse");
    benchmark::DoNotOptimize(t.Get(kRows, 16));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_RapidJSONInsitu(benchmark::State& state) {
  const std::string& text = Text(state.range(0) != 0);
  for (auto _ : state) {
    std::string copy = text;
    rapidjson::Document d;
    d.ParseInsitu(copy.data());
    if (d.HasParseError()) state.SkipWithError("RapidJSON did not parse");
    benchmark::DoNotOptimize(d.IsArray());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

// Argument 1: expanded layout (array of objects); 0: non-expanded (one flat values array).
BENCHMARK(BM_TSQLTableJSON)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJSONInsitu)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
