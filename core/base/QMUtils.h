#pragma once
// Small services used across the program: the single-instance guard, a file's version record,
// the display unit of temperatures, a sorted and bounded list of files matching a mask, text
// routines, a high-resolution stopwatch and named channels to the debugger output.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Format.h"

// ---------------------------------------------------------------------------------------------
// Single-instance guard: a process-wide slot of the counting semaphore "quellmark" (99 counts).

// Takes one count without waiting and counts the running instances. False (with a line to the
// debugger output) when the semaphore cannot be opened or no count is free.
bool AcquireInstanceSlot();
// The running instances, this one included.
int CountRunningInstances();
// The count taken at start-up by AcquireInstanceSlot.
int RunningInstancesAtStart();
void ReleaseInstanceSlot();
// Brings the first instance's window to the front. The operator interface installs how that is
// done (it finds the window by the application's title); without a handler nothing happens.
void ActivateFirstInstance();
void SetActivateFirstInstanceHandler(std::function<void()> handler);

// ---------------------------------------------------------------------------------------------

class TrsFileVersion {
 public:
  TrsFileVersion() = default;
  // Reads the version record of a program file; false (and all numbers 0) when that fails.
  bool GetFileVersion(const std::string& fileName);
  const std::string& Version() const { return fVersion; }
  int Major() const { return fMajor; }
  int Minor() const { return fMinor; }
  int Release() const { return fRelease; }
  int Build() const { return fBuild; }

 private:
  std::string fVersion;
  int fMajor = 0, fMinor = 0, fRelease = 0, fBuild = 0;
};

// ---------------------------------------------------------------------------------------------
// Temperatures are held and stored in Celsius; this switch only decides what is shown.

extern std::atomic<bool> DisplayInCelsius;
char TemperatureUnitChar(bool localize);
double CelsiusToFahrenheit(double x);
double FahrenheitToCelsius(double x);
double ToDisplayTemperature(double x);
double FromDisplayTemperature(double x);

// ---------------------------------------------------------------------------------------------

struct TFileInfo {
  std::string FileName;  // without folder
  int64_t FileSize = 0;  // bytes
  TDateTime FileDate;    // last write, local time
  // The same instant in seconds and nanoseconds since 1970 UTC: the order of the files, and the time
  // given to clients, also for files written in the hour repeated when daylight saving ends.
  int64_t FileSeconds = 0;
  int32_t FileNanos = 0;
};

class EFileInfoList : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The files (and folders) matching a mask such as "/path/logfiles/QM*.log", newest first, at most
// MaxCount of them (0 = no limit). HTTP threads read it while the main thread rescans it.
class TFileInfoList {
 public:
  explicit TFileInfoList(std::string mask);

  std::string FileMask() const;
  void SetFileMask(std::string mask);  // rescans
  int MaxCount() const;
  void SetMaxCount(int count);
  void RefreshList();
  int Count() const;

  TFileInfo GetFileInfo(int index) const;
  std::string GetFileName(int index) const;
  TDateTime GetFileDate(int index) const;
  int64_t GetFileSize(int index) const;
  // A copy of every entry, taken under one lock.
  std::vector<TFileInfo> Snapshot() const;

 private:
  void ApplyMaxCount();
  mutable std::shared_mutex FSync;
  std::vector<TFileInfo> fItems;
  std::string FFileMask;
  int FMaxCount = 0;
};

// ---------------------------------------------------------------------------------------------
// Text routines

// "%dh:%dm:%ds" of a span of days: whole hours, minutes modulo 60, seconds modulo 60.
std::string FormatElapsedTime(double span);
// UTF-8 without byte-order mark, or the system ANSI code page.
std::string EncodeText(std::string_view text, bool utf8);
std::string DecodeText(std::string_view bytes, bool utf8);
// EncodeText(text) followed by CR LF.
void WriteStreamLine(std::ostream& stream, std::string_view text, bool utf8);
void WriteStreamLine(std::string& buffer, std::string_view text, bool utf8);
// A number with '.' as decimal separator; "" gives 0; ".." is read as "."; anything else that is
// not a number gives 0 (and a line to the debugger output).
double SafeStrToFloat(std::string_view text);
// The number SafeStrToFloat reads from a text that holds one (".." read as "."); false for "" and
// for any other text.
bool TrySafeStrToFloat(std::string_view text, double& value);
// Removes every leading and trailing occurrence of the character.
std::string TrimChar(std::string_view text, char c);
// A text safe as a file name.
std::string MakeIdentifier(std::string_view text);

// ---------------------------------------------------------------------------------------------

class TStopWatch {
 public:
  explicit TStopWatch(bool startNow = false);
  void Start();
  void Stop();
  bool IsHighResolution() const { return fIsHighResolution; }
  bool IsRunning() const { return fIsRunning; }
  int64_t ElapsedTicks() const { return fStopCount - fStartCount; }
  int64_t ElapsedMilliseconds();
  // "%d days, hh:nn:ss.z".
  std::string Elapsed();
  int64_t Frequency() const { return fFrequency; }

 private:
  int64_t Now() const;
  int64_t fFrequency;
  bool fIsRunning = false;
  bool fIsHighResolution = true;
  int64_t fStartCount = 0, fStopCount = 0, fLastQuery = 0;
};

// A named channel to the debugger output: TDebug("Cell")("%d of %d", a, b) writes "Cell:3 of 4".
class TDebug {
 public:
  explicit TDebug(std::string name) : fName(std::move(name)) {}
  static TDebug Get(std::string name) { return TDebug(std::move(name)); }

  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    Write(plat::Format(format, args...));
  }

 private:
  void Write(const std::string& text) const;
  std::string fName;
};
