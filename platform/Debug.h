#pragma once
// The debugger output channel of the original platform. Lines go to a replaceable sink; by default
// they are written to standard error when QUELLMARK_DEBUG_OUTPUT is set, else dropped.

#include <cstdint>
#include <functional>
#include <string_view>

namespace plat {

void OutputDebugString(std::string_view text);
// Installs a sink (tests capture lines with it); an empty function restores the default.
void SetDebugOutputSink(std::function<void(std::string_view)> sink);

}  // namespace plat

namespace plat {

inline constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
// The system's alert sound of a message-box kind. Linux has none to play: the beep is a debug line
// "MessageBeep(48)", which tests read through the debug output sink.
void MessageBeep(uint32_t aType);

}  // namespace plat
