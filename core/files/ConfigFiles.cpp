#include "core/files/ConfigFiles.h"

#include <string>

#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
#include "platform/Files.h"
#include "platform/Format.h"

std::filesystem::path ConfigSetRecord(const std::filesystem::path& aFolder) { return aFolder / ".batconfig.set"; }

std::vector<std::filesystem::path> ConfigSetFiles(const std::filesystem::path& aFolder) {
  const auto settings = plat::FindFileNoCase(aFolder, "batconfig.xcfg");
  return {aFolder / "batconfig.cfg", settings ? *settings : aFolder / "batconfig.xcfg"};
}

void RecoverConfigFiles(const std::filesystem::path& aFolder) {
  const std::vector<std::filesystem::path> files = ConfigSetFiles(aFolder);
  const plat::FileSetRecovery r = plat::RecoverFileSet(ConfigSetRecord(aFolder), files);
  const std::string names = files[0].filename().string() + " and " + files[1].filename().string();
  if (!r.error.empty() && r.setAside.empty()) {
    const std::string text = plat::Format(
        "%s were left half written by a change of alarm levels that did not end, and cannot be put back as they "
        "were: %s",
        names, r.error);
    LogError(text);
    throw EConfigFiles(text);
  }
  if (!r.error.empty()) {
    const std::string text = plat::Format(
        "The record of a change of %s that did not end cannot be read (%s); the files are taken as they are", names,
        r.error);
    LogError(text);
    TellOperator(text);
  }
  if (r.putBack) {
    const std::string text = plat::Format(
        "%s were left half written by a change of alarm levels that did not end (the program was stopped, or a "
        "file could not be written); both are put back as they were before it",
        names);
    Log(text);
    TellOperator(text);
  }
  if (!r.removed.empty()) {
    std::string list;
    for (const std::string& name : r.removed) list += (list.empty() ? "" : ", ") + name;
    Log(plat::Format("Removed what unfinished writes of %s left beside them: %s", names, list));
  }
}
