// Names looked up in kept folder listings: every change made before a lookup is seen, whatever
// it is (a new folder, a rename that changes only the case, a removal, a link turned elsewhere).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "net/qmWebFront.h"
#include "net/uFolderNames.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(FolderNames, ChangesBeforeALookupAreSeen) {
  qmtest::TempDir dir;
  const fs::path root = dir.path();
  TFolderNames& names = TFolderNames::Instance();
  auto find = [&](const char* name) {
    auto found = names.Find(root, name);
    EXPECT_TRUE(found.has_value()) << name;
    return found.value_or(fs::path("<not listed>"));
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    fs::path expected;  // of "www"
  };
  const Step steps[] = {
      {"none yet", [] {}, fs::path()},
      {"made in capitals", [&] { fs::create_directory(root / "WWW"); }, root / "WWW"},
      {"renamed to its very name", [&] { fs::rename(root / "WWW", root / "www"); }, root / "www"},
      {"another case beside it", [&] { fs::create_directory(root / "Www"); }, root / "www"},
      {"the exact one removed", [&] { fs::remove(root / "www"); }, root / "Www"},
      {"all removed", [&] { fs::remove(root / "Www"); }, fs::path()},
      {"a link to nowhere", [&] { fs::create_symlink(root / "gone", root / "www"); }, root / "www"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_EQ(find("www"), s.expected);
    EXPECT_EQ(find("www"), s.expected);  // the kept listing answers the same
  }
  // A file cannot be listed: the caller looks on the disk.
  std::ofstream(root / "file.txt") << "x";
  EXPECT_FALSE(names.Find(root / "file.txt", "x").has_value());
  EXPECT_FALSE(names.Find(root / "missing", "x").has_value());
}

TEST(FolderNames, ResolvingFollowsALinkTurnedElsewhere) {
  qmtest::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  std::ofstream(root / "a" / "Index.html") << "a";
  std::ofstream(root / "b" / "index.HTML") << "b";
  fs::create_directory_symlink(root / "a", root / "www");
  EXPECT_EQ(ResolveInFolder(root, "WWW/index.html"), root / "www" / "Index.html");
  fs::remove(root / "www");
  fs::create_directory_symlink(root / "b", root / "www");
  EXPECT_EQ(ResolveInFolder(root, "WWW/index.html"), root / "www" / "index.HTML");
  std::ofstream(root / "b" / "index.html") << "exact";
  EXPECT_EQ(ResolveInFolder(root, "www/index.html"), root / "www" / "index.html");
  fs::remove(root / "b" / "index.HTML");
  fs::remove(root / "b" / "index.html");
  EXPECT_TRUE(ResolveInFolder(root, "www/index.html").empty());
}

}  // namespace
