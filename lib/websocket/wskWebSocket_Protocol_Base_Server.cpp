/*
 * Supplies the entries that the response registry starts with, pairing the file name of each
 * browser text class with a factory for it.
 */
#include "lib/websocket/wskWebSocket_Protocol_Base_Server.h"

namespace wsk {

// The program embeds none of the library's browser texts.
std::string GetResourceText(const std::string&) { return {}; }

std::vector<std::pair<std::string, TwskWSHTTPResponse::TFactory>> ProtocolBaseServerTexts() {
  std::vector<std::pair<std::string, TwskWSHTTPResponse::TFactory>> out;
  // The pointer argument only tells the lambda its type T; it is null and never dereferenced.
  auto add = [&out]<class T>(T*) { out.emplace_back(T::GetFileName(), [] { return std::make_unique<T>(); }); };
  add(static_cast<TwskWSProtocol_JS_Base*>(nullptr));
  add(static_cast<TwskWSProtocol_JS_Flash*>(nullptr));
  add(static_cast<TwskWSProtocol_JS_EventSource*>(nullptr));
  add(static_cast<TwskWSProtocol_HTML_Base*>(nullptr));
  return out;
}

}  // namespace wsk
