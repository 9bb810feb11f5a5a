// TPendingFile while the writer runs: keeping waiting writes (appended into the room the file holds,
// or the whole file rewritten through a new one that takes its place only whole and synced), the
// notes in place of writes that landed, the marks of a batch before it commits, emptying the file
// when nothing waits, its reserved room and its syncs. The file stays the durable copy of what it
// holds whatever step fails (the rules are at the top of uPendingFile.h).

#include "store/uPendingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "store/uPendingLines.h"

namespace {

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
    if (!pending::PWriteAll(fFd, fBuffer, fWritten)) fStatus = TPendingStatus::Failed("writing " + fFresh, errno);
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

}  // namespace

TPendingStatus TPendingFile::AppendText(const std::string& aText, TPendingStep aStep) {
  const char* what = aStep == TPendingStep::Keep ? "keeping the waiting rows in " : "appending to ";
  if (!fAppendable || fFd < 0)
    return TPendingStatus::Failed(what + fPath + " (it takes no more lines)", fFd < 0 ? EBADF : ENOSPC);
  if (const int fault = Fault(aStep)) return TPendingStatus::Failed(what + fPath, fault);
  if (pending::PWriteAll(fFd, aText, fSize)) {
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
                             true, w.Kind == TStoreWrite::wkChargeStart ? w.Episode : 0, pending::kKinds[w.Kind]}});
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
  const bool rowLine = aWrite.IsEpisodeStep() && aRow > 0 && !fRows.count(aWrite.Episode);
  if (rowLine) text += RowLine(aWrite.Episode, aRow);
  if (fLastNumber >= TStoreWrite::kMaxSeq)
    return TPendingStatus::Failed("appending to " + fPath + " (its numbers are used up)", ERANGE);
  TStoreWrite line = aWrite;
  line.Seq = fLastNumber + 1;
  line.Row = 0;
  const std::string encoded = EncodeStoreWrite(line);
  const TLineAt at{fSize + static_cast<off_t>(text.size()), static_cast<uint32_t>(encoded.size()), line.Seq, true,
                   aWrite.Kind == TStoreWrite::wkChargeStart ? aWrite.Episode : 0, pending::kKinds[aWrite.Kind]};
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
        if (w.Superseded || Holds(w.Seq) || !w.IsEpisodeStep() || fRows.count(w.Episode) || rows.count(w.Episode))
          continue;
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
    const pending::TLineReader::TResult read = pending::ForEachWaiting(
        fBeyond.fd, offset, fBeyond.end, seen, fBeyond.landed, fBeyond.newestTotals, [&](pending::TVisit& v) {
          v.line.write.Seq = ++number;
          v.line.write.Row = 0;
          file.Add(EncodeStoreWrite(v.line.write) + '\n');
          ++moved.count;
          return file.Status().ok;
        });
    if (read == pending::TLineReader::rError) file.Fail(TPendingStatus::Failed("reading " + fPath, errno));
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
    const size_t kind = std::string_view(pending::kKinds, sizeof pending::kKinds).find(at.letter);
    if (kind != std::string::npos &&
        !pending::PWriteAll(fFd, std::string_view(&pending::kDoneKinds[kind], 1), at.offset))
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
    flight.at.push_back(it->second.offset + static_cast<off_t>(it->second.length - (pending::kFieldsSize - 1)));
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
    const std::string fields = pending::FixedFields(last, i < aRows.size() ? aRows[i] : 0);
    if (!pending::PWriteAll(aFlight.fd, fields, aFlight.at[i]))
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
