#pragma once
// A connection whose handshake step is a plain RFC 6455 client upgrade (the client's own handshake
// comes with the client), and helpers that start a peer program and connect to it.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "lib/websocket/wskWebSocket_Classes.h"
#include "testsupport/TestSupport.h"

namespace wsktest {

class TestClientConnection : public wsk::TwskWSConnection {
 public:
  std::string host = "127.0.0.1";
  std::string path = "/";
  std::string handshakeError;

  std::string URL() const override { return "ws://" + host + path; }

  // Connects a client-side connection to host:port over TCP.
  static std::shared_ptr<TestClientConnection> Open(uint16_t port, bool deflate = false) {
    auto tcp = plat::net::TcpConnection::Connect("127.0.0.1", port);
    tcp->SetReadTimeout(qmtest::Scaled(std::chrono::seconds(60)));
    auto c = std::make_shared<TestClientConnection>();
    c->SetMasked(true);
    c->SetTransport(wsk::trpRFC6455);
    c->Extensions().SetMode(wsk::appClient);
    c->Extensions().PerMessage_Deflate().SetEnabled(deflate);
    c->SetTCPConnection(std::make_shared<wsk::TwskTcpTransport>(tcp));
    return c;
  }

  // Runs the handshake step and reports whether it succeeded.
  bool Handshake() {
    ReadData(false);
    return Enabled();
  }

  // Reads frames until the peer closes; returns the text of the exception that ended reading.
  std::string ReadUntilClosed() {
    try {
      while (Active()) ReadData(false);
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

 protected:
  void DoHandshake() override {
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    std::string hex;
    for (unsigned char b : raw) hex += fmt(b);
    const std::string key = wsk::GetBase64FromHex(hex);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: " + key + "\r\n";
    std::vector<std::string> offer;
    Extensions().WriteHeader(offer);
    for (const std::string& line : offer) request += line + "\r\n";
    request += "\r\n";
    auto t = TCPConnection();
    t->Write(request);
    const std::string status = t->ReadLn(8192);
    std::string accept, extensions;
    while (true) {
      const std::string line = t->ReadLn(8192);
      if (line.empty()) break;
      HeadersResponse().push_back(line);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = wsk::LowerCase(line.substr(0, colon));
      const std::string value = wsk::Trim(line.substr(colon + 1));
      if (name == "sec-websocket-accept") accept = value;
      if (name == "sec-websocket-extensions") extensions += (extensions.empty() ? "" : ",") + value;
    }
    if (status.find(" 101") == std::string::npos || accept != wsk::GetWebSocketAccept(key)) {
      handshakeError = status;
      t->Close();
      return;
    }
    Extensions().DecodeExtensions(extensions);
    SetEnabled(true);
  }

 private:
  static std::string fmt(unsigned char b) {
    static const char* d = "0123456789ABCDEF";
    return {d[b >> 4], d[b & 15]};
  }
};

// A peer program run in the background; its standard output is collected when it ends.
class PeerProcess {
 public:
  // Starts `commandLine` with "PORTFILE" replaced by a file into which the peer writes its port,
  // and waits until the port is there.
  explicit PeerProcess(const std::string& commandLine) {
    portFile_ = dir_ / "port";
    std::string cmd = commandLine;
    const size_t at = cmd.find("PORTFILE");
    if (at != std::string::npos) cmd.replace(at, 8, qmtest::ShellQuote(portFile_.string()));
    output_ = std::async(std::launch::async, [cmd] { return qmtest::Run(cmd + " 2>&1").output; });
    qmtest::WaitUntil([&] { return std::filesystem::exists(portFile_); });
    if (std::filesystem::exists(portFile_)) port_ = static_cast<uint16_t>(std::stoi(qmtest::ReadFile(portFile_)));
  }
  uint16_t port() const { return port_; }
  std::string Output() { return output_.get(); }

 private:
  qmtest::TempDir dir_;
  std::filesystem::path portFile_;
  std::future<std::string> output_;
  uint16_t port_ = 0;
};

}  // namespace wsktest
