// TPendingFile: the file that keeps the writer's waiting writes across a stop, opened and read at
// start. Take reads what an earlier run left (a bound of waiting writes into memory, the rest left on
// disk for TakeBeyond), refuses and counts what is not a whole line in its range, sets a foreign
// file aside, and rewrites the file whole with what waits. The line form is in uPendingLines.cpp, the
// keeping, notes and marks of a running writer in uPendingKeep.cpp; the rules are at the top of
// uPendingFile.h.

#include "store/uPendingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "store/uPendingLines.h"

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
    pending::TLineReader reader(fFd, 0, fSize);
    std::string_view line;
    off_t begin = 0;
    if (reader.Next(line, begin, headerEnd) != pending::TLineReader::rLine || (line != kHeader && line != kHeaderV1)) {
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
  const auto surveyed = pending::ScanLines(fFd, offset, fSize, maxSeq, [&](pending::TVisit& v) {
    if (v.result != pending::TLineReader::rCut) wholeEnd = v.after;
    if (v.result != pending::TLineReader::rLine) {
      refuse(v.result == pending::TLineReader::rCut ? "a last line cut short" : "a line longer than any write");
      return true;
    }
    const pending::TLine& line = v.line;
    switch (line.kind) {
      case pending::TLine::lRefused: refuse(line.why); break;
      case pending::TLine::lNote: landed = std::max(landed, line.note); break;
      case pending::TLine::lRow:
        noteRow(line.episode, line.row);
        taken.lastEpisode = std::max(taken.lastEpisode, line.episode);
        break;
      case pending::TLine::lWrite: {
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
  if (surveyed == pending::TLineReader::rError) {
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
  const auto read = pending::ScanLines(fFd, offset, fSize, seen, [&](pending::TVisit& v) {
    if (v.result != pending::TLineReader::rLine) return true;
    if (!Waits(v.line, v.begin, landed, newestTotals)) {
      if (v.line.kind == pending::TLine::lWrite && !v.line.state.done && v.line.write.Seq > landed &&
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
                     pending::kKinds[w.Kind]};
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
  if (read == pending::TLineReader::rError) {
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
    const std::string_view replaced(&pending::kDoneKinds[TStoreWrite::wkChargeTotals], 1);
    for (const off_t at : olderTotals) pending::PWriteAll(fFd, replaced, at);
    if (taken.status.ok) taken.status = rewrite;
  }
  return taken;
}

std::vector<TStoreWrite> TPendingFile::TakeBeyond(size_t aCount, TPendingStatus& aStatus) {
  aStatus = {};
  std::vector<TStoreWrite> writes;
  if (fBeyond.count == 0 || fBeyond.fd < 0 || aCount == 0) return writes;
  const auto read = pending::ForEachWaiting(fBeyond.fd, fBeyond.offset, fBeyond.end, fBeyond.maxSeq, fBeyond.landed,
                                            fBeyond.newestTotals, [&](pending::TVisit& v) {
        TStoreWrite& w = v.line.write;
        const uint64_t number = w.Seq;
        w.Seq = fBeyond.nextSeq++;
        w.Row = 0;
        fHeld[w.Seq] = {v.begin, v.length, number, v.line.state.fields,
                        w.Kind == TStoreWrite::wkChargeStart ? w.Episode : 0, pending::kKinds[w.Kind]};
        writes.push_back(std::move(w));
        return writes.size() < aCount;
      });
  if (read == pending::TLineReader::rError) aStatus = TPendingStatus::Failed("reading " + fPath, errno);
  if (!aStatus.ok || writes.size() < aCount || fBeyond.offset >= fBeyond.end) {
    // Whatever is not read now never will be: the count is settled.
    fBeyond.count = 0;
  } else {
    fBeyond.count -= std::min(fBeyond.count, writes.size());
  }
  return writes;
}
