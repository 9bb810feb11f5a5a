#pragma once
// What the command senders read of the link's latest reply. Callers hold the link's lock.

#include <cstdint>

#include "core/base/QMTypes.h"

namespace linkdetail {

inline constexpr int kReplyBufferSize = 51;

struct TLinkState;
TLinkState& State();

// Byte i of the latest reply (0xFF where nothing arrived).
uint8_t ReplyByte(int aIndex);
// The bytes kept by the latest exchange.
int ReplyCount();
// The 12-bit value of a group (low 4 bits of byte 1, then byte 2) and its 16-bit value.
uint16_t ReplyValue12(int aGroup);
uint16_t ReplyValue16(int aGroup);

int DefaultTimeout();
// The reply time-out of a command (the RZD time-out for RZD, RZN and GZH, else 2000 ms).
int CommandTimeout(TDCMCommand aCommand);

}  // namespace linkdetail
