#pragma once
// Enumerations and constant lists shared by the WebSocket library: opcodes, framings, the length
// form of a frame being read, transports, the side a connection plays and how events reach the
// user. Plain values; no threads, no locks.

#include <array>
#include <cstdint>
#include <string_view>

namespace wsk {

enum class TOpcode : uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
using enum TOpcode;

// The wire opcode of each TOpcode by ordinal; opNone has none.
inline constexpr std::array<uint8_t, 6> kWireOpcode = {0x0, 0x1, 0x2, 0x8, 0x9, 0xA};
inline constexpr bool IsControlOpcode(TOpcode op) {
  return op == opClose || op == opPing || op == opPong;
}

enum class TwsSpecification : uint8_t { spRFC6455, spHixie76 };
using enum TwsSpecification;

enum class TPayload : uint8_t { pa7bits, pa16bits, pa64bits };
using enum TPayload;

enum class TwsTransport : uint8_t { trpUndefined, trpRFC6455, trpHixie76, trpFlash, trpSSE };
using enum TwsTransport;

enum class TwsApplicationMode : uint8_t { appNone, appServer, appClient };
using enum TwsApplicationMode;

// neNoSync: on the thread where it happens; neAsynchronous: queued to the main thread;
// neSynchronous: run on the main thread while the caller waits.
enum class TwsNotifyEvent : uint8_t { neAsynchronous, neSynchronous, neNoSync };
using enum TwsNotifyEvent;

enum class TwsSocketIOAPI : uint8_t { ioAPI0, ioAPI1 };
using enum TwsSocketIOAPI;

// Constant lists of the server-side publish/subscribe protocols.
inline constexpr std::array<std::string_view, 2> kUpdateWhere = {"upWhereAll", "upWhereChanged"};
inline constexpr std::array<std::string_view, 3> kQoSLevels = {"qosLevel0", "qosLevel1", "qosLevel2"};
inline constexpr std::array<std::string_view, 3> kQueueLevels = {"queueLevel0", "queueLevel1",
                                                                 "queueLevel2"};

}  // namespace wsk
