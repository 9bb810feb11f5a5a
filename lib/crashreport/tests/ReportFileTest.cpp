// The report file: the readers of header fields and sections, a new file, duplicate counts, the
// merge rules of exceptions and frozen reports, the size limit against a Python model of the cut,
// the per-user fallback, and a fuzz of damaged files.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "lib/crashreport/qixReport.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

namespace fs = std::filesystem;

// The defaults describe one complete exception report, so two reports made from them count as the
// same error, and a test overrides just the field it is about. The overrides are designated
// initializers, which C++ accepts only in declaration order: crc, cls, version, marker.
struct ReportFields {
  std::string crc = "$11111111, $22222222, $33333333";
  std::string cls = "EAccessViolation";  // empty: a frozen report
  std::string version = "1.2.3.4";
  std::string marker = "first";
};

// Builds a report the way the writer is given it: CR LF between lines, "date/time" at offset 0 and
// no line break after the last line. The tests that compare whole files therefore add "\r\n\r\n"
// themselves.
std::string MakeReport(const ReportFields& r) {
  std::string s =
      "date/time         : 2026-12-12, 10:00:00, 5ms\r\n"
      "computer name     : box\r\n"
      "executable        : quellmark\r\n"
      "version           : " + r.version + "\r\n"
      "callstack crc     : " + r.crc + "\r\n"
      "exception number  : 1\r\n";
  // The line is left out altogether, not written with an empty value.
  if (!r.cls.empty()) s += "exception class   : " + r.cls + "\r\n";
  // The marker is the exception message, which takes no part in the merge decision. Copies of one
  // error can thus carry different markers, and a test can tell which copy survived.
  s += "exception message : " + r.marker + "\r\n"
       "\r\n"
       "main thread ($1a2c):\r\n"
       "0000000000401000 +0 quellmark main.cpp 10 main";
  return s;
}

// An exception object of the program's settings serves as settings with overrides of its own.
struct ReportFileFixture : ::testing::Test {
  // Must stay the first member: file below is built from its path, and members are initialized in
  // declaration order.
  qmtest::TempDir dir;
  std::shared_ptr<IQEException> settingsHolder = CreateExceptionObject(etFrozen);
  // Borrowed from settingsHolder and valid only as long as that object lives, so the holder has to
  // be declared before it.
  IQESettings* settings = &settingsHolder->Settings();
  // The "reports" folder is not created here; the first Save has to make it, unless a test writes
  // the file beforehand.
  fs::path file = dir.path() / "reports" / "diagnostics.txt";

  bool Save(const std::string& report) { return SaveBugReportFile(file.string(), report, 0, settings, true); }
  std::string Content() { return qmtest::ReadFile(file); }
  // Advances by one character after each hit, so overlapping matches count too. Searching for
  // "date/time" gives the number of reports, because MakeReport writes that text once per report.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
};

TEST(ReportTextReaders, HeaderValuesSectionsAndInsertedLines) {
  // MakeReport ends without a line break, so the leading "\r\n\r\n" supplies the empty line that
  // must stand before a section heading. "processes" runs to the end of the text, which covers a
  // section with no empty line after it.
  const std::string report = MakeReport({}) + "\r\n\r\nmodules:\r\nlibc.so\r\nlibm.so\r\n\r\nprocesses:\r\n1 init";
  struct Case {
    const char* field;
    const char* value;
  } cases[] = {
      {"version", "1.2.3.4"},
      {"callstack crc", "$11111111, $22222222, $33333333"},
      {"exception class", "EAccessViolation"},
      {"date/time", ""},  // the first line is never found
      {"count", ""},
      {"computer", "box"},  // a prefix of a name finds its line
  };
  for (const Case& c : cases) EXPECT_EQ(ReportHeaderValue(report, c.field), c.value) << c.field;
  // The section text starts right behind the heading's colon, so it keeps the line break there,
  // and it stops before the empty line that ends the section.
  EXPECT_EQ(ReportSectionText(report, "modules"), "\r\nlibc.so\r\nlibm.so");
  EXPECT_EQ(ReportSectionText(report, "processes"), "\r\n1 init");
  EXPECT_EQ(ReportSectionText(report, "hardware"), "");

  std::string withCount = report;
  // The new line goes directly below the "callstack crc" line, with its name padded to the same 18
  // columns: "count" and 13 spaces, then the colon.
  InsertHeaderLine(withCount, "count", "callstack crc", "7");
  EXPECT_NE(withCount.find("callstack crc     : $11111111, $22222222, $33333333\r\ncount             : 7\r\n"),
            std::string::npos);
  std::string unchanged = report;
  // If the line to insert after is missing, the text stays as it is; nothing is appended
  // elsewhere.
  InsertHeaderLine(unchanged, "count", "no such line", "7");
  EXPECT_EQ(unchanged, report);
  EXPECT_TRUE(SameHeaderValue(report, withCount, "version"));
  // A field that one report has and the other lacks does not count as the same value.
  EXPECT_FALSE(SameHeaderValue(report, withCount, "count"));
}

TEST_F(ReportFileFixture, FirstReportMakesTheFolderAndHoldsTheReportAndAnEmptyLine) {
  ASSERT_TRUE(Save(MakeReport({})));
  // The four extra bytes end the last line and add one empty line, which separates this report
  // from the next one appended.
  EXPECT_EQ(Content(), MakeReport({}) + "\r\n\r\n");
}

TEST_F(ReportFileFixture, RepeatedExceptionReplacesItsOlderCopyWithACount) {
  ASSERT_TRUE(Save(MakeReport({.marker = "one"})));
  ASSERT_TRUE(Save(MakeReport({.crc = "$aaaaaaaa, $bbbbbbbb, $cccccccc", .marker = "other"})));
  // Only the first two checksums must agree for an exception.
  ASSERT_TRUE(Save(MakeReport({.crc = "$11111111, $22222222, $99999999", .marker = "two"})));
  std::string c = Content();
  // Three saves leave two reports: "two" replaced "one", and "other" differs in its first two
  // checksums and stays.
  EXPECT_EQ(Count(c, "date/time"), 2);
  EXPECT_EQ(c.find("one"), std::string::npos);
  // The older copy had no count line and stands for one occurrence, so the merged report says 2.
  // The checksums shown are those of the newer copy.
  EXPECT_NE(c.find("callstack crc     : $11111111, $22222222, $99999999\r\ncount             : 2\r\n"),
            std::string::npos);
  // Its third checksum is $33333333 again while the stored copy has $99999999; the first two
  // agree, so it merges and the stored count of 2 becomes 3.
  ASSERT_TRUE(Save(MakeReport({.marker = "three"})));
  c = Content();
  EXPECT_EQ(Count(c, "date/time"), 2);
  EXPECT_EQ(c.find("two"), std::string::npos);
  EXPECT_NE(c.find("count             : 3\r\n"), std::string::npos);
  // The newest stands last.
  EXPECT_GT(c.find("three"), c.find("other"));
}

// In each row the two reports would merge but for the fields named there; 1 means the older one
// was replaced, 2 that both were kept. The second row has the kind of difference that an exception
// tolerates, and a frozen report does not. An incomplete checksum blocks merging whether it is in
// the old or the new report.
TEST_F(ReportFileFixture, MergeRulesTable) {
  struct Case {
    const char* what;
    ReportFields older, newer;
    int reportsAfter;
  } cases[] = {
      {"frozen, all three agree", {.cls = ""}, {.cls = "", .marker = "b"}, 1},
      {"frozen, third differs", {.cls = ""}, {.crc = "$11111111, $22222222, $44444444", .cls = ""}, 2},
      {"other version", {}, {.version = "1.2.3.5"}, 2},
      {"other class", {}, {.cls = "EOutOfMemory"}, 2},
      {"incomplete new report", {}, {.crc = "will be calculated soon"}, 2},
      {"incomplete old report", {.crc = "will be calculated soon"}, {}, 2},
  };
  for (const Case& c : cases) {
    // Every row starts without a file, or reports of the row before would be counted too. Removing
    // a file that does not exist is no error here, which the first row relies on.
    fs::remove(file);
    ASSERT_TRUE(Save(MakeReport(c.older)));
    ASSERT_TRUE(Save(MakeReport(c.newer)));
    EXPECT_EQ(Count(Content(), "date/time"), c.reportsAfter) << c.what;
  }
}

TEST_F(ReportFileFixture, HandEditedFirstReportIsKeptEvenWhenRepeated) {
  // The first report no longer begins with "date/time": it is no report start, so not merged.
  std::string edited = MakeReport({}) + "\r\n\r\n";
  // Both spellings have nine characters, so only the case changes and no later offset moves.
  // Checksums, class and version still equal those of the new report; the damaged start alone
  // keeps it from being merged.
  edited.replace(0, 9, "Date/Time");
  fs::create_directories(file.parent_path());
  qmtest::WriteFile(file, edited);
  ASSERT_TRUE(Save(MakeReport({.marker = "new"})));
  // The edited text must survive byte for byte, with the new report behind it and no count line in
  // either.
  EXPECT_EQ(Content(), edited + MakeReport({.marker = "new"}) + "\r\n\r\n");
}

TEST_F(ReportFileFixture, WithoutAppendingTheFileHoldsOnlyTheLastReport) {
  settings->SetAppendBugReports(false);
  // The first report is the longer one, so a file overwritten without being shortened would show
  // its leftover tail. The checksums differ as well, so a merge cannot be what removed it.
  ASSERT_TRUE(Save(MakeReport({.marker = "a long first report with more text than the second"})));
  ASSERT_TRUE(Save(MakeReport({.crc = "$01010101, $02020202, $03030303", .marker = "b"})));
  EXPECT_EQ(Content(), MakeReport({.crc = "$01010101, $02020202, $03030303", .marker = "b"}) + "\r\n\r\n");
}

// A file of 5.1 MB of reports from a Python generator: after the write it begins at the first report
// from which less than 3 750 000 bytes remain, followed by the new report, as the model predicts.
TEST_F(ReportFileFixture, SizeLimitCutsWhereThePythonModelPredicts) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  QM_REQUIRE_TOOL("cmp");
  fs::create_directories(file.parent_path());
  // The checksums and the version match none of the generated reports, so nothing is merged and
  // the size limit alone decides what is dropped.
  const std::string fresh = MakeReport({.crc = "$0f0f0f0f, $0e0e0e0e, $0d0d0d0d", .marker = "newest"});
  fs::path expected = dir.path() / "expected.txt";
  qmtest::WriteFile(dir.path() / "new.txt", fresh);
  // The model searches for report starts from offset 1, so the first report is no candidate, and
  // adds 2 to step over the line break before "date/time". It keeps 5,000,000 - 1,250,000 =
  // 3,750,000 bytes: in a file of 5,150,000 bytes the cut is the first start beyond offset
  // 1,400,000. The new report is not part of that sum. The raw string leaves "\r\n" for Python to
  // interpret, and the fixed random seed repeats the same sizes.
  const std::string script = R"PY(
import random, sys
path, expected, new = sys.argv[1], sys.argv[2], sys.argv[3]
rnd = random.Random(46)
parts, size, n = [], 0, 0
while size < 5100000:
    n += 1
    body = "x" * rnd.randint(200, 40000)
    r = ("date/time         : 2026-01-01, 00:00:00, 1ms\r\nexecutable        : quellmark\r\n"
         "version           : 1.0\r\ncallstack crc     : $%08x, $%08x, $%08x\r\n"
         "exception class   : E%d\r\n\r\nmain thread ($1):\r\n%s\r\n\r\n") % (n, n, n, n, body)
    b = r.encode()
    parts.append(b)
    size += len(b)
data = b"".join(parts)
open(path, "wb").write(data)
limit = 5000000
keep = limit - limit // 4
pos, cut = 0, None
while True:
    nxt = data.find(b"\r\ndate/time", pos + 1)
    if nxt < 0:
        break
    pos = nxt + 2
    if len(data) - pos < keep:
        cut = pos
        break
rest = data[cut:] if cut is not None else data
open(expected, "wb").write(rest + open(new, "rb").read() + b"\r\n\r\n")
print(len(data), cut)
)PY";
  qmtest::WriteFile(dir.path() / "gen.py", script);
  auto gen = qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote((dir.path() / "gen.py").string()) + " " +
                         qmtest::ShellQuote(file.string()) + " " + qmtest::ShellQuote(expected.string()) + " " +
                         qmtest::ShellQuote((dir.path() / "new.txt").string()));
  ASSERT_EQ(gen.exitCode, 0) << gen.output;
  // Below the limit there would be no cut to compare.
  ASSERT_GT(fs::file_size(file), 5000000u);
  ASSERT_TRUE(Save(fresh));
  // The kept part is under 3,750,000 bytes; the new report and its two closing line breaks (4
  // bytes) come on top.
  EXPECT_LT(fs::file_size(file), 3750000u + fresh.size() + 4);
  // cmp exits with 0 only when the files are identical, so a cut that is off by one byte fails.
  auto cmp = qmtest::Run("cmp " + qmtest::ShellQuote(file.string()) + " " + qmtest::ShellQuote(expected.string()));
  EXPECT_EQ(cmp.exitCode, 0) << cmp.output << " (generator: " << gen.output << ")";
}

TEST_F(ReportFileFixture, UnwritableProgramFolderFallsBackToThePerUserFolder) {
  // A program folder below a plain file can never be made, not even by root.
  qmtest::WriteFile(dir.path() / "plain", "x");
  qmtest::ScopedEnv home("QUELLMARK_HOME", (dir.path() / "plain" / "prog").string() + "/");
  qmtest::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  // Calls SaveBugReportText rather than the fixture's Save, because the choice of folder is under
  // test and Save passes a fixed path.
  ASSERT_TRUE(SaveBugReportText(MakeReport({}), settings));
  EXPECT_EQ(qmtest::ReadFile(dir.path() / "data" / "quellmark" / "diagnostics.txt"), MakeReport({}) + "\r\n\r\n");
  // Saving through the borrowed settings also marks the exception object they belong to.
  EXPECT_TRUE(settingsHolder->GetMailWasSaved());
}

TEST_F(ReportFileFixture, SavingInsideAReportOnTheSameThreadIsRefused) {
  // Has to be alive during the call below: it marks this thread as already reporting, and the save
  // then returns false.
  TReportGuard outer;
  EXPECT_FALSE(SaveBugReportText(MakeReport({}), settings));
  EXPECT_FALSE(fs::exists(file));
}

// Damaged files: whatever stands in the file, the write ends with the new report, complete.
TEST_F(ReportFileFixture, FuzzDamagedFilesKeepTheNewReport) {
  qmtest::FuzzTempFolders tmp;
  settings->SetBugReportFileSize(3000);
  std::mt19937 rng(qmtest::FuzzSeed(4611));
  std::string seed;
  // Reports 1 and 3 are complete and carry the checksums of the new report, 0 and 2 are
  // incomplete. An undamaged file thus offers both mergeable and unmergeable reports.
  for (int i = 0; i < 4; ++i)
    seed += MakeReport({.crc = i % 2 ? "$11111111, $22222222, $33333333" : "will be calculated soon",
                        .marker = std::to_string(i)}) + "\r\n\r\n";
  for (int round = 0; round < 300; ++round) {
    std::string damaged = seed;
    // Each round damages a new copy of the seed three times over. The characters passed along are
    // those that structure a report: line breaks, the colon, the checksum sign and the letters of
    // a report's first line.
    for (int k = 0; k < 3; ++k) damaged = qmtest::Mutate(damaged, rng, "\r\n:$date/time");
    qmtest::WriteFile(file, damaged);
    std::string fresh = MakeReport({.marker = "fresh" + std::to_string(round)});
    ASSERT_TRUE(Save(fresh)) << round;
    std::string c = Content();
    // The comparison starts behind the checksum line, since a merge inserts a count line there
    // whose number depends on what survived the damage. Everything after it must be unchanged.
    std::string tail = fresh.substr(fresh.find("\r\nexception number"));
    // Without this check the unsigned subtraction below could wrap around for a short file.
    ASSERT_GE(c.size(), tail.size() + 4);
    EXPECT_EQ(c.compare(c.size() - tail.size() - 4, tail.size() + 4, tail + "\r\n\r\n"), 0) << round;
  }
}

// The readers take any text: they never read outside it and an inserted line keeps the rest intact.
TEST(ReportTextReaders, FuzzArbitraryTexts) {
  std::mt19937 rng(qmtest::FuzzSeed(4612));
  const std::string seed = MakeReport({}) + "\r\n\r\nmodules:\r\nlibc.so";
  for (int round = 0; round < 2000; ++round) {
    std::string text = qmtest::Mutate(seed, rng, "\r\n: ");
    // Every fourth round drops the mutated report for random text, so the readers also meet input
    // that never was a report.
    if (round % 4 == 0) text = qmtest::RandomText(rng, "\r\n: abcdateimcrsk/", 80);
    // The names include one that the seed lacks ("count"), the first line's ("date/time") and an
    // empty one.
    for (const char* name : {"callstack crc", "date/time", "version", "count", ""}) {
      std::string v = ReportHeaderValue(text, name);
      EXPECT_LE(v.size(), text.size());
      EXPECT_LE(ReportSectionText(text, name).size(), text.size());
    }
    std::string changed = text;
    InsertHeaderLine(changed, "count", "callstack crc", "2");
    // The damage may have destroyed the "callstack crc" line, and then nothing is inserted. When
    // something was, the value must read back as the count.
    if (changed != text) {
      EXPECT_EQ(ReportHeaderValue(changed, "count"), "2") << round;
      EXPECT_GT(changed.size(), text.size());
    }
  }
}

}  // namespace
}  // namespace qix
