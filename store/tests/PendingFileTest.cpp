// The pending file on its own: every kind of write, an episode's row and a note read back as they
// were written; lines that a kill cut, doubled, or that carry numbers out of range or text that is
// not UTF-8 are refused and counted, never taken; only an episode's newest totals are taken; a
// batch sent before a stop is found again, also after another stop; a huge file is read up to the
// bound, the rest waiting on disk in order; a file numbered at its bound is renumbered; a note is
// made in place where the file may not grow; a rewrite that the disk refuses leaves the old file,
// which takes the rows that come after its own; a rename whose file cannot be opened again loses
// nothing; and a seeded fuzz of damaged files, whose every taken write is one a writer could have
// made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/tests/StoreTestSupport.h"
#include "store/uPendingFile.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using storetest::SampleWrites;
using storetest::ScopedSizeLimit;

// Every field a line carries but its number.
void ExpectSame(const TStoreWrite& a, const TStoreWrite& b) {
  EXPECT_EQ(a.Kind, b.Kind);
  EXPECT_EQ(a.BatteryLabel, b.BatteryLabel);
  EXPECT_EQ(a.StringLabel, b.StringLabel);
  EXPECT_EQ(a.CellLabel, b.CellLabel);
  EXPECT_EQ(a.AlarmType, b.AlarmType);
  EXPECT_EQ(a.BatteryNo, b.BatteryNo);
  EXPECT_EQ(a.StringNo, b.StringNo);
  EXPECT_EQ(a.BlkFr, b.BlkFr);
  EXPECT_EQ(a.BlkTo, b.BlkTo);
  EXPECT_EQ(a.ProbeNumber, b.ProbeNumber);
  EXPECT_EQ(a.TimeStamp, b.TimeStamp);
  EXPECT_EQ(a.HighLimit, b.HighLimit);
  EXPECT_EQ(a.LowLimit, b.LowLimit);
  EXPECT_EQ(a.Value, b.Value);
  EXPECT_EQ(a.UserEnded, b.UserEnded);
  EXPECT_EQ(a.Style, b.Style);
  EXPECT_EQ(a.LandedLog, b.LandedLog);
  EXPECT_EQ(a.Episode, b.Episode);
  EXPECT_EQ(a.ChargeType, b.ChargeType);
  EXPECT_EQ(a.BatteryName, b.BatteryName);
  EXPECT_EQ(a.AmpHours, b.AmpHours);
  EXPECT_EQ(a.WattHours, b.WattHours);
  EXPECT_EQ(a.Time.value, b.Time.value);
  EXPECT_EQ(a.UtcOffset, b.UtcOffset);
}

// A line as the first version of the file wrote it: without the two fields of fixed width.
std::string FirstVersion(const std::string& aLine) { return aLine.substr(0, aLine.size() - 28); }
// A write as the first version wrote it, which kept no offset of a local time either.
std::string FirstVersion(TStoreWrite aWrite) {
  aWrite.UtcOffset.reset();
  return FirstVersion(EncodeStoreWrite(aWrite));
}

std::string FileOf(const std::vector<TStoreWrite>& aWrites, const std::string& aExtra = {}) {
  std::string text = std::string(TPendingFile::kHeader) + "\n";
  for (const TStoreWrite& w : aWrites) text += EncodeStoreWrite(w) + "\n";
  return text + aExtra;
}

std::string KindsOf(const std::vector<TStoreWrite>& aWrites) {
  std::string kinds;
  for (const TStoreWrite& w : aWrites) kinds += "AECSTF"[w.Kind];
  return kinds;
}

class PendingFile : public ::testing::Test {
 protected:
  std::string path() const { return (dir / "quellmark.db3-pending").string(); }
  TPendingFile::TTaken TakeFrom(const std::string& aText, size_t aBound = 10000) {
    qmtest::WriteFile(path(), aText);
    file = std::make_unique<TPendingFile>(path());
    return file->Take(aBound);
  }
  qmtest::TempDir dir;
  std::unique_ptr<TPendingFile> file;
};

TEST_F(PendingFile, WhatIsKeptReadsBackAsItWasWritten) {
  // The line form alone, both ways, with a batch's notes and without.
  for (const TStoreWrite& w : SampleWrites()) {
    for (uint64_t batch : {uint64_t{0}, uint64_t{12}, TStoreWrite::kMaxSeq}) {
      TStoreWrite sent = w;
      sent.Row = 2147483647;
      const std::string line = EncodeStoreWrite(sent, batch);
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_LE(line.size(), EncodedSizeBound(sent));
      TStoreWrite back;
      std::string error;
      bool done = true;
      uint64_t backBatch = 1;
      ASSERT_TRUE(DecodeStoreWrite(line, back, error, &done, &backBatch)) << line << ": " << error;
      ExpectSame(back, w);
      EXPECT_EQ(back.Seq, w.Seq);
      EXPECT_FALSE(done);
      EXPECT_EQ(backBatch, batch);
      // Only starts keep the row they made.
      const bool makesRow = w.Kind == TStoreWrite::wkAlarmStart || w.Kind == TStoreWrite::wkChargeStart;
      EXPECT_EQ(back.Row, makesRow ? 2147483647 : 0);
      // The small letter: landed.
      std::string noted = line;
      noted[0] = static_cast<char>(noted[0] | 0x20);
      ASSERT_TRUE(DecodeStoreWrite(noted, back, error, &done)) << error;
      EXPECT_TRUE(done);
      // The forms of the builds before: without the offset of a local time (taken as unknown), and
      // the first version's without the two fields of fixed width either.
      TStoreWrite older = sent;
      older.UtcOffset.reset();
      const std::string olderLine = EncodeStoreWrite(older, batch);
      ASSERT_TRUE(DecodeStoreWrite(olderLine, back, error, &done, &backBatch)) << error;
      ExpectSame(back, older);
      EXPECT_EQ(backBatch, batch);
      ASSERT_TRUE(DecodeStoreWrite(FirstVersion(olderLine), back, error, &done, &backBatch)) << error;
      ExpectSame(back, older);
      EXPECT_EQ(back.Row, 0);
      EXPECT_EQ(backBatch, 0u);
    }
  }
  // Lines that are no writes, or carry a pattern that would read more than the count, or fields of
  // another width than the notes have.
  const std::string start = EncodeStoreWrite(SampleWrites()[0]);
  for (const std::string& bad : {std::string(), std::string("X\t1"), std::string("A\t1\t2"),
                                 std::string("C\t1\t4\t1.0\tclosed %s"), std::string("C\t1\t9\t1.0\t"),
                                 std::string("S\t0\t1\t0\t1\t1\tx"), std::string("T\t1\t1\tnan\t1"),
                                 std::string("A\t1\t1\tb\\q\t1\ts\t1\t1\tc\t1\tHV\t1\t1\t1\t1"),
                                 start.substr(0, start.size() - 1), start + "0", FirstVersion(start) + "\t1\t0",
                                 start.substr(0, start.size() - 28) + "\t4503599627370497\t0000000000",
                                 start.substr(0, start.size() - 10) + "2147483648"}) {
    TStoreWrite w;
    std::string error;
    EXPECT_FALSE(DecodeStoreWrite(bad, w, error)) << bad;
    EXPECT_FALSE(error.empty());
  }

  // The file: kept whole, one write noted, then taken at the next start.
  TPendingFile writer(path());
  ASSERT_TRUE(writer.Take(10000).status.ok);
  std::deque<TStoreWrite> kept;
  for (const TStoreWrite& w : SampleWrites()) kept.push_back(w);
  ASSERT_TRUE(writer.KeepAll({}, kept, {{INT32_MAX, 41}}).ok);
  EXPECT_EQ(writer.HeldCount(), kept.size());
  const uint64_t first = kept.front().Seq;
  ASSERT_TRUE(writer.Done({&first, 1}).ok);
  EXPECT_FALSE(writer.Holds(first));
  writer.Close();

  TPendingFile reader(path());
  const TPendingFile::TTaken taken = reader.Take(10000);
  ASSERT_TRUE(taken.status.ok) << taken.status.what;
  EXPECT_EQ(taken.refused, 0u) << taken.firstRefusal;
  const std::vector<TStoreWrite> sample = SampleWrites();
  ASSERT_EQ(taken.writes.size(), sample.size() - 1);  // the first one landed
  for (size_t i = 0; i < taken.writes.size(); ++i) {
    ExpectSame(taken.writes[i], sample[i + 1]);
    EXPECT_EQ(taken.writes[i].Seq, i + 1);  // numbered from 1 again
    EXPECT_FALSE(taken.writes[i].Once);     // nothing was sent
  }
  EXPECT_EQ(taken.episodeRows, (std::map<int32_t, int32_t>{{INT32_MAX, 41}}));
  EXPECT_EQ(taken.lastSeq, sample.size() - 1);
  EXPECT_EQ(taken.lastEpisode, INT32_MAX);
}

// One damaged file each: what is refused, and which writes (by kind; each kind once in the sample)
// are still taken.
TEST_F(PendingFile, LinesThatNoWriterMakesAreRefusedAndCounted) {
  const std::vector<TStoreWrite> sample = SampleWrites();
  const std::string start = EncodeStoreWrite(sample[0]), end = EncodeStoreWrite(sample[1]);
  const std::string close = EncodeStoreWrite(sample[2]), totals = EncodeStoreWrite(sample[4]);
  auto with = [](std::string line, const std::string& from, const std::string& to) {
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  struct Case {
    const char* what;
    std::string body;
    const char* taken;
    size_t refused;
    size_t missing;
  };
  const Case cases[] = {
      {"a last line cut by a kill", start + "\n" + end.substr(0, 20), "A", 1, 0},
      {"a doubled line", start + "\n" + start + "\n" + end + "\n", "AE", 1, 0},
      {"a number beyond 64 bits", with(start, "A\t7\t", "A\t18446744073709551615\t") + "\n" + end + "\n", "E", 1, 0},
      {"a number beyond the writer's", with(start, "A\t7\t", "A\t4503599627370497\t") + "\n" + end + "\n", "E", 1, 0},
      {"number 0", with(start, "A\t7\t", "A\t0\t") + "\n" + end + "\n", "E", 1, 0},
      {"an episode beyond 32 bits", with(totals, "\t2147483647\t", "\t2147483648\t") + "\n" + end + "\n", "E", 1, 0},
      {"an episode 0", with(totals, "\t2147483647\t", "\t0\t") + "\n" + end + "\n", "E", 1, 0},
      {"a label that is not UTF-8", with(start, "Bank", "B\xE4nk") + "\n" + with(start, "Zelle", "Z\xFF\xFElle") + "\n" +
                                        end + "\n",
       "E", 2, 0},
      {"a type that is not UTF-8", with(end, "\tHV\t", "\tH\xC3V\t") + "\n" + end + "\n", "E", 1, 0},
      {"a log line with another directive", with(close, "%d", "%s") + "\n" + end + "\n", "E", 1, 0},
      {"a note beyond every write", start + "\nD\t99\n" + end + "\n", "AE", 1, 0},
      {"a note of a later write", start + "\nD\t8\n" + end + "\n", "AE", 1, 0},
      {"a missing line", start + "\n" + close + "\n", "AC", 0, 1},
      {"a line longer than any write", start + "\n" + std::string(TPendingFile::kMaxLine + 10, 'x') + "\n" + end + "\n",
       "AE", 1, 0},
      {"a row out of range", start + "\nR\t-1\t5\nR\t1\t99999999999\nR\t1\n" + end + "\n", "AE", 3, 0},
      {"a time beyond the year 9999", with(close, "\t45000.123456789\t", "\t3e6\t") + "\n" + end + "\n", "E", 1, 0},
      {"a value beyond a float", with(start, "\t13.800000190734863\t", "\t1e39\t") + "\n" + end + "\n", "E", 1, 0},
      {"an offset of a day", with(start, "\t7200\t", "\t86400\t") + "\n" + end + "\n", "E", 1, 0},
      {"an offset that is no number", with(start, "\t7200\t", "\t+2h\t") + "\n" + end + "\n", "E", 1, 0},
      {"an offset on a close", with(close, "database.\t", "database.\t3600\t") + "\n" + end + "\n", "E", 1, 0},
      {"a landed write", with(start, "A\t", "a\t") + "\n" + end + "\n", "E", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TPendingFile::TTaken taken = TakeFrom(std::string(TPendingFile::kHeader) + "\n" + c.body);
    EXPECT_TRUE(taken.status.ok) << taken.status.what;
    EXPECT_EQ(KindsOf(taken.writes), c.taken);
    EXPECT_EQ(taken.refused, c.refused) << taken.firstRefusal;
    EXPECT_EQ(taken.refused > 0, !taken.firstRefusal.empty());
    EXPECT_EQ(taken.missing, c.missing);
    // Rewritten whole: nothing cut or refused is left to be appended after.
    const std::string now = qmtest::ReadFile(path());
    EXPECT_TRUE(now.empty() || now.back() == '\n');
    file.reset();
    TPendingFile again(path());
    const TPendingFile::TTaken twice = again.Take(10000);
    EXPECT_EQ(twice.refused, 0u) << twice.firstRefusal;
    EXPECT_EQ(KindsOf(twice.writes), c.taken);
  }
}

// An episode's totals: whatever else the file holds (older lines of the same number from the first
// version, whose note covered them all; older lines whose note failed), only the newest is taken,
// once, and none when the newest landed (an older one would take the row back to older totals).
TEST_F(PendingFile, OnlyTheNewestTotalsOfAnEpisodeAreTaken) {
  TStoreWrite totals = SampleWrites()[4];
  auto at = [&](uint64_t aSeq, double aAmpHours) {
    TStoreWrite w = totals;
    w.Seq = aSeq;
    w.AmpHours = aAmpHours;
    return EncodeStoreWrite(w);
  };
  auto landed = [](std::string aLine) {
    aLine[0] = static_cast<char>(aLine[0] | 0x20);
    return aLine;
  };
  TStoreWrite other = SampleWrites()[0];
  other.Seq = 2;
  struct Case {
    const char* what;
    std::string text;
    const char* kinds;
    double newest;  // the totals taken
  };
  const Case cases[] = {
      {"one number, three lines (first version)",
       std::string(TPendingFile::kHeaderV1) + "\n" + FirstVersion(at(1, -0.1)) + "\n" + FirstVersion(at(1, -0.2)) +
           "\n" + FirstVersion(at(1, -0.3)) + "\n" + FirstVersion(other) + "\n",
       "TA", -0.3},
      {"three numbers", std::string(TPendingFile::kHeader) + "\n" + at(1, -0.1) + "\n" + EncodeStoreWrite(other) +
                            "\n" + at(3, -0.2) + "\n" + at(4, -0.3) + "\n",
       "AT", -0.3},
      {"an older one waiting, the newest landed",
       std::string(TPendingFile::kHeader) + "\n" + at(1, -0.1) + "\n" + EncodeStoreWrite(other) + "\n" +
           landed(at(3, -0.2)) + "\n",
       "A", 0},
      {"an older one waiting, a newer one landed, the newest waiting",
       std::string(TPendingFile::kHeader) + "\n" + at(1, -0.1) + "\n" + EncodeStoreWrite(other) + "\n" +
           landed(at(3, -0.2)) + "\n" + at(4, -0.3) + "\n",
       "AT", -0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TPendingFile::TTaken taken = TakeFrom(c.text);
    EXPECT_EQ(taken.refused, 0u) << taken.firstRefusal;
    ASSERT_EQ(KindsOf(taken.writes), c.kinds);
    for (const TStoreWrite& w : taken.writes) {
      if (w.Kind == TStoreWrite::wkChargeTotals) {
        EXPECT_EQ(w.AmpHours, c.newest);
      }
    }
    // Rewritten: the older ones are gone from the file.
    file.reset();
    TPendingFile again(path());
    EXPECT_EQ(KindsOf(again.Take(10000).writes), c.kinds);
    const std::string now = qmtest::ReadFile(path());
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), static_cast<long>(std::strlen(c.kinds)) + 1) << now;
  }
  // Where the file cannot be rewritten and stays as it was, an older line that waits behind a newer
  // one is noted in place: no line of it says it waits after the newest landed.
  {
    const std::string text = std::string(TPendingFile::kHeader) + "\n" + at(1, -0.1) + "\n" +
                             EncodeStoreWrite(other) + "\n" + at(3, -0.3) + "\n";
    qmtest::WriteFile(path(), text);
    file = std::make_unique<TPendingFile>(path());
    qmtest::ScopedReadOnlyFolder readOnly(dir.path());
    ASSERT_TRUE(readOnly.ok());
    const TPendingFile::TTaken taken = file->Take(10000);
    EXPECT_FALSE(taken.status.ok);
    ASSERT_EQ(KindsOf(taken.writes), "AT");
    EXPECT_EQ(qmtest::ReadFile(path()), landed(at(1, -0.1)).insert(0, std::string(TPendingFile::kHeader) + "\n") +
                                            "\n" + EncodeStoreWrite(other) + "\n" + at(3, -0.3) + "\n");
  }
}

// A batch whose notes were made before its commit and a stop came before the notes that it landed:
// the next start takes it whole, marked Once, with the rows its starts made; a second stop before
// it is settled finds it again; the rows of an earlier batch that was rolled back say nothing.
TEST_F(PendingFile, ABatchSentBeforeAStopIsFoundAgain) {
  std::deque<TStoreWrite> writes;
  for (const TStoreWrite& w : SampleWrites()) writes.push_back(w);
  TPendingFile writer(path());
  ASSERT_TRUE(writer.Take(10000).status.ok);
  ASSERT_TRUE(writer.KeepAll({}, writes, {}).ok);
  std::vector<uint64_t> seqs;
  for (const TStoreWrite& w : writes) seqs.push_back(w.Seq);
  // An attempt with all six, rolled back; then one with the first four, whose commit came.
  const int32_t rolledBack[] = {90, 0, 0, 91, 0, 0};
  ASSERT_TRUE(TPendingFile::MarkFlight(writer.Flight(seqs), 6, rolledBack).ok);
  const int32_t rows[] = {17, 0, 0, 5, 0, 0};
  ASSERT_TRUE(TPendingFile::MarkFlight(writer.Flight(seqs), 4, rows).ok);
  writer.Close();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TPendingFile reader(path());
    const TPendingFile::TTaken taken = reader.Take(2);  // the batch goes whole into memory
    ASSERT_TRUE(taken.status.ok);
    ASSERT_EQ(KindsOf(taken.writes), "AECS");
    EXPECT_EQ(taken.beyond, 2u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(taken.writes[i].Once) << i;
    EXPECT_EQ(taken.writes[0].Row, 17);
    EXPECT_EQ(taken.writes[3].Row, 5);
    TPendingStatus status;
    const std::vector<TStoreWrite> rest = reader.TakeBeyond(10, status);
    ASSERT_EQ(KindsOf(rest), "TF");
    EXPECT_FALSE(rest[0].Once);
    EXPECT_EQ(rest[0].Seq, 5u);
  }
}

TEST_F(PendingFile, AFileOfAnotherKindIsLeftAsideUntouched) {
  const std::string foreign = "not a pending file\nA\t1\n";
  const TPendingFile::TTaken taken = TakeFrom(foreign);
  EXPECT_TRUE(taken.foreign);
  EXPECT_TRUE(taken.writes.empty());
  EXPECT_EQ(qmtest::ReadFile(path() + ".bad"), foreign);
  EXPECT_EQ(qmtest::ReadFile(path()), "");
}

// Six times the bound of waiting writes: the bound of them in memory, the rest on disk, all in order
// (the writer's test takes the 300,000 writes of 20 MB).
TEST_F(PendingFile, AHugeFileIsTakenUpToTheBoundAndTheRestWaitsOnDisk) {
  TStoreWrite w = SampleWrites()[0];
  w.CellLabel = std::string(20, 'c');
  std::string text = std::string(TPendingFile::kHeaderV1) + "\n";
  const uint64_t count = 60000;
  for (uint64_t seq = 1; seq <= count; ++seq) {
    w.Seq = seq;
    w.ProbeNumber = static_cast<int32_t>(seq);
    text += FirstVersion(w) + "\n";
  }
  text += "D\t100\n";  // the first hundred landed
  const size_t bound = 10000;
  const TPendingFile::TTaken taken = TakeFrom(text, bound);
  ASSERT_TRUE(taken.status.ok) << taken.status.what;
  ASSERT_EQ(taken.writes.size(), bound);
  EXPECT_EQ(taken.beyond, count - 100 - bound);
  EXPECT_EQ(file->Beyond(), taken.beyond);
  EXPECT_EQ(taken.writes.front().ProbeNumber, 101);
  EXPECT_EQ(taken.writes.front().Seq, 1u);
  EXPECT_TRUE(taken.writes.front().Once);  // the first version's rule
  EXPECT_FALSE(taken.writes[1].Once);
  int32_t next = taken.writes.back().ProbeNumber + 1;
  uint64_t nextSeq = taken.writes.back().Seq + 1;
  // The rest comes in the order it was kept, a bound at a time; a rewrite in between moves it along.
  bool rewritten = false;
  while (file->Beyond() > 0) {
    TPendingStatus status;
    const std::vector<TStoreWrite> more = file->TakeBeyond(bound, status);
    ASSERT_TRUE(status.ok) << status.what;
    ASSERT_FALSE(more.empty());
    ASSERT_LE(more.size(), bound);
    for (const TStoreWrite& m : more) {
      ASSERT_EQ(m.ProbeNumber, next++);
      ASSERT_EQ(m.Seq, nextSeq++);
    }
    if (!rewritten && file->Beyond() < count / 2) {
      ASSERT_TRUE(file->Rewrite({}, {}, {}).ok);
      rewritten = true;
    }
  }
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(next, static_cast<int32_t>(count) + 1);
}

// A file whose numbers reach the bound the reader takes (edited or damaged): taken, numbered from 1
// again, and the writes appended after them are taken at the next start, none refused.
TEST_F(PendingFile, AFileNumberedAtItsBoundIsNumberedAgain) {
  std::vector<TStoreWrite> writes = SampleWrites();
  writes.resize(3);
  for (size_t i = 0; i < writes.size(); ++i) writes[i].Seq = TStoreWrite::kMaxSeq - 2 + i;
  TPendingFile::TTaken taken = TakeFrom(FileOf(writes));
  ASSERT_EQ(KindsOf(taken.writes), "AEC");
  EXPECT_EQ(taken.lastSeq, 3u);
  for (TStoreWrite w : SampleWrites()) {
    w.Seq = 100 + w.Seq;  // the writer's numbers, whatever they are
    ASSERT_TRUE(file->Append(w, 0).ok);
  }
  file.reset();
  TPendingFile again(path());
  taken = again.Take(10000);
  EXPECT_EQ(taken.refused, 0u) << taken.firstRefusal;
  EXPECT_EQ(KindsOf(taken.writes), "AECAECSTF");
}

// A file that may grow no further (a full disk, a file-size limit): rows that come are refused,
// and those it holds are still noted as they land, in their own lines, so the next start takes only
// those that wait.
TEST_F(PendingFile, ANoteIsMadeInPlaceWhereTheFileMayNotGrow) {
  std::deque<TStoreWrite> writes;
  for (const TStoreWrite& w : SampleWrites()) writes.push_back(w);
  TPendingFile writer(path());
  ASSERT_TRUE(writer.Take(10000).status.ok);
  ASSERT_TRUE(writer.KeepAll({}, writes, {}).ok);
  {
    ScopedSizeLimit limit(writer.Size());
    EXPECT_FALSE(writer.Append(writes[0], 0).ok);
    const uint64_t landed[] = {writes[0].Seq, writes[1].Seq};
    EXPECT_TRUE(writer.Done(landed).ok);
    EXPECT_FALSE(writer.Holds(writes[1].Seq));
  }
  writer.Close();
  TPendingFile reader(path());
  const TPendingFile::TTaken taken = reader.Take(10000);
  EXPECT_EQ(taken.refused, 0u) << taken.firstRefusal;
  EXPECT_EQ(KindsOf(taken.writes), "CSTF");
}

// A rewrite that the disk refuses (a folder that takes no new file, a file-size limit) leaves the
// old file as it was: its writes beyond the bound are still read from it, and the rows that come
// follow its own (a cut last line trimmed first), so the next start takes them all.
TEST_F(PendingFile, ARefusedRewriteKeepsTheOldFileWhichTakesTheRowsThatCome) {
  std::vector<TStoreWrite> writes = SampleWrites();
  const std::string text = FileOf(writes);
  qmtest::WriteFile(path(), text + EncodeStoreWrite(writes[0]).substr(0, 30));
  file = std::make_unique<TPendingFile>(path());
  TPendingFile::TTaken taken;
  {
    qmtest::ScopedReadOnlyFolder readOnly(dir.path());
    ASSERT_TRUE(readOnly.ok());
    taken = file->Take(2);
    EXPECT_FALSE(taken.status.ok);
    EXPECT_FALSE(fs::exists(path() + ".new"));
    EXPECT_EQ(qmtest::ReadFile(path()), text);  // only the cut line is gone
    ASSERT_EQ(taken.writes.size(), 2u);
    EXPECT_TRUE(file->Appendable());
    TStoreWrite more = writes[5];
    more.Seq = 100;
    ASSERT_TRUE(file->Append(more, 0).ok);
    EXPECT_TRUE(file->Holds(100));
  }
  TPendingStatus status;
  const std::vector<TStoreWrite> rest = file->TakeBeyond(100, status);
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(KindsOf(rest), "CSTF");  // what the old file holds beyond the bound; not this run's
  file.reset();
  TPendingFile again(path());
  taken = again.Take(10000);
  EXPECT_EQ(taken.refused, 0u) << taken.firstRefusal;
  EXPECT_EQ(KindsOf(taken.writes), "AECSTFF");
  // Nothing waits: the file is emptied (a limit on growth allows that), and then kept in place.
  {
    qmtest::ScopedFullDisk full;
    EXPECT_TRUE(again.Clear().ok);
  }
  EXPECT_EQ(qmtest::ReadFile(path()), "");
}

// The calling thread passes no file permission it lacks (as the superuser otherwise would).
class ScopedNoPermissionOverride {
 public:
  ScopedNoPermissionOverride() {
    if (geteuid() != 0) return;
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    active_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ScopedNoPermissionOverride() {
    if (active_) syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// The rewrite at start renames its new file over the old one; when that file cannot be opened again
// (here a process mask that leaves it no permissions), what waits beyond the bound is still read
// from it, and from no other descriptor.
TEST_F(PendingFile, AFileThatCannotBeOpenedAgainAfterTheRenameLosesNothing) {
  std::vector<TStoreWrite> writes = SampleWrites();
  qmtest::WriteFile(path(), FileOf(writes));
  TPendingFile::TTaken taken;
  {
    ScopedNoPermissionOverride noOverride;
    const mode_t mask = umask(0777);
    file = std::make_unique<TPendingFile>(path());
    taken = file->Take(2);
    umask(mask);
  }
  // A file opened meanwhile may take the descriptor number that a closed one had.
  const fs::path other = dir / "other";
  qmtest::WriteFile(other, FileOf({writes[0], writes[0]}));
  const int reused = open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(taken.writes.size(), 2u);
  TPendingStatus status;
  const std::vector<TStoreWrite> rest = file->TakeBeyond(100, status);
  close(reused);
  EXPECT_TRUE(status.ok) << status.what;
  EXPECT_EQ(KindsOf(rest), "CSTF");
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Damaged files of every kind: whatever is taken is a write a writer could have made, numbered in
// order, and the file rewritten from it reads back the same, with nothing refused.
TEST_F(PendingFile, AnyDamagedFileIsTakenAsFarAsItGoes) {
  std::vector<TStoreWrite> sample = SampleWrites();
  std::string text = FileOf(sample, "R\t3\t12\n");
  text += FirstVersion(sample[0]) + "\nD\t8\n";
  std::mt19937 rng(qmtest::FuzzSeed(93));
  const std::string specials = "\t\n\\%ACDEFRSTacdefst0123456789-e.\xFF\xC3\x80";
  const char* hostile[] = {"18446744073709551616", "2147483648", "-9223372036854775809", "1e999", "nan", "0x10",
                           "\xF0\x9F\x98", "\xED\xA0\x80", "0000000000000012\t0000000017"};
  for (int i = 0; i < 300; ++i) {
    std::string damaged = qmtest::Mutate(text, rng, specials);
    // Hostile numbers and bytes at random places, doubled lines, and now and then a huge piece.
    if (rng() % 3 == 0) damaged.insert(rng() % damaged.size(), hostile[rng() % std::size(hostile)]);
    if (rng() % 4 == 0) {
      const size_t at = damaged.find('\n', rng() % damaged.size());
      if (at != std::string::npos) damaged += damaged.substr(at + 1, damaged.find('\n', at + 1) - at);
    }
    if (i % 50 == 0) damaged.insert(rng() % damaged.size(), std::string(TPendingFile::kMaxLine + rng() % 5000, 'A'));
    const TPendingFile::TTaken taken = TakeFrom(damaged, 1 + rng() % 8);
    uint64_t last = 0;
    for (const TStoreWrite& w : taken.writes) {
      TStoreWrite back;
      std::string error;
      ASSERT_TRUE(DecodeStoreWrite(EncodeStoreWrite(w), back, error)) << error;
      ASSERT_EQ(w.Seq, last + 1);
      last = w.Seq;
    }
    std::vector<TStoreWrite> all = taken.writes;
    TPendingStatus status;
    for (TStoreWrite& w : file->TakeBeyond(1000, status)) all.push_back(std::move(w));
    file.reset();
    if (taken.foreign) continue;
    TPendingFile again(path());
    const TPendingFile::TTaken twice = again.Take(1000);
    ASSERT_EQ(twice.refused, 0u) << twice.firstRefusal;
    ASSERT_EQ(twice.writes.size(), all.size());
    for (size_t k = 0; k < all.size(); ++k) {
      ASSERT_EQ(EncodeStoreWrite(twice.writes[k]), EncodeStoreWrite(all[k]));
      ASSERT_EQ(twice.writes[k].Once, all[k].Once);
    }
  }
}

}  // namespace
