/*
 * Puts the cells flagged as too high or too low before the operator in a modal dialog. Fill turns
 * the flagged entries into text in Rows, with the header at index 0, and the Continue and Save
 * handlers take the cells from that text, so the log and the checklist use the grid's wording.
 * Rows must be filled before either button is used, which ShowModal does before it opens the
 * dialog. Saving leaves the dialog open; Continue and Abort end it through the modal result.
 */
#include "ui/frmAnomalies.h"

#include <clocale>
#include <ctime>
#include <filesystem>
#include <locale.h>
#include <stdexcept>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/CodePage.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"

BOOST_DESCRIBE_STRUCT(TFrmAnomalies, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrmAnomalies, "frmAnomalies")

namespace {

// Strips blanks and control characters from both ends. The cast to unsigned char keeps the bytes
// of UTF-8 letters, which are negative where char is signed and would otherwise count as below a
// space.
std::string Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return std::string(s);
}

template <class T>
T* Make(plat::TForm* aForm, int aLeft, int aTop, int aWidth, int aHeight) {
  auto* c = new T(aForm);
  c->SetParent(aForm);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}

// The date and time in the short date and long time format of the operator's regional settings
// (LC_TIME of the environment, as "%x %X" gives them).
std::string RegionalDateTime(TDateTime aTime) {
  const auto d = plat::DecodeDate(aTime);
  const auto t = plat::DecodeTime(aTime);
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = d.year - 1900, tm.tm_mon = d.month - 1, tm.tm_mday = d.day;
  tm.tm_hour = t.hour, tm.tm_min = t.minute, tm.tm_sec = t.second;
  // A locale object of its own leaves the process-wide locale alone. If the environment names a
  // locale that is not installed, newlocale returns null and the "C" locale takes its place.
  locale_t loc = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  char buffer[128] = {};
  // strftime_l returns 0 when the text does not fit the buffer, which gives an empty string here.
  const size_t n = ::strftime_l(buffer, sizeof buffer, "%x %X", &tm, loc);
  ::freelocale(loc);
  return std::string(buffer, n);
}

std::string HomeFolder() {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

}  // namespace

std::string DesktopFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string file =
      (config && *config ? std::string(config) : HomeFolder() + "/.config") + "/user-dirs.dirs";
  // A file that cannot be read counts as empty, so the search finds nothing and the fallback at
  // the end applies.
  const std::string text = plat::ReadFileBytes(file).value_or("");
  // XDG_DESKTOP_DIR="$HOME/Desktop" (a line of a shell assignment).
  std::string value;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trimmed(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    // The key must start the trimmed line, so lines commented out with # are passed over. The loop
    // does not stop at a match: the last assignment wins, as in a shell.
    if (line.rfind("XDG_DESKTOP_DIR=", 0) != 0) continue;
    value = line.substr(16);
    // The length test keeps a lone quote, which is both first and last character, from being cut
    // as a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  }
  // With HOME as /home/user, "$HOME/Desk" loses its first five characters and becomes
  // /home/user/Desk. What is still not an absolute path after this falls back to Desktop in the
  // home folder.
  if (value.rfind("$HOME", 0) == 0) value = HomeFolder() + value.substr(5);
  if (value.empty() || value[0] != '/') value = HomeFolder() + "/Desktop";
  return value;
}

TFrmAnomalies::TFrmAnomalies(plat::TComponent* aOwner) : plat::TForm(aOwner) {
  SetName("FrmAnomalies");
  SetCaption("Caution - Anomalies detected");
  BorderStyle = plat::bsDialog;
  Position = plat::poMainFormCenter;
  BorderIcons = plat::biSystemMenu;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  Image1 = Make<plat::TImage>(this, 16, 16, 32, 32);

  Image1->SetName("Image1");
  lblNotice1 = Make<plat::TLabel>(this, 64, 12, 480, 30);
  lblNotice1->SetName("lblNotice1");
  lblNotice1->SetCaption(
      "Cells were found with high readings.  This can result from installation\n(cables, torque, etc.) or because they "
      "are failing.");
  sgJars = Make<plat::TPanel>(this, 16, 52, 530, 178);
  sgJars->SetName("sgJars");
  lblNotice2 = Make<plat::TLabel>(this, 16, 240, 530, 30);
  lblNotice2->SetName("lblNotice2");
  lblNotice2->SetCaption(
      "Please indicate acceptance of the risk in running this tool\nunder these conditions by entering your name "
      "below.");
  lblName = Make<plat::TLabel>(this, 16, 284, 60, 13);
  lblName->SetName("lblName");
  lblName->SetCaption("Your name:");
  edtName = Make<plat::TEdit>(this, 88, 280, 200, 21);
  edtName->SetName("edtName");
  btnSave = Make<plat::TButton>(this, 16, 320, 120, 25);
  btnSave->SetName("btnSave");
  btnSave->SetCaption("Save to Desktop");
  btnContinue = Make<plat::TButton>(this, 376, 320, 80, 25);
  btnContinue->SetName("btnContinue");
  btnContinue->SetCaption("Continue");
  btnAbort = Make<plat::TButton>(this, 466, 320, 80, 25);
  btnAbort->SetName("btnAbort");
  btnAbort->SetCaption("Abort");
  // The default button is Abort, so the default action declines the risk.
  btnAbort->Default = true;
  ColWidths = {120, 120, 120, 120};
  Rows.assign(2, TGridRow{});

  lxLang = CreateFormLanguage(*this, "lxLang");

  btnContinue->OnClick = [this](plat::TObject* s) { btnContinueClick(s); };
  btnAbort->OnClick = [this](plat::TObject* s) { btnAbortClick(s); };
  btnSave->OnClick = [this](plat::TObject* s) { btnSaveClick(s); };
  // The handlers are assigned before DoCreate, so that FormCreate is in place when the form's
  // creation is announced.
  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  OnResize = [this](plat::TObject* s) { FormResize(s); };
  DoCreate();
}

std::string TFrmAnomalies::Text(const char* aKey) const { return lxLang->GetTextOrDefault(aKey); }

void TFrmAnomalies::FormCreate(plat::TObject*) { Image1->SetPicture({plat::kSystemInformationIcon}); }

void TFrmAnomalies::FormResize(plat::TObject*) {
  // The last column takes what the others and the lines between the columns leave.
  int others = 0;
  // Each column but the last counts one extra pixel for its line. With Fill's widths 120, 120 and
  // 50 the sum is 293, and a grid 530 wide leaves 530 - 4 - 293 = 233 for the problem text.
  for (size_t i = 0; i + 1 < ColWidths.size(); ++i) others += ColWidths[i] + 1;
  ColWidths.back() = std::max(0, sgJars->Width() - 4 - others);
}

void TFrmAnomalies::Fill(const std::vector<TDataValueList>& aLists, TQMDataGrid& aDataGrid) {
  fDataGrid = &aDataGrid;
  ColWidths = {120, 120, 50, 120};
  Rows.assign(1, TGridRow{Text("lblBattery"), Text("lblString"), Text("lblJar"), Text("lblProblem")});
  for (const TDataValueList& list : aLists) {
    for (const TDataValue& v : list) {
      if (v.Warn == wNoWarn) continue;
      // RowIdx is an index into aDataGrid, so the lists must come from this same grid.
      TDataRow row = aDataGrid.GetDataRow(v.RowIdx);
      const std::string value = plat::Format("%.3f", v.Avg);
      // The language text is itself the format and receives the reading as text already rounded to
      // three decimals. A flag other than wHigh gets the wording for too low.
      const std::string problem =
          plat::Format(Text(v.Warn == wHigh ? "lblOhmicTooHigh" : "lblOhmicTooLow"), value);
      Rows.push_back(TGridRow{row.BatteryName(), row.StringName(), row.CellLabel(), problem});
    }
  }
  // Without a flagged entry a blank row keeps one line below the header.
  if (Rows.size() < 2) Rows.push_back(TGridRow{});
  FormResize(this);
}

int TFrmAnomalies::ShowModal(const std::vector<TDataValueList>& aLists, TQMDataGrid& aDataGrid) {
  Fill(aLists, aDataGrid);
  return plat::TForm::ShowModal();
}

void TFrmAnomalies::btnContinueClick(plat::TObject*) {
  // A name of blanks alone is refused. Returning without a modal result keeps the dialog open for
  // another try.
  const std::string name = Trimmed(edtName->Text());
  if (name.empty()) {
    plat::Dialogs().ShowMessage(Text("dlgPromptName1") + "\n" + Text("dlgPromptName2"));
    return;
  }
  LogFmt("User: %s accepted the following anomalies:", name);
  for (size_t r = 1; r < Rows.size(); ++r)
    LogFmt("Battery: %s, String: %s, Jar: %s - %s", Rows[r][0], Rows[r][1], Rows[r][2], Rows[r][3]);
  SetModalResult(plat::mrOk);
}

void TFrmAnomalies::btnAbortClick(plat::TObject*) { SetModalResult(plat::mrAbort); }

std::string TFrmAnomalies::SaveChecklist() {
  // The time is taken once, so that the file name and the heading agree even when the minute
  // changes in between.
  const TDateTime now = plat::Now();
  const std::string folder = DesktopFolder();
  if (!plat::ForceDirectories(folder)) throw std::runtime_error("Could not create the folder " + folder);
  // The time has no colon in the name, 14:07 being written 1407. Two saves within the same minute
  // get the same name.
  const std::string name = plat::Format("Anomalies %s.txt", plat::FormatDateTime("yyyy-mm-dd hhnn", now));
  const std::string rule(48, '-');
  std::string text = rule + "\r\n" + "Anomalous jars found on: " + RegionalDateTime(now) + "\r\n" + rule + "\r\n";
  for (size_t r = 1; r < Rows.size(); ++r)
    text += plat::Format("[ ] Battery: %s, String: %s, Jar: %s - %s", Rows[r][0], Rows[r][1], Rows[r][2], Rows[r][3]) +
            "\r\n";
  std::string bytes;
  if (UTF8.load()) {
    bytes = text;
  } else {
    // Names that ANSI cannot hold are kept: such a list is written in UTF-8 with its mark.
    bool lossless = true;
    bytes = plat::Utf8ToAnsi(text, &lossless);
    if (!lossless) bytes = "\xEF\xBB\xBF" + text;
  }
  const std::filesystem::path path = std::filesystem::path(folder) / name;
  plat::AtomicWriteFile(path, bytes);
  return path.string();
}

void TFrmAnomalies::btnSaveClick(plat::TObject*) {
  // SaveChecklist throws when the folder cannot be created, so the message below appears after a
  // completed save and not otherwise.
  const std::string path = SaveChecklist();
  plat::Dialogs().MessageDlg(Text("dlgAnomaliesSavedAsFile") + "\n" + std::filesystem::path(path).filename().string(),
                             plat::TMsgDlgType::mtInformation, plat::mbOK);
}
