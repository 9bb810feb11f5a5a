#include "net/uWSHttpObjects.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <zlib.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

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
    qmjson::IJsonObject payload = qmjson::ParseJson(outer->GetS(u"p"));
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
    fData = MemberText(payload, u"data");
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
  if (ContentStream()) {
    std::ostringstream all;
    all << ContentStream()->rdbuf();
    body = all.str();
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
