#pragma once
// A temporary program folder for the BMS link: its log, its registry key file, and ports linked
// as dev/COMn. The pyserial peer is link/tests/bms_peer.py under Debian's python3.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/Log.h"
#include "link/UBms.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "testsupport/TestSupport.h"

inline constexpr const char* kPython = "/usr/bin/python3";

class BmsFixture : public ::testing::Test {
 protected:
  BmsFixture() { SetLogManager(log_.get()); }
  ~BmsFixture() override { SetLogManager(nullptr); }

  // Writes (or with nullopt removes) the "BMS port" value through the registry's own interface.
  void SetRegistryPort(std::optional<std::string> aValue) {
    plat::TRegistry reg(plat::RootKey::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(TBms::kRegistryKey, true));
    if (aValue) reg.WriteString(TBms::kPortValue, *aValue);
    else reg.DeleteValue(TBms::kPortValue);
  }
  // The stored value, or nullopt when there is none.
  std::optional<std::string> RegistryPort() {
    plat::TRegistry reg(plat::RootKey::HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly(TBms::kRegistryKey) || !reg.ValueExists(TBms::kPortValue)) return std::nullopt;
    return reg.ReadString(TBms::kPortValue);
  }

  // Links a device (or a missing file) as port n.
  void LinkPort(int n, const std::filesystem::path& aTarget) {
    std::filesystem::create_directories(home_ / "dev");
    const auto link = home_ / "dev" / ("COM" + std::to_string(n));
    std::filesystem::remove(link);
    std::filesystem::create_symlink(aTarget, link);
  }
  // Every port from 1 to 16 that is not linked yet leads nowhere (never to a port of the machine).
  void LinkRemainingPortsToNothing() {
    for (int n = 1; n <= 16; ++n) {
      const auto link = home_ / "dev" / ("COM" + std::to_string(n));
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(link, ec))) LinkPort(n, home_ / "nothing");
    }
  }

  std::string LogText() const {
    const auto file = log_->GetLogFileName(plat::Now());
    return std::filesystem::exists(file) ? qmtest::ReadFile(file) : std::string();
  }
  static int CountOf(const std::string& aText, const std::string& aNeedle) {
    int n = 0;
    for (size_t at = aText.find(aNeedle); at != std::string::npos; at = aText.find(aNeedle, at + 1)) ++n;
    return n;
  }

  qmtest::ScopedHome home_;
  std::unique_ptr<TLogfile_manager> log_ = std::make_unique<TLogfile_manager>();
};
