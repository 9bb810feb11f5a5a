// GetTextOrDefault of every key of the language data module in random order, beside glibc's
// dgettext over a catalogue that msgfmt builds from the same French texts, and beside a plain
// std::unordered_map; one and eight threads.

#include <benchmark/benchmark.h>
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/dmLanguage.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"

namespace {

// Times one lookup per iteration through the language component, through dgettext and through a
// hash map, with all three fed the same shuffled key list. The first call to TheData builds
// everything: each key's French text goes into the map and into a .po catalogue, and the key list
// is then repeated and shuffled. That happens once, inside a static initialiser on which other
// benchmark threads wait, and afterwards the threads only read the result.
struct Data {
  std::vector<std::string> keys;   // in random order, repeated
  std::unordered_map<std::string, std::string> map;
  bool gettextReady = false;
};

// Writes a PO string literal on a single line: quotes and backslashes gain a backslash, line ends
// become two-character escapes, and other bytes, UTF-8 included, pass unchanged. For example, a"b
// becomes "a\"b".
std::string PoQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

const Data& TheData() {
  static const Data data = [] {
    Data d;
    TdmLang& m = TdmLang::CreateInstance();
    m.lxLangDispatcher->SetActiveLanguage(2);
    TlxMemIniFile ini("");
    ini.LoadFromBytes(LanguageDataBytes());
    plat::TStringList keys;
    ini.ReadSection("Strings", keys);
    // In a PO file the entry with the empty msgid is the header, and its charset tells gettext how
    // the texts are encoded.
    std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    for (int i = 0; i < keys.Count(); ++i) {
      // Cuts the eight-character prefix, so "TdmLang.IDS_13003" is looked up as "IDS_13003"; a key
      // shorter than the prefix would make substr throw.
      const std::string key = keys.Get(i).substr(std::string("TdmLang.").size());
      const std::string french = m.lxLanguage->GetTextOrDefault(key);
      d.map.emplace(key, french);
      d.keys.push_back(key);
      po += "msgid " + PoQuote(key) + "\nmsgstr " + PoQuote(french) + "\n\n";
    }
    std::mt19937 rng(42);
    std::vector<std::string> order;
    for (int r = 0; r < 64; ++r) order.insert(order.end(), d.keys.begin(), d.keys.end());
    std::shuffle(order.begin(), order.end(), rng);
    d.keys = std::move(order);

    // The catalogue: <tmp>/C.utf8/LC_MESSAGES/quellmark.mo, read under the C.UTF-8 locale.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-lang-bench-" + std::to_string(getpid()));
    const auto messages = dir / "C.utf8" / "LC_MESSAGES";
    std::filesystem::create_directories(messages);
    std::ofstream(dir / "quellmark.po") << po;
    const std::string cmd = std::string(QM_MSGFMT) + " -o '" + (messages / "quellmark.mo").string() + "' '" +
                            (dir / "quellmark.po").string() + "'";
    if (std::system(cmd.c_str()) == 0 && std::setlocale(LC_ALL, "C.UTF-8")) {
      bindtextdomain("quellmark", dir.c_str());
      bind_textdomain_codeset("quellmark", "UTF-8");
      // dgettext returns the key itself when it finds no catalogue, so comparing one known text
      // shows whether the translation is really in use. If it is not, BM_dgettext skips instead of
      // timing failed lookups.
      d.gettextReady = dgettext("quellmark", "IDS_13003") == d.map.at("IDS_13003");
    }
    return d;
  }();
  return data;
}

void BM_GetTextOrDefault(benchmark::State& state) {
  // TheData must come first, because it creates the instance that the next line uses.
  const Data& d = TheData();
  TlxLang& lang = *TdmLang::Instance()->lxLanguage;
  // Spreads the threads over the list: thread 0 starts at 0, thread 1 at 7919, and the modulo
  // wraps each around.
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    std::string t = lang.GetTextOrDefault(d.keys[i++ % d.keys.size()]);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_dgettext(benchmark::State& state) {
  const Data& d = TheData();
  if (!d.gettextReady) {
    state.SkipWithError("the gettext catalogue could not be made");
    return;
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const char* t = dgettext("quellmark", d.keys[i++ % d.keys.size()].c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_unordered_map(benchmark::State& state) {
  const Data& d = TheData();
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    // find leaves the shared map unchanged, so eight threads can search it at once.
    auto it = d.map.find(d.keys[i++ % d.keys.size()]);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_GetTextOrDefault)->Threads(1)->Threads(8);
BENCHMARK(BM_dgettext)->Threads(1)->Threads(8);
BENCHMARK(BM_unordered_map)->Threads(1)->Threads(8);

BENCHMARK_MAIN();
