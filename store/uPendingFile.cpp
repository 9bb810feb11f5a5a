// TPendingFile: the line form of the writer's waiting writes, its rules, and the file that keeps them
// across a stop.

#include "store/uPendingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/CodePage.h"

namespace {

// ---- the line form ----

void AppendField(std::string& aLine, std::string_view aText) {
  aLine += '\t';
  for (char c : aText) {
    switch (c) {
      case '\\': aLine += "\\\\"; break;
      case '\t': aLine += "\\t"; break;
      case '\n': aLine += "\\n"; break;
      case '\r': aLine += "\\r"; break;
      case '\0': aLine += "\\0"; break;
      default: aLine += c;
    }
  }
}

size_t FieldSize(std::string_view aText) {
  size_t n = 1 + aText.size();
  for (char c : aText)
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r' || c == '\0') ++n;
  return n;
}

void AppendNumber(std::string& aLine, int64_t aValue) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, aValue);
  AppendField(aLine, std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

void AppendNumber(std::string& aLine, double aValue) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, aValue);
  AppendField(aLine, std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

// Splits a line at its tabs and undoes the escapes into aFields (whose strings are reused from call
// to call), aCount of them; false on an escape that is not one, a line break, or more fields than
// any write has.
bool SplitFields(std::string_view aLine, std::vector<std::string>& aFields, size_t& aCount) {
  aCount = 0;
  auto next = [&]() -> std::string& {
    if (aCount == aFields.size()) aFields.emplace_back();
    std::string& field = aFields[aCount++];
    field.clear();
    return field;
  };
  std::string* field = &next();
  size_t i = 0;
  while (i < aLine.size()) {
    const size_t stop = aLine.find_first_of(std::string_view("\t\\\n\r", 4), i);
    const size_t end = stop == std::string_view::npos ? aLine.size() : stop;
    field->append(aLine.data() + i, end - i);
    if (stop == std::string_view::npos) break;
    switch (aLine[stop]) {
      case '\t':
        // No write has more fields; a line of tabs is refused before it costs memory.
        if (aCount >= 18) return false;
        field = &next();
        i = stop + 1;
        continue;
      case '\\':
        if (stop + 1 == aLine.size()) return false;
        switch (aLine[stop + 1]) {
          case '\\': *field += '\\'; break;
          case 't': *field += '\t'; break;
          case 'n': *field += '\n'; break;
          case 'r': *field += '\r'; break;
          case '0': *field += '\0'; break;
          default: return false;
        }
        i = stop + 2;
        continue;
      default: return false;  // a line break inside a line
    }
  }
  return true;
}

template <class T>
bool ReadInt(std::string_view aText, T& aValue) {
  const auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size() && !aText.empty();
}

bool ReadSeq(std::string_view aText, uint64_t& aValue) {
  return ReadInt(aText, aValue) && aValue >= 1 && aValue <= TStoreWrite::kMaxSeq;
}

bool ReadPositive(std::string_view aText, int32_t& aValue) { return ReadInt(aText, aValue) && aValue >= 1; }

bool ReadDouble(std::string_view aText, double& aValue) {
  const auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size() && !aText.empty() && std::isfinite(aValue);
}

bool ReadFloat(std::string_view aText, float& aValue) {
  double d = 0;
  if (!ReadDouble(aText, d) || std::fabs(d) > 3.4e38) return false;
  aValue = static_cast<float>(d);
  return true;
}

// Times from outside the program: within the years 1 to 9999, as the program's dates are.
bool ReadStamp(std::string_view aText, int64_t& aValue) {
  return ReadInt(aText, aValue) && aValue >= -62135596800 && aValue <= 253402300799;
}

bool ReadDate(std::string_view aText, TDateTime& aValue) {
  return ReadDouble(aText, aValue.value) && aValue.value >= -693593.0 && aValue.value < 2958466.0;
}

}  // namespace

bool IsCountLogLine(std::string_view aText) {
  size_t directives = 0;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '%') continue;
    if (i + 1 >= aText.size() || aText[i + 1] != 'd') return false;
    ++directives;
    ++i;
  }
  return directives <= 1;
}

namespace {

constexpr char kKinds[] = {'A', 'E', 'C', 'S', 'T', 'F'};
constexpr char kDoneKinds[] = {'a', 'e', 'c', 's', 't', 'f'};
// The two fields of fixed width at the end of a line: the batch's last number and the row.
constexpr size_t kBatchDigits = 16, kRowDigits = 10;
constexpr size_t kFieldsSize = 1 + kBatchDigits + 1 + kRowDigits;  // with their tabs

// "<batch>\t<row>" in their widths.
std::string FixedFields(uint64_t aBatch, int32_t aRow) {
  char text[40];
  std::snprintf(text, sizeof text, "%016llu\t%010ld", static_cast<unsigned long long>(aBatch),
                static_cast<long>(std::max<int32_t>(aRow, 0)));
  return text;
}

bool ReadFixed(std::string_view aText, size_t aDigits, uint64_t& aValue) {
  if (aText.size() != aDigits) return false;
  for (char c : aText)
    if (c < '0' || c > '9') return false;
  return ReadInt(aText, aValue);
}

bool MakesRow(TStoreWrite::TKind aKind) {
  return aKind == TStoreWrite::wkAlarmStart || aKind == TStoreWrite::wkChargeStart;
}

// A write named by a local time, which its line follows with the zone's offset at it when known.
bool HasLocalTime(TStoreWrite::TKind aKind) {
  return aKind != TStoreWrite::wkCloseActive && aKind != TStoreWrite::wkChargeTotals;
}

// An offset from UTC: less than a day either way.
bool ReadOffset(std::string_view aText, std::optional<int32_t>& aValue) {
  int32_t v = 0;
  if (!ReadInt(aText, v) || v <= -86400 || v >= 86400) return false;
  aValue = v;
  return true;
}

// What a write's line says beside the write.
struct TLineState {
  bool done = false;    // its letter says it no longer waits
  bool fields = false;  // it carries the two fields
  uint64_t batch = 0;
};

bool DecodeLine(std::string_view aLine, TStoreWrite& aWrite, std::string& aError, TLineState& aState) {
  // Reading a file of many lines splits each into the same strings.
  thread_local std::vector<std::string> f;
  size_t count = 0;
  if (!SplitFields(aLine, f, count)) {
    aError = "a broken escape, a line break or too many fields";
    return false;
  }
  TStoreWrite w;
  size_t kind = std::string::npos;
  aState = TLineState();
  if (f[0].size() == 1) {
    kind = std::string_view(kKinds, sizeof kKinds).find(f[0][0]);
    if (kind == std::string::npos) {
      kind = std::string_view(kDoneKinds, sizeof kDoneKinds).find(f[0][0]);
      aState.done = kind != std::string::npos;
    }
  }
  if (kind == std::string::npos) {
    aError = "no kind of write";
    return false;
  }
  w.Kind = static_cast<TStoreWrite::TKind>(kind);
  // Without the two fields of fixed width (the first version), with them, or with them and the
  // offset of a local time before them.
  static constexpr size_t kFieldCount[] = {15, 13, 5, 7, 5, 7};
  const size_t base = kFieldCount[kind];
  const bool withOffset = HasLocalTime(w.Kind) && count == base + 3;
  if (count != base && count != base + 2 && !withOffset) {
    aError = "a write of " + std::to_string(count) + " fields";
    return false;
  }
  bool ok = ReadSeq(f[1], w.Seq) && (!withOffset || ReadOffset(f[base], w.UtcOffset));
  if (count >= base + 2) {
    aState.fields = true;
    uint64_t row = 0;
    ok = ok && ReadFixed(f[count - 2], kBatchDigits, aState.batch) && aState.batch <= TStoreWrite::kMaxSeq &&
         ReadFixed(f[count - 1], kRowDigits, row) && row <= INT32_MAX;
    if (MakesRow(w.Kind)) w.Row = static_cast<int32_t>(row);
  }
  auto chargeType = [&](const std::string& aText) {
    int type = -1;
    ok = ok && ReadInt(aText, type) && (type == ctRecharge || type == ctDischarge);
    if (ok) w.ChargeType = static_cast<TChargeType>(type);
  };
  switch (w.Kind) {
    case TStoreWrite::wkAlarmStart:
    case TStoreWrite::wkAlarmEnd:
      ok = ok && ReadInt(f[2], w.BatteryNo) && ReadInt(f[4], w.StringNo) && ReadInt(f[6], w.BlkFr) &&
           ReadInt(f[7], w.BlkTo) && ReadInt(f[9], w.ProbeNumber) && ReadStamp(f[11], w.TimeStamp);
      w.BatteryLabel = std::move(f[3]);
      w.StringLabel = std::move(f[5]);
      w.CellLabel = std::move(f[8]);
      w.AlarmType = std::move(f[10]);
      if (w.Kind == TStoreWrite::wkAlarmStart) {
        ok = ok && ReadFloat(f[12], w.HighLimit) && ReadFloat(f[13], w.LowLimit) && ReadFloat(f[14], w.Value);
      } else {
        int ended = -1;
        ok = ok && ReadInt(f[12], ended) && (ended == 0 || ended == 1);
        w.UserEnded = ended == 1;
      }
      break;
    case TStoreWrite::wkCloseActive: {
      int style = 0;
      ok = ok && ReadInt(f[2], style) && style >= esEnded && style <= esEndedBySystem && ReadDate(f[3], w.Time) &&
           IsCountLogLine(f[4]);
      w.Style = static_cast<TQmEndStyle>(style);
      w.LandedLog = std::move(f[4]);
      break;
    }
    case TStoreWrite::wkChargeStart:
      ok = ok && ReadPositive(f[2], w.Episode);
      chargeType(f[3]);
      ok = ok && ReadDate(f[4], w.Time) && ReadInt(f[5], w.BatteryNo);
      w.BatteryName = std::move(f[6]);
      break;
    case TStoreWrite::wkChargeTotals:
      ok = ok && ReadPositive(f[2], w.Episode) && ReadDouble(f[3], w.AmpHours) && ReadDouble(f[4], w.WattHours);
      break;
    case TStoreWrite::wkChargeEnd:
      ok = ok && ReadPositive(f[2], w.Episode);
      chargeType(f[3]);
      ok = ok && ReadDate(f[4], w.Time) && ReadDouble(f[5], w.AmpHours) && ReadDouble(f[6], w.WattHours);
      break;
  }
  if (!ok) {
    aError = "a field out of its range";
    return false;
  }
  for (const std::string* text : {&w.BatteryLabel, &w.StringLabel, &w.CellLabel, &w.AlarmType, &w.LandedLog,
                                  &w.BatteryName})
    if (!plat::IsValidUtf8(*text)) {
      aError = "text that is not UTF-8";
      return false;
    }
  aWrite = std::move(w);
  return true;
}

}  // namespace

std::string EncodeStoreWrite(const TStoreWrite& w, uint64_t aBatch) {
  std::string line(1, kKinds[w.Kind]);
  line.reserve(EncodedSizeBound(w));
  AppendNumber(line, static_cast<int64_t>(w.Seq));
  switch (w.Kind) {
    case TStoreWrite::wkAlarmStart:
    case TStoreWrite::wkAlarmEnd:
      AppendNumber(line, int64_t{w.BatteryNo});
      AppendField(line, w.BatteryLabel);
      AppendNumber(line, int64_t{w.StringNo});
      AppendField(line, w.StringLabel);
      AppendNumber(line, int64_t{w.BlkFr});
      AppendNumber(line, int64_t{w.BlkTo});
      AppendField(line, w.CellLabel);
      AppendNumber(line, int64_t{w.ProbeNumber});
      AppendField(line, w.AlarmType);
      AppendNumber(line, w.TimeStamp);
      if (w.Kind == TStoreWrite::wkAlarmStart) {
        AppendNumber(line, double{w.HighLimit});
        AppendNumber(line, double{w.LowLimit});
        AppendNumber(line, double{w.Value});
      } else {
        AppendNumber(line, int64_t{w.UserEnded ? 1 : 0});
      }
      break;
    case TStoreWrite::wkCloseActive:
      AppendNumber(line, int64_t{w.Style});
      AppendNumber(line, w.Time.value);
      AppendField(line, w.LandedLog);
      break;
    case TStoreWrite::wkChargeStart:
      AppendNumber(line, int64_t{w.Episode});
      AppendNumber(line, int64_t{w.ChargeType});
      AppendNumber(line, w.Time.value);
      AppendNumber(line, int64_t{w.BatteryNo});
      AppendField(line, w.BatteryName);
      break;
    case TStoreWrite::wkChargeTotals:
      AppendNumber(line, int64_t{w.Episode});
      AppendNumber(line, w.AmpHours);
      AppendNumber(line, w.WattHours);
      break;
    case TStoreWrite::wkChargeEnd:
      AppendNumber(line, int64_t{w.Episode});
      AppendNumber(line, int64_t{w.ChargeType});
      AppendNumber(line, w.Time.value);
      AppendNumber(line, w.AmpHours);
      AppendNumber(line, w.WattHours);
      break;
  }
  if (w.UtcOffset && HasLocalTime(w.Kind)) AppendNumber(line, int64_t{*w.UtcOffset});
  line += '\t';
  line += FixedFields(aBatch, MakesRow(w.Kind) ? w.Row : 0);
  return line;
}

size_t EncodedSizeBound(const TStoreWrite& w) {
  // Sixteen fields at most (the offset of a local time included), none of the numbers longer than
  // 25 characters with its tab, and the two fields of fixed width.
  return 1 + 16 * 25 + kFieldsSize + FieldSize(w.BatteryLabel) + FieldSize(w.StringLabel) +
         FieldSize(w.CellLabel) + FieldSize(w.AlarmType) + FieldSize(w.LandedLog) + FieldSize(w.BatteryName);
}

bool DecodeStoreWrite(std::string_view aLine, TStoreWrite& aWrite, std::string& aError, bool* aDone,
                      uint64_t* aBatch) {
  TLineState state;
  if (!DecodeLine(aLine, aWrite, aError, state)) return false;
  if (aDone) *aDone = state.done;
  if (aBatch) *aBatch = state.batch;
  return true;
}

TPendingStatus TPendingStatus::Failed(std::string aWhat, int aError) {
  TPendingStatus s;
  s.ok = false;
  s.error = aError;
  s.what = std::move(aWhat) + ": " + std::strerror(aError);
  return s;
}

namespace {

bool PWriteAll(int aFd, std::string_view aText, off_t aOffset) {
  size_t done = 0;
  while (done < aText.size()) {
    const ssize_t n = pwrite(aFd, aText.data() + done, aText.size() - done, aOffset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads lines of a region of a file, in chunks: memory stays within a chunk and the longest line.
class TLineReader {
 public:
  TLineReader(int aFd, off_t aFrom, off_t aTo) : fFd(aFd), fPos(aFrom), fTo(aTo), fStart(aFrom) {}
  enum TResult { rLine, rCut, rTooLong, rEnd, rError };
  // The next line (without its "\n"), where it begins, and the offset just past it.
  TResult Next(std::string_view& aLine, off_t& aBegin, off_t& aAfter) {
    for (;;) {
      const size_t nl = fBuffer.find('\n', fAt);
      if (nl != std::string::npos) {
        const size_t start = fAt;
        fAt = nl + 1;
        aBegin = fStart;
        aAfter = fPos - static_cast<off_t>(fBuffer.size() - fAt);
        fStart = aAfter;
        if (fSkipping) {
          fSkipping = false;
          return rTooLong;
        }
        aLine = std::string_view(fBuffer).substr(start, nl - start);
        return rLine;
      }
      // No line end in what is read: keep the unfinished line (unless it is too long) and read on.
      if (fSkipping || fBuffer.size() - fAt > TPendingFile::kMaxLine) {
        fSkipping = true;
        fBuffer.clear();
      } else {
        fBuffer.erase(0, fAt);
      }
      fAt = 0;
      if (fPos >= fTo) {
        aBegin = fStart;
        aAfter = fPos;
        const bool cut = fSkipping || !fBuffer.empty();
        fBuffer.clear();
        if (!cut) return rEnd;
        fSkipping = false;
        fStart = fPos;
        return rCut;
      }
      char chunk[65536];
      const size_t want = static_cast<size_t>(std::min<off_t>(sizeof chunk, fTo - fPos));
      const ssize_t n = pread(fFd, chunk, want, fPos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return rError;
      if (n == 0) {
        fTo = fPos;  // the file is shorter than it was
        continue;
      }
      fPos += n;
      fBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fFd;
  off_t fPos, fTo, fStart;
  std::string fBuffer;
  size_t fAt = 0;
  bool fSkipping = false;
};

// What a line of the file is, in the order the file holds them: a write (waiting or done), a note
// that writes landed (first version), the row of an episode, or a line refused (with why). Writes
// come with rising numbers; only a charge's totals may come again under the number of an earlier
// line (its newer totals, in files of the first version), and a note names a write the file holds
// before it.
struct TLine {
  enum TKind { lWrite, lNote, lRow, lRefused } kind = lRefused;
  TStoreWrite write;
  TLineState state;
  uint64_t note = 0;
  int32_t episode = 0, row = 0;
  uint64_t missingBefore = 0;  // writes missing between the last one and this
  std::string why;
};

class TClassifier {
 public:
  uint64_t maxSeq = 0;
  void Classify(std::string_view aLine, TLine& aOut) {
    aOut.kind = TLine::lRefused;
    aOut.missingBefore = 0;
    if (aLine.size() > 2 && aLine[1] == '\t' && (aLine[0] == 'D' || aLine[0] == 'R')) {
      const std::string_view rest = aLine.substr(2);
      if (aLine[0] == 'D') {
        if (!ReadSeq(rest, aOut.note)) {
          aOut.why = "a note out of its range";
        } else if (aOut.note > maxSeq) {
          aOut.why = "a note of a write the file does not hold";
        } else {
          aOut.kind = TLine::lNote;
        }
        return;
      }
      const size_t tab = rest.find('\t');
      if (tab == std::string_view::npos || !ReadPositive(rest.substr(0, tab), aOut.episode) ||
          !ReadPositive(rest.substr(tab + 1), aOut.row)) {
        aOut.why = "an episode's row out of its range";
        return;
      }
      aOut.kind = TLine::lRow;
      return;
    }
    if (!DecodeLine(aLine, aOut.write, aOut.why, aOut.state)) return;
    if (aOut.write.Seq <= maxSeq) {
      if (aOut.write.Kind != TStoreWrite::wkChargeTotals) {
        aOut.why = "a write the file holds already";
        return;
      }
    } else {
      if (maxSeq > 0) aOut.missingBefore = aOut.write.Seq - maxSeq - 1;
      maxSeq = aOut.write.Seq;
    }
    aOut.kind = TLine::lWrite;
  }
};

// One line of a region as the scan meets it.
struct TVisit {
  TLineReader::TResult result = TLineReader::rEnd;  // rLine, rCut or rTooLong
  TLine line;                                       // rLine: what the line is
  off_t begin = 0, after = 0;
  uint32_t length = 0;     // without its line end
  uint64_t maxBefore = 0;  // the highest number of the lines before it
};

// The one loop of every reader of the file: the lines of [aOffset, aEnd) in order, each read whole
// and classified, handed to aEach until it returns false. aOffset follows the lines read and aMaxSeq
// the numbers met (the highest number before aOffset on entry). Returns rEnd, rError (errno set) or,
// when aEach stopped it, rLine.
template <class F>
TLineReader::TResult ScanLines(int aFd, off_t& aOffset, off_t aEnd, uint64_t& aMaxSeq, F&& aEach) {
  TLineReader reader(aFd, aOffset, aEnd);
  TClassifier classifier;
  classifier.maxSeq = aMaxSeq;
  TVisit v;
  std::string_view text;
  for (;;) {
    v.result = reader.Next(text, v.begin, v.after);
    if (v.result == TLineReader::rEnd || v.result == TLineReader::rError) return v.result;
    aOffset = v.after;
    v.maxBefore = classifier.maxSeq;
    if (v.result == TLineReader::rLine) {
      classifier.Classify(text, v.line);
      v.length = static_cast<uint32_t>(text.size());
    }
    aMaxSeq = classifier.maxSeq;
    if (!aEach(v)) return TLineReader::rLine;
  }
}

// Whether a write's line waits: not its small letter, not a first-version note that covers it, and
// for an episode's totals the newest totals line of its episode, waiting or landed (an older one
// whose note failed never comes after a newer one that landed).
bool Waits(const TLine& aLine, off_t aBegin, uint64_t aLanded, const std::map<int32_t, off_t>& aNewestTotals) {
  if (aLine.kind != TLine::lWrite || aLine.state.done || aLine.write.Seq <= aLanded) return false;
  if (aLine.write.Kind != TStoreWrite::wkChargeTotals) return true;
  const auto newest = aNewestTotals.find(aLine.write.Episode);
  return newest == aNewestTotals.end() || newest->second == aBegin;
}

// The waiting writes of a region, in order, through the one loop.
template <class F>
TLineReader::TResult ForEachWaiting(int aFd, off_t& aOffset, off_t aEnd, uint64_t& aMaxSeq, uint64_t aLanded,
                                    const std::map<int32_t, off_t>& aNewestTotals, F&& aEach) {
  return ScanLines(aFd, aOffset, aEnd, aMaxSeq, [&](TVisit& v) {
    return v.result != TLineReader::rLine || !Waits(v.line, v.begin, aLanded, aNewestTotals) || aEach(v);
  });
}

// The folder of a file, for syncing a rename into it.
std::string FolderOf(const std::string& aPath) {
  const std::string folder = std::filesystem::path(aPath).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

void SyncFolderOf(const std::string& aPath) {
  const int folder = open(FolderOf(aPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
}

// A new file that takes the place of aPath only whole and synced: written beside it, synced,
// renamed over it, the folder synced. Until Commit, and whenever a step fails, aPath stays as it was
// and the new file is removed. It takes the permissions of the file it replaces (not whatever the
// process's mask leaves).
class TNewFile {
 public:
  TNewFile(const std::string& aPath, int aOld, const TPendingFault& aFault)
      : fPath(aPath), fFresh(aPath + ".new"), fFault(aFault) {
    if (const int fault = Fault(TPendingStep::Rewrite)) {
      fStatus = TPendingStatus::Failed("creating " + fFresh, fault);
      return;
    }
    fFd = open(fFresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fFd < 0) {
      fStatus = TPendingStatus::Failed("creating " + fFresh, errno);
      return;
    }
    struct stat st {};
    if (aOld >= 0 && fstat(aOld, &st) == 0) fchmod(fFd, st.st_mode & 07777);
  }
  ~TNewFile() {
    if (fFd < 0) return;
    close(fFd);
    unlink(fFresh.c_str());
  }
  TNewFile(const TNewFile&) = delete;
  TNewFile& operator=(const TNewFile&) = delete;

  const TPendingStatus& Status() const { return fStatus; }
  void Fail(TPendingStatus aStatus) {
    if (fStatus.ok) fStatus = std::move(aStatus);
  }
  const std::string& Name() const { return fFresh; }
  // Where the next text goes.
  off_t Offset() const { return fWritten + static_cast<off_t>(fBuffer.size()); }
  void Add(std::string_view aText) {
    if (!fStatus.ok) return;
    fBuffer += aText;
    if (fBuffer.size() >= 65536) Flush();
  }
  // The new file in the old one's place: its descriptor (the caller's from now on), or -1 with
  // Status saying what failed.
  int Commit() {
    Flush();
    if (fStatus.ok) {
      if (const int fault = Fault(TPendingStep::Sync))
        fStatus = TPendingStatus::Failed("syncing " + fFresh, fault);
      else if (fdatasync(fFd) != 0)
        fStatus = TPendingStatus::Failed("syncing " + fFresh, errno);
    }
    if (fStatus.ok && std::rename(fFresh.c_str(), fPath.c_str()) != 0)
      fStatus = TPendingStatus::Failed("renaming " + fFresh, errno);
    if (!fStatus.ok) return -1;
    SyncFolderOf(fPath);
    const int fd = fFd;
    fFd = -1;
    return fd;
  }

 private:
  int Fault(TPendingStep aStep) const { return fFault ? fFault(aStep) : 0; }
  void Flush() {
    if (!fStatus.ok || fBuffer.empty()) return;
    if (!PWriteAll(fFd, fBuffer, fWritten)) fStatus = TPendingStatus::Failed("writing " + fFresh, errno);
    fWritten += static_cast<off_t>(fBuffer.size());
    fBuffer.clear();
  }

  std::string fPath, fFresh;
  const TPendingFault& fFault;
  int fFd = -1;
  off_t fWritten = 0;
  std::string fBuffer;
  TPendingStatus fStatus;
};

std::string RowLine(int32_t aEpisode, int32_t aRow) {
  return "R\t" + std::to_string(aEpisode) + "\t" + std::to_string(aRow) + "\n";
}

bool IsStep(const TStoreWrite& w) {
  return w.Kind == TStoreWrite::wkChargeTotals || w.Kind == TStoreWrite::wkChargeEnd;
}

}  // namespace

TPendingFile::TPendingFile(std::string aPath) : fPath(std::move(aPath)) {}

TPendingFile::~TPendingFile() { Close(); }

void TPendingFile::Close() {
  if (fFd >= 0) close(fFd);
  fFd = -1;
  fBeyond = TBeyond();
  fHeld.clear();
  fRows.clear();
  fUnsynced = false;
  fAppendable = false;
}

TPendingStatus TPendingFile::OpenFile() {
  if (fFd >= 0) return {};
  fFd = open(fPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fFd < 0) return TPendingStatus::Failed("opening " + fPath, errno);
  struct stat st {};
  fSize = fstat(fFd, &st) == 0 ? st.st_size : 0;
  fReservedEnd = fSize;
  return {};
}

TPendingFile::TTaken TPendingFile::Take(size_t aBound) {
  TTaken taken;
  fHeld.clear();
  fRows.clear();
  fBeyond = TBeyond();
  fDead = 0;
  fLastNumber = 0;
  fAppendable = false;
  taken.status = OpenFile();
  if (!taken.status.ok) return taken;
  if (fSize == 0) {
    taken.status = Clear();
    return taken;
  }

  // A file of another kind, or one that cannot be read, is left aside untouched, and a new one begun.
  auto setAside = [&](TPendingStatus aWhy) {
    close(fFd);
    fFd = -1;
    taken.foreign = true;
    taken.status = std::move(aWhy);
    taken.writes.clear();
    taken.episodeRows.clear();
    taken.beyond = 0;
    if (std::rename(fPath.c_str(), (fPath + ".bad").c_str()) != 0) {
      taken.status = TPendingStatus::Failed("moving " + fPath + " aside", errno);
      return;
    }
    const TPendingStatus opened = OpenFile();
    if (opened.ok) Clear();
    if (taken.status.ok) taken.status = opened;
  };
  off_t headerEnd = 0;
  {
    TLineReader reader(fFd, 0, fSize);
    std::string_view line;
    off_t begin = 0;
    if (reader.Next(line, begin, headerEnd) != TLineReader::rLine || (line != kHeader && line != kHeaderV1)) {
      setAside({});
      return taken;
    }
  }

  // Pass 1, over every line: the notes (which come after their writes), the episodes' rows, where
  // each episode's newest totals line is, what is refused.
  constexpr size_t kMaxRows = 100000;
  uint64_t landed = 0;
  std::map<int32_t, uint64_t> lastUse;      // episode -> the last waiting write that names it
  std::map<int32_t, off_t> newestTotals;    // episode -> where its newest totals line is
  off_t wholeEnd = headerEnd;               // the end of the last whole line
  uint64_t maxSeq = 0;
  off_t offset = headerEnd;
  auto refuse = [&](const std::string& aWhy) {
    if (taken.refused++ == 0) taken.firstRefusal = aWhy;
  };
  auto noteRow = [&](int32_t aEpisode, int32_t aRow) {
    if (taken.episodeRows.size() < kMaxRows || taken.episodeRows.count(aEpisode))
      taken.episodeRows[aEpisode] = aRow;
    else
      refuse("more episodes' rows than a run keeps");
  };
  const TLineReader::TResult surveyed = ScanLines(fFd, offset, fSize, maxSeq, [&](TVisit& v) {
    if (v.result != TLineReader::rCut) wholeEnd = v.after;
    if (v.result != TLineReader::rLine) {
      refuse(v.result == TLineReader::rCut ? "a last line cut short" : "a line longer than any write");
      return true;
    }
    const TLine& line = v.line;
    switch (line.kind) {
      case TLine::lRefused: refuse(line.why); break;
      case TLine::lNote: landed = std::max(landed, line.note); break;
      case TLine::lRow:
        noteRow(line.episode, line.row);
        taken.lastEpisode = std::max(taken.lastEpisode, line.episode);
        break;
      case TLine::lWrite: {
        const TStoreWrite& w = line.write;
        taken.missing += line.missingBefore;
        if (w.Episode > 0) taken.lastEpisode = std::max(taken.lastEpisode, w.Episode);
        if (w.Kind == TStoreWrite::wkChargeTotals &&
            (newestTotals.size() < kMaxRows || newestTotals.count(w.Episode)))
          newestTotals[w.Episode] = v.begin;
        if (line.state.done) {
          // A charge start that landed in a batch carries its row.
          if (w.Kind == TStoreWrite::wkChargeStart && w.Row > 0) noteRow(w.Episode, w.Row);
          break;
        }
        if (w.Episode > 0 && (lastUse.size() < kMaxRows || lastUse.count(w.Episode)))
          lastUse[w.Episode] = std::max(lastUse[w.Episode], w.Seq);
        break;
      }
    }
    return true;
  });
  if (surveyed == TLineReader::rError) {
    setAside(TPendingStatus::Failed("reading " + fPath, errno));
    return taken;
  }
  // An episode's row matters while a write of it waits.
  std::erase_if(taken.episodeRows, [&](const auto& aRow) {
    const auto it = lastUse.find(aRow.first);
    return it == lastUse.end() || it->second <= landed;
  });

  // Pass 2: the waiting writes, in order, into memory up to the bound, numbered from 1; the rest
  // stays on disk. The batch that the last run may have landed (its first waiting line names it)
  // goes whole into memory, marked Once.
  enum { kBefore, kIn, kOver } batch = kBefore;
  uint64_t batchLast = 0;
  bool firstVersionOnce = false;
  uint64_t number = 0;  // the new numbers, and the writer's
  std::vector<std::pair<uint64_t, TLineAt>> held;
  TBeyond beyond;
  std::vector<off_t> olderTotals;  // lines of totals that wait behind newer ones of their episode
  offset = headerEnd;
  uint64_t seen = 0;
  const TLineReader::TResult read = ScanLines(fFd, offset, fSize, seen, [&](TVisit& v) {
    if (v.result != TLineReader::rLine) return true;
    if (!Waits(v.line, v.begin, landed, newestTotals)) {
      if (v.line.kind == TLine::lWrite && !v.line.state.done && v.line.write.Seq > landed &&
          v.line.write.Kind == TStoreWrite::wkChargeTotals)
        olderTotals.push_back(v.begin);
      return true;
    }
    TStoreWrite& w = v.line.write;
    const bool fields = v.line.state.fields;
    if (batch == kBefore) {
      // The first waiting line: the batch it was last sent in, if any.
      batch = kOver;
      if (fields && v.line.state.batch > 0 && w.Seq <= v.line.state.batch) {
        batch = kIn;
        batchLast = v.line.state.batch;
      } else if (!fields) {
        firstVersionOnce = true;  // the first version's rule: it may have landed without its note
      }
    } else if (batch == kIn && !(fields && v.line.state.batch == batchLast && w.Seq <= batchLast)) {
      batch = kOver;
    }
    const bool inBatch = batch == kIn;
    const TLineAt at{v.begin, v.length, w.Seq, fields, w.Kind == TStoreWrite::wkChargeStart ? w.Episode : 0,
                     kKinds[w.Kind]};
    w.Seq = ++number;
    w.Once = inBatch || (firstVersionOnce && number == 1);
    if (!inBatch) w.Row = 0;  // rows of a batch that was not the last one sent say nothing
    if (taken.writes.size() < aBound || w.Once) {
      held.push_back({w.Seq, at});
      taken.writes.push_back(std::move(w));
    } else if (taken.beyond++ == 0) {
      beyond = {fFd, v.begin, fSize, 0, landed, v.maxBefore, w.Seq, newestTotals};
    }
    return true;
  });
  if (read == TLineReader::rError) {
    // Rewritten from what was read, the file would hold less than it does.
    setAside(TPendingStatus::Failed("reading " + fPath, errno));
    return taken;
  }
  taken.lastSeq = number;

  // The file as it is holds the waiting writes where they are.
  fLastNumber = maxSeq;
  fAppendable = true;
  for (auto& [seq, at] : held) fHeld[seq] = at;
  for (const auto& [episode, row] : taken.episodeRows) fRows.insert(episode);
  if (taken.beyond) {
    fBeyond = std::move(beyond);
    fBeyond.count = taken.beyond;
  }
  // Nothing waits: the file is emptied (which a file-size limit allows).
  if (taken.writes.empty()) {
    taken.status = Clear();
    return taken;
  }
  // Rewritten whole, without what no longer waits, numbered from 1.
  std::deque<TStoreWrite> writes(std::make_move_iterator(taken.writes.begin()),
                                 std::make_move_iterator(taken.writes.end()));
  const TPendingStatus rewrite = Rewrite(writes, {}, taken.episodeRows);
  taken.writes.assign(std::make_move_iterator(writes.begin()), std::make_move_iterator(writes.end()));
  if (!rewrite.ok) {
    // The old file stays as it was and holds its writes; new lines follow them, after a line cut
    // short is cut off (which needs no room), with numbers above those it holds.
    if (wholeEnd < fSize) {
      if (ftruncate(fFd, wholeEnd) == 0) {
        fSize = wholeEnd;
        fReservedEnd = fSize;
        if (fBeyond.end > fSize) fBeyond.end = fSize;
      } else {
        fAppendable = false;
      }
    }
    if (fLastNumber >= TStoreWrite::kMaxSeq) fAppendable = false;
    // Older totals that a newer line replaced say so, so that no line says it waits after the
    // newest landed (a note that fails changes nothing: they are not taken either way).
    const std::string_view replaced(&kDoneKinds[TStoreWrite::wkChargeTotals], 1);
    for (const off_t at : olderTotals) PWriteAll(fFd, replaced, at);
    if (taken.status.ok) taken.status = rewrite;
  }
  return taken;
}

std::vector<TStoreWrite> TPendingFile::TakeBeyond(size_t aCount, TPendingStatus& aStatus) {
  aStatus = {};
  std::vector<TStoreWrite> writes;
  if (fBeyond.count == 0 || fBeyond.fd < 0 || aCount == 0) return writes;
  const TLineReader::TResult read = ForEachWaiting(
      fBeyond.fd, fBeyond.offset, fBeyond.end, fBeyond.maxSeq, fBeyond.landed, fBeyond.newestTotals, [&](TVisit& v) {
        TStoreWrite& w = v.line.write;
        const uint64_t number = w.Seq;
        w.Seq = fBeyond.nextSeq++;
        w.Row = 0;
        fHeld[w.Seq] = {v.begin, v.length, number, v.line.state.fields,
                        w.Kind == TStoreWrite::wkChargeStart ? w.Episode : 0, kKinds[w.Kind]};
        writes.push_back(std::move(w));
        return writes.size() < aCount;
      });
  if (read == TLineReader::rError) aStatus = TPendingStatus::Failed("reading " + fPath, errno);
  if (!aStatus.ok || writes.size() < aCount || fBeyond.offset >= fBeyond.end) {
    // Whatever is not read now never will be: the count is settled.
    fBeyond.count = 0;
  } else {
    fBeyond.count -= std::min(fBeyond.count, writes.size());
  }
  return writes;
}

TPendingStatus TPendingFile::AppendText(const std::string& aText, TPendingStep aStep) {
  const char* what = aStep == TPendingStep::Keep ? "keeping the waiting rows in " : "appending to ";
  if (!fAppendable || fFd < 0)
    return TPendingStatus::Failed(what + fPath + " (it takes no more lines)", fFd < 0 ? EBADF : ENOSPC);
  if (const int fault = Fault(aStep)) return TPendingStatus::Failed(what + fPath, fault);
  if (PWriteAll(fFd, aText, fSize)) {
    fSize += static_cast<off_t>(aText.size());
    fUnsynced = true;
    return {};
  }
  const int error = errno;
  // A line cut short is no line: cut back to where it began (a cut that fails leaves the file
  // taking no more lines, as none may follow a cut one). The cut frees the room past it too.
  if (ftruncate(fFd, fSize) != 0)
    fAppendable = false;
  else
    fReservedEnd = fSize;
  return TPendingStatus::Failed(what + fPath, error);
}

void TPendingFile::AddLines(std::string& aText, off_t aBase, const std::deque<TStoreWrite>& aWrites,
                            std::vector<std::pair<uint64_t, TLineAt>>& aHeld, uint64_t& aNumber, bool aOnlyNew) const {
  // A batch that may have landed (an earlier run's last) keeps its notes: its new last number.
  uint64_t onceLast = 0;
  {
    uint64_t n = aNumber;
    for (const TStoreWrite& w : aWrites) {
      if (w.Superseded || (aOnlyNew && Holds(w.Seq))) continue;
      ++n;
      if (w.Once) onceLast = n;
    }
  }
  for (const TStoreWrite& w : aWrites) {
    if (w.Superseded || (aOnlyNew && Holds(w.Seq))) continue;
    TStoreWrite line = w;
    line.Seq = ++aNumber;
    if (!w.Once) line.Row = 0;
    const std::string text = EncodeStoreWrite(line, w.Once ? onceLast : 0);
    aHeld.push_back({w.Seq, {aBase + static_cast<off_t>(aText.size()), static_cast<uint32_t>(text.size()), line.Seq,
                             true, w.Kind == TStoreWrite::wkChargeStart ? w.Episode : 0, kKinds[w.Kind]}});
    aText += text;
    aText += '\n';
  }
}

TPendingStatus TPendingFile::Append(const TStoreWrite& aWrite, int32_t aRow) {
  std::string text;
  const bool empty = fSize == 0;
  if (empty) {
    text = kHeader;
    text += '\n';
  }
  const bool rowLine = IsStep(aWrite) && aRow > 0 && !fRows.count(aWrite.Episode);
  if (rowLine) text += RowLine(aWrite.Episode, aRow);
  if (fLastNumber >= TStoreWrite::kMaxSeq)
    return TPendingStatus::Failed("appending to " + fPath + " (its numbers are used up)", ERANGE);
  TStoreWrite line = aWrite;
  line.Seq = fLastNumber + 1;
  line.Row = 0;
  const std::string encoded = EncodeStoreWrite(line);
  const TLineAt at{fSize + static_cast<off_t>(text.size()), static_cast<uint32_t>(encoded.size()), line.Seq, true,
                   aWrite.Kind == TStoreWrite::wkChargeStart ? aWrite.Episode : 0, kKinds[aWrite.Kind]};
  text += encoded;
  text += '\n';
  const TPendingStatus status = AppendText(text, TPendingStep::Append);
  if (!status.ok) return status;
  fLastNumber = line.Seq;
  fHeld[aWrite.Seq] = at;
  if (rowLine) fRows.insert(aWrite.Episode);
  return status;
}

TPendingStatus TPendingFile::KeepAll(const std::deque<TStoreWrite>& aOld, const std::deque<TStoreWrite>& aNew,
                                     const std::map<int32_t, int32_t>& aRows) {
  // Those not held come after those held: appended in order, the file stays in the writes' order.
  bool gap = false;
  for (const std::deque<TStoreWrite>* writes : {&aOld, &aNew})
    for (const TStoreWrite& w : *writes) {
      if (w.Superseded) continue;
      if (!Holds(w.Seq))
        gap = true;
      else if (gap)
        return TPendingStatus::Failed("keeping the waiting rows in " + fPath + " (they would be out of order)", EINVAL);
    }
  std::string text;
  std::set<int32_t> rows;
  if (fSize == 0) {
    text = kHeader;
    text += '\n';
    for (const auto& [episode, row] : aRows) {
      text += RowLine(episode, row);
      rows.insert(episode);
    }
  } else {
    for (const std::deque<TStoreWrite>* writes : {&aOld, &aNew})
      for (const TStoreWrite& w : *writes) {
        if (w.Superseded || Holds(w.Seq) || !IsStep(w) || fRows.count(w.Episode) || rows.count(w.Episode)) continue;
        const auto it = aRows.find(w.Episode);
        if (it == aRows.end()) continue;
        text += RowLine(w.Episode, it->second);
        rows.insert(w.Episode);
      }
  }
  uint64_t number = fLastNumber;
  std::vector<std::pair<uint64_t, TLineAt>> held;
  AddLines(text, fSize, aOld, held, number, true);
  AddLines(text, fSize, aNew, held, number, true);
  if (held.empty() && fSize > 0) return {};
  if (number > TStoreWrite::kMaxSeq)
    return TPendingStatus::Failed("keeping the waiting rows in " + fPath + " (its numbers are used up)", ERANGE);
  const TPendingStatus status = AppendText(text, TPendingStep::Keep);
  if (!status.ok) return status;
  fLastNumber = number;
  for (auto& [seq, at] : held) fHeld[seq] = at;
  fRows.insert(rows.begin(), rows.end());
  return status;
}

TPendingStatus TPendingFile::Rewrite(const std::deque<TStoreWrite>& aOld, const std::deque<TStoreWrite>& aNew,
                                     const std::map<int32_t, int32_t>& aRows) {
  TNewFile file(fPath, fFd, fFault);
  std::string text(kHeader);
  text += '\n';
  for (const auto& [episode, row] : aRows) text += RowLine(episode, row);
  uint64_t number = 0;
  std::vector<std::pair<uint64_t, TLineAt>> held;
  AddLines(text, file.Offset(), aOld, held, number, false);
  file.Add(text);
  TBeyond moved;
  if (fBeyond.count > 0 && fBeyond.fd >= 0) {
    // The writes beyond the bound that still wait, numbered on; the old file's cursor moves only
    // when the new file takes its place.
    moved.offset = file.Offset();
    moved.maxSeq = number;
    moved.nextSeq = fBeyond.nextSeq;
    off_t offset = fBeyond.offset;
    uint64_t seen = fBeyond.maxSeq;
    const TLineReader::TResult read = ForEachWaiting(
        fBeyond.fd, offset, fBeyond.end, seen, fBeyond.landed, fBeyond.newestTotals, [&](TVisit& v) {
          v.line.write.Seq = ++number;
          v.line.write.Row = 0;
          file.Add(EncodeStoreWrite(v.line.write) + '\n');
          ++moved.count;
          return file.Status().ok;
        });
    if (read == TLineReader::rError) file.Fail(TPendingStatus::Failed("reading " + fPath, errno));
    moved.end = file.Offset();
  }
  text.clear();
  AddLines(text, file.Offset(), aNew, held, number, false);
  file.Add(text);
  if (number > TStoreWrite::kMaxSeq)
    file.Fail(TPendingStatus::Failed("writing " + file.Name() + " (more writes than a file numbers)", ERANGE));
  const off_t size = file.Offset();
  const int fd = file.Commit();
  if (fd < 0) return file.Status();
  // The new file's descriptor stays: no reopen that could fail or meet another file.
  if (fFd >= 0) close(fFd);
  fFd = fd;
  fSize = size;
  fReservedEnd = size;
  fUnsynced = false;
  fAppendable = true;
  fLastNumber = number;
  fDead = 0;
  fHeld.clear();
  for (auto& [seq, at] : held) fHeld[seq] = at;
  fRows.clear();
  for (const auto& [episode, row] : aRows) fRows.insert(episode);
  fBeyond = TBeyond();
  if (moved.count > 0) {
    moved.fd = fFd;
    fBeyond = std::move(moved);
  }
  return {};
}

TPendingStatus TPendingFile::Done(std::span<const uint64_t> aSeqs) {
  bool fault = true;
  for (uint64_t seq : aSeqs) {
    const auto it = fHeld.find(seq);
    if (it == fHeld.end()) continue;
    if (fault) {
      fault = false;
      if (const int error = Fault(TPendingStep::Note)) return TPendingStatus::Failed("noting a landed row in " + fPath, error);
    }
    const TLineAt& at = it->second;
    const size_t kind = std::string_view(kKinds, sizeof kKinds).find(at.letter);
    if (kind != std::string::npos && !PWriteAll(fFd, std::string_view(&kDoneKinds[kind], 1), at.offset))
      return TPendingStatus::Failed("noting a landed row in " + fPath, errno);
    // A first-version line has no batch notes: its note is synced before the next write lands.
    if (!at.fields) fUnsynced = true;
    if (at.fields && at.episode > 0) fRows.insert(at.episode);
    fHeld.erase(it);
    ++fDead;
  }
  return {};
}

TPendingStatus TPendingFile::NoteRow(int32_t aEpisode, int32_t aRow) {
  if (fRows.count(aEpisode) || fSize == 0) return {};
  const TPendingStatus status = AppendText(RowLine(aEpisode, aRow), TPendingStep::Append);
  if (status.ok) fRows.insert(aEpisode);
  return status;
}

bool TPendingFile::CanFly(uint64_t aSeq) const {
  const auto it = fHeld.find(aSeq);
  return it == fHeld.end() || it->second.fields;
}

TPendingFile::TFlight TPendingFile::Flight(std::span<const uint64_t> aSeqs) const {
  TFlight flight;
  bool any = false;
  flight.at.reserve(aSeqs.size());
  for (uint64_t seq : aSeqs) {
    const auto it = fHeld.find(seq);
    if (it == fHeld.end() || !it->second.fields) {
      flight.at.push_back(-1);
      continue;
    }
    any = true;
    flight.at.push_back(it->second.offset + static_cast<off_t>(it->second.length - (kFieldsSize - 1)));
  }
  if (!any) return TFlight();
  flight.fd = fFd;
  flight.fault = &fFault;
  flight.path = fPath;
  // The lines' own numbers: the batch is named by the number of its last line that is marked.
  flight.numbers.reserve(aSeqs.size());
  for (uint64_t seq : aSeqs) {
    const auto it = fHeld.find(seq);
    flight.numbers.push_back(it == fHeld.end() ? 0 : it->second.number);
  }
  return flight;
}

TPendingStatus TPendingFile::MarkFlight(const TFlight& aFlight, size_t aCount, std::span<const int32_t> aRows) {
  if (aFlight.empty()) return {};
  aCount = std::min(aCount, aFlight.at.size());
  uint64_t last = 0;
  for (size_t i = 0; i < aCount; ++i)
    if (aFlight.at[i] >= 0) last = aFlight.numbers[i];
  if (last == 0) return {};
  auto fault = [&](TPendingStep aStep) { return aFlight.fault && *aFlight.fault ? (*aFlight.fault)(aStep) : 0; };
  if (const int error = fault(TPendingStep::Mark))
    return TPendingStatus::Failed("noting the rows sent in " + aFlight.path, error);
  for (size_t i = 0; i < aCount; ++i) {
    if (aFlight.at[i] < 0) continue;
    const std::string fields = FixedFields(last, i < aRows.size() ? aRows[i] : 0);
    if (!PWriteAll(aFlight.fd, fields, aFlight.at[i]))
      return TPendingStatus::Failed("noting the rows sent in " + aFlight.path, errno);
  }
  if (const int error = fault(TPendingStep::Sync)) return TPendingStatus::Failed("syncing " + aFlight.path, error);
  if (fdatasync(aFlight.fd) != 0) return TPendingStatus::Failed("syncing " + aFlight.path, errno);
  return {};
}

TPendingStatus TPendingFile::Clear() {
  if (fFd < 0) {
    const TPendingStatus opened = OpenFile();
    if (!opened.ok) return opened;
  }
  // On failure the file and what is known of it stay as they were.
  if (const int fault = Fault(TPendingStep::Clear)) return TPendingStatus::Failed("emptying " + fPath, fault);
  if (ftruncate(fFd, 0) != 0) return TPendingStatus::Failed("emptying " + fPath, errno);
  fBeyond = TBeyond();
  fHeld.clear();
  fRows.clear();
  fDead = 0;
  fLastNumber = 0;
  fSize = 0;
  fReservedEnd = 0;
  fAppendable = true;
  fUnsynced = true;
  return {};
}

TPendingStatus TPendingFile::Reserve(off_t aBytes) {
  if (fFd < 0 || aBytes <= 0 || fReservedEnd >= fSize + aBytes) return {};
  if (const int fault = Fault(TPendingStep::Reserve)) return TPendingStatus::Failed("reserving room for " + fPath, fault);
  // Past the end as it is: room inside the file would hold no line that comes.
  if (fallocate(fFd, FALLOC_FL_KEEP_SIZE, fSize, aBytes) != 0)
    return TPendingStatus::Failed("reserving room for " + fPath, errno);
  fReservedEnd = fSize + aBytes;
  return {};
}

int TPendingFile::TakeUnsynced() {
  if (!fUnsynced || fFd < 0) return -1;
  fUnsynced = false;
  return fFd;
}

TPendingStatus TPendingFile::SyncFd(int aFd) const {
  if (aFd < 0) return {};
  if (const int fault = Fault(TPendingStep::Sync)) return TPendingStatus::Failed("syncing " + fPath, fault);
  if (fdatasync(aFd) != 0) return TPendingStatus::Failed("syncing " + fPath, errno);
  return {};
}
