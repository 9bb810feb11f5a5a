#pragma once
// The library's browser-side texts, served by name through the registry of
// wskWebSocket_HTTPResponse: each class names a file and gives the content of a program resource.
// This program carries none of them, so every text is empty. No threads, no locks.

#include <string>
#include <utility>
#include <vector>

#include "lib/websocket/wskWebSocket_HTTPResponse.h"

namespace wsk {

// The content of an embedded resource of kind RCDATA; empty when there is none (or no name).
std::string GetResourceText(const std::string& aResourceName);

class TwskWSProtocol_JS_Base : public TwskWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "wskWebSockets.js"; }
  std::string GetText() const override { return GetResourceText("WSK_JS_WSKWEBSOCKETS"); }
};

class TwskWSProtocol_JS_Flash : public TwskWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "wskWebSocketsFlash.js"; }
  std::string GetText() const override { return GetResourceText("WSK_JS_WSKWEBSOCKETSFLASH"); }
};

class TwskWSProtocol_JS_EventSource : public TwskWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "wskWebSocketsEventSource.js"; }
  std::string GetText() const override { return GetResourceText("WSK_JS_WSKWEBSOCKETSEVENTSOURCE"); }
};

class TwskWSProtocol_HTML_Base : public TwskWSHTTPResponse_Base {
 public:
  static std::string GetFileName() { return "wskWebSockets.html"; }
  std::string GetText() const override { return GetResourceText("WSK_HTML_WSKWEBSOCKETS"); }
};

// The four classes, for the registry to take in before any other.
std::vector<std::pair<std::string, TwskWSHTTPResponse::TFactory>> ProtocolBaseServerTexts();

}  // namespace wsk
