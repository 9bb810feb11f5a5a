/*
 * Keeps the grid file and the per-string settings file in step after a change that was cut short.
 * RecoverConfigFiles does the full pass at start, and SettleConfigFiles the cheap check before
 * later reads and writes; both pass their result to Say, which logs it, tells the operator or
 * throws. DescribeConfigChange packs a change into one separated string for the record, and
 * ConfigChangeText unpacks it when the change is put back, so the two must agree on field order.
 */
#include "core/files/ConfigFiles.h"

#include <string>

#include "core/base/Log.h"
#include "core/base/OperatorNotice.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Messages.h"

namespace {

constexpr std::string_view kGridName = "batconfig.cfg", kSettingsName = "batconfig.xcfg";

// Expects the order ConfigSetFiles returns, grid file first and settings second; Say indexes the
// list the same way.
std::string Names(const std::vector<std::filesystem::path>& aFiles) {
  return aFiles[0].filename().string() + " and " + aFiles[1].filename().string();
}

// The fields of a change's description, apart by a character no name holds.
constexpr char kField = '\x1F';

// Empty fields are kept, so positions stay fixed: a change without a user still has its names from
// index 5 on. Empty text gives one empty field.
std::vector<std::string> Fields(const std::string& aAbout) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (size_t next; (next = aAbout.find(kField, at)) != std::string::npos; at = next + 1)
    fields.push_back(aAbout.substr(at, next - at));
  fields.push_back(aAbout.substr(at));
  return fields;
}

// What settling the set did, said in the log and to the operator; EConfigFiles when the files
// cannot be put back.
void Say(const plat::FileSetRecovery& r, const std::vector<std::filesystem::path>& aFiles) {
  const std::string aNames = Names(aFiles);
  // An error with nothing set aside means the files themselves are still half written, so the
  // caller must not go on. An error with a record set aside is only reported below, and the files
  // are used as they stand.
  if (!r.error.empty() && r.setAside.empty()) {
    const std::string text = plat::Format(
        "%s were left half written by a change of alarm levels that did not end, and cannot be put back as they "
        "were: %s",
        aNames, r.error);
    LogError(text);
    throw EConfigFiles(text);
  }
  const TOperatorText grid = AsIs(aFiles[0].filename().string()), settings = AsIs(aFiles[1].filename().string());
  if (!r.error.empty()) {
    LogError(plat::Format("The record of a change of %s that did not end cannot be read (%s); the files are taken as "
                          "they are",
                          aNames, r.error));
    TellOperatorInWindow(Said("strSetRecordUnreadable", {grid, settings}));
  }
  if (r.putBack) {
    const TOperatorText text = Said("strSetPutBack", {grid, settings, ConfigChangeText(r.about)});
    // The log gets the English wording, while the window is handed the text object itself.
    Log(text.English());
    TellOperatorInWindow(text);
  }
}

}  // namespace

std::filesystem::path ConfigSetRecord(const std::filesystem::path& aFolder) { return aFolder / ".batconfig.set"; }

std::vector<std::filesystem::path> ConfigSetFiles(const std::filesystem::path& aFolder) {
  // The name found on disk is used whatever its case; when there is none, the standard spelling
  // serves as the path to create.
  const auto settings = plat::FindFileNoCase(aFolder, kSettingsName);
  return {aFolder / kGridName, settings ? *settings : aFolder / kSettingsName};
}

// Runs even when no record stands, since unfinished writes can leave files behind without one;
// SettleConfigFiles skips that cleanup.
void RecoverConfigFiles(const std::filesystem::path& aFolder) {
  const std::vector<std::filesystem::path> files = ConfigSetFiles(aFolder);
  // Load configuration's set also places the two backups.
  std::vector<std::filesystem::path> targets = files;
  targets.push_back(aFolder / "batconfig.bak");
  targets.push_back(files[1].string() + ".bak");
  const plat::FileSetRecovery r = plat::RecoverFileSet(ConfigSetRecord(aFolder), targets);
  // Throws when the files cannot be put back, so the list of removed leftovers is then not logged.
  Say(r, files);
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
  Say(r, ConfigSetFiles(aFolder));
}

void SettleConfigFilesFor(const std::filesystem::path& aFile) {
  const std::string name = aFile.filename().string();
  // The name is compared first, so other files cost no file system access here.
  if (!plat::SameNameNoCase(name, kGridName) && !plat::SameNameNoCase(name, kSettingsName)) return;
  // Only the program's own pair: a copy elsewhere (a file chosen to load) is read as it stands.
  const std::filesystem::path folder = aFile.parent_path().empty() ? std::filesystem::path(".") : aFile.parent_path();
  std::error_code ec;
  // Compares the folders themselves, not their spelling, so a relative path to the program folder
  // also matches. With the error code, a folder that cannot be examined counts as different
  // instead of throwing.
  if (!std::filesystem::equivalent(folder, plat::ProgramFolder(), ec)) return;
  SettleConfigFiles(folder);
}

// Builds version, kind, time, who, user and names. Changing battery B1 as user op gives the fields
// "1", "1", the time, "u", "op", "B1".
std::string DescribeConfigChange(TConfigChangeKind aKind, const std::vector<std::string>& aNames) {
  std::string who = "r";
  std::string user = TLogfile_manager::RemoteUser();
  if (!user.empty()) {
    who = "u";
  } else if (const auto window = plat::MainWindow(); window && window->IsReceiverThread()) {
    who = "w";
  }
  // A separator inside the user's name would shift every later field, so it becomes a blank; the
  // names below get the same treatment.
  for (char& c : user)
    if (c == kField) c = ' ';
  std::string about = std::string("1") + kField + std::to_string(static_cast<int>(aKind)) + kField +
                      plat::FormatDateTime("dd/m/yyyy hh:nn:ss", plat::Now()) + kField + who + kField + user;
  for (const std::string& name : aNames) {
    std::string field = name;
    for (char& c : field)
      if (c == kField) c = ' ';
    about += kField + field;
  }
  return about;
}

TOperatorText ConfigChangeText(const std::string& aAbout) {
  // Fewer than five fields or another version mark yields the "unknown" text rather than an error,
  // so an odd description does not stop recovery.
  const std::vector<std::string> f = Fields(aAbout);
  // "1", the kind, the time, who, the user, the names.
  if (f.size() < 5 || f[0] != "1") return Said("strChangeUnknown");
  const TOperatorText when = AsIs(f[2]);
  const TOperatorText who = f[3] == "u"   ? Said("strWhoUser", {AsIs(f[4])})
                            : f[3] == "w" ? Said("strWhoWindow")
                                          : Said("strWhoRequest");
  // Names start at index 5; a missing one shows as "?", so a short record still gives a sentence.
  const auto name = [&f](size_t i) { return AsIs(i + 5 < f.size() ? f[i + 5] : std::string("?")); };
  // Only the first digit of the kind is read, and a record can outlive the program run that wrote
  // it. Enum values must therefore keep their numbers and stay below ten.
  switch (f[1].empty() ? -1 : f[1][0] - '0') {
    case static_cast<int>(TConfigChangeKind::SystemLevels):
      return Said("strChangeLevels", {Said("strOfSystem"), who, when});
    case static_cast<int>(TConfigChangeKind::BatteryLevels):
      return Said("strChangeLevels", {Said("strOfBattery", {name(0)}), who, when});
    case static_cast<int>(TConfigChangeKind::StringLevels):
      // Names are stored from the battery down but passed innermost first: string, then battery.
      return Said("strChangeLevels", {Said("strOfString", {name(1), name(0)}), who, when});
    case static_cast<int>(TConfigChangeKind::CellLevels):
      return Said("strChangeLevels", {Said("strOfCell", {name(2), name(1), name(0)}), who, when});
    case static_cast<int>(TConfigChangeKind::Load):
      return Said("strChangeLoad", {name(0), who, when});
    default:
      return Said("strChangeUnknown");
  }
}
