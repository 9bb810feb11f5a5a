// Parse and write of a generated 20 MB document: the XML library beside libxml2 (xmlReadMemory,
// xmlDocDumpFormatMemory) and pugixml (load_buffer, save), on the same bytes in the same run;
// the ratios to each peer are printed at the end, and the memory each parsed document takes. Each parse case parses once before it is timed:
// a parse takes long enough that the benchmark may time a single one, and the first parse of a
// process also pays for the system handing its allocator fresh memory, which falls on whichever
// side runs first and says nothing about parsing.

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <pugixml.hpp>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "bench/BenchMemory.h"
#include "bench/BenchRatios.h"
#include "bench/xml/XmlBenchDocument.h"
#include "lib/XmlDom/XmlDom.h"

namespace {

using xmlbench::Document;

void BM_Parse_XmlDom(benchmark::State& state) {
  const std::string& xml = Document();
  xmldom::CreateEmptyXmlDocument()->LoadXML_UTF8(xml);  // warm-up, see the top
  for (auto _ : state) {
    xmldom::IXMLDocumentPtr doc = xmldom::CreateEmptyXmlDocument();
    if (!doc->LoadXML_UTF8(xml)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_Parse_Libxml2(benchmark::State& state) {
  const std::string& xml = Document();
  xmlFreeDoc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_HUGE));
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_HUGE);
    if (!doc) state.SkipWithError("parse failed");
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_Parse_Pugixml(benchmark::State& state) {
  const std::string& xml = Document();
  pugi::xml_document().load_buffer(xml.data(), xml.size());
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

// The parse above split in two: the document built (released outside the timing), and released
// (built outside the timing), ours and pugixml's.
void BM_ParseKept_XmlDom(benchmark::State& state) {
  const std::string& xml = Document();
  xmldom::CreateEmptyXmlDocument()->LoadXML_UTF8(xml);
  for (auto _ : state) {
    xmldom::IXMLDocumentPtr doc = xmldom::CreateEmptyXmlDocument();
    if (!doc->LoadXML_UTF8(xml)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_ParseKept_Pugixml(benchmark::State& state) {
  const std::string& xml = Document();
  pugi::xml_document().load_buffer(xml.data(), xml.size());
  for (auto _ : state) {
    auto doc = std::make_unique<pugi::xml_document>();
    if (!doc->load_buffer(xml.data(), xml.size())) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_Release_XmlDom(benchmark::State& state) {
  const std::string& xml = Document();
  for (auto _ : state) {
    state.PauseTiming();
    xmldom::IXMLDocumentPtr doc = xmldom::CreateEmptyXmlDocument();
    doc->LoadXML_UTF8(xml);
    state.ResumeTiming();
    doc.reset();
  }
}

void BM_Release_Pugixml(benchmark::State& state) {
  const std::string& xml = Document();
  for (auto _ : state) {
    state.PauseTiming();
    auto doc = std::make_unique<pugi::xml_document>();
    doc->load_buffer(xml.data(), xml.size());
    state.ResumeTiming();
    doc.reset();
  }
}

void BM_Write_XmlDom(benchmark::State& state) {
  xmldom::IXMLDocumentPtr doc = xmldom::CreateEmptyXmlDocument();
  doc->LoadXML_UTF8(Document());
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    doc->SaveToStream(out, xmldom::ofIndent);
    bytes = out.tellp();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Write_Libxml2(benchmark::State& state) {
  const std::string& xml = Document();
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                XML_PARSE_HUGE | XML_PARSE_NOBLANKS);
  int size = 0;
  for (auto _ : state) {
    xmlChar* mem = nullptr;
    xmlDocDumpFormatMemory(doc, &mem, &size, 1);
    xmlFree(mem);
  }
  xmlFreeDoc(doc);
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_Write_Pugixml(benchmark::State& state) {
  const std::string& xml = Document();
  pugi::xml_document doc;
  doc.load_buffer(xml.data(), xml.size());
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    doc.save(out, "  ");
    bytes = out.tellp();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The memory of one parsed document, each in a fresh process (bench/BenchMemory.h).
const std::map<std::string, qmbench::MemoryCase>& MemoryCases() {
  static const std::map<std::string, qmbench::MemoryCase> cases = {
      {"xmldom",
       [](const std::string& text) -> std::shared_ptr<void> {
         xmldom::IXMLDocumentPtr doc = xmldom::CreateEmptyXmlDocument();
         doc->LoadXML_UTF8(text);
         return doc;
       }},
      {"pugixml",
       [](const std::string& text) -> std::shared_ptr<void> {
         auto doc = std::make_shared<pugi::xml_document>();
         doc->load_buffer(text.data(), text.size());
         return doc;
       }},
      {"libxml2",
       [](const std::string& text) -> std::shared_ptr<void> {
         xmlDocPtr doc =
             xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", XML_PARSE_HUGE);
         return std::shared_ptr<void>(doc, [](void* d) { xmlFreeDoc(static_cast<xmlDocPtr>(d)); });
       }},
  };
  return cases;
}

void BM_Memory_XmlDom(benchmark::State& state) { qmbench::ReportMemory(state, "xmldom", Document()); }
void BM_Memory_Libxml2(benchmark::State& state) { qmbench::ReportMemory(state, "libxml2", Document()); }
void BM_Memory_Pugixml(benchmark::State& state) { qmbench::ReportMemory(state, "pugixml", Document()); }

}  // namespace

BENCHMARK(BM_Parse_XmlDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseKept_XmlDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseKept_Pugixml)->Unit(benchmark::kMillisecond);
// A fixed count: the untimed parse of each round would otherwise be repeated until the short
// timed part adds up to the minimum time.
BENCHMARK(BM_Release_XmlDom)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Release_Pugixml)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Write_XmlDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Libxml2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Pugixml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_XmlDom)->Iterations(1);
BENCHMARK(BM_Memory_Libxml2)->Iterations(1);
BENCHMARK(BM_Memory_Pugixml)->Iterations(1);

int main(int argc, char** argv) {
  if (qmbench::RunMemoryChild(argc, argv, MemoryCases())) return 0;
  // The document is made before any case runs, so that a count of instructions per case (callgrind
  // with --toggle-collect on a case) holds only the case's own work.
  (void)Document();
  return qmbench::RunWithRatios(argc, argv,
                                {{"parse vs libxml2", "BM_Parse_XmlDom", "BM_Parse_Libxml2"},
                                 {"parse vs pugixml", "BM_Parse_XmlDom", "BM_Parse_Pugixml"},
                                 {"building vs pugixml", "BM_ParseKept_XmlDom", "BM_ParseKept_Pugixml"},
                                 {"release vs pugixml", "BM_Release_XmlDom/iterations:20", "BM_Release_Pugixml/iterations:20"},
                                 {"write vs libxml2", "BM_Write_XmlDom", "BM_Write_Libxml2"},
                                 {"write vs pugixml", "BM_Write_XmlDom", "BM_Write_Pugixml"}});
}
