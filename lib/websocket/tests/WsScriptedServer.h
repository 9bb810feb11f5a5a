#pragma once
// A scripted TCP server for the client tests: accepts connections on 127.0.0.1, reads each
// request up to its blank line, records it and answers with what the handler returns. A WebSocket
// answer may use {ACCEPT}, replaced by the accept value of the request's key. After the answer the
// connection stays open (reading and discarding) until the client closes it or the server ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/websocket/wskWebSocket_Classes.h"

namespace wsktest {

class ScriptedServer {
 public:
  // Returns the bytes to answer a request with; an empty answer sends nothing.
  using Handler = std::function<std::string(const std::string& request)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  // Bytes the client sent after the request, per connection.
  std::string After(size_t i) {
    std::lock_guard lock(m_);
    return i < after_.size() ? after_[i] : std::string();
  }
  // The accept value for the key in a request.
  static std::string AcceptFor(const std::string& request) {
    const size_t at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return {};
    const size_t end = request.find("\r\n", at);
    return wsk::GetWebSocketAccept(request.substr(at + 19, end - at - 19));
  }

 private:
  bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void Run() {
    while (!stop_) {
      if (!Readable(fd_, 20)) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string request;
    char buf[4096];
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
      if (!Readable(c, 20)) continue;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    size_t index;
    {
      std::lock_guard lock(m_);
      index = requests_.size();
      requests_.push_back(request);
      after_.emplace_back();
    }
    std::string answer = handler_(request);
    const size_t at = answer.find("{ACCEPT}");
    if (at != std::string::npos) answer.replace(at, 8, AcceptFor(request));
    if (!answer.empty()) (void)!write(c, answer.data(), answer.size());
    while (!stop_) {
      if (!Readable(c, 20)) continue;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(m_);
      after_[index].append(buf, static_cast<size_t>(n));
    }
    close(c);
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex m_;
  std::vector<std::string> requests_, after_;
};

inline const char* kGoodAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: {ACCEPT}\r\n\r\n";

// A 200 answer with the body.
inline std::string HttpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace wsktest
