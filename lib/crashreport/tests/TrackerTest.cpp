// The bug-tracker uploads against small Python fakes: Bugzilla on Python's xmlrpc.server, Mantis
// SOAP read with xml.etree, FogBugz with its form POST read by python3-multipart. A title holding
// "<&>" arrives as written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/crashreport/qixHttp.h"
#include "lib/crashreport/qixReport.h"
#include "lib/crashreport/tests/SendPeers.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace qix;
using qixsend::Peer;
using qixsend::PeerScript;

// Uploads bug reports to local Python servers and checks what arrived. Start launches a fake
// tracker and writes the files to attach, a TWinHttp sends the report to the address of that
// server, and Record then queries the JSON files the fake left in the "out" folder. Start must
// therefore run before Address or Record are used. The title carries markup characters, quotes and
// a UTF-8 letter, so a missing or doubled escape on the way changes it.
const std::string kTitle = "crash <&> in \"scan\" \xC3\xA4";

// Holds one fake server at a time with its working folder. `server_` is declared last and so
// destroyed first, which ends the server before its folder goes away.
class Tracker : public ::testing::Test {
 protected:
  void Start(const std::string& script, const std::string& mode = {}) {
    // The folder must be there before the server starts, since the script is given its path; a
    // test may also have deleted it before calling Start again.
    fs::create_directories(dir_ / "out");
    std::vector<std::string> args{"/usr/bin/python3", PeerScript(script), "PORTFILE", (dir_ / "out").string()};
    // Without a mode the argument is left out altogether, so the script does not receive an empty
    // one.
    if (!mode.empty()) args.push_back(mode);
    server_ = std::make_unique<Peer>(args);
    ASSERT_NE(server_->port(), 0);
    // Line breaks of two characters, angle brackets and an ampersand show whether the content
    // comes through XML or a form post unchanged.
    qmtest::WriteFile(dir_ / "bugreport.txt", "report line 1\r\nreport <line> 2 & more\r\n");
    qmtest::WriteFile(dir_ / "empty.txt", "");
  }
  std::string Address() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // A value of the record file (a Python expression over `r`), or "" when there is none.
  std::string Record(const std::string& file, const std::string& expression) {
    const fs::path p = dir_ / "out" / file;
    // Returns a text naming the missing file, so that a failed comparison says which record was
    // never written.
    if (!fs::exists(p)) return "<no " + file + ">";
    // The expression is pasted into a small Python program and its value turned into text by str,
    // so lists appear in Python's notation, such as ['3', '12']. Writing UTF-8 bytes directly
    // avoids an added line break and the locale's encoding.
    return qmtest::Run("/usr/bin/python3 -c " +
                       qmtest::ShellQuote("import json, sys; r = json.load(open(sys.argv[1])); "
                                          "sys.stdout.buffer.write(str(" + expression + ").encode('utf-8'))") +
                       " " + qmtest::ShellQuote(p.string()))
        .output;
  }
  // The order must match the name lists passed next to it in the uploads, where the first name
  // belongs to the report and the second to the empty file.
  std::vector<std::string> Files() { return {(dir_ / "bugreport.txt").string(), (dir_ / "empty.txt").string()}; }
  qmtest::TempDir dir_;
  // Both spellings of the variable are removed, so that a proxy set on the machine does not catch
  // the requests to 127.0.0.1.
  qmtest::ScopedEnv noProxy_{"http_proxy", std::nullopt};
  qmtest::ScopedEnv noProxyUpper_{"HTTP_PROXY", std::nullopt};
  std::unique_ptr<Peer> server_;
};

TEST_F(Tracker, BugzillaFilesTheBugWithMatchedValuesAndAttachesNonEmptyFiles) {
  Start("bugzilla_fake.py");
  TWinHttp h(Address(), false, 0, true, "", "", "reporter", "s3cret");
  // Values the tracker does not know are replaced by known ones: "quellmark" is sent as
  // "Quellmark", "Nowhere" as "Core", "7.0" as "1.0" and "Solaris" as "other".
  ASSERT_TRUE(h.UploadBugToBugZilla(kTitle, "what <happened>", "quellmark", "Nowhere", "", "7.0", "Solaris",
                                    "$1, $2, $3", Files(), {"bugreport.txt", "empty.txt"}, {"F1", "F2"}))
      << h.LastError();
  EXPECT_EQ(h.Version(), "5.0.4");
  // Records are numbered in order of arrival, so 0 is the bug and 1 its first attachment.
  EXPECT_EQ(Record("0-bug.json", "r['summary']"), kTitle);
  EXPECT_EQ(Record("0-bug.json", "r['description']"), "what <happened>");
  EXPECT_EQ(Record("0-bug.json", "[r[k] for k in ('product', 'component', 'version', 'op_sys', 'alias', 'priority', "
                                 "'severity', 'platform')]"),
            "['Quellmark', 'Core', '1.0', 'other', '$1, $2, $3', 'P2', 'normal', 'PC']");
  // An empty assignee leaves the field out, and does not send it empty.
  EXPECT_EQ(Record("0-bug.json", "'assigned_to' in r"), "False");
  EXPECT_EQ(Record("1-attachment.json", "[r['ids'], r['file_name'], r['summary'], r['content_type']]"),
            "[[42], 'bugreport.txt', 'bugreport.txt', 'text/plain']");
  EXPECT_EQ(Record("1-attachment.json", "r['data']"), qmtest::ReadFile(dir_ / "bugreport.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "2-attachment.json"));  // the empty file is not attached
}

TEST_F(Tracker, BugzillaOsWithoutOtherTakesTheFirstAndNoPasswordNoLogin) {
  Start("bugzilla_fake.py", "noother");
  {
    TWinHttp h(Address(), false, 0, true, "", "", "reporter", "s3cret");
    ASSERT_TRUE(h.UploadBugToBugZilla("t", "d", "Quellmark", "UI", "", "1.0", "Solaris", "", Files(),
                                      {"bugreport.txt", "empty.txt"}, {}));
    // With no "other" in the list, the unknown system falls to the first entry, "Windows"; the
    // component "UI" is known and stays.
    EXPECT_EQ(Record("0-bug.json", "[r['op_sys'], r['component']]"), "['Windows', 'UI']");
  }
  TWinHttp noPassword(Address(), false, 0, true, "", "", "reporter", "");
  EXPECT_FALSE(noPassword.UploadBugToBugZilla("t", "d", "Quellmark", "UI", "", "1.0", "Linux", "", Files(),
                                              {"bugreport.txt", "empty.txt"}, {}));
  // The two flags tell the causes apart: the server was reached, but there was no login.
  EXPECT_TRUE(noPassword.ServerOk());
  EXPECT_FALSE(noPassword.LogonOk());
  TWinHttp wrong(Address(), false, 0, true, "", "", "reporter", "nope");
  EXPECT_FALSE(wrong.UploadBugToBugZilla("t", "d", "Quellmark", "UI", "", "1.0", "Linux", "", Files(), {}, {}));
  // The successful upload used numbers 0 and 1, so a bug filed by either of the refused ones would
  // have been number 2.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "2-bug.json"));
}

TEST_F(Tracker, MantisFilesTheIssueWithIdsAndProgress) {
  Start("mantis_fake.py");
  TWinHttp h(Address(), false, 0, true, "", "", "reporter", "s3cret");
  ASSERT_TRUE(h.UploadBugToMantis(kTitle, "d & e", "Quellmark", "crash", "alice", "9.9", "Linux", "", Files(),
                                  {"bugreport.txt", "empty.txt"}, {}))
      << h.LastError();
  // The vocabulary's steps, then the attached report's share sent (one block).
  EXPECT_EQ(h.ProgressTrail(), (std::vector<int>{50, 100, 150, 383, 616, 849, 900, 950, 1000}));
  EXPECT_EQ(Record("0-issue.json", "r['summary']"), kTitle);
  // The category takes the tracker's spelling, while the unknown version "9.9" is left out, unlike
  // with Bugzilla, where a known one replaces it.
  EXPECT_EQ(Record("0-issue.json", "[r['category'], r['os'], r['description'], 'version' in r]"),
            "['Crash', 'Linux', 'd & e', False]");
  // Names are turned into ids before sending: "Quellmark" goes out as 3 and "alice" as 12.
  EXPECT_EQ(Record("0-issue.json", "[r['project_id'], r['handler_id'], r['priority_id'], r['severity_id']]"),
            "['3', '12', '30', '70']");
  EXPECT_EQ(Record("1-attachment.json", "[r['issue_id'], r['name'], r['file_type']]"),
            "['17', 'bugreport.txt', 'text/plain']");
  EXPECT_EQ(Record("1-attachment.json", "r['content']"), qmtest::ReadFile(dir_ / "bugreport.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "2-attachment.json"));

  TWinHttp wrong(Address(), false, 0, true, "", "", "reporter", "nope");
  EXPECT_FALSE(wrong.UploadBugToMantis("t", "d", "Quellmark", "", "", "", "", "", Files(), {}, {}));
  EXPECT_EQ(wrong.LastError(), "Access denied");
}

TEST_F(Tracker, FogBugzPostsTheCaseWithAreaFallbacks) {
  // An unknown area becomes "not spam", or empty in the "nospam" mode, and a known one is kept.
  // With an unknown project both fields are empty, even though "Misc" is a valid area elsewhere.
  // Record reads a missing field as empty too, so the two look alike here.
  const struct {
    const char* mode;
    const char* project;
    const char* area;
    const char* expected;  // sProject, sArea
  } cases[] = {
      {"", "Quellmark", "Nowhere", "['Quellmark', 'not spam']"},
      {"nospam", "Quellmark", "Nowhere", "['Quellmark', '']"},
      {"", "Quellmark", "misc", "['Quellmark', 'misc']"},
      {"", "Gone", "Misc", "['', '']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.project + " " + c.area);
    // This record has a fixed name, so one left by the previous case could be mistaken for the new
    // one.
    fs::remove_all(dir_ / "out");
    Start("fogbugz_fake.py", c.mode);
    // Keeps its own copy of the fields, so the pointer handed to the upload stays valid for the
    // whole call.
    auto fields = CreateExceptionObject(etFrozen)->Settings().GetAdditionalFields()->Clone();
    TWinHttp h(Address(), false, 0, true, "", "", "reporter", "s3cret");
    ASSERT_TRUE(h.UploadBugToFogBugz(kTitle, "desc", c.project, c.area, "Nobody", "1.2", "box", "me@quellmark.test",
                                     "$1", fields.get(), Files(), {"bugreport.txt", "empty.txt"}, {}))
        << h.LastError();
    EXPECT_EQ(Record("case.json", "[r['fields'].get('sProject', ''), r['fields'].get('sArea', '')]"), c.expected);
    // The Latin-1 round trip changes nothing but raises an error for a character beyond U+00FF. A
    // title wrongly decoded as two characters per letter would come out as four bytes and not
    // match.
    EXPECT_EQ(Record("case.json", "r['fields']['sTitle'].encode('latin-1').decode('latin-1')"),
              "crash <&> in \"scan\" \xC3\xA4");
    // Both files are counted here, the empty one included, while the other two trackers skip it.
    EXPECT_EQ(Record("case.json", "[r['fields'][k] for k in ('cmd', 'token', 'sCategory', 'nFileCount', "
                                  "'sCustomerEmail')]"),
              "['new', 'tok123', 'Bug', '2', 'me@quellmark.test']");
    EXPECT_EQ(Record("case.json", "'sPersonAssignedTo' in r['fields']"), "False");
    // The backslashes are doubled because Python prints the list with its line breaks written as
    // \r and \n, not as the characters themselves.
    EXPECT_EQ(Record("case.json", "r['files']['File1']"),
              "['bugreport.txt', '" + std::string("report line 1\\r\\nreport <line> 2 & more\\r\\n") + "']");
    // Ends the server before the next case deletes the folder it writes to.
    server_.reset();
  }
  Start("fogbugz_fake.py");
  TWinHttp wrong(Address(), false, 0, true, "", "", "reporter", "nope");
  // Passes null in place of the additional fields; the upload has to end with false at the refused
  // login.
  EXPECT_FALSE(wrong.UploadBugToFogBugz("t", "d", "Quellmark", "", "", "", "", "", "", nullptr, Files(), {}, {}));
}

}  // namespace
