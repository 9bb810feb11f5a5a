/*
 * Keeps one process-wide list of file names with factories and joins the texts of requested names
 * from it. The library's own entries are put in first and later ones go to the end, so on a
 * duplicate name the earlier entry wins. One mutex guards the list after its creation.
 */
#include "lib/websocket/wskWebSocket_HTTPResponse.h"

#include <mutex>
#include <vector>

#include "lib/websocket/wskWebSocket_Helpers.h"
#include "lib/websocket/wskWebSocket_Protocol_Base_Server.h"

namespace wsk {

namespace {

struct Registry {
  std::mutex m;
  std::vector<std::pair<std::string, TwskWSHTTPResponse::TFactory>> classes;
};

Registry& TheRegistry() {
  // Lives to the end of the process, past every static destructor.
  static Registry* registry = [] {
    auto* r = new Registry;
    // Needs no lock: the initialiser of a local static runs once, and other threads wait for it.
    r->classes = ProtocolBaseServerTexts();
    return r;
  }();
  return *registry;
}

}  // namespace

void TwskWSHTTPResponse::RegisterFileName(std::string aFileName, TFactory aCreate) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.m);
  registry.classes.emplace_back(std::move(aFileName), std::move(aCreate));
}

std::string TwskWSHTTPResponse::GetResponseMessage(std::string_view aFileName) {
  Registry& registry = TheRegistry();
  TwskDelimitedStringList names;
  names.SetDelimitedText(aFileName);
  std::string out;
  for (const std::string& name : names.Items) {
    // The factory is copied so that it runs after the lock is released; a text class may then use
    // the registry itself without a deadlock.
    TFactory create;
    {
      std::lock_guard lock(registry.m);
      for (const auto& [fileName, factory] : registry.classes) {
        if (SameText(fileName, name)) {
          create = factory;
          break;
        }
      }
    }
    // An unknown name adds nothing, but a known one with an empty text still adds CR LF.
    if (create) out += create()->GetText() + "\r\n";
  }
  return out;
}

}  // namespace wsk
