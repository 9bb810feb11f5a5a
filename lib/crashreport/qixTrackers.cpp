// The bug-tracker uploads of TWinHttp: FogBugz (XML API over GET and a form POST), Bugzilla
// (XML-RPC) and Mantis (SOAP). Every value put into a request's XML is escaped, so a title such
// as "<&>" arrives as written and cannot change the request.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/crashreport/qixCrypt.h"
#include "lib/crashreport/qixHttp.h"
#include "lib/crashreport/qixSmtp.h"
#include "lib/crashreport/qixStrings.h"

namespace qix {

namespace {

// Files a report as a new bug, with attachments, in one of three web bug trackers. An upload opens
// its attachments first, then runs the tracker's Init method, which finds the server, logs on and
// fills the member lists of projects, areas, users and the like; the caller's values are matched
// against those lists before the bug is sent. Lists filled together are parallel: entry i of
// FAreas belongs to the project in entry i of FAreaProjects. The Init methods share FServerOk,
// FScript and the lists, and return early once FServerOk is set, so an object stays with the
// tracker it first reached. TOpenFiles owns the attachment descriptors for the length of one
// upload.
struct TOpenFiles {
  // One entry per requested file, -1 for a file that could not be opened or measured, so that
  // index i still matches attachSendAs[i].
  std::vector<int> handles;
  std::vector<uint64_t> sizes;
  // True when no files were asked for or at least one could be opened. The uploads give up only
  // when attachments were wanted and none is readable.
  bool any = false;
  explicit TOpenFiles(const std::vector<std::string>& files) {
    any = files.empty();
    for (const std::string& f : files) {
      const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
      // Seeking to the end yields the size and leaves the offset there, so the descriptor is not
      // positioned for reading from the start. A file that cannot seek, such as a pipe, gives -1;
      // it is closed on the next line and counted as unopened.
      const off_t size = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
      if (fd >= 0 && size < 0) close(fd);
      handles.push_back(size >= 0 ? fd : -1);
      sizes.push_back(size >= 0 ? uint64_t(size) : 0);
      any = any || size >= 0;
    }
  }
  // The descriptors belong to this object alone. Do not copy it: both copies would close the same
  // numbers.
  ~TOpenFiles() {
    for (int fd : handles)
      if (fd >= 0) close(fd);
  }
};

// The path lists nested elements from the outside in, separated by a bar.
std::string Whole(const std::string& data, const std::string& path) {
  return ExtractXml(data, path, 0, "", "", false, nullptr);
}

// Contents of the direct children with that start text inside [from, to).
std::vector<std::string> Children(const std::string& data, size_t from, size_t to, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& e : FindXmlElements(data, from, to, tag)) out.push_back(XmlContent(data, e));
  return out;
}

// A missing element and an empty one both give an empty string, and the callers treat them alike.
// A tag passed without its closing bracket, as for error, return or item, also fits a start tag
// that carries attributes.
std::string FirstChild(const std::string& data, const std::string& tag) {
  const auto v = Children(data, 0, data.size(), tag);
  return v.empty() ? std::string() : v.front();
}

// ---- XML-RPC values ----

// The members of a struct's content: name and the content of its <value>.
std::vector<std::pair<std::string, std::string>> Members(const std::string& structContent) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : FindXmlElements(structContent, 0, structContent.size(), "<member>")) {
    const std::string member = XmlContent(structContent, m);
    // The value is kept as raw content, still wrapped in its type element. Callers unwrap it with
    // Scalar, ArrayValues or a further FirstChild, depending on the type they expect.
    out.emplace_back(FirstChild(member, "<name>"), FirstChild(member, "<value>"));
  }
  return out;
}

std::string Member(const std::string& structContent, const std::string& name) {
  // The first member of that name wins; without one the result is empty, which reads the same as
  // an empty value.
  for (auto& [n, v] : Members(structContent))
    if (EqualText(n, name)) return v;
  return {};
}

// The text of a scalar value: "<string>x</string>", "<int>5</int>", or bare text.
std::string Scalar(const std::string& value) {
  const std::string v = TrimmedText(value);
  // Text without a type element is already the value.
  if (v.empty() || v.front() != '<') return v;
  const size_t gt = v.find('>');
  const size_t close = v.rfind("</");
  // A self-closing element has no end tag and counts as empty. The order check keeps the length
  // below from wrapping around, as it would for text that starts with an end tag.
  if (gt == std::string::npos || close == std::string::npos || close < gt) return {};
  // For an int element around 5, the first closing bracket is at index 4 and the end tag at 6, so
  // one character is taken from index 5.
  return TrimmedText(std::string_view(v).substr(gt + 1, close - gt - 1));
}

// The values of an array value, each a <value> content.
std::vector<std::string> ArrayValues(const std::string& value) {
  const std::string data = Whole(value, "<array>|<data>");
  return Children(data, 0, data.size(), "<value>");
}

// The "name" of every struct in an array value.
std::vector<std::string> StructNames(const std::string& arrayValue) {
  std::vector<std::string> out;
  // A struct without a name still adds an empty entry, so the result has as many entries as the
  // array.
  for (const std::string& v : ArrayValues(arrayValue)) out.push_back(Scalar(Member(FirstChild(v, "<struct>"), "name")));
  return out;
}

// Builds one struct member. Only the value is escaped; name and type go in as they are and must be
// plain literals. With `array` set, the typed value is wrapped as the single element of an array,
// the form used here for names, ids and exclude_fields.
std::string RpcMember(const std::string& name, const std::string& type, const std::string& value, bool array = false) {
  // An empty value drops the whole member, so optional parameters can be passed without a check:
  // an empty assignTo simply leaves assigned_to out of the request.
  if (value.empty()) return {};
  std::string v = "<" + type + ">" + EscapeXml(value) + "</" + type + ">";
  if (array) v = "<array><data><value>" + v + "</value></data></array>";
  return "<member><name>" + name + "</name><value>" + v + "</value></member>";
}

// Each started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 = 2 groups,
// so 8 characters, and 0 bytes give 0. Line breaks are not counted. The result is part of the
// announced body length, so it must equal what SendFile really emits.
size_t Base64Length(uint64_t size) { return size_t((size + 2) / 3 * 4); }

}  // namespace

// ---- FogBugz ----

bool TWinHttp::FogBugzCall(const std::string& command, std::string& reply, const std::vector<std::string>& names,
                           const std::vector<std::string>& values) {
  std::string url = FUrl + FScript + "?cmd=" + command;
  // Only the values are escaped; the command and the names must be fit for a URL already. If the
  // two lists differ in length, the surplus entries are ignored.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) url += "&" + names[i] + "=" + UrlEscape(values[i]);
  const std::string raw = Get(url);
  const std::string error = FirstChild(raw, "<error");
  if (!error.empty()) {
    FLastErrorStr = error;
    reply.clear();
    return false;
  }
  reply = FirstChild(raw, "<response>");
  // An empty response counts as failure too, but then FLastErrorStr is not touched here.
  return !reply.empty();
}

bool TWinHttp::InitFogBugz() {
  // A second call must not append to the lists again. The outcome of the first logon is returned,
  // a failed one included.
  if (FServerOk) return FLogonOk;
  const std::string api = Get(FUrl + "/api.xml");
  // atoi turns a missing minversion into 0, which passes; hence the separate check that something
  // was received. A minimum of 8 is accepted, 9 is not.
  FServerOk = std::atoi(FirstChild(api, "<minversion>").c_str()) < 9 && !api.empty();
  FVersion = FirstChild(api, "<version>");
  std::string script = FirstChild(api, "<url>");
  // The url is expected to end with a question mark, which FogBugzCall adds itself: "api.asp?"
  // becomes "/api.asp", and a call then asks for "/api.asp?cmd=logon".
  if (!script.empty()) script.pop_back();
  FScript = script.empty() ? std::string() : "/" + script;
  if (FServerOk && !FScript.empty()) {
    SetProgress(111);
    std::string reply;
    FogBugzCall("logon", reply, {"email", "password"}, {FBugTrackerUser, FBugTrackerPassword});
    SetProgress(222);
    // Kept in its own string because the following calls overwrite reply, while each of them has
    // to pass the token.
    const std::string token = FirstChild(reply, "<token>");
    FLogonOk = !token.empty();
    if (FLogonOk && FogBugzCall("listProjects", reply, {"fWrite", "token"}, {"1", token})) {
      SetProgress(333);
      for (const auto& p : Children(reply, 0, reply.size(), "<project>")) FProjects.push_back(FirstChild(p, "<sProject>"));
      // Areas, categories, priorities and people are asked for only if the user can write to some
      // project.
      if (!FProjects.empty()) {
        if (FogBugzCall("listAreas", reply, {"fWrite", "token"}, {"1", token}))
          for (const auto& a : Children(reply, 0, reply.size(), "<area>")) {
            // Both lists grow together, since an area name means something only within its
            // project.
            FAreas.push_back(FirstChild(a, "<sArea>"));
            FAreaProjects.push_back(FirstChild(a, "<sProject>"));
          }
        SetProgress(444);
        if (FogBugzCall("listCategories", reply, {"token"}, {token}))
          for (const auto& c : Children(reply, 0, reply.size(), "<category>"))
            FCategories.push_back(FirstChild(c, "<sCategory>"));
        SetProgress(555);
        if (FogBugzCall("listPriorities", reply, {"token"}, {token}))
          for (const auto& c : Children(reply, 0, reply.size(), "<priority>"))
            FPriorities.push_back(FirstChild(c, "<sPriority>"));
        SetProgress(666);
        if (FogBugzCall("listPeople", reply, {"token"}, {token}))
          for (const auto& c : Children(reply, 0, reply.size(), "<person>")) FUsers.push_back(FirstChild(c, "<sFullName>"));
        SetProgress(777);
      }
      // This session served only to read the lists; the upload logs on again for a token of its
      // own.
      FogBugzCall("logoff", reply, {"token"}, {token});
      SetProgress(888);
    }
  }
  return FServerOk && FLogonOk;
}

bool TWinHttp::UploadBugToFogBugz(const std::string& title, const std::string& description,
                                  const std::string& project, const std::string& area, const std::string& assignTo,
                                  const std::string& version, const std::string& computer, const std::string& email,
                                  const std::string& crc, IQEFields* fields,
                                  const std::vector<std::string>& attachFiles,
                                  const std::vector<std::string>& attachSendAs,
                                  const std::vector<std::string>& attachFields) {
  TOpenFiles files(attachFiles);
  // Unreadable attachments are noticed before anything is sent over the network.
  if (!files.any || !InitFogBugz()) return false;
  std::string reply;
  // A fresh logon is needed even right after InitFogBugz, which may have been skipped or has
  // logged off. If it fails, reply is empty and so is the token.
  FogBugzCall("logon", reply, {"email", "password"}, {FBugTrackerUser, FBugTrackerPassword});
  const std::string token = FirstChild(reply, "<token>");
  if (token.empty()) return false;
  std::vector<std::string> fileFields, sendAs;
  std::vector<int> handles;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < files.handles.size(); ++i) {
    // Unopened files are left out and the rest numbered without gaps: if the first and third of
    // three files open, they become File1 and File2. handles, sizes, sendAs and fileFields must
    // stay parallel. Empty files are kept here, unlike in the other two uploads.
    if (files.handles[i] < 0) continue;
    handles.push_back(files.handles[i]);
    sizes.push_back(files.sizes[i]);
    sendAs.push_back(i < attachSendAs.size() ? attachSendAs[i] : std::string());
    fileFields.push_back("File" + std::to_string(handles.size()));
  }
  std::string p = project, a = area, category = "bug", user = assignTo;
  bool projectKnown = false;
  for (const auto& x : FProjects) projectKnown = projectKnown || EqualText(x, p);
  // An area cannot be checked without its project, so both are cleared.
  if (!projectKnown) p.clear(), a.clear();
  if (!a.empty()) {
    // Name and project must match in the same entry, as several projects may have an area of the
    // same name.
    auto areaIn = [&](const std::string& name) {
      for (size_t i = 0; i < FAreas.size() && i < FAreaProjects.size(); ++i)
        if (EqualText(FAreas[i], name) && EqualText(FAreaProjects[i], p)) return true;
      return false;
    };
    // An unknown area falls back to "not spam" if this project has one, otherwise to no area.
    if (!areaIn(a)) a = areaIn("not spam") ? "not spam" : "";
  }
  CheckListValue(category, FCategories, {});
  bool userKnown = false;
  for (const auto& x : FUsers) userKnown = userKnown || EqualText(x, user);
  if (!userKnown) user.clear();
  // The values, the logon token among them, are put into a clone rather than into the caller's own
  // set.
  auto all = fields ? fields->Clone() : std::shared_ptr<IQEFields>();
  if (all) {
    // nFileCount is the number of files really opened, so it agrees with the FileN fields built
    // above.
    const std::pair<const char16_t*, std::string> values[] = {
        {u"cmd", "new"},         {u"token", token},     {u"sTitle", title},
        {u"sEvent", description}, {u"sProject", p},      {u"sArea", a},
        {u"sCategory", category}, {u"sPersonAssignedTo", user}, {u"sVersion", version},
        {u"sComputer", computer}, {u"sCustomerEmail", email},    {u"ixMailbox", email},
        {u"sScoutDescription", crc}, {u"nFileCount", std::to_string(handles.size())},
    };
    for (const auto& [name, value] : values) all->SetContent(name, Utf8ToWide(value));
  }
  // A completed post is not enough: the reply must also contain the element of the new case.
  const bool ok = InternalPost(FUrl + FScript, "", handles, sizes, sendAs, fileFields, all.get(), reply) &&
                  reply.find("<case ixBug=") != std::string::npos;
  std::string ignored;
  // The session is closed whether or not the post succeeded; the separate string and the saved
  // result keep this reply from affecting the outcome.
  FogBugzCall("logoff", ignored, {"token"}, {token});
  return ok;
}

// ---- Bugzilla ----

bool TWinHttp::BugZillaCall(const std::string& command, std::string& reply, bool logon, const std::string& params,
                            int fileHandle, uint64_t fileSize) {
  // The body is sent in up to three parts: head, the file as base64, and tail. `params` must be
  // finished struct members with their values already escaped, as RpcMember builds them.
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>" + command +
                     "</methodName><params><param><value><struct>";
  if (logon)
    head += RpcMember("Bugzilla_login", "string", FBugTrackerUser) +
            RpcMember("Bugzilla_password", "string", FBugTrackerPassword);
  head += params;
  const bool withFile = fileHandle >= 0;
  // The file becomes the last member, left open here so that it can be streamed instead of held in
  // memory; tail closes it.
  if (withFile) head += "<member><name>data</name><value><base64>";
  const std::string tail = std::string(withFile ? "</base64></value></member>" : "") +
                           "</struct></value></param></params></methodCall>";
  // Each attempt opens a new request and sends the whole body again. Only a failed transfer is
  // repeated, and only while FRetrySend is set.
  for (int attempt = 0; attempt < 3; ++attempt) {
    OpenRequest(FUrl + FScript, "POST");
    AddHeaderData("Content-Type: text/xml");
    std::string raw;
    // SendRequest is told how many bytes follow the head. For a file of 4 bytes that is 8 plus the
    // length of tail; any change to what is sent afterwards must change this sum too.
    bool ok = SendRequest(head, (withFile ? Base64Length(fileSize) : 0) + tail.size()) &&
              (!withFile || SendFile(fileHandle, fileSize, true)) && SendData(tail) && ReceiveResponse(raw);
    if (ok) {
      reply = Whole(raw, "<methodResponse>|<params>|<value>");
      if (!reply.empty()) return true;
      const std::string fault = Whole(raw, "<fault>|<value>|<struct>");
      FLastErrorStr = Scalar(Member(fault, "faultString"));
      // The server has answered, so sending the same call again is pointless and the loop ends
      // here.
      return false;
    }
    if (!FRetrySend) break;
  }
  reply.clear();
  return false;
}

// False means either that the call failed or that the answer lists no user. FScript must already
// be set, as InitBugZilla does.
bool TWinHttp::VerifyBugZillaUser(const std::string& user) {
  std::string reply;
  if (!BugZillaCall("User.get", reply, true, RpcMember("names", "string", user, true))) return false;
  return !Whole(reply, "<array>|<value>").empty();
}

bool TWinHttp::InitBugZilla() {
  if (FServerOk) return FLogonOk;
  // Has to be set before the first call, since BugZillaCall builds its address from it.
  FScript = "/xmlrpc.cgi";
  std::string reply;
  // Asked without credentials, this call only shows whether a server answers there; a non-empty
  // version is the proof.
  if (BugZillaCall("Bugzilla.version", reply, false, {}))
    FVersion = Scalar(Member(FirstChild(reply, "<struct>"), "version"));
  FServerOk = !FVersion.empty();
  SetProgress(167);
  if (FServerOk && !FBugTrackerUser.empty() && !FBugTrackerPassword.empty()) {
    // The same harmless call, now with credentials, serves as the logon test: a fault makes it
    // false. Without a user or password it is not tried.
    FLogonOk = BugZillaCall("Bugzilla.version", reply, true, {});
    SetProgress(333);
  }
  if (FLogonOk) {
    if (BugZillaCall("Product.get_enterable_products", reply, false, {})) {
      SetProgress(500);
      // The content of the reply's struct is already a run of members, the form `params` needs, so
      // it is passed on unchanged to select the products.
      const std::string ids = FirstChild(reply, "<struct>");
      if (BugZillaCall("Product.get", reply, false, ids)) {
        SetProgress(667);
        for (const std::string& product : ArrayValues(Member(FirstChild(reply, "<struct>"), "products"))) {
          const std::string s = FirstChild(product, "<struct>");
          const std::string name = Scalar(Member(s, "name"));
          FProjects.push_back(name);
          // Components and versions are stored flat, each with its product's name beside it;
          // OfProject later picks out those of one product.
          for (const std::string& c : StructNames(Member(s, "components"))) {
            FAreas.push_back(c);
            FAreaProjects.push_back(name);
          }
          for (const std::string& v : StructNames(Member(s, "versions"))) {
            FVersions.push_back(v);
            FVersionProjects.push_back(name);
          }
        }
      }
    }
    if (BugZillaCall("Bug.fields", reply, false, {})) {
      // Extracted once into its own list, which the lookups below search repeatedly.
      const auto fieldsOf = ArrayValues(Member(FirstChild(reply, "<struct>"), "fields"));
      auto valuesOf = [&](const std::string& field) {
        for (const std::string& f : fieldsOf) {
          const std::string s = FirstChild(f, "<struct>");
          if (EqualText(Scalar(Member(s, "name")), field)) return StructNames(Member(s, "values"));
        }
        return std::vector<std::string>{};
      };
      FPriorities = valuesOf("priority");
      FSeverities = valuesOf("bug_severity");
      // The field is looked up under a second name when the first gives no values; the platform is
      // handled the same way.
      if (FSeverities.empty()) FSeverities = valuesOf("severity");
      FOss = valuesOf("op_sys");
      FPlatforms = valuesOf("rep_platform");
      if (FPlatforms.empty()) FPlatforms = valuesOf("platform");
    }
    SetProgress(833);
  }
  return FServerOk && FLogonOk;
}

namespace {

// The entries of `list` whose project is `project`.
std::vector<std::string> OfProject(const std::vector<std::string>& list, const std::vector<std::string>& projects,
                                   const std::string& project) {
  // Order is kept, so filtering a list of names and its list of ids by the same projects gives two
  // lists that are parallel again.
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size() && i < projects.size(); ++i)
    if (EqualText(projects[i], project)) out.push_back(list[i]);
  return out;
}

}  // namespace

bool TWinHttp::UploadBugToBugZilla(const std::string& title, const std::string& description,
                                   const std::string& project, const std::string& area, const std::string& assignTo,
                                   const std::string& version, const std::string& os, const std::string& crc,
                                   const std::vector<std::string>& attachFiles,
                                   const std::vector<std::string>& attachSendAs,
                                   const std::vector<std::string>&) {
  TOpenFiles files(attachFiles);
  if (!files.any || !InitBugZilla()) return false;
  std::string p = project, a = area, v = version, o = os, priority = "P2", severity = "normal", platform = "PC";
  // The project comes first: p as it stands after this check selects the components and versions
  // for the next two.
  CheckListValue(p, FProjects, {});
  CheckListValue(a, OfProject(FAreas, FAreaProjects, p), {});
  CheckListValue(v, OfProject(FVersions, FVersionProjects, p), {});
  bool osKnown = false;
  for (const auto& x : FOss) osKnown = osKnown || EqualText(x, o);
  // An unknown system is reported as "other", which is then checked against the server's list in
  // turn.
  if (!osKnown) {
    o = "other";
    CheckListValue(o, FOss, {});
  }
  CheckListValue(priority, FPriorities, {});
  CheckListValue(severity, FSeverities, {});
  CheckListValue(platform, FPlatforms, {});
  // Members whose value is empty vanish in RpcMember, so the request names only what is known.
  const std::string params = RpcMember("product", "string", p) + RpcMember("component", "string", a) +
                             RpcMember("summary", "string", title) + RpcMember("version", "string", v) +
                             RpcMember("description", "string", description) + RpcMember("op_sys", "string", o) +
                             RpcMember("alias", "string", crc) + RpcMember("priority", "string", priority) +
                             RpcMember("severity", "string", severity) + RpcMember("platform", "string", platform) +
                             RpcMember("assigned_to", "string", assignTo);
  std::string reply;
  if (!BugZillaCall("Bug.create", reply, true, params)) return false;
  // The attachments refer to the bug by this id; without it the upload counts as failed.
  const std::string id = Scalar(Member(FirstChild(reply, "<struct>"), "id"));
  if (id.empty()) return false;
  for (size_t i = 0; i < files.handles.size(); ++i) {
    // Unopened and empty files are skipped, while i keeps counting so that the names still match.
    if (files.handles[i] < 0 || files.sizes[i] == 0) continue;
    const std::string name = i < attachSendAs.size() ? attachSendAs[i] : std::string();
    const std::string attachParams = RpcMember("exclude_fields", "string", "data", true) +
                                     RpcMember("ids", "int", id, true) + RpcMember("file_name", "string", name) +
                                     RpcMember("summary", "string", name) +
                                     RpcMember("content_type", "string", MimeTypeOf(name));
    // The bug already exists at this point. False therefore does not mean that nothing was
    // created, and a repeated upload would file a second bug.
    if (!BugZillaCall("Bug.add_attachment", reply, true, attachParams, files.handles[i], files.sizes[i])) return false;
  }
  return true;
}

// ---- Mantis ----

bool TWinHttp::MantisCall(const std::string& command, std::string& reply, bool logon, const std::string& paramsNs1,
                          const std::string& paramsNs2, int fileHandle, uint64_t fileSize) {
  // ns2 is declared on the envelope too: the issue's references (ns2:project, ns2:handler ...)
  // stand outside the ns2:IssueData element that declares it, which strict parsers refuse.
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"env\" "
                     "xmlns:xsd=\"xsd\" xmlns:xsi=\"xsi\" xmlns:ns2=\"ns2\"><SOAP-ENV:Body><ns1:" + command +
                     " xmlns:ns1=\"ns1\">";
  if (logon)
    head += "<username xsi:type=\"xsd:string\">" + EscapeXml(FBugTrackerUser) +
            "</username><password xsi:type=\"xsd:string\">" + EscapeXml(FBugTrackerPassword) + "</password>";
  // paramsNs1 goes inside the command's element, paramsNs2 after it as siblings in the body. The
  // latter holds the elements that href attributes point to.
  head += paramsNs1;
  const bool withFile = fileHandle >= 0;
  std::string tail;
  // With a file, the content element has to stay open until the data is sent, so the closing tags
  // and paramsNs2 move to tail. Without one, head is complete up to the end of the body.
  if (withFile) {
    head += "<content xsi:type=\"xsd:base64Binary\">";
    tail = "</content></ns1:" + command + ">" + paramsNs2;
  } else {
    head += "</ns1:" + command + ">" + paramsNs2;
  }
  tail += "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  for (int attempt = 0; attempt < 3; ++attempt) {
    OpenRequest(FUrl + FScript + "/" + command, "POST");
    AddHeaderData("Content-Type: text/xml");
    std::string raw;
    // Receiving is kept apart from sending: a failed send goes straight to the retry check, while
    // a failed receive may still have brought a fault text worth reading.
    bool ok = SendRequest(head, (withFile ? Base64Length(fileSize) : 0) + tail.size()) &&
              (!withFile || SendFile(fileHandle, fileSize, true)) && SendData(tail);
    // A SOAP fault comes with status 500: read its text whatever the status.
    if (ok) {
      ok = ReceiveResponse(raw);
      if (ok) {
        reply = FirstChild(raw, "<return");
        if (!reply.empty()) return true;
      }
      // After a successful receive the fault text is in raw, otherwise in FLastBody.
      FLastErrorStr = FirstChild(ok ? raw : FLastBody, "<faultstring");
      reply.clear();
      // An answer received without a return value is final; a failed receive is tried again only
      // if FRetrySend allows it.
      if (ok || !FRetrySend) return false;
    }
    if (!FRetrySend) break;
  }
  reply.clear();
  return false;
}

bool TWinHttp::InitMantis() {
  if (FServerOk) return FLogonOk;
  FScript = "/api/soap/mantisconnect.php";
  std::string reply;
  // The result needs no check: on failure MantisCall leaves reply empty, so FVersion is empty and
  // the server counts as not found.
  MantisCall("mc_version", reply, false, {}, {});
  FVersion = reply;
  FServerOk = !FVersion.empty();
  SetProgress(50);
  if (!FServerOk) return false;
  // The first call with credentials doubles as the logon test. It succeeds only with a non-empty
  // return element.
  if (MantisCall("mc_projects_get_user_accessible", reply, true, {}, {})) {
    FLogonOk = true;
    SetProgress(100);
    for (const auto& item : Children(reply, 0, reply.size(), "<item")) {
      FProjects.push_back(FirstChild(item, "<name"));
      FProjectIds.push_back(FirstChild(item, "<id"));
    }
  }
  if (!FLogonOk) return false;
  // Stays empty if the server has no level named "developer"; the user queries below then go out
  // without an access parameter.
  std::string access;
  if (MantisCall("mc_enum_access_levels", reply, true, {}, {}))
    for (const auto& item : Children(reply, 0, reply.size(), "<item"))
      if (EqualText(FirstChild(item, "<name"), "developer"))
        access = "<access xsi:type=\"xsd:integer\">" + FirstChild(item, "<id") + "</access>";
  SetProgress(150);
  const int n = int(FProjectIds.size());
  for (int i = 0; i < n; ++i) {
    const std::string id = FProjectIds[size_t(i)], project = FProjects[size_t(i)];
    const std::string param = "<project_id xsi:type=\"xsd:integer\">" + EscapeXml(id) + "</project_id>";
    if (MantisCall("mc_project_get_categories", reply, true, param, {}))
      for (const auto& item : Children(reply, 0, reply.size(), "<item")) {
        // A category item is plain text, so its whole content is the name; versions and users are
        // structures with a name element.
        FAreas.push_back(item);
        FAreaProjects.push_back(project);
      }
    // Three steps per project spread over the range 150 to 850. With two projects, 700 / 2 / 3 is
    // 116, so the steps run from 266 to 846. The division is done first and rounds down: from 234
    // projects on it gives 0 and the progress stays at 150. n cannot be 0 inside the loop.
    SetProgress(700 / n / 3 * (3 * i + 1) + 150);
    if (MantisCall("mc_project_get_versions", reply, true, param, {}))
      for (const auto& item : Children(reply, 0, reply.size(), "<item")) {
        FVersions.push_back(FirstChild(item, "<name"));
        FVersionProjects.push_back(project);
      }
    SetProgress(700 / n / 3 * (3 * i + 2) + 150);
    if (MantisCall("mc_project_get_users", reply, true, param + access, {}))
      for (const auto& item : Children(reply, 0, reply.size(), "<item")) {
        // Users are asked for per project, so the same user may appear several times; name, id and
        // project must be added together.
        FUsers.push_back(FirstChild(item, "<name"));
        FUserIds.push_back(FirstChild(item, "<id"));
        FUserProjects.push_back(project);
      }
    SetProgress(700 / n / 3 * (3 * i + 3) + 150);
  }
  if (MantisCall("mc_enum_priorities", reply, true, {}, {}))
    for (const auto& item : Children(reply, 0, reply.size(), "<item")) {
      FPriorities.push_back(FirstChild(item, "<name"));
      FPriorityIds.push_back(FirstChild(item, "<id"));
    }
  SetProgress(900);
  if (MantisCall("mc_enum_severities", reply, true, {}, {}))
    for (const auto& item : Children(reply, 0, reply.size(), "<item")) {
      FSeverities.push_back(FirstChild(item, "<name"));
      FSeverityIds.push_back(FirstChild(item, "<id"));
    }
  SetProgress(950);
  return FServerOk && FLogonOk;
}

bool TWinHttp::UploadBugToMantis(const std::string& title, const std::string& description,
                                 const std::string& project, const std::string& area, const std::string& assignTo,
                                 const std::string& version, const std::string& os, const std::string&,
                                 const std::vector<std::string>& attachFiles,
                                 const std::vector<std::string>& attachSendAs, const std::vector<std::string>&) {
  TOpenFiles files(attachFiles);
  if (!files.any || !InitMantis()) return false;
  std::string projectName = project;
  std::string projectId;
  for (size_t i = 0; i < FProjects.size() && i < FProjectIds.size(); ++i)
    if (EqualText(FProjects[i], project)) projectId = FProjectIds[i];
  // An unknown project falls back to the first one the user can access. The name has to change
  // with the id, because versions, users and areas are filtered by projectName.
  if (projectId.empty() && !FProjectIds.empty()) {
    projectId = FProjectIds.front();
    projectName = FProjects.front();
  }
  std::string v = version;
  // A value that is not accepted is cleared, and its element is then left out of the issue below.
  if (!CheckListValue(v, OfProject(FVersions, FVersionProjects, projectName), {})) v.clear();
  std::string user = assignTo;
  // The ids are passed along with the names because user is written below as the id of the handler
  // element; priority and severity work the same way.
  if (!CheckListValue(user, OfProject(FUsers, FUserProjects, projectName), OfProject(FUserIds, FUserProjects, projectName)))
    user.clear();
  std::string priority = "normal", severity = "crash";
  if (!CheckListValue(priority, FPriorities, FPriorityIds)) priority.clear();
  if (!CheckListValue(severity, FSeverities, FSeverityIds)) severity.clear();
  std::string a = area;
  CheckListValue(a, OfProject(FAreas, FAreaProjects, projectName), {});

  // The issue points to its parts by number: 1 is the issue itself, 2 the project, 3 the handler,
  // 4 the priority and 5 the severity. Each optional href here has the same condition as its
  // element further down; if the two differed, a reference would point to nothing.
  std::string ns2 = "<ns2:IssueData id=\"1\" xsi:type=\"ns2:IssueData\" xmlns:ns2=\"ns2\"><project href=\"#2\"/>";
  if (!v.empty()) ns2 += "<version xsi:type=\"xsd:string\">" + EscapeXml(v) + "</version>";
  if (!user.empty()) ns2 += "<handler href=\"#3\"/>";
  if (!priority.empty()) ns2 += "<priority href=\"#4\"/>";
  if (!severity.empty()) ns2 += "<severity href=\"#5\"/>";
  ns2 += "<summary xsi:type=\"xsd:string\">" + EscapeXml(title) + "</summary>";
  ns2 += "<category xsi:type=\"xsd:string\">" + EscapeXml(a) + "</category>";
  ns2 += "<os xsi:type=\"xsd:string\">" + EscapeXml(os) + "</os>";
  ns2 += "<description xsi:type=\"xsd:string\">" + EscapeXml(description) + "</description></ns2:IssueData>";
  ns2 += "<ns2:project id=\"2\" xsi:type=\"ns2:ObjectRef\"><id xsi:type=\"xsd:long\">" + EscapeXml(projectId) +
         "</id></ns2:project>";
  if (!user.empty())
    ns2 += "<ns2:handler id=\"3\" xsi:type=\"ns2:AccountData\"><id xsi:type=\"xsd:long\">" + EscapeXml(user) +
           "</id></ns2:handler>";
  if (!priority.empty())
    ns2 += "<ns2:priority id=\"4\" xsi:type=\"ns2:ObjectRef\"><id xsi:type=\"xsd:long\">" + EscapeXml(priority) +
           "</id></ns2:priority>";
  if (!severity.empty())
    ns2 += "<ns2:severity id=\"5\" xsi:type=\"ns2:ObjectRef\"><id xsi:type=\"xsd:long\">" + EscapeXml(severity) +
           "</id></ns2:severity>";
  std::string issueId;
  // The command holds just a reference to element 1, and the elements themselves follow it in the
  // body. The returned text is the new issue's id.
  if (!MantisCall("mc_issue_add", issueId, true, "<issue href=\"#1\"/>", ns2)) return false;
  for (size_t i = 0; i < files.handles.size(); ++i) {
    if (files.handles[i] < 0 || files.sizes[i] == 0) continue;
    const std::string name = i < attachSendAs.size() ? attachSendAs[i] : std::string();
    // MantisCall adds the file's content as the last parameter after these.
    const std::string params = "<issue_id xsi:type=\"xsd:long\">" + EscapeXml(issueId) + "</issue_id>" +
                               "<name xsi:type=\"xsd:string\">" + EscapeXml(name) + "</name>" +
                               "<file_type xsi:type=\"xsd:string\">" + MimeTypeOf(name) + "</file_type>";
    std::string reply;
    // As the issue has been created by now, false can also mean that only an attachment is
    // lacking.
    if (!MantisCall("mc_issue_attachment_add", reply, true, params, {}, files.handles[i], files.sizes[i]))
      return false;
  }
  return true;
}

}  // namespace qix
