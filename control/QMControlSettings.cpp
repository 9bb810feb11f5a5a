// The controller's settings values and the start's notes of them (see QMControlSettings.h for its
// locks).

#include "control/QMControlSettings.h"

#include "core/base/QMConfig.h"

TControlSettings::TControlSettings() = default;
TControlSettings::~TControlSettings() = default;

void TControlSettings::AddStartNotices(const std::vector<TOperatorText>& aNotices) {
  fStartNotices.insert(fStartNotices.end(), aNotices.begin(), aNotices.end());
}

void TControlSettings::KeepStringNotes(std::vector<TSettingRefusal> aNotes) {
  std::lock_guard g(fStringNotesLock);
  fStringNotes = std::move(aNotes);
}

std::vector<std::string> TControlSettings::StringNoteLines() const {
  std::lock_guard g(fStringNotesLock);
  std::vector<std::string> lines;
  for (const TSettingRefusal& r : fStringNotes) lines.push_back(r.Line);
  return lines;
}
