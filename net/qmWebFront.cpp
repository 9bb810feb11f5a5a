/*
 * Answers HTTP requests with static files, built-in resources, file listings, downloads, JSON and
 * generated pages, and starts and stops the servers that receive them. A request reaches
 * HTTPServerCommandGet, which tries its sources in a fixed order and leaves off once one has
 * answered. Names from a request become paths through ResolveInFolder, whose empty result SendFile
 * turns into a 404. The file lists are shared by the HTML and JSON listings, and the number in a
 * download link is a position in the list as last refreshed. The servers' callbacks point back to
 * the TQmWebFront, so it has to outlive them.
 */
#include "net/qmWebFront.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/Log.h"
#include "core/base/SettingsPassword.h"
#include "core/base/dmLanguage.h"
#include "core/files/uDataFile.h"
#include "net/uClientBounds.h"
#include "net/uFolderNames.h"
#include "net/uUriParser.h"
#include "net/uWSHttpObjects.h"
#include "platform/DateTime.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/net/HttpServer.h"
#include "platform/net/NetErrors.h"

namespace {

// Has to stay lower case: the name a client sends is lowered before it is compared with this one.
constexpr std::string_view kUser = "quellmark";

// The English text comes in by value, and whatever GetLangText leaves in that copy is the result,
// so the caller's text doubles as the fallback.
std::string FrontText(std::string_view key, std::string english) {
  GetLangText(key, false, english);
  return english;
}

// Changes A to Z and leaves other bytes, those of UTF-8 sequences included, as they are. The
// length stays the same, so a position found in the lowered text is valid in the original too; the
// "/log/" branch below relies on that.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool SameText(std::string_view a, std::string_view b) { return LowerAscii(a) == LowerAscii(b); }

// A whole number (optional sign, digits only); false for anything else.
bool ReadWhole(std::string_view text, int64_t& value) {
  // An empty view has no first character to look at below, so it has to be refused here.
  if (text.empty()) return false;
  const char* first = text.data();
  // from_chars takes a minus sign but no plus sign, so a leading plus is stepped over by hand.
  if (*first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), value);
  // The parse has to end at the last character: "12" passes, while "12a" stops early and a number
  // too large for int64_t reports an error. After "12a" value already holds 12, so callers must
  // test the result before they use it.
  return ec == std::errc() && end == text.data() + text.size() && first != end;
}

// Cuts at the first occurrence of what. The result is empty both when what is missing and when
// nothing follows it, and the callers treat the two alike.
std::string After(std::string_view text, std::string_view what) {
  const size_t at = text.find(what);
  return at == std::string_view::npos ? std::string() : std::string(text.substr(at + what.size()));
}

// ext brings its own dot, as the values of TDataFile::GetExt do, so none is added here.
std::string Mask(const std::filesystem::path& folder, std::string_view ext) {
  return (folder / ("*" + std::string(ext))).string();
}

// A log file as UTF-8 text, so that a browser or an editor reads every language in it whatever set
// it was written in (a log of an older version: Windows-1252 with escapes; a system of another
// set). A file that is text already, as the program writes it on a UTF-8 system, goes out from the
// file as it stands; another is read whole and answered as its text. False when it cannot be read.
bool AnswerLogFile(const plat::net::HttpRequest& aRequest, plat::net::HttpResponse& aResponse,
                   const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  // This return comes before the response is touched, so the caller can still build its own 404
  // answer.
  if (!in) return false;
  bool text = true;
  // Stops at the first line that is not plain text, so the stream may be left in the middle of the
  // file or at its end.
  for (std::string line; text && std::getline(in, line);) text = LogBytesAreText(line);
  const bool head = SameText(aRequest.Command(), "HEAD");
  aResponse.SetResponseNo(200);
  aResponse.SetContentDisposition("attachment; filename=\"" + aFile.filename().string() + "\";");
  if (text && !head) {
    aResponse.ServeFile(aFile);
    aResponse.SetContentType("text/plain; charset=utf-8");
    return true;
  }
  aResponse.SetContentType("text/plain; charset=utf-8");
  std::string body;
  // With text still true here the request is a HEAD. The file would go out unchanged, so its size
  // on disk is the length to announce.
  if (text) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(aFile, ec);
    aResponse.SetContentLength(ec ? 0 : static_cast<int64_t>(size));
  } else {
    // Reading the last line can leave the end-of-file state set. It is cleared and the position
    // put back to 0, so that the conversion gets the whole file and not the part after the line
    // that ended the loop.
    in.clear();
    in.seekg(0);
    std::ostringstream all;
    all << in.rdbuf();
    body = ReadableLogText(all.str());
    // The length is counted after the conversion, which can change the number of bytes: one
    // Windows-1252 letter such as "é" takes two bytes in UTF-8.
    aResponse.SetContentLength(static_cast<int64_t>(body.size()));
  }
  // A stream marks the answer as given, also for an empty file; HEAD sends no body.
  aResponse.SetContentStream(std::make_shared<std::istringstream>(head ? std::string() : std::move(body)));
  return true;
}

}  // namespace

// Walks aRelative one segment at a time from aFolder and returns the path as it is spelled on disk
// where a lookup had to ignore case. An empty path means that the name was refused or that a
// segment does not exist; callers can pass it straight to SendFile.
std::filesystem::path ResolveInFolder(const std::filesystem::path& aFolder, std::string_view aRelative) {
  if (aRelative.empty() || aRelative.front() == '/') return {};
  // The length 3 is given because the literal holds a NUL character; without it the view would end
  // before the NUL and that character would not be looked for.
  if (aRelative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return {};
  std::filesystem::path current = aFolder;
  size_t start = 0;
  // The test allows start to equal the size, which happens after a trailing slash: "a/" gives "a",
  // then an empty segment at position 2, which is skipped. For "img/logo.png" the segments are
  // "img" from 0 and "logo.png" from 4.
  while (start <= aRelative.size()) {
    const size_t slash = aRelative.find('/', start);
    const std::string_view segment =
        aRelative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refused wherever it stands, also where the result would stay inside the folder, as in
    // "a/../b".
    if (segment == "..") return {};
    if (!segment.empty() && segment != ".") {
      std::error_code ec;
      // Three outcomes: a path is the entry's real name, an empty path means that the folder has
      // no such entry, and no value means that the index cannot tell, so the disk is asked below.
      if (auto listed = TFolderNames::Instance().Find(current, segment)) {
        if (listed->empty()) return {};
        current = std::move(*listed);
      } else if (std::filesystem::exists(current / segment, ec)) {
        current /= segment;
      } else {
        // The exact spelling was tried first, so where "a.txt" and "A.txt" both exist the
        // requested one wins. This scan then takes the first entry that differs in ASCII case
        // alone. A folder that cannot be read sets ec, ends the loop and counts as not found.
        std::filesystem::path found;
        for (std::filesystem::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
          if (SameText(it->path().filename().string(), segment)) {
            found = it->path();
            break;
          }
        }
        if (found.empty()) return {};
        current = found;
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return current;
}

// What the helpers need of one request, held by reference and so valid just while
// HTTPServerCommandGet runs. Without a page context the header and footer are empty, so an answer
// such as the 404 page goes out unframed.
struct TQmWebFront::TCall {
  plat::net::HttpContext& context;
  plat::net::HttpRequest& request;
  plat::net::HttpResponse& response;
  TqmHTTPThread* pages;  // null for a context of another kind
  std::string Header() { return pages ? pages->Header() : std::string(); }
  std::string Footer() { return pages ? pages->Footer() : std::string(); }
};

// The masks are built from fSetup because aSetup has been moved from by then, so fSetup has to be
// declared ahead of the lists in the class. Recharge files share the limit set for discharge
// files, and the history list gets no limit here.
TQmWebFront::TQmWebFront(TQmWebFrontSetup aSetup)
    : fSetup(std::move(aSetup)),
      fDischargeList(Mask(fSetup.ProgramFolder, TDataFile::GetExt(ftDischarge))),
      fRechargeList(Mask(fSetup.ProgramFolder, TDataFile::GetExt(ftRecharge))),
      fHistoryList(Mask(fSetup.ProgramFolder, TDataFile::GetExt(ftHistory))),
      fLogList((fSetup.LogFolder / "QM*.log").string()) {
  fDischargeList.SetMaxCount(fSetup.MaxDischargeFileCount);
  fRechargeList.SetMaxCount(fSetup.MaxDischargeFileCount);
  fLogList.SetMaxCount(fSetup.MaxLogFileCount);
  fRouter.OnPageFrame = [](plat::net::HttpContext* context, const std::string& body) {
    auto* pages = dynamic_cast<TqmHTTPThread*>(context);
    return pages ? pages->Header() + body + pages->Footer() : body;
  };
}

// The servers' callbacks hold this object's address, so the servers are stopped while its members
// still exist.
TQmWebFront::~TQmWebFront() { Stop(); }

// Runs for each context a server asks for. The scanning state and the battery count are taken at
// that moment; HTTPServerCommandGet asks for both again when it generates an answer.
std::unique_ptr<TqmHTTPThread> TQmWebFront::MakeContext() const {
  TqmHTTPThreadSetup setup;
  setup.WorkingFolder = fSetup.ProgramFolder;
  setup.OnTag = fSetup.OnTag;
  setup.Scanning = fSetup.Scanning && fSetup.Scanning();
  setup.InfoRefreshPeriod = fSetup.InfoRefreshPeriod;
  setup.BatteryCount = fSetup.BatteryCount ? fSetup.BatteryCount() : 0;
  setup.StringCount = fSetup.StringCount;
  return std::make_unique<TqmHTTPThread>(std::move(setup));
}

// Works on a snapshot, so a refresh from another request cannot shift the rows while they are
// built. The row number becomes the link: the third entry under "/discharges" points to
// "/discharges/2", which ServeFileList reads back as an index.
std::string TQmWebFront::BuildFileListing(TFileInfoList& aList, std::string_view aPrefix) const {
  const auto entries = aList.Snapshot();
  if (entries.empty()) return {};
  std::string rows;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    rows += "<TR><TD><A HREF=\"" + std::string(aPrefix) + "/" + std::to_string(i) + "\">" +
            plat::net::HtmlEscape(e.FileName) + "</A></TD><TD>" + std::to_string(e.FileSize / 1024) + "K</TD><TD>" +
            plat::FormatDateTime("c", e.FileDate) + "</TD></TR>";
  }
  return "<TABLE><TBODY>" + rows + "</TBODY></TABLE>";
}

void TQmWebFront::SendNotFound(TCall& c) const {
  c.response.SetResponseNo(404);
  c.response.SetContentText(c.Header() + "<h1>" + FrontText("IDS_20165", "Requested file is unavailable.") + "</h1>" +
                            c.Footer());
}

// Takes the result of ResolveInFolder unchecked: an empty path, a folder or a missing file all end
// in the 404 page.
void TQmWebFront::SendFile(TCall& c, const std::filesystem::path& aPath, bool aAsAttachment) const {
  std::error_code ec;
  if (aPath.empty() || !std::filesystem::is_regular_file(aPath, ec)) {
    SendNotFound(c);
    return;
  }
  // HEAD does not go through ServeFile, so the type and the length have to be set by hand here.
  if (SameText(c.request.Command(), "HEAD")) {
    const auto size = std::filesystem::file_size(aPath, ec);
    c.response.SetResponseNo(200);
    c.response.SetContentType(plat::net::MimeTypeOf(aPath.filename().string()));
    c.response.SetContentLength(ec ? 0 : static_cast<int64_t>(size));
    // An empty stream marks the answer as given; HEAD sends no body anyway.
    c.response.SetContentStream(std::make_shared<std::istringstream>(std::string()));
    return;
  }
  c.response.SetResponseNo(200);
  if (!aAsAttachment) c.response.SetContentDisposition("inline");
  c.response.ServeFile(aPath);
}

void TQmWebFront::ServeFileList(TCall& c, std::string_view aPrefix, TFileInfoList& aList) const {
  const std::string lower = LowerAscii(c.request.Document());
  // For "/discharges/3" this leaves "3"; for "/discharges" or "/discharges/" it leaves nothing,
  // which asks for the listing.
  const std::string rest = After(lower, std::string(aPrefix) + "/");
  if (rest.empty()) {
    aList.RefreshList();
    c.response.SetContentText(BuildFileListing(aList, aPrefix));
    return;
  }
  std::filesystem::path file;
  int64_t index = 0;
  // Text that is no number, a negative index or one past the end leaves file empty, so SendFile
  // answers 404. With 12 entries, 11 is the last index accepted.
  if (ReadWhole(rest, index) && index >= 0 && index < aList.Count())
    file = ResolveInFolder(fSetup.ProgramFolder, aList.GetFileName(static_cast<int>(index)));
  // Takes back the text/html that HTTPServerCommandGet sets in advance, which would not fit a data
  // file.
  c.response.SetContentType("");
  SendFile(c, file, true);
}

// The order of the steps decides who answers when a path fits more than one: the router comes
// before files on disk, those before built-in resources, and those before the named pages. A new
// source has to be placed with that in mind.
void TQmWebFront::HTTPServerCommandGet(plat::net::HttpContext& AContext, plat::net::HttpRequest& ARequestInfo,
                                       plat::net::HttpResponse& AResponseInfo) const {
  TCall c{AContext, ARequestInfo, AResponseInfo, dynamic_cast<TqmHTTPThread*>(&AContext)};
  auto& response = AResponseInfo;
  auto commonHeaders = [&] {
    response.CustomHeaders().Set("Expires", "0");
    response.CustomHeaders().Set("Cache-Control", "No-Cache");
  };
  // 1. Common answer.
  commonHeaders();
  response.SetContentType("text/html; charset=utf-8");
  response.SetResponseNo(200);

  // 2. Authorisation.
  if (fSetup.AuthRequired && fSetup.AuthRequired()) {
    // The name is compared without regard to ASCII case, the password exactly. The check stands
    // ahead of the router and the file steps, so a refused request reaches none of them.
    if (LowerAscii(ARequestInfo.AuthUsername()) != kUser || ARequestInfo.AuthPassword() != kSettingsPassword) {
      response.SetContentText("<html><head><title>" + FrontText("IDS_20166", "Error") + "</title></head><body><h1>" +
                              FrontText("IDS_20167", "Access denied") + "</h1>\r" +
                              FrontText("IDS_20168", "You do not have sufficient priviligies to access this document.") +
                              "</body></html>");
      response.SetAuthRealm("Quellmark Web Interface");
      return;
    }
  }

  // 3. The route table.
  if (fRouter.Route(&AContext, ARequestInfo, AResponseInfo)) return;

  const std::string& document = ARequestInfo.Document();
  // 4. The path under "www" for the "/www/" page.
  std::string wwwPath;
  // Skips the five characters of "/www/" and keeps the case as sent: "/www/img/A.png" gives
  // "img/A.png".
  if (const size_t at = document.find("/www/"); at != std::string::npos) wwwPath = document.substr(at + 5);

  // 5. Static files at the root.
  if (!document.starts_with("/www")) {
    const std::filesystem::path www = ResolveInFolder(fSetup.ProgramFolder, "www");
    const std::string relative(TrimChar(document, '/'));
    // The root path "/" trims to nothing, which ResolveInFolder would refuse, so it stands for the
    // www folder itself. Without a www folder the candidate is empty and the whole step is passed
    // over.
    const std::filesystem::path candidate =
        www.empty() ? std::filesystem::path() : (relative.empty() ? www : ResolveInFolder(www, relative));
    std::error_code ec;
    if (!candidate.empty() && std::filesystem::is_regular_file(candidate, ec)) {
      response.SetContentType("");
      SendFile(c, candidate, false);
      return;
    }
    if (!candidate.empty() && std::filesystem::is_directory(candidate, ec)) {
      for (const char* name : {"index.htm", "index.html"}) {
        const auto index = ResolveInFolder(candidate, name);
        if (index.empty() || !std::filesystem::is_regular_file(index, ec)) continue;
        // The browser resolves relative links against the last slash. A page served for "/docs"
        // would look for "a.css" at "/a.css", so the client is first sent to "/docs/".
        if (document.ends_with("/")) {
          response.SetContentType("");
          SendFile(c, index, false);
        } else {
          response.Redirect(plat::net::UrlEncodePath(document) + "/");
        }
        return;
      }
    }
  }

  // 6. The built-in web client.
  const TUriParts parts = TUriParser::Parse(document);
  if (fSetup.FindResource) {
    // A path "app" without a file name asks for "app/index.html", and one with the file "main.js"
    // for "app/main.js". When both parts are empty the name asked for is "/", not an index page.
    const std::string name = (!parts.fullFileName.empty() || parts.path.empty())
                                 ? parts.path + "/" + parts.fullFileName
                                 : parts.path + "/index.html";
    if (const std::string* resource = fSetup.FindResource(name)) {
      // Redirects for the same reason as the folders on disk above: relative links in the page
      // need the closing slash.
      if (parts.fullFileName.empty() && !document.ends_with("/")) {
        response.Redirect(plat::net::UrlEncodePath(document) + "/");
        return;
      }
      const std::string type = plat::net::MimeTypeOf(name);
      response.SetContentType(type);
      if (type.starts_with("text/")) response.SetCharSet("utf-8");
      response.SetResponseNo(200);
      response.SetContentText(*resource);
      response.SetContentLength(static_cast<int64_t>(resource->size()));
      return;
    }
  }

  // 7. Named pages and files, by substring of the lower-cased path.
  const std::string lower = LowerAscii(document);
  // The tests look for a piece anywhere in the path and the first hit wins. "/log" also matches
  // "/logs" and any longer word that starts so, so a new name that contains an earlier one has to
  // be tested before it.
  if (lower.find("/info") != std::string::npos) {
    if (c.pages) response.SetContentText(c.pages->InfoPage());
  } else if (lower.find("/log") != std::string::npos) {
    std::filesystem::path file;
    bool named = false;
    if (lower.find("/log/") != std::string::npos) {
      // The prefix is cut out of the original path at the place found in the lowered one, so that
      // "/Log/Today" is split at "/Log/" and the rest keeps its case.
      const std::string n = After(document, document.substr(lower.find("/log/"), 5));
      // Set even when nothing follows, so "/log/" answers 404, while "/logs/" without a number
      // shows the listing.
      named = true;
      // The argument counts days from today: 0 is today's log and -1 yesterday's. Any other text
      // is put between "QM" and ".log" and looked up in the log folder.
      if (SameText(n, "today") && fSetup.LogFileName) file = fSetup.LogFileName(0);
      else if (SameText(n, "yesterday") && fSetup.LogFileName) file = fSetup.LogFileName(-1);
      else if (!n.empty()) file = ResolveInFolder(fSetup.LogFolder, "QM" + n + ".log");
    } else {
      const std::string index = After(lower, "/logs/");
      if (!index.empty()) {
        named = true;
        int64_t i = 0;
        if (ReadWhole(index, i) && i >= 0 && i < fLogList.Count())
          file = ResolveInFolder(fSetup.LogFolder, fLogList.GetFileName(static_cast<int>(i)));
      }
    }
    if (!named) {
      fLogList.RefreshList();
      response.SetContentText(BuildFileListing(fLogList, "Logs"));
    } else {
      std::error_code ec;
      if (file.empty() || !std::filesystem::is_regular_file(file, ec) || !AnswerLogFile(ARequestInfo, response, file))
        SendNotFound(c);
    }
  } else if (lower.find("/discharges") != std::string::npos) {
    ServeFileList(c, "/discharges", fDischargeList);
  } else if (lower.find("/recharges") != std::string::npos) {
    ServeFileList(c, "/recharges", fRechargeList);
  } else if (lower.find("/history") != std::string::npos) {
    // "/history/2024" asks for "history2024" with the history extension. Without a number after
    // the slash file stays empty and the answer is 404; this branch has no listing.
    int64_t year = 0;
    std::filesystem::path file;
    if (ReadWhole(After(lower, "/history/"), year))
      file = ResolveInFolder(fSetup.ProgramFolder,
                             "history" + std::to_string(static_cast<uint16_t>(year)) + TDataFile::GetExt(ftHistory));
    SendFile(c, file, true);
  } else if (lower.find("/servefile/") != std::string::npos) {
    // Only a data file of the program folder, by its name alone.
    std::string decoded;
    // The name comes out in lower case, and ResolveInFolder finds the real spelling again. When
    // decoding fails the name is empty, has no matching extension and ends in a 404.
    const std::string name =
        plat::net::UrlDecode(document, decoded, false) ? After(LowerAscii(decoded), "/servefile/") : std::string();
    std::filesystem::path file;
    // Tested after decoding, so that a slash written as %2F is seen as well.
    if (name.find('/') == std::string::npos) {
      const std::string ext = LowerAscii(std::filesystem::path(name).extension().string());
      if (ext == TDataFile::GetExt(ftDischarge) || ext == TDataFile::GetExt(ftRecharge) ||
          ext == TDataFile::GetExt(ftHistory))
        file = ResolveInFolder(fSetup.ProgramFolder, name);
    }
    SendFile(c, file, true);
  } else if (lower.find("/configuration") != std::string::npos) {
    if (c.pages) response.SetContentText(c.Header() + c.pages->ConfigPage() + c.Footer());
  } else if (lower.find("/www/") != std::string::npos) {
    response.SetContentType("");
    const std::filesystem::path www = ResolveInFolder(fSetup.ProgramFolder, "www");
    // Step 5 leaves paths that begin with "/www" alone, so they are served here. SendFile takes
    // regular files and nothing else, so a folder gets a 404 and no index page.
    SendFile(c, www.empty() ? www : ResolveInFolder(www, wwwPath), false);
  }
  // A branch above can match and still give no answer, as "/info" does without a page context;
  // such a request goes on to the generated answers.
  if (response.HasAnswer()) return;

  // 8. Generated answers.
  commonHeaders();
  // Matches a path "battery" with a file such as "0.json", where the file name 0 is the battery's
  // index. Text that is no number gives 400; an index outside 0 to count - 1, or a setup without
  // BatteryJson, gives 404.
  if (SameText(parts.fileExt, "json") && SameText(parts.path, "battery")) {
    int64_t i = 0;
    const int count = fSetup.BatteryCount ? fSetup.BatteryCount() : 0;
    if (!ReadWhole(parts.fileName, i)) {
      response.SetResponseNo(400);
      response.SetContentType("text/html; charset=utf-8");
      response.SetContentText("Non-numeric battery index specified: " + plat::net::HtmlEscape(parts.fileName));
    } else if (i < 0 || i >= count || !fSetup.BatteryJson) {
      response.SetResponseNo(404);
      response.SetContentType("text/html; charset=utf-8");
      response.SetContentText("Battery not found at index: " + plat::net::HtmlEscape(parts.fileName));
    } else {
      response.SetResponseNo(200);
      response.SetContentType("application/json; charset=utf-8");
      response.SetContentText(fSetup.BatteryJson(static_cast<int>(i)));
    }
    return;
  }
  if (!c.pages) return;
  // Tested before the path is looked at, so while no scan runs the string, battery and system
  // pages all show the stopped page.
  if (!(fSetup.Scanning && fSetup.Scanning())) {
    response.SetContentText(c.pages->GetAutoRefreshHeader(fSetup.SystemRefreshPeriod) + c.pages->StoppedContent() +
                            c.pages->Footer());
  } else if (lower.find("/string") != std::string::npos) {
    response.SetContentText(c.pages->GetAutoRefreshHeader(fSetup.StringRefreshPeriod) +
                            c.pages->GetStringPage(document) + c.pages->Footer());
  } else if (lower.find("/battery") != std::string::npos) {
    response.SetContentText(c.pages->GetAutoRefreshHeader(fSetup.BatteryRefreshPeriod) +
                            c.pages->GetBatteryPage(document) + c.pages->Footer());
  } else {
    response.SetContentText(c.pages->GetAutoRefreshHeader(fSetup.SystemRefreshPeriod) + c.pages->Content() +
                            c.pages->Footer());
  }
}

void TQmWebFront::OnWSRequest(const TWSRequest& aRequest) const {
  // Uses the same router as the HTTP requests. Without an event queue the request is dropped
  // without an answer.
  if (fSetup.EventQueue) HandleWSRequest(fRouter, *fSetup.EventQueue, aRequest);
}

// The first argument is a file type without its dot, the second an index. The type alone returns
// the refreshed list as JSON, and type and index return the file itself. The serializing at the
// end must not run after a file was given, so those paths return early.
void TQmWebFront::OnHttpRequestApiFiles(plat::net::HttpContext* AContext, plat::net::HttpRequest& ARequestInfo,
                                        plat::net::HttpResponse& AResponseInfo,
                                        const std::vector<std::string>& aArguments) const {
  AResponseInfo.SetContentType("application/json; charset=utf-8");
  TResponseListOwned answer;
  TFileInfoList* list = nullptr;
  // The dot is added to match the form of TDataFile::GetExt: "log" becomes ".log". The comparison
  // is case-sensitive.
  const std::string key = aArguments.empty() ? std::string() : "." + aArguments[0];
  if (key == TDataFile::GetExt(ftDischarge)) list = &fDischargeList;
  else if (key == TDataFile::GetExt(ftRecharge)) list = &fRechargeList;
  else if (key == TDataFile::GetExt(ftHistory)) list = &fHistoryList;
  else if (key == ".log") list = &fLogList;
  if (!list) {
    answer.msg = "Missing or unrecognized file type specified.";
    AResponseInfo.SetResponseNo(404);
  } else if (aArguments.size() < 2) {
    list->RefreshList();
    const auto entries = list->Snapshot();
    for (size_t i = 0; i < entries.size(); ++i) {
      // The file's time as UTC seconds since 1970, to the nearest second.
      const TFileInfo& e = entries[i];
      answer.data.push_back({static_cast<int32_t>(i), e.FileName, e.FileSize,
                             e.FileSeconds + (e.FileNanos >= 500'000'000 ? 1 : 0)});
    }
    answer.success = true;
  } else {
    int64_t i = 0;
    // Logs lie in a folder of their own, so the list picked above also decides where its names are
    // looked up.
    const std::filesystem::path& folder = list == &fLogList ? fSetup.LogFolder : fSetup.ProgramFolder;
    if (ReadWhole(aArguments[1], i) && i >= 0 && i < list->Count()) {
      const std::string name = list->GetFileName(static_cast<int>(i));
      const std::filesystem::path file = ResolveInFolder(folder, name);
      std::error_code ec;
      if (!file.empty() && std::filesystem::is_regular_file(file, ec)) {
        if (list != &fLogList) {
          AResponseInfo.ServeFile(file);
          return;
        }
        if (AnswerLogFile(ARequestInfo, AResponseInfo, file)) return;
      }
      answer.msg = "File not found: " + (folder / name).string();
    } else {
      answer.msg = "Invalid file index specified: " + aArguments[1];
    }
    // Reached just by the failures of this branch, since a file that was served has already
    // returned.
    AResponseInfo.SetResponseNo(404);
  }
  AResponseInfo.SetContentText(TQmJSONSerializer::Serialize(answer, false));
}

std::unique_ptr<plat::net::HttpServer> TQmWebFront::MakeServer(const std::string& aAddress, uint16_t aPort,
                                                               size_t aMaxConnections, size_t aMaxPerAddress,
                                                               int aSpareDescriptors) {
  plat::net::HttpServerOptions options;
  options.bindAddress = aAddress;
  options.port = aPort;
  options.idleTimeout = kHttpIdleTimeout;
  options.leastRate = kHttpLeastRate;
  options.rateWindow = kHttpRateWindow;
  options.writeTimeout = kHttpAnswerPause;
  options.maxConnections = aMaxConnections;
  options.maxConnectionsPerAddress = aMaxPerAddress;
  options.spareDescriptors = aSpareDescriptors;
  options.onLog = [](const std::string& aLine) { Log(aLine); };
  // The server is built first because the refusal log keeps a pointer to it for the port number.
  // The callbacks are then added through Options(), and Start comes last, so that no connection is
  // accepted before they are in place.
  auto server = std::make_unique<plat::net::HttpServer>(options);
  // The accepting thread ends before the server goes, and the last tick comes from Stop, so the
  // lines may name the server's port.
  auto refusals = std::make_shared<TRefusalLog>(
      [s = server.get(), aMaxConnections, aMaxPerAddress](const std::string& aKey, int aClosed) {
        // An empty key stands for the limit on all connections; any other key is the address that
        // used up its own share. The onRefused callback below chooses between the two.
        if (aKey.empty())
          LogFmt("HTTP server on port %d at its limit of %d connections: %d new connection(s) closed",
                 static_cast<int>(s->Port()), static_cast<int>(aMaxConnections), aClosed);
        else
          LogFmt("HTTP server on port %d: %d new connection(s) from %s closed (at most %d at once from one address)",
                 static_cast<int>(s->Port()), aClosed, aKey, static_cast<int>(aMaxPerAddress));
      },
      fSetup.RefusalClock);
  server->Options().onRefused = [refusals](plat::net::HttpRefusal aWhy, const std::string& aAddress) {
    refusals->Refused(aWhy == plat::net::HttpRefusal::kAddressShare ? aAddress : std::string());
  };
  server->Options().onTick = [refusals](bool aStopping) { return refusals->Tick(aStopping); };
  server->SetContextFactory([this] { return std::unique_ptr<plat::net::HttpContext>(MakeContext()); });
  server->SetOnCommand([this](plat::net::HttpContext& context, plat::net::HttpRequest& request,
                              plat::net::HttpResponse& response) { HTTPServerCommandGet(context, request, response); });
  server->Start();
  return server;
}

// The data-manager server leaves only the common reserve of descriptors free: the web server and
// the Modbus slave leave room for its connections besides. Its clients all come from this
// computer, so it has no share by address.
void TQmWebFront::StartWebServer(uint16_t aPort) {
  // A server that exists is kept, so a call with another port changes nothing until the old one
  // has been released. If MakeServer throws, the pointer stays empty and a later call can try
  // again.
  if (!fWebServer)
    fWebServer = MakeServer("0.0.0.0", aPort, kWebServerMaxConnections, kWebServerConnectionsPerAddress,
                            kOtherServersSpareDescriptors);
}
void TQmWebFront::StartDataManagerServer(uint16_t aPort) {
  if (!fDataManagerServer)
    fDataManagerServer = MakeServer("127.0.0.1", aPort, kDataManagerMaxConnections, 0, plat::net::kFreeDescriptors);
}

void TQmWebFront::SetHttpServerEnabled(bool aEnable, bool aShowMessage) {
  // Its destructor updates the dependents on every way out of the function, the early returns
  // included, and after the servers have changed. Errors are caught inside it, because an
  // exception that leaves a destructor ends the program.
  struct TAfter {
    TQmWebFront& front;
    ~TAfter() {
      try {
        front.UpdateLocatorState();
        if (front.fSetup.OnWebServerStateChanged) front.fSetup.OnWebServerStateChanged();
      } catch (const std::exception& e) {
        LogFmt("Error updating the web server's dependents: %s", std::string(e.what()));
      }
    }
  } after{*this};
  const int port = fSetup.HTTPPort ? fSetup.HTTPPort() : 80;
  if (!aEnable) {
    if (fWebServer) fWebServer->Stop();
    fWebServer.reset();
    if (fSetup.IsHTTPEnabled && fSetup.IsHTTPEnabled() && fSetup.SetHTTPEnabled) fSetup.SetHTTPEnabled(false);
    return;
  }
  // The setting is switched on before the start is tried, and the catch below leaves it on when
  // the port cannot be bound.
  if (fSetup.IsHTTPEnabled && !fSetup.IsHTTPEnabled() && fSetup.SetHTTPEnabled) fSetup.SetHTTPEnabled(true);
  try {
    // Checked before the cast to uint16_t, which would wrap: 65616 would become port 80. Throwing
    // the bind error lets one handler report both cases.
    if (port < 0 || port > 65535)
      throw plat::net::CouldNotBindSocket(0, EINVAL, "Port out of range: " + std::to_string(port));
    StartWebServer(static_cast<uint16_t>(port));
    LogFmt("HTTP server listening on port: %d", port);
  } catch (const plat::net::CouldNotBindSocket&) {
    LogFmt("HTTP server could not bind to port: %d", port);
    if (!aShowMessage) return;
    std::string message;
    try {
      // The text may come from a language file, and one with an unfit placeholder makes Format
      // throw. That is logged and no dialog is shown.
      message = plat::Format(
          FrontText("dlgWebServerPortBusy", "The HTTP server could not be started.  There may be another server on port: %d"),
          port);
    } catch (const std::exception&) {
      Log("Exception: Invalid format in identifier: dlgWebServerPortBusy");
      return;
    }
    plat::Dialogs().ShowMessage(message);
  }
}

// Both servers are stopped before either is released. A second call, such as the destructor's
// after an explicit Stop, finds the pointers empty and does nothing.
void TQmWebFront::Stop() {
  if (fWebServer) fWebServer->Stop();
  if (fDataManagerServer) fDataManagerServer->Stop();
  fWebServer.reset();
  fDataManagerServer.reset();
}

// 0 means that the server is not running.
uint16_t TQmWebFront::WebPort() const { return fWebServer ? fWebServer->Port() : 0; }
uint16_t TQmWebFront::DataManagerPort() const { return fDataManagerServer ? fDataManagerServer->Port() : 0; }
