/*
 * Hands debug text to an installed sink or else to standard error, with one mutex guarding both
 * the sink and the writing.
 */
#include "platform/Debug.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace plat {
namespace {
std::mutex g_mutex;
std::function<void(std::string_view)> g_sink;
}  // namespace

void OutputDebugString(std::string_view text) {
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    // Runs with the mutex held, so a sink must not call back into this channel.
    g_sink(text);
    return;
  }
  // Read once, at the first line without a sink.
  static const bool enabled = std::getenv("QUELLMARK_DEBUG_OUTPUT") != nullptr;
  if (enabled) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void SetDebugOutputSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace plat

namespace plat {

void MessageBeep(uint32_t aType) { OutputDebugString("MessageBeep(" + std::to_string(aType) + ")"); }

}  // namespace plat
