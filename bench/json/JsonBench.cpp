// Parse and write of a 10 MB document (an array of cell summaries) with the program's JSON library,
// nlohmann-json and RapidJSON in the same run, and the memory each parsed document takes.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>
#include <memory>
#include <string>

#include "bench/BenchMemory.h"
#include "bench/BenchRatios.h"
#include "lib/json/Json.h"

namespace {

// About 10 MB of cell summaries as the web API writes them (escaping on).
const std::string& Document() {
  static const std::string doc = [] {
    using namespace qmjson;
    IJsonObject cells = TJsonObject::Create(stArray);
    int64_t size = 2;
    for (int i = 0; size < 10 * 1024 * 1024; ++i) {
      IJsonObject c = TJsonObject::Create(stObject);
      TJsonTableString& t = *c->AsObject();
      t.PutI(u"id", i);
      t.PutI(u"battery", 1 + i / 2400);
      t.PutI(u"string", 1 + (i / 240) % 10);
      t.PutI(u"cell", 1 + i % 240);
      std::string name = "Battery " + std::to_string(1 + i / 2400) + " / cell " + std::to_string(1 + i % 240);
      t.PutS(u"name", std::u16string(name.begin(), name.end()) + u" \u00b0C/V");
      t.PutD(u"voltage", 2.1 + (i % 997) * 0.000123456789);
      t.PutD(u"ohmic", 0.25 + (i % 113) * 0.00731);
      t.PutC(u"temperature", 215000 + (i % 57) * 500);
      t.PutB(u"alarmed", i % 31 == 0);
      t.PutS(u"state", i % 31 == 0 ? u"LV" : u"normal");
      t.PutI(u"time", 1718000000000LL + i * 1000LL);
      IJsonObject limits = TJsonObject::Create(stObject);
      limits->AsObject()->PutC(u"low", 18000);
      limits->AsObject()->PutC(u"high", 24000);
      t.PutO(u"limits", limits);
      cells->AsArray()->Add(c);
      size += c->CalcSize(false, true) + 1;
    }
    return cells->AsJSonUtf8(false, true);
  }();
  return doc;
}

void Bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Document().size()));
}

void BM_Parse_Quellmark(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    qmjson::IJsonObject v = qmjson::ParseJson(std::string_view(doc));
    benchmark::DoNotOptimize(v.get());
  }
  Bytes(state);
}

// The parse above split in two: the document built (released outside the timing), and released
// (built outside the timing). Both libraries hand the document's memory back at once.
void BM_ParseKept_Quellmark(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    qmjson::IJsonObject v = qmjson::ParseJson(std::string_view(doc));
    benchmark::DoNotOptimize(v.get());
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  Bytes(state);
}

void BM_ParseKept_RapidJSON(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto d = std::make_unique<rapidjson::Document>();
    d->Parse(doc.c_str(), doc.size());
    benchmark::DoNotOptimize(d->Size());
    state.PauseTiming();
    d.reset();
    state.ResumeTiming();
  }
  Bytes(state);
}

void BM_Release_Quellmark(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    state.PauseTiming();
    qmjson::IJsonObject v = qmjson::ParseJson(std::string_view(doc));
    benchmark::DoNotOptimize(v.get());
    state.ResumeTiming();
    v.reset();
  }
}

void BM_Release_RapidJSON(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<rapidjson::Document>();
    d->Parse(doc.c_str(), doc.size());
    benchmark::DoNotOptimize(d->Size());
    state.ResumeTiming();
    d.reset();
  }
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    nlohmann::json v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v.size());
  }
  Bytes(state);
}

void BM_Parse_RapidJSON(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.c_str(), doc.size());
    benchmark::DoNotOptimize(d.Size());
  }
  Bytes(state);
}

void BM_Write_Quellmark(benchmark::State& state) {
  qmjson::IJsonObject v = qmjson::ParseJson(std::string_view(Document()));
  for (auto _ : state) {
    std::u16string text = v->AsJSon(false, true);
    benchmark::DoNotOptimize(text.data());
  }
  Bytes(state);
}

// The same text as UTF-8, as events and answers leave the program.
void BM_Write_Quellmark_Utf8(benchmark::State& state) {
  qmjson::IJsonObject v = qmjson::ParseJson(std::string_view(Document()));
  for (auto _ : state) {
    std::string text = v->AsJSonUtf8(false, true);
    benchmark::DoNotOptimize(text.data());
  }
  Bytes(state);
}

void BM_Write_Nlohmann(benchmark::State& state) {
  nlohmann::json v = nlohmann::json::parse(Document());
  for (auto _ : state) {
    std::string text = v.dump(-1, ' ', true);  // ASCII output, as the system writes
    benchmark::DoNotOptimize(text.data());
  }
  Bytes(state);
}

void BM_Write_RapidJSON(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(Document().c_str(), Document().size());
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  Bytes(state);
}

// The memory of one parsed document, each in a fresh process (bench/BenchMemory.h).
const std::map<std::string, qmbench::MemoryCase>& MemoryCases() {
  static const std::map<std::string, qmbench::MemoryCase> cases = {
      {"quellmark",
       [](const std::string& text) -> std::shared_ptr<void> {
         return std::make_shared<qmjson::IJsonObject>(qmjson::ParseJson(std::string_view(text)));
       }},
      {"rapidjson",
       [](const std::string& text) -> std::shared_ptr<void> {
         auto d = std::make_shared<rapidjson::Document>();
         d->Parse(text.c_str(), text.size());
         return d;
       }},
      {"nlohmann",
       [](const std::string& text) -> std::shared_ptr<void> {
         return std::make_shared<nlohmann::json>(nlohmann::json::parse(text));
       }},
  };
  return cases;
}

void BM_Memory_Quellmark(benchmark::State& state) { qmbench::ReportMemory(state, "quellmark", Document()); }
void BM_Memory_RapidJSON(benchmark::State& state) { qmbench::ReportMemory(state, "rapidjson", Document()); }
void BM_Memory_Nlohmann(benchmark::State& state) { qmbench::ReportMemory(state, "nlohmann", Document()); }

}  // namespace

BENCHMARK(BM_Parse_Quellmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseKept_Quellmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseKept_RapidJSON)->Unit(benchmark::kMillisecond);
// A fixed count: the untimed parse of each round would otherwise be repeated until the short
// timed part adds up to the minimum time.
BENCHMARK(BM_Release_Quellmark)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Release_RapidJSON)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Write_Quellmark)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Quellmark_Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_Quellmark)->Iterations(1);
BENCHMARK(BM_Memory_RapidJSON)->Iterations(1);
BENCHMARK(BM_Memory_Nlohmann)->Iterations(1);

int main(int argc, char** argv) {
  if (qmbench::RunMemoryChild(argc, argv, MemoryCases())) return 0;
  // The document is made before any case runs, so that a count of instructions per case (callgrind
  // with --toggle-collect on a case) holds only the case's own work.
  (void)Document();
  return qmbench::RunWithRatios(
      argc, argv,
      {{"parse vs RapidJSON", "BM_Parse_Quellmark", "BM_Parse_RapidJSON"},
       {"building vs RapidJSON", "BM_ParseKept_Quellmark", "BM_ParseKept_RapidJSON"},
       {"release vs RapidJSON", "BM_Release_Quellmark/iterations:20", "BM_Release_RapidJSON/iterations:20"},
       {"write vs RapidJSON", "BM_Write_Quellmark_Utf8", "BM_Write_RapidJSON"}});
}
