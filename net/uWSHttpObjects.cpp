#include "net/uWSHttpObjects.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <zlib.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "core/api/uQmJSONSerializer.h"
#include "core/api/uSimpleObjects.h"
#include "core/base/EventQueue.h"
#include "core/base/Log.h"
#include "lib/json/Json.h"
#include "lib/orm/KorBase64.h"
#include "net/qmHTTPRouter.h"
#include "platform/CodePage.h"
#include "platform/Debug.h"

namespace {

// The frame pattern, compiled once for the process (a compiled pattern may be shared by threads).
pcre2_code* FramePattern() {
  static const std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> pattern = [] {
    const std::string text = R"re(^(\d{1,})\["(.*?)","(.*?)"\]$)re";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, void (*)(pcre2_code*)>(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, &error, &offset, nullptr),
        pcre2_code_free);
  }();
  return pattern.get();
}

std::string MemberText(const qmjson::IJsonObject& object, std::u16string_view name) {
  qmjson::IJsonObject member = object->GetN(name);
  if (!member || member->DataType() == qmjson::stNull) return {};
  return plat::Utf16ToUtf8(member->AsString());
}

// A plain scan of a JSON text that the parser has read already, for the bytes of one member as
// they stand. npos: the text ends inside what is scanned.
constexpr size_t npos = std::u16string_view::npos;

// The blanks the parser takes between tokens: backspace, tab, line feed, form feed, carriage
// return and space.
size_t SkipSpace(std::u16string_view t, size_t i) {
  while (i < t.size() && (t[i] == 8 || t[i] == 9 || t[i] == 10 || t[i] == 12 || t[i] == 13 || t[i] == 32)) ++i;
  return i;
}

// t[i] is the opening quote; the index after the closing one.
size_t SkipString(std::u16string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == u'\\') ++i;
    else if (t[i] == u'"') return i + 1;
  }
  return npos;
}

// The end of the value that starts at i: a string with its escapes, an object or array to its
// closing bracket, anything else to the next comma, bracket or blank.
size_t SkipValue(std::u16string_view t, size_t i) {
  int depth = 0;
  while (i < t.size()) {
    const char16_t c = t[i];
    if (c == u'"') {
      i = SkipString(t, i);
      if (i == npos || depth == 0) return i;
      continue;
    }
    if (c == u'{' || c == u'[') {
      ++depth;
    } else if (c == u'}' || c == u']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == u',' || SkipSpace(t, i) != i)) {
      return i;
    }
    ++i;
  }
  return depth == 0 ? i : npos;
}

bool NameIs(std::u16string_view aQuoted, std::u16string_view aName) {
  if (aQuoted.find(u'\\') == npos) return aQuoted.substr(1, aQuoted.size() - 2) == aName;
  const qmjson::IJsonObject name = qmjson::ParseJson(aQuoted);
  return name && name->DataType() == qmjson::stString && name->AsString() == aName;
}

// The text of member aName of the JSON object aText, as it stands in it; nullopt when aText is not
// a plain JSON object (the parser also takes looser forms) or names the member other than once.
std::optional<std::u16string_view> MemberSource(std::u16string_view aText, std::u16string_view aName) {
  size_t i = SkipSpace(aText, 0);
  if (i >= aText.size() || aText[i] != u'{') return std::nullopt;
  std::optional<std::u16string_view> found;
  i = SkipSpace(aText, i + 1);
  if (i < aText.size() && aText[i] == u'}') return std::nullopt;
  for (;;) {
    if (i >= aText.size() || aText[i] != u'"') return std::nullopt;
    const size_t nameEnd = SkipString(aText, i);
    if (nameEnd == npos) return std::nullopt;
    const std::u16string_view name = aText.substr(i, nameEnd - i);
    i = SkipSpace(aText, nameEnd);
    if (i >= aText.size() || aText[i] != u':') return std::nullopt;
    const size_t from = SkipSpace(aText, i + 1);
    const size_t to = SkipValue(aText, from);
    if (to == npos || to == from) return std::nullopt;
    if (NameIs(name, aName)) {
      if (found) return std::nullopt;
      found = aText.substr(from, to - from);
    }
    i = SkipSpace(aText, to);
    if (i < aText.size() && aText[i] == u',') {
      i = SkipSpace(aText, i + 1);
      if (i < aText.size() && aText[i] == u'}') return found;  // a comma before the end, as the parser takes it
      continue;
    }
    if (i < aText.size() && aText[i] == u'}') return found;
    return std::nullopt;
  }
}

// The request's body as the central server sent it. A body sent as a JSON string is that string's
// text; one sent as a value of its own (an object, an array, a number) goes on as its bytes stand in
// the frame. Written back from the parsed value it lost what no double holds: 1e400 and 1e-400
// became null and 0, and a limit that HTTP refuses cleared the cell's limit instead.
std::string RelayedData(const qmjson::IJsonObject& aPayload, std::u16string_view aPayloadText) {
  const qmjson::IJsonObject member = aPayload->GetN(u"data");
  if (!member || member->DataType() == qmjson::stNull) return {};
  if (member->DataType() != qmjson::stString)
    if (const std::optional<std::u16string_view> source = MemberSource(aPayloadText, u"data")) {
      // The bytes go on when they read as the parser read the member: a form the scan does not
      // follow (a comment that holds a bracket) would otherwise cut them short, or run on.
      const qmjson::IJsonObject read = qmjson::ParseJson(*source);
      if (read && read->AsString() == member->AsString()) return plat::Utf16ToUtf8(std::u16string(*source));
    }
  // A string, or a looser form than the scan follows: as the parser read it (a number beyond a
  // double's range is written beyond it again).
  return plat::Utf16ToUtf8(member->AsString());
}

std::string Deflate(const std::string& bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("deflate failed");
  out.resize(size);
  return out;
}

}  // namespace

bool TWSRequest::Parse(std::string_view aFrame) {
  fValid = false;
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
      pcre2_match_data_create_from_pattern(FramePattern(), nullptr), pcre2_match_data_free);
  if (pcre2_match(FramePattern(), reinterpret_cast<PCRE2_SPTR>(aFrame.data()), aFrame.size(), 0, 0, match.get(),
                  nullptr) != 4)
    return false;
  const PCRE2_SIZE* v = pcre2_get_ovector_pointer(match.get());
  auto group = [&](int g) { return aFrame.substr(v[2 * g], v[2 * g + 1] - v[2 * g]); };
  const std::string_view number = group(1);
  int32_t packet = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), packet);
  if (ec != std::errc() || end != number.data() + number.size() || packet != 42) return false;
  if (group(2) != "http-request") return false;
  try {
    // The payload is the content of a JSON string: decoding it as one keeps quotes and
    // backslashes inside the body's own strings.
    const std::string wrapped = "{\"p\":\"" + std::string(group(3)) + "\"}";
    qmjson::IJsonObject outer = qmjson::ParseJson(std::string_view(wrapped));
    if (!outer || outer->DataType() != qmjson::stObject) throw std::runtime_error("payload is not a JSON string");
    const std::u16string payloadText = outer->GetS(u"p");
    qmjson::IJsonObject payload = qmjson::ParseJson(std::u16string_view(payloadText));
    if (!payload || payload->DataType() != qmjson::stObject) throw std::runtime_error("payload is not an object");
    const std::string id = MemberText(payload, u"id");
    int64_t idValue = 0;
    const auto [idEnd, idEc] = std::from_chars(id.data(), id.data() + id.size(), idValue);
    if (id.empty() || idEc != std::errc() || idEnd != id.data() + id.size() || idValue < INT32_MIN ||
        idValue > INT32_MAX)
      throw std::runtime_error("'" + id + "' is not a valid integer value");
    fId = static_cast<int32_t>(idValue);
    fUrl = MemberText(payload, u"url");
    fMethod = MemberText(payload, u"method");
    fContentType = MemberText(payload, u"contentType");
    fData = RelayedData(payload, payloadText);
    fAcceptDeflate = MemberText(payload, u"acceptEncoding").find("deflate") != std::string::npos;
    fValid = true;
  } catch (const std::exception& e) {
    plat::OutputDebugString("TWSRequest.Parse() Invalid message: " + std::string(aFrame) + e.what());
  }
  return fValid;
}

void TWSHttpRequest::ParseWsRequest(const TWSRequest& aWsRequest) {
  const std::string& url = aWsRequest.Url();
  const size_t q = url.find('?');
  SetDocument(url.substr(0, q));
  DecodeAndSetParams(q == std::string::npos ? std::string_view() : std::string_view(url).substr(q + 1));
  SetCommand(aWsRequest.Method());
  SetContentType(aWsRequest.ContentType());
  SetPostData(aWsRequest.Data());
}

int64_t TWSHttpResponse::ServeFile(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + aFile.string() + "\"");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SetContentType(plat::net::MimeTypeOf(aFile.filename().string()));
  SetContentLength(static_cast<int64_t>(bytes.size()));
  if (ContentDisposition().empty())
    SetContentDisposition("attachment; filename=\"" + aFile.filename().string() + "\";");
  // The bytes are the body as they are (UTF-8 text stays whole).
  SetContentText(std::move(bytes));
  return ContentLength();
}

void TWSHttpResponse::PopulateWsResponse(const TWSRequest& aWsRequest, TWSResponse& aWsResponse) const {
  aWsResponse.code = ResponseNo();
  aWsResponse.contentType = ContentType();
  aWsResponse.contentLength = static_cast<int32_t>(ContentLength());
  std::string disposition = ContentDisposition();
  for (char& c : disposition)
    if (c == '"') c = '\'';
  aWsResponse.contentDisposition = disposition;
  std::string body;
  if (const std::shared_ptr<std::istream>& in = ContentStream()) {
    // Read whole (the answer leaves in one event): a body made as it is read, too.
    char piece[64 * 1024];
    while (in->read(piece, sizeof piece) || in->gcount() > 0) body.append(piece, static_cast<size_t>(in->gcount()));
    if (in->bad()) {
      // Cut short: the central server is told of a failure, not given a part of the body.
      aWsResponse.code = 500;
      aWsResponse.contentType = "text/plain";
      aWsResponse.contentDisposition.clear();
      body = "The answer could not be made whole";
    }
    if (StreamedToEnd() || in->bad()) aWsResponse.contentLength = static_cast<int32_t>(body.size());
  } else {
    body = ContentText();
  }
  if (aWsRequest.AcceptsDeflate()) {
    plat::OutputDebugString("Detected deflate in HTTP request, compressing...");
    aWsResponse.content = kor::BinToBase64(Deflate(body));
    aWsResponse.contentEncoding = "deflate";
  } else {
    aWsResponse.content = kor::BinToBase64(body);
  }
  aWsResponse.contentTransferEncoding = "base64";
}

void HandleWSRequest(const TQmHttpRouter& aRouter, IEventQueue& aQueue, const TWSRequest& aRequest) {
  LogAtLevelFmt(TQMLogConfig::llVerbose, "Received WSRequest ID: %d", aRequest.Id());
  TWSResponse answer;
  answer.id = aRequest.Id();
  TWSHttpRequest request;
  TWSHttpResponse response;
  request.ParseWsRequest(aRequest);
  try {
    aRouter.Route(nullptr, request, response);
  } catch (const std::exception& e) {
    // The central server waits for an answer: a failing handler is answered like the web
    // server answers it.
    response = TWSHttpResponse();
    response.SetResponseNo(500);
    response.SetContentType("text/plain");
    response.SetContentText(e.what());
  }
  response.PopulateWsResponse(aRequest, answer);
  std::string text = TQmJSONSerializer::Serialize(answer, true);
  LogAtLevelFmt(TQMLogConfig::llVerbose, "Sending WS HTTP response: %s", text);
  aQueue.QueueEvent(std::make_unique<TWSAnswerEvent>(std::move(text), aRequest.Session()));
}
