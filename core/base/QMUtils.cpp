/*
 * Provides small shared services: counting running instances through a named semaphore, reading
 * version records, converting temperatures for display, listing files by mask, handling text and
 * measuring time. The instance functions share one semaphore object and one handler behind a
 * single mutex; AcquireInstanceSlot opens the semaphore and ReleaseInstanceSlot closes it. The
 * file list scans the disk without holding its lock and then swaps in the result under the
 * exclusive lock, so concurrent readers see either the old list or the new one.
 */
#include "core/base/QMUtils.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Debug.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/NamedSemaphore.h"

// ---------------------------------------------------------------------------------------------

namespace {
constexpr int kInstanceSlots = 99;
std::mutex g_guardMutex;
std::unique_ptr<plat::NamedSemaphore> g_semaphore;
int g_instancesAtStart = 0;
std::function<void()> g_activateHandler;
}  // namespace

bool AcquireInstanceSlot() {
  std::lock_guard lock(g_guardMutex);
  if (!g_semaphore) {
    auto sem = std::make_unique<plat::NamedSemaphore>("quellmark", kInstanceSlots);
    if (!sem->ok()) {
      plat::OutputDebugString("Exception while acquiring semaphore.  Older version already running?");
      return false;
    }
    g_semaphore = std::move(sem);
  }
  // A slot already held is not taken again, so a repeated call only recounts. After a failed
  // attempt the opened semaphore is kept for the next try.
  if (!g_semaphore->Holding() && !g_semaphore->TryAcquire()) {
    plat::OutputDebugString("Exception while acquiring semaphore.  Older version already running?");
    return false;
  }
  // Counts in use are the total less the free ones. The slot just taken is among them, so the
  // first instance gets 99 - 98 = 1.
  g_instancesAtStart = kInstanceSlots - g_semaphore->FreeCount();
  return true;
}

int CountRunningInstances() {
  std::lock_guard lock(g_guardMutex);
  if (g_semaphore) return kInstanceSlots - g_semaphore->FreeCount();
  plat::NamedSemaphore probe("quellmark", kInstanceSlots);
  return probe.ok() ? kInstanceSlots - probe.FreeCount() : 0;
}

int RunningInstancesAtStart() {
  std::lock_guard lock(g_guardMutex);
  return g_instancesAtStart;
}

void ReleaseInstanceSlot() {
  std::lock_guard lock(g_guardMutex);
  if (!g_semaphore) return;
  g_semaphore->Release();
  g_semaphore.reset();
}

void ActivateFirstInstance() {
  std::function<void()> h;
  {
    // Copied under the lock but called after it is released: the mutex is not recursive, so a
    // handler that called another instance function would otherwise deadlock.
    std::lock_guard lock(g_guardMutex);
    h = g_activateHandler;
  }
  if (h) h();
}

void SetActivateFirstInstanceHandler(std::function<void()> handler) {
  std::lock_guard lock(g_guardMutex);
  g_activateHandler = std::move(handler);
}

// ---------------------------------------------------------------------------------------------

bool TrsFileVersion::GetFileVersion(const std::string& fileName) {
  plat::FileVersionInfo info;
  if (!plat::ReadFileVersionInfo(fileName, info)) {
    fMajor = fMinor = fRelease = fBuild = 0;
    fVersion.clear();
    return false;
  }
  fMajor = info.major;
  fMinor = info.minor;
  fRelease = info.release;
  fBuild = info.build;
  fVersion = plat::Format("%d.%d.%d", fMajor, fMinor, fRelease);
  return true;
}

// ---------------------------------------------------------------------------------------------

std::atomic<bool> DisplayInCelsius{true};

char TemperatureUnitChar(bool localize) { return (!DisplayInCelsius.load() && localize) ? 'F' : 'C'; }
// For absolute temperatures only, as the offset would distort a difference: 25 gives 25 * 18 / 10
// + 32 = 77.
double CelsiusToFahrenheit(double x) { return x * 18 / 10 + 32; }
double FahrenheitToCelsius(double x) { return (x - 32) * 5 / 9; }
double ToDisplayTemperature(double x) { return DisplayInCelsius.load() ? x : CelsiusToFahrenheit(x); }
double FromDisplayTemperature(double x) { return DisplayInCelsius.load() ? x : FahrenheitToCelsius(x); }

// ---------------------------------------------------------------------------------------------

TFileInfoList::TFileInfoList(std::string mask) { SetFileMask(std::move(mask)); }

std::string TFileInfoList::FileMask() const {
  std::shared_lock lock(FSync);
  return FFileMask;
}

void TFileInfoList::SetFileMask(std::string mask) {
  // Scan outside the lock; readers keep the old list meanwhile.
  std::filesystem::path p(mask);
  std::filesystem::path folder = p.parent_path();
  if (folder.empty()) folder = ".";
  std::vector<TFileInfo> items;
  for (const auto& e : plat::ListDirectory(folder, p.filename().string()))
    items.push_back(TFileInfo{e.name, e.size, e.modified, e.modifiedSec, e.modifiedNsec});
  // Newest first, with nanoseconds deciding within one second. ApplyMaxCount relies on this order
  // because it cuts from the end.
  std::stable_sort(items.begin(), items.end(), [](const TFileInfo& a, const TFileInfo& b) {
    return std::tie(a.FileSeconds, a.FileNanos) > std::tie(b.FileSeconds, b.FileNanos);
  });
  std::unique_lock lock(FSync);
  fItems = std::move(items);
  FFileMask = std::move(mask);
  ApplyMaxCount();
}

int TFileInfoList::MaxCount() const {
  std::shared_lock lock(FSync);
  return FMaxCount;
}

void TFileInfoList::SetMaxCount(int count) {
  // Under the write lock: readers on other threads may be walking the list.
  std::unique_lock lock(FSync);
  FMaxCount = count;
  ApplyMaxCount();
}

// The caller must hold FSync exclusively. A limit of 2 keeps the two newest files; the dropped
// entries return only with a rescan, not by raising the limit.
void TFileInfoList::ApplyMaxCount() {
  if (FMaxCount > 0 && static_cast<int>(fItems.size()) > FMaxCount)
    fItems.resize(static_cast<size_t>(FMaxCount));
}

// FileMask returns a copy and releases its shared lock before SetFileMask takes the exclusive one;
// holding both would deadlock.
void TFileInfoList::RefreshList() { SetFileMask(FileMask()); }

int TFileInfoList::Count() const {
  std::shared_lock lock(FSync);
  return static_cast<int>(fItems.size());
}

TFileInfo TFileInfoList::GetFileInfo(int index) const {
  std::shared_lock lock(FSync);
  // Checked under the same lock as the read, because a rescan may shorten the list after the
  // caller asked for Count. Loops by index must expect this exception.
  if (index < 0 || index >= static_cast<int>(fItems.size()))
    throw EFileInfoList(plat::Format("Error accessing filelist index : %d when there are %d items",
                                     index, static_cast<int>(fItems.size())));
  return fItems[static_cast<size_t>(index)];
}

// Each of these three looks the entry up anew, so after a rescan in between they may describe
// different files. GetFileInfo and Snapshot return values that belong together.
std::string TFileInfoList::GetFileName(int index) const { return GetFileInfo(index).FileName; }
TDateTime TFileInfoList::GetFileDate(int index) const { return GetFileInfo(index).FileDate; }
int64_t TFileInfoList::GetFileSize(int index) const { return GetFileInfo(index).FileSize; }

std::vector<TFileInfo> TFileInfoList::Snapshot() const {
  std::shared_lock lock(FSync);
  return fItems;
}

// ---------------------------------------------------------------------------------------------

std::string FormatElapsedTime(double span) {
  // The sign is dropped, and rounding comes before the split so that a floating-point error just
  // below a full hour does not show as 59m:59s. A span of -0.0625 gives 5,400,000 ms, shown as
  // 1h:30m:0s.
  int64_t ms = static_cast<int64_t>(std::nearbyint(std::fabs(span) * plat::MSecsPerDay));
  int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60;
  return plat::Format("%dh:%dm:%ds", h, m, s);
}

std::string EncodeText(std::string_view text, bool utf8) {
  return utf8 ? std::string(text) : plat::Utf8ToAnsi(text);
}

std::string DecodeText(std::string_view bytes, bool utf8) {
  return plat::CodePageToUtf8(bytes, utf8 ? plat::CP_UTF8 : plat::CP_ACP);
}

void WriteStreamLine(std::ostream& stream, std::string_view text, bool utf8) {
  std::string line = EncodeText(text, utf8);
  line += "\r\n";
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void WriteStreamLine(std::string& buffer, std::string_view text, bool utf8) {
  buffer += EncodeText(text, utf8);
  buffer += "\r\n";
}

bool TrySafeStrToFloat(std::string_view text, double& value) {
  if (text.empty()) return false;
  if (plat::TryStrToFloat(text, value)) return true;
  std::string fixed(text);
  // Each pass removes one dot and searches from the start again, so longer runs collapse too:
  // "1...5" becomes "1..5", then "1.5".
  for (size_t pos; (pos = fixed.find("..")) != std::string::npos;) fixed.replace(pos, 2, ".");
  return plat::TryStrToFloat(fixed, value);
}

double SafeStrToFloat(std::string_view text) {
  if (text.empty()) return 0;
  double v;
  if (TrySafeStrToFloat(text, v)) return v;
  plat::OutputDebugString("Error converting:" + std::string(text));
  return 0;
}

std::string TrimChar(std::string_view text, char c) {
  size_t b = text.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(c);
  return std::string(text.substr(b, e - b + 1));
}

std::string MakeIdentifier(std::string_view text) {
  // Trim blanks and control characters at both ends.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  // Tested as UTF-16 because in UTF-8 the bytes of every non-ASCII character lie in 128..255 and
  // would all be replaced. Here U+0080 to U+00FF are replaced and higher characters stay.
  std::u16string w = plat::Utf8ToUtf16(text.substr(b, e - b));
  for (char16_t& c : w) {
    bool bad = c < 32 || (c >= 128 && c <= 255);
    switch (c) {
      case '"': case '\'': case '*': case '/': case ':': case '<': case '>': case '?': case '\\':
      case '|':
        bad = true;
        break;
      default:
        break;
    }
    if (bad) c = u'_';
  }
  // Leading underscores go, whether typed or substituted, while inner and trailing ones stay:
  // ":a/b?" becomes "_a_b_", then "a_b_". If nothing else is left the result is empty, which
  // callers must handle.
  size_t first = w.find_first_not_of(u'_');
  if (first == std::u16string::npos) return {};
  return plat::Utf16ToUtf8(w.substr(first));
}

// ---------------------------------------------------------------------------------------------

TStopWatch::TStopWatch(bool startNow) : fFrequency(1'000'000'000) {
  if (startNow) Start();
}

int64_t TStopWatch::Now() const { return plat::Clock().MonotonicNanos(); }

void TStopWatch::Start() {
  fStartCount = Now();
  fIsRunning = true;
}

void TStopWatch::Stop() {
  fStopCount = Now();
  fIsRunning = false;
}

int64_t TStopWatch::ElapsedMilliseconds() {
  int64_t end = fStopCount;
  if (fIsRunning) {
    fLastQuery = Now();
    end = fLastQuery;
  }
  // For 1,234,567,890 ns the whole second gives 1000 and the remaining 234,567,890 ns gives 234,
  // together 1234 ms.
  int64_t d = end - fStartCount;
  // Split the product so that long spans cannot overflow 64 bits.
  return d / fFrequency * 1000 + d % fFrequency * 1000 / fFrequency;
}

std::string TStopWatch::Elapsed() {
  int64_t ms = ElapsedMilliseconds();
  int64_t days = ms / plat::MSecsPerDayInt;
  // A TDateTime holds the time of day as a fraction of a day: 90,061,000 ms is 1 day and 3,661,000
  // ms, whose time part reads 01:01:01.
  TDateTime rest(static_cast<double>(ms % plat::MSecsPerDayInt) / plat::MSecsPerDay);
  return plat::Format("%d days, %s", days, plat::FormatDateTime("hh:nn:ss.z", rest));
}

void TDebug::Write(const std::string& text) const {
  // The channel name is text, never part of the pattern.
  plat::OutputDebugString(fName + ":" + text);
}
