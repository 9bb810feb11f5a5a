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
  static constexpr size_t kFieldCount[] = {15, 13, 5, 7, 5, 7};
  if (count != kFieldCount[kind] && count != kFieldCount[kind] + 2) {
    aError = "a write of " + std::to_string(count) + " fields";
    return false;
  }
  bool ok = ReadSeq(f[1], w.Seq);
  if (count == kFieldCount[kind] + 2) {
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
  line += '\t';
  line += FixedFields(aBatch, MakesRow(w.Kind) ? w.Row : 0);
  return line;
}

size_t EncodedSizeBound(const TStoreWrite& w) {
  // Fifteen fields at most, none of the numbers longer than 25 characters with its tab, and the
  // two fields of fixed width.
  return 1 + 15 * 25 + kFieldsSize + FieldSize(w.BatteryLabel) + FieldSize(w.StringLabel) +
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

// A new file takes the permissions of the one it replaces (not whatever the process's mask leaves).
void KeepMode(int aOld, int aNew) {
  struct stat st {};
  if (aOld >= 0 && fstat(aOld, &st) == 0) fchmod(aNew, st.st_mode & 07777);
}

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
  fReserved = 0;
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
  auto setAside = [&] {
    close(fFd);
    fFd = -1;
    taken.foreign = true;
    taken.writes.clear();
    taken.episodeRows.clear();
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
      setAside();
      return taken;
    }
  }

  // Pass 1: the notes (which come after their writes), the episodes' rows, the newest totals of each
  // episode, what is refused.
  constexpr size_t kMaxRows = 100000;
  uint64_t landed = 0;
  std::map<int32_t, uint64_t> lastUse;     // episode -> the last waiting write that names it
  std::map<int32_t, off_t> lastTotalsAt;   // episode -> where its newest waiting totals are
  off_t wholeEnd = headerEnd;              // the end of the last whole line
  {
    TLineReader reader(fFd, headerEnd, fSize);
    TClassifier classifier;
    TLine line;
    std::string_view text;
    off_t begin = 0, after = 0;
    for (;;) {
      const TLineReader::TResult r = reader.Next(text, begin, after);
      if (r == TLineReader::rEnd) break;
      if (r == TLineReader::rError) {
        taken.status = TPendingStatus::Failed("reading " + fPath, errno);
        setAside();
        return taken;
      }
      if (r != TLineReader::rCut) wholeEnd = after;
      if (r != TLineReader::rLine) {
        if (taken.refused++ == 0)
          taken.firstRefusal = r == TLineReader::rCut ? "a last line cut short" : "a line longer than any write";
        continue;
      }
      classifier.Classify(text, line);
      auto noteRow = [&](int32_t aEpisode, int32_t aRow) {
        if (taken.episodeRows.size() < kMaxRows || taken.episodeRows.count(aEpisode))
          taken.episodeRows[aEpisode] = aRow;
        else if (taken.refused++ == 0)
          taken.firstRefusal = "more episodes' rows than a run keeps";
      };
      switch (line.kind) {
        case TLine::lRefused:
          if (taken.refused++ == 0) taken.firstRefusal = line.why;
          break;
        case TLine::lNote: landed = std::max(landed, line.note); break;
        case TLine::lRow:
          noteRow(line.episode, line.row);
          taken.lastEpisode = std::max(taken.lastEpisode, line.episode);
          break;
        case TLine::lWrite: {
          const TStoreWrite& w = line.write;
          taken.missing += line.missingBefore;
          if (w.Episode > 0) taken.lastEpisode = std::max(taken.lastEpisode, w.Episode);
          if (line.state.done) {
            // A charge start that landed in a batch carries its row.
            if (w.Kind == TStoreWrite::wkChargeStart && w.Row > 0) noteRow(w.Episode, w.Row);
            break;
          }
          if (w.Episode > 0 && (lastUse.size() < kMaxRows || lastUse.count(w.Episode))) {
            lastUse[w.Episode] = std::max(lastUse[w.Episode], w.Seq);
            if (w.Kind == TStoreWrite::wkChargeTotals) lastTotalsAt[w.Episode] = begin;
          }
          break;
        }
      }
    }
    fLastNumber = classifier.maxSeq;
  }
  // An episode's row matters while a write of it waits.
  std::erase_if(taken.episodeRows, [&](const auto& aRow) {
    const auto it = lastUse.find(aRow.first);
    return it == lastUse.end() || it->second <= landed;
  });

  // Pass 2: the waiting writes, in order, into memory up to the bound and into the new file,
  // numbered from 1. The batch that the last run may have landed (its first waiting line names
  // it) goes whole into memory, marked Once; its lines are written when it is over, as they then
  // know the batch's new last number.
  const std::string fresh = fPath + ".new";
  int out = -1;
  TPendingStatus rewrite;
  if (const int fault = Fault(TPendingStep::Rewrite)) {
    rewrite = TPendingStatus::Failed("creating " + fresh, fault);
  } else {
    out = open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) rewrite = TPendingStatus::Failed("creating " + fresh, errno);
    else KeepMode(fFd, out);
  }
  std::string block(kHeader);
  block += '\n';
  for (const auto& [episode, row] : taken.episodeRows) block += RowLine(episode, row);
  off_t written = 0;
  auto emit = [&](std::string_view aText, bool aFlush) {
    if (!rewrite.ok) return;
    block += aText;
    if (block.size() < 65536 && !aFlush) return;
    if (!PWriteAll(out, block, written)) rewrite = TPendingStatus::Failed("writing " + fresh, errno);
    written += static_cast<off_t>(block.size());
    block.clear();
  };
  std::vector<std::pair<uint64_t, TLineAt>> heldNew, heldOld;
  TBeyond beyondInNew, beyondInOld;
  enum { kBefore, kIn, kOver } batch = kBefore;
  uint64_t batchLast = 0;
  size_t batchCount = 0;
  bool firstVersionOnce = false;
  uint64_t number = 0;  // the new numbers, and the writer's
  auto emitWrite = [&](const TStoreWrite& w, uint64_t aBatch) {
    const off_t at = written + static_cast<off_t>(block.size());
    const std::string text = EncodeStoreWrite(w, aBatch);
    heldNew.push_back({w.Seq, {at, static_cast<uint32_t>(text.size()), w.Seq, true,
                               w.Kind == TStoreWrite::wkChargeStart ? w.Episode : 0, kKinds[w.Kind]}});
    emit(text, false);
    emit("\n", false);
  };
  auto endBatch = [&] {
    if (batch != kIn) return;
    batch = kOver;
    for (size_t i = 0; i < batchCount; ++i) emitWrite(taken.writes[i], batchCount);
  };
  {
    TLineReader reader(fFd, headerEnd, fSize);
    TClassifier classifier;
    TLine line;
    std::string_view text;
    off_t begin = 0, after = 0;
    for (;;) {
      const TLineReader::TResult r = reader.Next(text, begin, after);
      if (r == TLineReader::rEnd || r == TLineReader::rError) break;
      if (r != TLineReader::rLine) continue;
      const uint64_t maxBefore = classifier.maxSeq;
      classifier.Classify(text, line);
      if (line.kind != TLine::lWrite || line.state.done || line.write.Seq <= landed) continue;
      TStoreWrite& w = line.write;
      if (w.Kind == TStoreWrite::wkChargeTotals) {
        const auto newest = lastTotalsAt.find(w.Episode);
        if (newest != lastTotalsAt.end() && newest->second != begin) continue;  // a newer one follows
      }
      const bool fields = line.state.fields;
      if (batch == kBefore) {
        // The first waiting line: the batch it was last sent in, if any.
        batch = kOver;
        if (fields && line.state.batch > 0 && w.Seq <= line.state.batch) {
          batch = kIn;
          batchLast = line.state.batch;
        } else if (!fields) {
          firstVersionOnce = true;  // the first version's rule: it may have landed without its note
        }
      } else if (batch == kIn && !(fields && line.state.batch == batchLast && w.Seq <= batchLast)) {
        endBatch();
      }
      const bool inBatch = batch == kIn;
      const TLineAt old{begin, static_cast<uint32_t>(text.size()), w.Seq, fields,
                        w.Kind == TStoreWrite::wkChargeStart ? w.Episode : 0, kKinds[w.Kind]};
      w.Seq = ++number;
      w.Once = inBatch || (firstVersionOnce && number == 1);
      if (!inBatch) w.Row = 0;  // rows of a batch that was not the last one sent say nothing
      if (taken.writes.size() < aBound || inBatch || w.Once) {
        heldOld.push_back({w.Seq, old});
        taken.writes.push_back(w);
        if (inBatch) {
          ++batchCount;
          continue;
        }
        emitWrite(taken.writes.back(), w.Once ? w.Seq : 0);
        continue;
      }
      if (taken.beyond++ == 0) {
        beyondInOld = {fFd, begin, fSize, 0, landed, maxBefore, w.Seq, lastTotalsAt};
        beyondInNew.offset = written + static_cast<off_t>(block.size());
        beyondInNew.nextSeq = w.Seq;
        beyondInNew.maxSeq = w.Seq - 1;
      }
      w.Row = 0;
      emit(EncodeStoreWrite(w), false);
      emit("\n", false);
    }
  }
  endBatch();
  emit("", true);
  taken.lastSeq = number;
  if (rewrite.ok && Fault(TPendingStep::Sync)) rewrite = TPendingStatus::Failed("syncing " + fresh, Fault(TPendingStep::Sync));
  if (rewrite.ok && fdatasync(out) != 0) rewrite = TPendingStatus::Failed("syncing " + fresh, errno);
  if (rewrite.ok && std::rename(fresh.c_str(), fPath.c_str()) != 0)
    rewrite = TPendingStatus::Failed("renaming " + fresh, errno);
  if (rewrite.ok) {
    // The new file is the one this object wrote: its descriptor stays, so no reopen can fail or
    // meet another file.
    SyncFolderOf(fPath);
    close(fFd);
    fFd = out;
    fSize = written;
    fReserved = 0;
    fLastNumber = number;
    fAppendable = true;
    for (auto& [seq, at] : heldNew) fHeld[seq] = at;
    for (const auto& [episode, row] : taken.episodeRows) fRows.insert(episode);
    if (taken.beyond) {
      fBeyond = beyondInNew;
      fBeyond.fd = fFd;
      fBeyond.end = fSize;
      fBeyond.count = taken.beyond;
    }
  } else {
    if (out >= 0) {
      close(out);
      unlink(fresh.c_str());
    }
    // The old file stays as it was and holds its writes; new lines follow them, after a line cut
    // short is cut off (which needs no room), with numbers above those it holds.
    for (auto& [seq, at] : heldOld) fHeld[seq] = at;
    for (const auto& [episode, row] : taken.episodeRows) fRows.insert(episode);
    if (taken.beyond) {
      fBeyond = beyondInOld;
      fBeyond.count = taken.beyond;
    }
    fAppendable = true;
    if (wholeEnd < fSize) {
      if (ftruncate(fFd, wholeEnd) == 0) {
        fSize = wholeEnd;
        if (fBeyond.end > fSize) fBeyond.end = fSize;
      } else {
        fAppendable = false;
      }
    }
    if (fLastNumber >= TStoreWrite::kMaxSeq) fAppendable = false;
    if (taken.status.ok) taken.status = rewrite;
  }
  // Nothing waits: whatever the rewrite did, the file is emptied (which a file-size limit allows).
  if (taken.writes.empty()) {
    const TPendingStatus cleared = Clear();
    taken.status = cleared;
  }
  return taken;
}

std::vector<TStoreWrite> TPendingFile::TakeBeyond(size_t aCount, TPendingStatus& aStatus) {
  aStatus = {};
  std::vector<TStoreWrite> writes;
  if (fBeyond.count == 0 || fBeyond.fd < 0) return writes;
  TLineReader reader(fBeyond.fd, fBeyond.offset, fBeyond.end);
  TClassifier classifier;
  classifier.maxSeq = fBeyond.maxSeq;
  TLine line;
  std::string_view text;
  off_t begin = fBeyond.offset, after = fBeyond.offset;
  while (writes.size() < aCount) {
    const TLineReader::TResult r = reader.Next(text, begin, after);
    if (r == TLineReader::rError) {
      aStatus = TPendingStatus::Failed("reading " + fPath, errno);
      break;
    }
    if (r == TLineReader::rEnd) break;
    fBeyond.offset = after;
    if (r != TLineReader::rLine) continue;
    classifier.Classify(text, line);
    fBeyond.maxSeq = classifier.maxSeq;
    if (line.kind != TLine::lWrite || line.state.done || line.write.Seq <= fBeyond.landed) continue;
    TStoreWrite& w = line.write;
    if (w.Kind == TStoreWrite::wkChargeTotals) {
      const auto newest = fBeyond.lastTotals.find(w.Episode);
      if (newest != fBeyond.lastTotals.end() && newest->second != begin) continue;
    }
    const uint64_t number = w.Seq;
    w.Seq = fBeyond.nextSeq++;
    w.Row = 0;
    fHeld[w.Seq] = {begin, static_cast<uint32_t>(text.size()), number, line.state.fields,
                    w.Kind == TStoreWrite::wkChargeStart ? w.Episode : 0, kKinds[w.Kind]};
    writes.push_back(std::move(w));
  }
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
  // taking no more lines, as none may follow a cut one).
  if (ftruncate(fFd, fSize) != 0) fAppendable = false;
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
  const std::string fresh = fPath + ".new";
  if (const int fault = Fault(TPendingStep::Rewrite)) return TPendingStatus::Failed("creating " + fresh, fault);
  const int out = open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return TPendingStatus::Failed("creating " + fresh, errno);
  KeepMode(fFd, out);
  TPendingStatus status;
  off_t written = 0;
  auto write = [&](std::string& aText) {
    if (!status.ok || aText.empty()) return;
    if (!PWriteAll(out, aText, written)) status = TPendingStatus::Failed("writing " + fresh, errno);
    written += static_cast<off_t>(aText.size());
    aText.clear();
  };
  std::string text(kHeader);
  text += '\n';
  for (const auto& [episode, row] : aRows) text += RowLine(episode, row);
  uint64_t number = 0;
  std::vector<std::pair<uint64_t, TLineAt>> held;
  AddLines(text, 0, aOld, held, number, false);
  write(text);
  TBeyond moved;
  if (status.ok && fBeyond.count > 0 && fBeyond.fd >= 0) {
    // The writes beyond the bound that still wait, numbered on.
    moved = fBeyond;
    moved.offset = written;
    moved.maxSeq = number;
    moved.landed = 0;
    moved.lastTotals.clear();
    TLineReader reader(fBeyond.fd, fBeyond.offset, fBeyond.end);
    TClassifier classifier;
    classifier.maxSeq = fBeyond.maxSeq;
    TLine line;
    std::string_view lineText;
    off_t begin = 0, after = 0;
    size_t count = 0;
    for (;;) {
      const TLineReader::TResult r = reader.Next(lineText, begin, after);
      if (r == TLineReader::rError) {
        status = TPendingStatus::Failed("reading " + fPath, errno);
        break;
      }
      if (r == TLineReader::rEnd) break;
      if (r != TLineReader::rLine) continue;
      classifier.Classify(lineText, line);
      if (line.kind != TLine::lWrite || line.state.done || line.write.Seq <= fBeyond.landed) continue;
      if (line.write.Kind == TStoreWrite::wkChargeTotals) {
        const auto newest = fBeyond.lastTotals.find(line.write.Episode);
        if (newest != fBeyond.lastTotals.end() && newest->second != begin) continue;
      }
      line.write.Seq = ++number;
      line.write.Row = 0;
      text += EncodeStoreWrite(line.write);
      text += '\n';
      ++count;
      if (text.size() >= 65536) write(text);
    }
    write(text);
    moved.end = written;
    moved.count = count;
  }
  AddLines(text, written, aNew, held, number, false);
  write(text);
  if (status.ok && number > TStoreWrite::kMaxSeq)
    status = TPendingStatus::Failed("writing " + fresh + " (more writes than a file numbers)", ERANGE);
  if (status.ok) {
    if (const int fault = Fault(TPendingStep::Sync))
      status = TPendingStatus::Failed("syncing " + fresh, fault);
    else if (fdatasync(out) != 0)
      status = TPendingStatus::Failed("syncing " + fresh, errno);
  }
  if (status.ok && std::rename(fresh.c_str(), fPath.c_str()) != 0)
    status = TPendingStatus::Failed("renaming " + fresh, errno);
  if (!status.ok) {
    close(out);
    unlink(fresh.c_str());
    return status;
  }
  SyncFolderOf(fPath);
  // The new file's descriptor stays: no reopen that could fail or meet another file.
  if (fFd >= 0) close(fFd);
  fFd = out;
  fSize = written;
  fReserved = 0;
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
    fBeyond = moved;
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
  if (const int error = fault(TPendingStep::Note))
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
  fBeyond = TBeyond();
  fHeld.clear();
  fRows.clear();
  fDead = 0;
  fLastNumber = 0;
  if (fFd < 0) {
    const TPendingStatus opened = OpenFile();
    if (!opened.ok) return opened;
  }
  if (ftruncate(fFd, 0) != 0) {
    fAppendable = false;
    return TPendingStatus::Failed("emptying " + fPath, errno);
  }
  fSize = 0;
  fAppendable = true;
  fReserved = 0;
  fUnsynced = true;
  return {};
}

TPendingStatus TPendingFile::Reserve(off_t aBytes) {
  if (fFd < 0 || aBytes <= fReserved) return {};
  if (const int fault = Fault(TPendingStep::Reserve)) return TPendingStatus::Failed("reserving room for " + fPath, fault);
  if (fallocate(fFd, FALLOC_FL_KEEP_SIZE, 0, aBytes) != 0)
    return TPendingStatus::Failed("reserving room for " + fPath, errno);
  fReserved = aBytes;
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
