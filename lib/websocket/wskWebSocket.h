#pragma once
// TwskWebSocketClient_SocketIO: the Socket.IO client as the program creates it (the central-server
// connection sets it to ioAPI1). It adds nothing to TwskWSClient_SocketIO but its name.

#include "lib/websocket/wskWebSocket_Client_SocketIO.h"

namespace wsk {

class TwskWebSocketClient_SocketIO : public TwskWSClient_SocketIO {
 public:
  TwskWebSocketClient_SocketIO() = default;
};

}  // namespace wsk
