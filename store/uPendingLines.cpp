// The lines of the pending file: one write as one line and back (EncodeStoreWrite,
// DecodeStoreWrite: the fields, their escapes and ranges, the kind letters and the two fields of
// fixed width), and the reader of a region of the file that hands its lines whole and classified
// (TLineReader, TClassifier). A line is taken only when it is whole, every field is in its range and
// its text is UTF-8; the reader never holds more than a chunk and the longest line.

#include "store/uPendingLines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/CodePage.h"

namespace {

// Turns a TStoreWrite into one tab-separated line and reads it back, then judges lines in the
// order of the file. EncodeStoreWrite appends fields in the order in which DecodeLine indexes
// them, so the two must change together. On the way in, TLineReader::Next yields a raw line,
// TClassifier::Classify decodes it and checks its number against the highest met so far, and Waits
// tells whether the write is still to be done. Because maxSeq carries over from line to line,
// lines must be classified in file order.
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

// Counts what AppendField adds: the leading tab, the characters, and one more for each escaped
// one, so "a", tab, "b" gives 1 + 3 + 1 = 5. The escaped characters must stay the same set as
// there, or EncodedSizeBound is no longer a bound.
size_t FieldSize(std::string_view aText) {
  size_t n = 1 + aText.size();
  for (char c : aText)
    if (c == '\\' || c == '\t' || c == '\n' || c == '\r' || c == '\0') ++n;
  return n;
}

// The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices and
// the result needs no error check.
void AppendNumber(std::string& aLine, int64_t aValue) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, aValue);
  AppendField(aLine, std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

// Without a precision, to_chars gives the shortest text that reads back as the same double, so no
// digits are lost in the file. The value must be finite, since ReadDouble refuses anything else.
void AppendNumber(std::string& aLine, double aValue) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, aValue);
  AppendField(aLine, std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

// Splits a line at its tabs and undoes the escapes into aFields (whose strings are reused from call
// to call), aCount of them; false on an escape that is not one, a line break, or more fields than
// any write has.
bool SplitFields(std::string_view aLine, std::vector<std::string>& aFields, size_t& aCount) {
  // Strings past aCount may still hold text of an earlier line, so a caller must check aCount
  // before it indexes. An empty line still yields one empty field, so the first is there after
  // every success.
  aCount = 0;
  auto next = [&]() -> std::string& {
    // Growing the vector may move its strings, which is why the caller takes a new pointer from
    // each call and drops the old one.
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
      // Eighteen is the 15 fields of an alarm start plus the offset and the two fields of fixed
      // width; one more tab would open a nineteenth.
      case '\t':
        // No write has more fields; a line of tabs is refused before it costs memory.
        if (aCount >= 18) return false;
        field = &next();
        i = stop + 1;
        continue;
      case '\\':
        // A backslash that ends the line has no partner; testing this first keeps the next index
        // in range.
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
  // The end pointer must reach the end of the text, so "12x" is refused, though aValue is already
  // 12 by then. A caller must not use the value after false.
  const auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size() && !aText.empty();
}

// Refusing 0 leaves it free to mean "no number met yet" in TClassifier::maxSeq.
bool ReadSeq(std::string_view aText, uint64_t& aValue) {
  return ReadInt(aText, aValue) && aValue >= 1 && aValue <= TStoreWrite::kMaxSeq;
}

bool ReadPositive(std::string_view aText, int32_t& aValue) { return ReadInt(aText, aValue) && aValue >= 1; }

bool ReadDouble(std::string_view aText, double& aValue) {
  const auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size() && !aText.empty() && std::isfinite(aValue);
}

// The limit lies just under the largest float, so the cast cannot overflow: 1e39 is a good double
// but is refused here.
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
  // The upper limit is excluded, not included, so that a fraction of the last day still passes:
  // 2958465.75 is accepted, 2958466 is not.
  return ReadDouble(aText, aValue.value) && aValue.value >= -693593.0 && aValue.value < 2958466.0;
}

// The width must match exactly and leading zeros are expected: with ten digits "0000000042" reads
// as 42, while "42" is refused.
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

}  // namespace

namespace pending {

// Batch 7 and row 42 give "0000000000000007", a tab and "0000000042". A negative row becomes 0, as
// a minus sign has no place among the digits ReadFixed accepts. The format sets only a least
// width, so a batch of more than 16 digits would break the fixed size.
std::string FixedFields(uint64_t aBatch, int32_t aRow) {
  char text[40];
  std::snprintf(text, sizeof text, "%016llu\t%010ld", static_cast<unsigned long long>(aBatch),
                static_cast<long>(std::max<int32_t>(aRow, 0)));
  return text;
}

// Fills a local write and moves it to aWrite only when all checks passed, so aWrite is unchanged
// on false. aState may be overwritten even then.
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
    // The position of the letter is the kind itself, so both letter arrays and kFieldCount must
    // follow the order of TKind. The arrays have no closing zero, hence the explicit sizes.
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
  // For an alarm start the base is 15, so 15, 17 and 18 fields pass and 16 does not. A kind
  // without a local time has no form with three extra fields.
  const bool withOffset = HasLocalTime(w.Kind) && count == base + 3;
  if (count != base && count != base + 2 && !withOffset) {
    aError = "a write of " + std::to_string(count) + " fields";
    return false;
  }
  // From here ok gathers the result, and the && chains stop reading at the first bad field. The
  // indexes are in range because the count was checked above.
  bool ok = ReadSeq(f[1], w.Seq) && (!withOffset || ReadOffset(f[base], w.UtcOffset));
  if (count >= base + 2) {
    aState.fields = true;
    uint64_t row = 0;
    // The fixed fields are counted from the end, as an offset may stand before them. Ten digits
    // can hold 9999999999, so the row is checked before it is narrowed to 32 bits.
    ok = ok && ReadFixed(f[count - 2], kBatchDigits, aState.batch) && aState.batch <= TStoreWrite::kMaxSeq &&
         ReadFixed(f[count - 1], kRowDigits, row) && row <= INT32_MAX;
    if (MakesRow(w.Kind)) w.Row = static_cast<int32_t>(row);
  }
  // Checks the number before it becomes a TChargeType, and does nothing once an earlier field has
  // failed.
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
      // The moved strings belong to the shared vector; SplitFields clears each one before using it
      // again.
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
      // The text must be checked here, before it is moved out of the field below.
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

// Goes on after a short write or an interrupted call, at the offset of the first byte not yet
// written. On failure a first part of the text may already be in the file.
bool PWriteAll(int aFd, std::string_view aText, off_t aOffset) {
  size_t done = 0;
  while (done < aText.size()) {
    const ssize_t n = pwrite(aFd, aText.data() + done, aText.size() - done, aOffset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A return of 0 does not set errno, so one is supplied for the caller to report.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// fBuffer holds the bytes read just before fPos, fAt is the first of them not handed out, and
// fStart is the file offset where the current line begins. The returned view points into fBuffer
// and is valid only until the next call; it is set for rLine alone.
TLineReader::TResult TLineReader::Next(std::string_view& aLine, off_t& aBegin, off_t& aAfter) {
  for (;;) {
    const size_t nl = fBuffer.find('\n', fAt);
    if (nl != std::string::npos) {
      const size_t start = fAt;
      fAt = nl + 1;
      aBegin = fStart;
      // The unread rest of the buffer is taken off the read position: with fPos 100, 40 bytes held
      // and fAt 25, 15 are unread and the next line begins at 85.
      aAfter = fPos - static_cast<off_t>(fBuffer.size() - fAt);
      fStart = aAfter;
      // This line end closes a line whose start was thrown away. fStart was left alone meanwhile,
      // so aBegin and aAfter still span the whole of it.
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
      // Moves the unfinished line to the front, so that the next chunk completes it.
      fBuffer.erase(0, fAt);
    }
    fAt = 0;
    // Bytes left without a line end are reported once as rCut; the call after that finds nothing
    // left and returns rEnd.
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

// aOut is reused between lines and only kind and missingBefore are reset. The other members may be
// left from an earlier line and count only for the kind that sets them.
void TClassifier::Classify(std::string_view aLine, TLine& aOut) {
  aOut.kind = TLine::lRefused;
  aOut.missingBefore = 0;
  // Neither letter is among the kind letters, so these lines cannot be mistaken for writes. A bare
  // "D" and tab falls through to DecodeLine, which refuses it.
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
    // Row 41 of episode 3 is "R", "3" and "41" between tabs. The rest after the second tab must be
    // one number, so a further field is refused.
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
    // After 7, a write numbered 10 means two are missing. While maxSeq is 0 there is nothing to
    // compare with, so no gap is counted.
    if (maxSeq > 0) aOut.missingBefore = aOut.write.Seq - maxSeq - 1;
    maxSeq = aOut.write.Seq;
  }
  aOut.kind = TLine::lWrite;
}

// If the newest totals of an episode begin at offset 300, its totals line at 100 no longer waits.
// An episode absent from the map counts as waiting.
bool Waits(const TLine& aLine, off_t aBegin, uint64_t aLanded, const std::map<int32_t, off_t>& aNewestTotals) {
  if (aLine.kind != TLine::lWrite || aLine.state.done || aLine.write.Seq <= aLanded) return false;
  if (aLine.write.Kind != TStoreWrite::wkChargeTotals) return true;
  const auto newest = aNewestTotals.find(aLine.write.Episode);
  return newest == aNewestTotals.end() || newest->second == aBegin;
}

}  // namespace pending

// Accepts text with at most one "%d" and no other percent sign: "%d rows" and plain text pass,
// while "100%", "%s", "%%" and two "%d" do not.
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

// The line comes back without a line end. Charge totals with number 12, episode 3, 1.5 and 18 in
// batch 12 give, after the letter, 12, 3, 1.5, 18, 0000000000000012 and 0000000000.
std::string EncodeStoreWrite(const TStoreWrite& w, uint64_t aBatch) {
  std::string line(1, pending::kKinds[w.Kind]);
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
        // A float widened to double is written in full, as 0.10000000149011612 for 0.1f, and
        // narrows back to the same float in ReadFloat.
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
  // An unknown offset is left out rather than written empty, because DecodeLine tells its presence
  // by the number of fields.
  if (w.UtcOffset && HasLocalTime(w.Kind)) AppendNumber(line, int64_t{*w.UtcOffset});
  line += '\t';
  line += pending::FixedFields(aBatch, MakesRow(w.Kind) ? w.Row : 0);
  return line;
}

// An upper bound, not the exact size: texts that the kind does not write are counted too, each
// with at least its tab.
size_t EncodedSizeBound(const TStoreWrite& w) {
  // Sixteen fields at most (the offset of a local time included), none of the numbers longer than
  // 25 characters with its tab, and the two fields of fixed width.
  return 1 + 16 * 25 + pending::kFieldsSize + FieldSize(w.BatteryLabel) + FieldSize(w.StringLabel) +
         FieldSize(w.CellLabel) + FieldSize(w.AlarmType) + FieldSize(w.LandedLog) + FieldSize(w.BatteryName);
}

// aDone and aBatch may be null and are set only on success. The batch is 0 for a line without the
// fields of fixed width.
bool DecodeStoreWrite(std::string_view aLine, TStoreWrite& aWrite, std::string& aError, bool* aDone,
                      uint64_t* aBatch) {
  pending::TLineState state;
  if (!pending::DecodeLine(aLine, aWrite, aError, state)) return false;
  if (aDone) *aDone = state.done;
  if (aBatch) *aBatch = state.batch;
  return true;
}

// aError is an errno value, passed in so that later calls cannot change it before the text is
// made.
TPendingStatus TPendingStatus::Failed(std::string aWhat, int aError) {
  TPendingStatus s;
  s.ok = false;
  s.error = aError;
  s.what = std::move(aWhat) + ": " + std::strerror(aError);
  return s;
}
