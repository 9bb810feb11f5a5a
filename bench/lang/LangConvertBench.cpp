// The language converter (lxtool's work) on text language files of 100 and 400 owner classes, one
// form caption each in the program's five languages, both ways: text to binary and binary to text.
// Beside it Qt's lconvert on a .ts file of as many contexts, one message each, turned into a .qm
// file and back: the well-known converter between a text and a binary translation format. lconvert
// runs as a program, so its times include its start; what compares is how each grows from 100 to
// 400 (a cost in proportion to the file grows about 4 times).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/BenchRatios.h"
#include "lib/localisation/lxConvert.h"

namespace {

std::string Owner(int n) { return "TfrmOwner" + std::to_string(1000 + n); }

std::string TextFile(int owners) {
  std::string f = "\xEF\xBB\xBF\r\n[Captions]\r\n";
  for (int n = 0; n < owners; ++n) {
    const std::string i = std::to_string(n);
    f += Owner(n) + "." + Owner(n) + "=Cell " + i + "~!@#\xC3\x89l\xC3\xA9ment " + i + "~!@#\xE5\x8D\x95\xE4\xBD\x93 " + i +
         "~!@#\xEC\x85\x80 " + i + "~!@#\xE3\x82\xBB\xE3\x83\xAB " + i + "~!@#\r\n";
  }
  f += "\r\n[Language names - for internal use only!]\r\nLanguage_1=English\r\nLanguage_2=French\r\n"
       "Language_3=Chinese\r\nLanguage_4=Korean\r\nLanguage_5=Japanese\r\n\r\n"
       "[OPTIONS]\r\nDELIMITER=~!@#\r\nIsUTF8File=1\r\n\r\n";
  return f;
}

const std::string& Text(int owners) {
  static std::map<int, std::string> files;
  auto it = files.find(owners);
  if (it == files.end()) it = files.emplace(owners, TextFile(owners)).first;
  return it->second;
}

const std::string& Binary(int owners) {
  static std::map<int, std::string> files;
  auto it = files.find(owners);
  if (it == files.end()) it = files.emplace(owners, TextFileToBinary(Text(owners))).first;
  return it->second;
}

void Converting(benchmark::State& state, const std::string& in, std::string (*convert)(std::string_view)) {
  for (auto _ : state) {
    std::string out = convert(in);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_TextToBinary(benchmark::State& state) {
  Converting(state, Text(static_cast<int>(state.range(0))), TextFileToBinary);
}
void BM_BinaryToText(benchmark::State& state) {
  Converting(state, Binary(static_cast<int>(state.range(0))), BinaryFileToText);
}

// The .ts file of as many contexts, each with its one message translated into French.
std::filesystem::path TsFile(int contexts) {
  const auto dir = std::filesystem::temp_directory_path() / ("lang_convert_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto ts = dir / ("owners" + std::to_string(contexts) + ".ts");
  if (!std::filesystem::exists(ts)) {
    std::ofstream out(ts);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\" language=\"fr\">\n";
    for (int n = 0; n < contexts; ++n)
      out << "<context><name>" << Owner(n) << "</name>\n<message><source>Cell " << n
          << "</source><translation>\xC3\x89l\xC3\xA9ment " << n << "</translation></message>\n</context>\n";
    out << "</TS>\n";
  }
  return ts;
}

void Lconvert(benchmark::State& state, bool toText) {
  const std::filesystem::path ts = TsFile(static_cast<int>(state.range(0)));
  const std::string qm = std::filesystem::path(ts).replace_extension(".qm").string();
  const std::string back = std::filesystem::path(ts).replace_extension(".back.ts").string();
  const std::string make = std::string(QM_LCONVERT) + " -i '" + ts.string() + "' -o '" + qm + "'";
  const std::string read = std::string(QM_LCONVERT) + " -i '" + qm + "' -o '" + back + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("lconvert failed");
    return;
  }
  for (auto _ : state)
    if (std::system((toText ? read : make).c_str()) != 0) {
      state.SkipWithError("lconvert failed");
      return;
    }
}

void BM_lconvert_TsToQm(benchmark::State& state) { Lconvert(state, false); }
void BM_lconvert_QmToTs(benchmark::State& state) { Lconvert(state, true); }

}  // namespace

BENCHMARK(BM_TextToBinary)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryToText)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lconvert_TsToQm)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lconvert_QmToTs)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return qmbench::RunWithRatios(
      argc, argv,
      {{"to binary vs lconvert", "BM_TextToBinary/400", "BM_lconvert_TsToQm/400"},
       {"to text vs lconvert", "BM_BinaryToText/400", "BM_lconvert_QmToTs/400"}},
      {{"to binary, 400/100", "BM_TextToBinary/100", "BM_TextToBinary/400", 4},
       {"to text, 400/100", "BM_BinaryToText/100", "BM_BinaryToText/400", 4},
       {"lconvert .ts->.qm", "BM_lconvert_TsToQm/100", "BM_lconvert_TsToQm/400", 4},
       {"lconvert .qm->.ts", "BM_lconvert_QmToTs/100", "BM_lconvert_QmToTs/400", 4}});
}
