#pragma once
// Requests that the central server relays over its connection, run through the same route table
// as the web server's requests: the parsed frame (TWSRequest), request and response objects that
// the route handlers use unchanged (TWSHttpRequest, TWSHttpResponse), and the answer that goes
// back as an "http-response" event (TWSResponse, filled by PopulateWsResponse).
// Threads: all objects of one relayed request belong to the thread that handles it (the main
// thread); the route table is shared read-only. No locks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/AlarmEvent.h"
#include "platform/net/HttpMessages.h"

class TQmHttpRouter;
class IEventQueue;
class TWSResponse;

class TWSRequest {
 public:
  // Fills the request from a received frame: 42["http-request","<payload>"] where the payload is
  // a JSON object written as the content of a JSON string. False (and Valid false) for any other
  // frame or a payload that is not such an object; a bad frame is reported to the debugger output.
  bool Parse(std::string_view aFrame);

  int32_t Id() const { return fId; }
  const std::string& Url() const { return fUrl; }
  const std::string& Method() const { return fMethod; }
  const std::string& ContentType() const { return fContentType; }
  const std::string& Data() const { return fData; }
  // The central server accepts a deflated answer.
  bool AcceptsDeflate() const { return fAcceptDeflate; }
  bool Valid() const { return fValid; }
  // The central-server session the request came in (0: none); its answer belongs to that session.
  uint64_t Session() const { return fSession; }
  void SetSession(uint64_t aSession) { fSession = aSession; }

 private:
  uint64_t fSession = 0;
  std::string fContentType;
  int32_t fId = 0;
  std::string fData, fUrl, fMethod;
  bool fValid = false;
  bool fAcceptDeflate = false;
};

// The answer to a relayed request: an "http-response" event for the session its request came in.
// The publishing thread drops it when that session has ended, so that neither a later session nor
// another server receives it.
class TWSAnswerEvent final : public TInfoEvent {
 public:
  TWSAnswerEvent(std::string aJSONStr, uint64_t aSession)
      : TInfoEvent(etHttpResponse, std::move(aJSONStr)), fSession(aSession) {}
  uint64_t Session() const { return fSession; }

 private:
  uint64_t fSession;
};

class TWSHttpRequest : public plat::net::HttpRequest {
 public:
  // Document: the url up to its first "?" (not decoded); Params: the query's pieces; Command,
  // ContentType and the body from the request.
  void ParseWsRequest(const TWSRequest& aWsRequest);
};

class TWSHttpResponse : public plat::net::HttpResponse {
 public:
  // The file's bytes become the answer's text: type from the MIME table, length the size, an
  // attachment disposition under its name unless one is set. Throws when it cannot be read.
  int64_t ServeFile(const std::filesystem::path& aFile) override;
  // Copies status, type, length, disposition (double quotes made single) and the body (Base64,
  // deflated first when the central server accepts deflate) into the answer.
  void PopulateWsResponse(const TWSRequest& aWsRequest, TWSResponse& aWsResponse) const;
};

// Runs a relayed request through the route table and queues the answer as an etHttpResponse
// event of the request's session. A raising handler is answered with code 500 and its message.
void HandleWSRequest(const TQmHttpRouter& aRouter, IEventQueue& aQueue, const TWSRequest& aRequest);
