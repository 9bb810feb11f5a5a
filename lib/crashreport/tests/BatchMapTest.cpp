// The symbol map of a library whose sources are compiled in batches (several sources as one
// translation unit, as the build compiles the libraries): its functions' units and lines come from
// the sources they were written in, as if each source were compiled on its own.

#include <gtest/gtest.h>

#include <string>

#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/tests/modules/BatchProbe.h"

using namespace qix;

namespace {

TEST(MapFileOfABatch, NamesEachFunctionsUnitAfterItsSource) {
  auto map = MapFileForAddress(0);
  ASSERT_TRUE(map->Valid()) << "qm_add_symbol_map writes the map beside the test";
  struct Case {
    const char* function;
    uintptr_t address;
    const char* unit;
    int line;
  };
  const Case cases[] = {
      {"FirstProbe", reinterpret_cast<uintptr_t>(&qixbatch::FirstProbe), "BatchFirst", qixbatch::kFirstProbeLine},
      {"SecondProbe", reinterpret_cast<uintptr_t>(&qixbatch::SecondProbe), "BatchSecond",
       qixbatch::kSecondProbeLine},
  };
  for (const Case& c : cases) {
    std::string module, unit, name;
    int32_t line = 0;
    uintptr_t pub = 0;
    ASSERT_TRUE(AddressDebugInfo(c.address, module, unit, line, pub, name)) << c.function;
    EXPECT_EQ(unit, c.unit) << c.function;
    EXPECT_EQ(line, c.line) << c.function;
    EXPECT_EQ(pub, c.address) << c.function;
    EXPECT_NE(name.find(c.function), std::string::npos) << name;
  }
  EXPECT_EQ(qixbatch::SecondProbe(2), 14);

  // A call made by a header's inline function inside one of the batch's functions (a frame waiting
  // in std::condition_variable::wait_for, say) answers with the function's line of that call: the
  // rows there are the header's, the inlined call site is the source's.
  const uintptr_t resume = reinterpret_cast<uintptr_t>(qixbatch::ThirdProbe());
  {
    std::string module, unit, name;
    int32_t line = 0;
    uintptr_t pub = 0;
    ASSERT_TRUE(AddressDebugInfo(resume - 1, module, unit, line, pub, name));
    EXPECT_EQ(unit, "BatchSecond");
    EXPECT_EQ(line, qixbatch::kThirdProbeLine);
    EXPECT_NE(name.find("ThirdProbe"), std::string::npos) << name;
  }
  EXPECT_EQ(qixbatch::SecondScaled(2), 5);

  // The header's template instances take the unit of a source of the batch, and none of the
  // header's lines is passed off as one of that source's.
  int instances = 0;
  for (const TMfPublic& p : map->Publics()) {
    if (p.Name.find("qixbatch::Scaled<") == std::string::npos) continue;
    ++instances;
    std::string module, unit, name;
    int32_t line = -1;
    uintptr_t pub = 0;
    ASSERT_TRUE(AddressDebugInfo(p.Address, module, unit, line, pub, name)) << p.Name;
    EXPECT_TRUE(unit == "BatchFirst" || unit == "BatchSecond") << p.Name << " in " << unit;
    EXPECT_EQ(line, 0) << p.Name;
  }
  EXPECT_EQ(instances, 2);

  // No unit anywhere in the program is named after a batch's generated file.
  for (const TMfSegment& s : map->Segments())
    EXPECT_NE(s.Unit_.rfind("unity_", 0), 0u) << s.Unit_;
}

}  // namespace
