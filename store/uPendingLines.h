#pragma once
// The lines of the pending file, shared by its sources (uPendingLines.cpp, uPendingFile.cpp,
// uPendingKeep.cpp) and by nothing else: the kind letters of a write's line, its two fields of fixed
// width, and the one reader of a region of the file (TLineReader, ScanLines), which hands each line
// read whole and classified. The rules of the lines are at the top of uPendingFile.h.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "store/uPendingFile.h"

namespace pending {

// A write's kind letter: capital while it waits, small once it no longer does.
inline constexpr char kKinds[] = {'A', 'E', 'C', 'S', 'T', 'F'};
inline constexpr char kDoneKinds[] = {'a', 'e', 'c', 's', 't', 'f'};
// The two fields of fixed width at the end of a line: the batch's last number and the row.
inline constexpr size_t kBatchDigits = 16, kRowDigits = 10;
inline constexpr size_t kFieldsSize = 1 + kBatchDigits + 1 + kRowDigits;  // with their tabs

// "<batch>\t<row>" in their widths.
std::string FixedFields(uint64_t aBatch, int32_t aRow);

// What a write's line says beside the write.
struct TLineState {
  bool done = false;    // its letter says it no longer waits
  bool fields = false;  // it carries the two fields
  uint64_t batch = 0;
};

// A line of a write: the write and what the line says beside it; false with aError on anything
// that is not such a line.
bool DecodeLine(std::string_view aLine, TStoreWrite& aWrite, std::string& aError, TLineState& aState);

// Writes all of aText at aOffset (false with errno set when it could not).
bool PWriteAll(int aFd, std::string_view aText, off_t aOffset);

// Reads lines of a region of a file, in chunks: memory stays within a chunk and the longest line.
class TLineReader {
 public:
  TLineReader(int aFd, off_t aFrom, off_t aTo) : fFd(aFd), fPos(aFrom), fTo(aTo), fStart(aFrom) {}
  enum TResult { rLine, rCut, rTooLong, rEnd, rError };
  // The next line (without its "\n"), where it begins, and the offset just past it.
  TResult Next(std::string_view& aLine, off_t& aBegin, off_t& aAfter);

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
  void Classify(std::string_view aLine, TLine& aOut);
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
bool Waits(const TLine& aLine, off_t aBegin, uint64_t aLanded, const std::map<int32_t, off_t>& aNewestTotals);

// The waiting writes of a region, in order, through the one loop.
template <class F>
TLineReader::TResult ForEachWaiting(int aFd, off_t& aOffset, off_t aEnd, uint64_t& aMaxSeq, uint64_t aLanded,
                                    const std::map<int32_t, off_t>& aNewestTotals, F&& aEach) {
  return ScanLines(aFd, aOffset, aEnd, aMaxSeq, [&](TVisit& v) {
    return v.result != TLineReader::rLine || !Waits(v.line, v.begin, aLanded, aNewestTotals) || aEach(v);
  });
}

}  // namespace pending
