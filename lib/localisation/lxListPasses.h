#pragma once
// What the pass that drops the lines of gone components (DelOldNames) keeps of each list it went
// over: the lines as it left them and, for each, the component it found and that component's place
// among the owner's. A language switch runs that pass before every list it applies; over a list
// whose lines are the same and whose components all still stand at their places under their names
// it would change nothing, so the switch checks that instead (a comparison and a look at one place
// per line, no name looked up), and the pass that applies the list takes each line's component from
// here. Main thread, like the lists.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/localisation/lxComp.h"

struct TlxCustomLang::TListPasses {
  struct TKept {
    const plat::TStringList* list = nullptr;  // nullptr: nothing kept
    char delim = 0;
    int32_t numLang = 0;
    bool skipEmpties = false;
    std::vector<std::string> lines;
    // The component of each line and its place; {nullptr, -1} for a line it looked up nothing for,
    // or found no component of (the owner's own line); place -1 for one the index did not know.
    std::vector<std::pair<plat::TComponent*, int32_t>> found;
  };
  std::array<TKept, stListView_TreeView_Items + 1> kept;
  // Set by the pass that applies a list while it asks for the maintenance pass: only then may an
  // unchanged list be left as it is (a file load or a designer asks for the whole pass).
  bool applying = false;
  // The list whose kept lines and components are valid for the pass that applies it now.
  const plat::TStringList* current = nullptr;
};
