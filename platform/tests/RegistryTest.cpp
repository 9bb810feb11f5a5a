/*
 * Writes keys and values through one registry object and reads them back through another or
 * straight from registry.ini, the file that holds them. Each test starts with a home folder of its
 * own, set up before the first registry object is made. A key has to be open before its values can
 * be used, and the way it was opened decides whether writes are accepted.
 */
#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "testsupport/TestSupport.h"

using namespace plat;

TEST(Registry, KeysAndValuesLiveInTheKeyFile) {
  qmtest::ScopedHome home;
  {
    TRegistry reg(RootKey::HKEY_LOCAL_MACHINE);
    // With false a missing key is not created, so the same path fails here and succeeds on the
    // next line.
    EXPECT_FALSE(reg.OpenKey("\\Software\\Tarnholm Data Systems\\Quellmark\\1.0", false));
    ASSERT_TRUE(reg.OpenKey("\\Software\\Tarnholm Data Systems\\Quellmark\\1.0", true));
    reg.WriteInteger("BMS port", 3);
    reg.WriteString("Name", "Room A");
  }
  TRegistry reg(RootKey::HKEY_LOCAL_MACHINE);
  // Key names are matched without regard to case, as the original registry does.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\software\\Tarnholm Data Systems\\Quellmark\\1.0"));
  EXPECT_EQ(reg.ReadInteger("BMS port"), 3);
  EXPECT_EQ(reg.ReadString("name"), "Room A");
  EXPECT_EQ(reg.ReadString("missing"), "");
  // A missing string reads as empty, but a missing integer throws: no number could stand for "not
  // there".
  EXPECT_THROW(reg.ReadInteger("missing"), ERegistryException);
  EXPECT_THROW(reg.WriteString("x", "y"), ERegistryException);  // opened read-only
  reg.CloseKey();
  EXPECT_TRUE(reg.KeyExists("\\Software\\Tarnholm Data Systems\\Quellmark"));
  EXPECT_FALSE(reg.KeyExists("\\Software\\Other"));
  EXPECT_TRUE(qmtest::ReadFile(home / "registry.ini")
                  .find("[HKEY_LOCAL_MACHINE\\Software\\Tarnholm Data Systems\\Quellmark\\1.0]") !=
              std::string::npos);
}

TEST(Registry, DeleteValueAndKey) {
  qmtest::ScopedHome home;
  TRegistry reg(RootKey::HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("\\A\\B", true));
  reg.WriteBool("Flag", true);
  EXPECT_TRUE(reg.ReadBool("Flag"));
  EXPECT_TRUE(reg.DeleteValue("flag"));
  EXPECT_FALSE(reg.ValueExists("Flag"));
  reg.CloseKey();
  // Deleting a key takes its subkeys along: \A was only made as the parent of \A\B, and both go.
  EXPECT_TRUE(reg.DeleteKey("\\A"));
  EXPECT_FALSE(reg.KeyExists("\\A\\B"));
}

// Key paths, value names and values the key file cannot hold are refused and nothing is written;
// quoted values and quotes inside values come back as written.
TEST(Registry, WhatCannotBeStoredIsRefusedAndTheRestReadsBack) {
  qmtest::ScopedHome home;
  {
    TRegistry reg(RootKey::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey("\\Software\\Q", true));
    reg.WriteString("Host", "\"\"x\"\"");
    reg.WriteString("Note", " padded ");
  }
  // The file's bytes before any refused call; the comparison further down shows that none of them
  // changed it.
  const std::string before = qmtest::ReadFile(home / "registry.ini");
  TRegistry reg(RootKey::HKEY_CURRENT_USER);
  for (const char* path : {"\\Software\\a]b", "\\Software\\x\r\n[HKEY_CURRENT_USER\\Evil]", "\\Software\\q ",
                           "\\Software\\a\nb"}) {
    SCOPED_TRACE(path);
    // The second attempt would succeed if the first had left the refused key behind in memory.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_FALSE(reg.OpenKey(path, true));
      EXPECT_NE(reg.LastErrorMsg().find("cannot be stored"), std::string::npos) << reg.LastErrorMsg();
      EXPECT_FALSE(reg.KeyExists(path));
      EXPECT_FALSE(reg.OpenKeyReadOnly(path));
    }
  }
  ASSERT_TRUE(reg.OpenKey("\\Software\\Q", false));
  // A successful open clears the message left by the refused paths.
  EXPECT_TRUE(reg.LastErrorMsg().empty());
  struct Write {
    std::string name, value;
  } refused[] = {{"Host", "x\r\n[HKEY_CURRENT_USER\\Evil]\r\nx=evil"}, {"", "v"},   {"a=b", "v"},
                 {";a", "v"},                                         {"[a", "v"}, {"a\rb", "v"}};
  // The first entry has a good name and a bad value, the others a bad name and a good value, so
  // each side is checked alone.
  for (const auto& w : refused) {
    SCOPED_TRACE(w.name + "=" + w.value);
    EXPECT_THROW(reg.WriteString(w.name, w.value), ERegistryException);
  }
  EXPECT_THROW(reg.WriteInteger("a=b", 1), ERegistryException);
  EXPECT_EQ(qmtest::ReadFile(home / "registry.ini"), before);
  EXPECT_EQ(reg.ReadString("Host"), "\"\"x\"\"");
  EXPECT_EQ(reg.ReadString("Note"), " padded ");
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"Host", "Note"}));
}
