// The pending file on its own: every kind of write, an episode's row and a note read back as they
// were written; lines that a kill cut, doubled, or that carry numbers out of range or text that is
// not UTF-8 are refused and counted, never taken; a huge file is read up to the bound, the rest
// waiting on disk in order; a rewrite that the disk refuses leaves the old file as it was; and a
// seeded fuzz of damaged files, whose every taken write is one a writer could have made.

#include <gtest/gtest.h>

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

// Every field a line carries.
void ExpectSame(const TStoreWrite& a, const TStoreWrite& b) {
  EXPECT_EQ(a.Kind, b.Kind);
  EXPECT_EQ(a.Seq, b.Seq);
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
}

std::string FileOf(const std::vector<TStoreWrite>& aWrites, const std::string& aExtra = {}) {
  std::string text = std::string(TPendingFile::kHeader) + "\n";
  for (const TStoreWrite& w : aWrites) text += EncodeStoreWrite(w) + "\n";
  return text + aExtra;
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
  // The line form alone, and the file: written whole by a keep, then taken at the next start.
  for (const TStoreWrite& w : SampleWrites()) {
    const std::string line = EncodeStoreWrite(w);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_LE(line.size(), EncodedSizeBound(w));
    TStoreWrite back;
    std::string error;
    ASSERT_TRUE(DecodeStoreWrite(line, back, error)) << line << ": " << error;
    ExpectSame(back, w);
  }
  // Lines that are no writes, or carry a pattern that would read more than the count.
  for (const char* bad : {"", "X\t1", "A\t1\t2", "C\t1\t4\t1.0\tclosed %s", "C\t1\t9\t1.0\t", "S\t0\t1\t0\t1\t1\tx",
                          "T\t1\t1\tnan\t1", "A\t1\t1\tb\\q\t1\ts\t1\t1\tc\t1\tHV\t1\t1\t1\t1"}) {
    TStoreWrite w;
    std::string error;
    EXPECT_FALSE(DecodeStoreWrite(bad, w, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  TPendingFile writer(path());
  ASSERT_TRUE(writer.Take(10000).status.ok);
  std::string head = "R\t" + std::to_string(INT32_MAX) + "\t41\n";
  for (const TStoreWrite& w : SampleWrites()) head += EncodeStoreWrite(w) + "\n";
  ASSERT_TRUE(writer.Rewrite(head, "").ok);
  ASSERT_TRUE(writer.Append("D\t7").ok);
  writer.Close();

  TPendingFile reader(path());
  const TPendingFile::TTaken taken = reader.Take(10000);
  ASSERT_TRUE(taken.status.ok) << taken.status.what;
  EXPECT_EQ(taken.refused, 0u) << taken.firstRefusal;
  const std::vector<TStoreWrite> sample = SampleWrites();
  ASSERT_EQ(taken.writes.size(), sample.size() - 1);  // the first one landed
  for (size_t i = 0; i < taken.writes.size(); ++i) ExpectSame(taken.writes[i], sample[i + 1]);
  EXPECT_TRUE(taken.writes[0].Once);
  EXPECT_FALSE(taken.writes[1].Once);
  EXPECT_EQ(taken.episodeRows, (std::map<int32_t, int32_t>{{INT32_MAX, 41}}));
  EXPECT_EQ(taken.lastSeq, 12u);
  EXPECT_EQ(taken.lastEpisode, INT32_MAX);
}

// One damaged file each: what is refused, and which writes (by number) are still taken.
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
    std::vector<uint64_t> taken;
    size_t refused;
    size_t missing;
  };
  const Case cases[] = {
      {"a last line cut by a kill", start + "\n" + end.substr(0, 20), {7}, 1, 0},
      {"a doubled line", start + "\n" + start + "\n" + end + "\n", {7, 8}, 1, 0},
      {"newer totals of a waiting number", start + "\n" + totals + "\n" + with(totals, "\t1e-300\t", "\t2.5\t") + "\n",
       {7, 11, 11}, 0, 3},
      {"a number beyond 64 bits", with(start, "A\t7\t", "A\t18446744073709551615\t") + "\n" + end + "\n", {8}, 1, 0},
      {"a number beyond the writer's", with(start, "A\t7\t", "A\t4503599627370497\t") + "\n" + end + "\n", {8}, 1, 0},
      {"number 0", with(start, "A\t7\t", "A\t0\t") + "\n" + end + "\n", {8}, 1, 0},
      {"an episode beyond 32 bits", with(totals, "\t2147483647\t", "\t2147483648\t") + "\n" + end + "\n", {8}, 1, 0},
      {"an episode 0", with(totals, "\t2147483647\t", "\t0\t") + "\n" + end + "\n", {8}, 1, 0},
      {"a label that is not UTF-8", with(start, "Bank", "B\xE4nk") + "\n" + with(start, "Zelle", "Z\xFF\xFElle") + "\n" +
                                        end + "\n",
       {8}, 2, 0},
      {"a type that is not UTF-8", with(end, "\tHV\t", "\tH\xC3V\t") + "\n" + end + "\n", {8}, 1, 0},
      {"a log line with another directive", with(close, "%d", "%s") + "\n" + end + "\n", {8}, 1, 0},
      {"a note beyond every write", start + "\nD\t99\n" + end + "\n", {7, 8}, 1, 0},
      {"a note of a later write", start + "\nD\t8\n" + end + "\n", {7, 8}, 1, 0},
      {"a missing line", start + "\n" + close + "\n", {7, 9}, 0, 1},
      {"a line longer than any write", start + "\n" + std::string(TPendingFile::kMaxLine + 10, 'x') + "\n" + end + "\n",
       {7, 8}, 1, 0},
      {"a row out of range", start + "\nR\t-1\t5\nR\t1\t99999999999\nR\t1\n" + end + "\n", {7, 8}, 3, 0},
      {"a time beyond the year 9999", with(close, "\t45000.123456789\t", "\t3e6\t") + "\n" + end + "\n", {8}, 1, 0},
      {"a value beyond a float", with(start, "\t13.800000190734863\t", "\t1e39\t") + "\n" + end + "\n", {8}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TPendingFile::TTaken taken = TakeFrom(std::string(TPendingFile::kHeader) + "\n" + c.body);
    EXPECT_TRUE(taken.status.ok) << taken.status.what;
    std::vector<uint64_t> seqs;
    for (const TStoreWrite& w : taken.writes) seqs.push_back(w.Seq);
    EXPECT_EQ(seqs, c.taken);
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
    EXPECT_EQ(twice.writes.size(), c.taken.size());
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
  std::string text = std::string(TPendingFile::kHeader) + "\n";
  const uint64_t count = 60000;
  for (uint64_t seq = 1; seq <= count; ++seq) {
    w.Seq = seq;
    w.ProbeNumber = static_cast<int32_t>(seq % 1000);
    text += EncodeStoreWrite(w) + "\n";
  }
  text += "D\t100\n";  // the first hundred landed
  const size_t bound = 10000;
  const TPendingFile::TTaken taken = TakeFrom(text, bound);
  ASSERT_TRUE(taken.status.ok) << taken.status.what;
  ASSERT_EQ(taken.writes.size(), bound);
  EXPECT_EQ(taken.beyond, count - 100 - bound);
  EXPECT_EQ(file->Beyond(), taken.beyond);
  EXPECT_EQ(taken.writes.front().Seq, 101u);
  EXPECT_TRUE(taken.writes.front().Once);
  uint64_t next = taken.writes.back().Seq + 1;
  // The rest comes in the order it was kept, a bound at a time; a keep in between moves it along.
  bool kept = false;
  while (file->Beyond() > 0) {
    TPendingStatus status;
    const std::vector<TStoreWrite> more = file->TakeBeyond(bound, status);
    ASSERT_TRUE(status.ok) << status.what;
    ASSERT_FALSE(more.empty());
    ASSERT_LE(more.size(), bound);
    for (const TStoreWrite& m : more) ASSERT_EQ(m.Seq, next++);
    if (!kept && file->Beyond() < count / 2) {
      ASSERT_TRUE(file->Rewrite("", "").ok);
      kept = true;
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(next, count + 1);
}

// A rewrite that the disk refuses (a file-size limit, as a full disk) leaves the old file as it
// was, and its writes beyond the bound are still read from it; an empty file is written in place.
TEST_F(PendingFile, ARefusedRewriteLeavesTheOldFileAsItWas) {
  std::vector<TStoreWrite> writes = SampleWrites();
  const std::string text = FileOf(writes);
  qmtest::WriteFile(path(), text);
  file = std::make_unique<TPendingFile>(path());
  TPendingFile::TTaken taken;
  {
    qmtest::ScopedFullDisk full;
    taken = file->Take(2);
  }
  EXPECT_FALSE(taken.status.ok);
  EXPECT_TRUE(file->Stale());
  EXPECT_EQ(qmtest::ReadFile(path()), text);
  EXPECT_FALSE(fs::exists(path() + ".new"));
  ASSERT_EQ(taken.writes.size(), 2u);
  EXPECT_FALSE(file->Append("D\t7").ok);  // never after what a stop may have cut
  {
    qmtest::ScopedFullDisk full;
    EXPECT_FALSE(file->Rewrite("", "").ok);
  }
  EXPECT_EQ(qmtest::ReadFile(path()), text);
  TPendingStatus status;
  const std::vector<TStoreWrite> rest = file->TakeBeyond(100, status);
  ASSERT_TRUE(status.ok);
  ASSERT_EQ(rest.size(), writes.size() - 2);
  EXPECT_EQ(rest.front().Seq, writes[2].Seq);
  // Nothing waits: the file is emptied (a limit on growth allows that), and then written in place.
  {
    qmtest::ScopedFullDisk full;
    EXPECT_TRUE(file->Clear().ok);
  }
  EXPECT_EQ(qmtest::ReadFile(path()), "");
  ASSERT_TRUE(file->Rewrite(EncodeStoreWrite(writes[0]) + "\n", "").ok);
  EXPECT_EQ(qmtest::ReadFile(path()), FileOf({writes[0]}));
}

// Damaged files of every kind: whatever is taken is a write a writer could have made, in rising
// order (but newer totals), and the file rewritten from it reads back the same, with nothing refused.
TEST_F(PendingFile, AnyDamagedFileIsTakenAsFarAsItGoes) {
  std::string text = FileOf(SampleWrites(), "R\t3\t12\nD\t8\n");
  std::mt19937 rng(qmtest::FuzzSeed(93));
  const std::string specials = "\t\n\\%ACDEFRST0123456789-e.\xFF\xC3\x80";
  const char* hostile[] = {"18446744073709551616", "2147483648", "-9223372036854775809", "1e999", "nan", "0x10",
                           "\xF0\x9F\x98", "\xED\xA0\x80"};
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
      ASSERT_TRUE(w.Seq > last || w.Kind == TStoreWrite::wkChargeTotals);
      last = std::max(last, w.Seq);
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
    for (size_t k = 0; k < all.size(); ++k) ASSERT_EQ(EncodeStoreWrite(twice.writes[k]), EncodeStoreWrite(all[k]));
  }
}

}  // namespace
