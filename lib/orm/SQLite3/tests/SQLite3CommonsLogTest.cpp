// TSQLLog: a log file of the framework's line format holding a record written by the object
// serialiser and a set value written as "(a,b)".

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "OrmTestRecords.h"
#include "SerializerTestClasses.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

using namespace kor;

TEST(SQLLog, RecordsAsJSONAndSetsByName) {
  qmtest::TempDir dir;
  plat::ManualClock clock;
  plat::ScopedClock scoped(clock);
  // Time stands still at this moment, so the timestamps in the log can be compared as exact text.
  clock.SetLocal(plat::EncodeDateTime(2016, 3, 4, 12, 0, 0, 500));
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  ASSERT_NE(f, nullptr);
  f->SetDestinationPath(dir.str());
  f->SetLevel({sllInfo, sllDebug});
  TKorLog* log = f->KorLog();
  ASSERT_NE(dynamic_cast<TSQLLog*>(log), nullptr);

  ormtest::TCellRow row;
  row.SetID(5);
  row.Label = "cell \"7\"";
  plat::TSet<sertest::TColour> colours{sertest::clRed, sertest::clBlue};
  plat::TSet<sertest::TColour> none;
  sertest::TColour one = sertest::clGreen;
  log->Log(sllInfo, &row);
  log->Log(sllDebug, "Colours", plat::TypeInfoOf<plat::TSet<sertest::TColour>>(), &colours);
  log->Log(sllDebug, "None", plat::TypeInfoOf<plat::TSet<sertest::TColour>>(), &none);
  log->Log(sllDebug, "One", plat::TypeInfoOf<sertest::TColour>(), &one);
  log->Flush(false);

  const std::string text = qmtest::ReadFile(log->FileName());
  // An empty line, seen here as two carriage returns, ends the file's header; the log lines start
  // right after it.
  const size_t body = text.find("\r\r");
  ASSERT_NE(body, std::string::npos) << text;
  // Date and time come from the manual clock; the closing 31 is the part below one second, set
  // above as 500 ms.
  const std::string t = "20160304 12000031";
  // "info" is padded to the width of "debug", quotes inside the label are escaped, and an empty
  // set still prints its parentheses.
  EXPECT_EQ(text.substr(body + 2), t + " info  {\"ID\":5,\"Label\":\"cell \\\"7\\\"\"}\r\n" +
                                       t + " debug Colours=(clRed,clBlue)\r\n" +
                                       t + " debug None=()\r\n" +
                                       t + " debug One=clGreen\r\n");
  // The version digits are left open in the pattern; the start time is fixed by the clock.
  EXPECT_TRUE(std::regex_search(text, std::regex("\rTSQLLog \\d+\\.\\d+ 2016-03-04T12:00:00\r"))) << text;
}
