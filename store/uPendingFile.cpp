// TPendingFile: the line form of the writer's waiting writes, and the file that keeps them across a
// stop.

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
        if (aCount >= 16) return false;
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

}  // namespace

std::string EncodeStoreWrite(const TStoreWrite& w) {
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
  return line;
}

size_t EncodedSizeBound(const TStoreWrite& w) {
  // Fifteen fields at most, none of the numbers longer than 25 characters with its tab.
  return 1 + 15 * 25 + FieldSize(w.BatteryLabel) + FieldSize(w.StringLabel) + FieldSize(w.CellLabel) +
         FieldSize(w.AlarmType) + FieldSize(w.LandedLog) + FieldSize(w.BatteryName);
}

bool DecodeStoreWrite(std::string_view aLine, TStoreWrite& aWrite, std::string& aError) {
  // Reading a file of many lines splits each into the same strings.
  thread_local std::vector<std::string> f;
  size_t count = 0;
  if (!SplitFields(aLine, f, count)) {
    aError = "a broken escape, a line break or too many fields";
    return false;
  }
  TStoreWrite w;
  const size_t kind = f[0].size() == 1 ? std::string_view(kKinds, sizeof kKinds).find(f[0][0]) : std::string::npos;
  if (kind == std::string::npos) {
    aError = "no kind of write";
    return false;
  }
  w.Kind = static_cast<TStoreWrite::TKind>(kind);
  static constexpr size_t kFieldCount[] = {15, 13, 5, 7, 5, 7};
  if (count != kFieldCount[kind]) {
    aError = "a write of " + std::to_string(count) + " fields";
    return false;
  }
  bool ok = ReadSeq(f[1], w.Seq);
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

TPendingStatus TPendingStatus::Failed(std::string aWhat, int aError) {
  TPendingStatus s;
  s.ok = false;
  s.error = aError;
  s.what = std::move(aWhat) + ": " + std::strerror(aError);
  return s;
}

namespace {

bool WriteAll(int aFd, std::string_view aText) {
  size_t done = 0;
  while (done < aText.size()) {
    const ssize_t n = write(aFd, aText.data() + done, aText.size() - done);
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
  TLineReader(int aFd, off_t aFrom, off_t aTo) : fFd(aFd), fPos(aFrom), fTo(aTo) {}
  enum TResult { rLine, rCut, rTooLong, rEnd, rError };
  // The next line (without its "\n") and the offset just past it.
  TResult Next(std::string_view& aLine, off_t& aAfter) {
    for (;;) {
      const size_t nl = fBuffer.find('\n', fAt);
      if (nl != std::string::npos) {
        const size_t start = fAt;
        fAt = nl + 1;
        aAfter = fPos - static_cast<off_t>(fBuffer.size() - fAt);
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
        aAfter = fPos;
        const bool cut = fSkipping || !fBuffer.empty();
        fBuffer.clear();
        if (!cut) return rEnd;
        const bool tooLong = fSkipping;
        fSkipping = false;
        return tooLong ? rTooLong : rCut;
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
  off_t fPos, fTo;
  std::string fBuffer;
  size_t fAt = 0;
  bool fSkipping = false;
};

// What a line of the file is, in the order the file holds them: a write, a note that one landed,
// the row of an episode, or a line refused (with why). Writes come with rising numbers; only a
// charge's totals may come again under the number of an earlier line (its newer totals), and a note
// names a write the file holds before it.
struct TLine {
  enum TKind { lWrite, lNote, lRow, lRefused } kind = lRefused;
  TStoreWrite write;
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
    if (!DecodeStoreWrite(aLine, aOut.write, aOut.why)) return;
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

}  // namespace

TPendingFile::TPendingFile(std::string aPath) : fPath(std::move(aPath)) {}

TPendingFile::~TPendingFile() { Close(); }

void TPendingFile::Close() {
  if (fFd >= 0) close(fFd);
  fFd = -1;
  fBeyond = TBeyond();
  fUnsynced = false;
}

TPendingStatus TPendingFile::OpenFile() {
  if (fFd >= 0) return {};
  fFd = open(fPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fFd < 0) return TPendingStatus::Failed("opening " + fPath, errno);
  struct stat st {};
  fSize = fstat(fFd, &st) == 0 ? st.st_size : 0;
  fReserved = 0;
  return {};
}

TPendingFile::TTaken TPendingFile::Take(size_t aBound) {
  TTaken taken;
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
  {
    TLineReader reader(fFd, 0, fSize);
    std::string_view line;
    off_t after = 0;
    if (reader.Next(line, after) != TLineReader::rLine || line != kHeader) {
      setAside();
      return taken;
    }
  }
  const off_t headerEnd = static_cast<off_t>(kHeader.size() + 1);

  // Pass 1: the notes (which come after their writes), the episodes' rows, what is refused.
  constexpr size_t kMaxRows = 100000;
  uint64_t landed = 0;
  std::map<int32_t, uint64_t> lastUse;  // episode -> the last write that names it
  {
    TLineReader reader(fFd, headerEnd, fSize);
    TClassifier classifier;
    TLine line;
    std::string_view text;
    off_t after = 0;
    for (;;) {
      const TLineReader::TResult r = reader.Next(text, after);
      if (r == TLineReader::rEnd) break;
      if (r == TLineReader::rError) {
        taken.status = TPendingStatus::Failed("reading " + fPath, errno);
        setAside();
        return taken;
      }
      if (r != TLineReader::rLine) {
        if (taken.refused++ == 0)
          taken.firstRefusal = r == TLineReader::rCut ? "a last line cut short" : "a line longer than any write";
        continue;
      }
      classifier.Classify(text, line);
      switch (line.kind) {
        case TLine::lRefused:
          if (taken.refused++ == 0) taken.firstRefusal = line.why;
          break;
        case TLine::lNote: landed = std::max(landed, line.note); break;
        case TLine::lRow:
          if (taken.episodeRows.size() < kMaxRows || taken.episodeRows.count(line.episode))
            taken.episodeRows[line.episode] = line.row;
          else if (taken.refused++ == 0)
            taken.firstRefusal = "more episodes' rows than a run keeps";
          taken.lastEpisode = std::max(taken.lastEpisode, line.episode);
          break;
        case TLine::lWrite:
          taken.missing += line.missingBefore;
          if (line.write.Episode > 0) {
            taken.lastEpisode = std::max(taken.lastEpisode, line.write.Episode);
            if (lastUse.size() < kMaxRows || lastUse.count(line.write.Episode))
              lastUse[line.write.Episode] = std::max(lastUse[line.write.Episode], line.write.Seq);
          }
          break;
      }
    }
    taken.lastSeq = classifier.maxSeq;
  }
  // An episode's row matters while a write of it waits.
  std::erase_if(taken.episodeRows, [&](const auto& aRow) {
    const auto it = lastUse.find(aRow.first);
    return it == lastUse.end() || it->second <= landed;
  });

  // Pass 2: the waiting writes, in order, into memory up to the bound and into the new file.
  const std::string fresh = fPath + ".new";
  int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  TPendingStatus rewrite = out < 0 ? TPendingStatus::Failed("creating " + fresh, errno) : TPendingStatus();
  std::string block(kHeader);
  block += '\n';
  for (const auto& [episode, row] : taken.episodeRows)
    block += "R\t" + std::to_string(episode) + "\t" + std::to_string(row) + "\n";
  off_t written = 0;
  auto emit = [&](std::string_view aText, bool aFlush) {
    if (!rewrite.ok) return;
    block += aText;
    if (block.size() < 65536 && !aFlush) return;
    if (!WriteAll(out, block)) rewrite = TPendingStatus::Failed("writing " + fresh, errno);
    written += static_cast<off_t>(block.size());
    block.clear();
  };
  TBeyond beyondInNew, beyondInOld;
  {
    TLineReader reader(fFd, headerEnd, fSize);
    TClassifier classifier;
    TLine line;
    std::string_view text;
    off_t before = headerEnd, after = 0;
    for (;;) {
      const TLineReader::TResult r = reader.Next(text, after);
      if (r == TLineReader::rEnd || r == TLineReader::rError) break;
      const off_t start = before;
      before = after;
      if (r != TLineReader::rLine) continue;
      const uint64_t maxBefore = classifier.maxSeq;
      classifier.Classify(text, line);
      if (line.kind != TLine::lWrite || line.write.Seq <= landed) continue;
      if (taken.writes.size() < aBound) {
        line.write.Once = taken.writes.empty();
        taken.writes.push_back(std::move(line.write));
      } else {
        if (taken.beyond++ == 0) {
          beyondInOld = {fFd, start, fSize, 0, landed, maxBefore};
          beyondInNew.offset = written + static_cast<off_t>(block.size());
        }
      }
      emit(text, false);
      emit("\n", false);
    }
  }
  emit("", true);
  if (rewrite.ok && fdatasync(out) != 0) rewrite = TPendingStatus::Failed("syncing " + fresh, errno);
  if (out >= 0) close(out);
  if (rewrite.ok && std::rename(fresh.c_str(), fPath.c_str()) != 0)
    rewrite = TPendingStatus::Failed("renaming " + fresh, errno);
  if (rewrite.ok) {
    const int folder = open(FolderOf(fPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      fsync(folder);
      close(folder);
    }
    close(fFd);
    fFd = -1;
    rewrite = OpenFile();
  } else {
    unlink(fresh.c_str());
  }
  if (!rewrite.ok) {
    // The old file stays as it was (nothing is appended to it: a later rewrite makes a new one);
    // what waits beyond the bound is read from it.
    fStale = true;
    fBeyond = TBeyond();
    if (taken.beyond) {
      fBeyond = beyondInOld;
      fBeyond.count = taken.beyond;
    }
    if (taken.status.ok) taken.status = rewrite;
  } else {
    fStale = false;
    fBeyond = TBeyond();
    if (taken.beyond) {
      fBeyond.fd = fFd;
      fBeyond.offset = beyondInNew.offset;
      fBeyond.end = fSize;
      fBeyond.count = taken.beyond;
    }
  }
  // Nothing waits: whatever the rewrite did, the file is emptied (which a file-size limit allows).
  if (taken.writes.empty()) taken.status = Clear();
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
  off_t after = fBeyond.offset;
  while (writes.size() < aCount) {
    const TLineReader::TResult r = reader.Next(text, after);
    if (r == TLineReader::rError) {
      aStatus = TPendingStatus::Failed("reading " + fPath, errno);
      break;
    }
    if (r == TLineReader::rEnd) break;
    fBeyond.offset = after;
    if (r != TLineReader::rLine) continue;
    classifier.Classify(text, line);
    fBeyond.maxSeq = classifier.maxSeq;
    if (line.kind == TLine::lWrite && line.write.Seq > fBeyond.landed) writes.push_back(std::move(line.write));
  }
  if (!aStatus.ok || writes.size() < aCount || fBeyond.offset >= fBeyond.end) {
    // Whatever is not read now never will be: the count is settled.
    fBeyond.count = 0;
  } else {
    fBeyond.count -= std::min(fBeyond.count, writes.size());
  }
  return writes;
}

TPendingStatus TPendingFile::WriteWhole(int aFd, std::string_view aText) {
  if (!WriteAll(aFd, aText)) return TPendingStatus::Failed("writing " + fPath + ".new", errno);
  return {};
}

TPendingStatus TPendingFile::Rewrite(std::string_view aHead, std::string_view aTail) {
  if (fFd >= 0 && fSize == 0 && !fStale && fBeyond.count == 0) {
    // An empty file is written in place: into its reserved room (a full disk takes it), in a
    // folder that has turned read-only, and a stop in the middle leaves whole lines of the
    // waiting writes, in order, and at most one cut short.
    std::string text(kHeader);
    text += '\n';
    text += aHead;
    text += aTail;
    if (!WriteAll(fFd, text)) {
      const int error = errno;
      if (ftruncate(fFd, 0) != 0) {
      }
      return TPendingStatus::Failed("writing " + fPath, error);
    }
    fSize = static_cast<off_t>(text.size());
    if (fdatasync(fFd) != 0) return TPendingStatus::Failed("syncing " + fPath, errno);
    fUnsynced = false;
    return {};
  }
  const std::string fresh = fPath + ".new";
  const int out = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return TPendingStatus::Failed("creating " + fresh, errno);
  std::string head(kHeader);
  head += '\n';
  head += aHead;
  TPendingStatus status = WriteWhole(out, head);
  TBeyond moved;
  if (status.ok && fBeyond.count > 0 && fBeyond.fd >= 0) {
    // The writes beyond the bound, copied as they are (only the waiting ones).
    moved.offset = static_cast<off_t>(head.size());
    TLineReader reader(fBeyond.fd, fBeyond.offset, fBeyond.end);
    TClassifier classifier;
    classifier.maxSeq = fBeyond.maxSeq;
    TLine line;
    std::string_view text;
    off_t after = 0;
    std::string block;
    size_t count = 0;
    for (;;) {
      const TLineReader::TResult r = reader.Next(text, after);
      if (r == TLineReader::rError) {
        status = TPendingStatus::Failed("reading " + fPath, errno);
        break;
      }
      if (r == TLineReader::rEnd) break;
      if (r != TLineReader::rLine) continue;
      classifier.Classify(text, line);
      if (line.kind != TLine::lWrite || line.write.Seq <= fBeyond.landed) continue;
      block += text;
      block += '\n';
      ++count;
      if (block.size() >= 65536) {
        status = WriteWhole(out, block);
        moved.end += static_cast<off_t>(block.size());
        block.clear();
        if (!status.ok) break;
      }
    }
    if (status.ok) {
      status = WriteWhole(out, block);
      moved.end += static_cast<off_t>(block.size());
    }
    moved.end += moved.offset;
    moved.count = count;
  }
  if (status.ok) status = WriteWhole(out, aTail);
  if (status.ok && fdatasync(out) != 0) status = TPendingStatus::Failed("syncing " + fresh, errno);
  close(out);
  if (status.ok && std::rename(fresh.c_str(), fPath.c_str()) != 0)
    status = TPendingStatus::Failed("renaming " + fresh, errno);
  if (!status.ok) {
    unlink(fresh.c_str());
    return status;
  }
  const int folder = open(FolderOf(fPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  if (fFd >= 0) close(fFd);
  fFd = -1;
  fStale = false;
  fUnsynced = false;
  const TPendingStatus reopened = OpenFile();
  fBeyond = TBeyond();
  if (moved.count > 0) {
    moved.fd = fFd;
    fBeyond = moved;
  }
  return reopened;
}

TPendingStatus TPendingFile::Append(std::string_view aLine) {
  if (fStale) return TPendingStatus::Failed("appending to " + fPath + " (it still holds the last run's rows)", EAGAIN);
  if (fFd < 0) {
    const TPendingStatus opened = OpenFile();
    if (!opened.ok) return opened;
  }
  std::string text(aLine);
  text += '\n';
  if (WriteAll(fFd, text)) {
    fSize += static_cast<off_t>(text.size());
    fUnsynced = true;
    return {};
  }
  const int error = errno;
  // A line cut short is no line: cut back to where it began.
  if (ftruncate(fFd, fSize) != 0) {
  }
  return TPendingStatus::Failed("appending to " + fPath, error);
}

TPendingStatus TPendingFile::Clear() {
  fBeyond = TBeyond();
  if (fFd < 0) {
    const TPendingStatus opened = OpenFile();
    if (!opened.ok) return opened;
  }
  if (ftruncate(fFd, 0) != 0) return TPendingStatus::Failed("emptying " + fPath, errno);
  fSize = 0;
  fStale = false;
  fReserved = 0;
  fUnsynced = true;
  return {};
}

TPendingStatus TPendingFile::Reserve(off_t aBytes) {
  if (fFd < 0 || aBytes <= fReserved) return {};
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

TPendingStatus TPendingFile::SyncFd(int aFd, const std::string& aPath) {
  if (aFd >= 0 && fdatasync(aFd) != 0) return TPendingStatus::Failed("syncing " + aPath, errno);
  return {};
}
