#include "core/files/ConfigFiles.h"

#include <string>

#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace {

constexpr std::string_view kGridName = "batconfig.cfg", kSettingsName = "batconfig.xcfg";

std::string Names(const std::vector<std::filesystem::path>& aFiles) {
  return aFiles[0].filename().string() + " and " + aFiles[1].filename().string();
}

// What settling the set did, said in the log and to the operator; EConfigFiles when the files
// cannot be put back.
void Say(const plat::FileSetRecovery& r, const std::string& aNames) {
  if (!r.error.empty() && r.setAside.empty()) {
    const std::string text = plat::Format(
        "%s were left half written by a change of alarm levels that did not end, and cannot be put back as they "
        "were: %s",
        aNames, r.error);
    LogError(text);
    throw EConfigFiles(text);
  }
  if (!r.error.empty()) {
    const std::string text = plat::Format(
        "The record of a change of %s that did not end cannot be read (%s); the files are taken as they are", aNames,
        r.error);
    LogError(text);
    TellOperatorInWindow(text);
  }
  if (r.putBack) {
    const std::string text = plat::Format(
        "%s were left half written by a change of alarm levels that did not end (the program was stopped, or a "
        "file could not be written); both are put back as they were before it",
        aNames);
    Log(text);
    TellOperatorInWindow(text);
  }
}

}  // namespace

std::filesystem::path ConfigSetRecord(const std::filesystem::path& aFolder) { return aFolder / ".batconfig.set"; }

std::vector<std::filesystem::path> ConfigSetFiles(const std::filesystem::path& aFolder) {
  const auto settings = plat::FindFileNoCase(aFolder, kSettingsName);
  return {aFolder / kGridName, settings ? *settings : aFolder / kSettingsName};
}

void RecoverConfigFiles(const std::filesystem::path& aFolder) {
  const std::vector<std::filesystem::path> files = ConfigSetFiles(aFolder);
  const plat::FileSetRecovery r = plat::RecoverFileSet(ConfigSetRecord(aFolder), files);
  Say(r, Names(files));
  if (!r.removed.empty()) {
    std::string list;
    for (const std::string& name : r.removed) list += (list.empty() ? "" : ", ") + name;
    Log(plat::Format("Removed what unfinished writes of %s left beside them: %s", Names(files), list));
  }
}

void SettleConfigFiles(const std::filesystem::path& aFolder) {
  const std::filesystem::path record = ConfigSetRecord(aFolder);
  // The common case, a folder without a change under way, costs one look.
  if (!plat::FileExists(record)) return;
  const plat::FileSetRecovery r = plat::SettleFileSet(record);
  // Named once the files are back, the per-string settings by the name they have.
  Say(r, Names(ConfigSetFiles(aFolder)));
}

void SettleConfigFilesFor(const std::filesystem::path& aFile) {
  const std::string name = aFile.filename().string();
  if (!plat::SameNameNoCase(name, kGridName) && !plat::SameNameNoCase(name, kSettingsName)) return;
  // Only the program's own pair: a copy elsewhere (a file chosen to load) is read as it stands.
  const std::filesystem::path folder = aFile.parent_path().empty() ? std::filesystem::path(".") : aFile.parent_path();
  std::error_code ec;
  if (!std::filesystem::equivalent(folder, plat::ProgramFolder(), ec)) return;
  SettleConfigFiles(folder);
}
