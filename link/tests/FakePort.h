#pragma once
// A port interface for the link tests: records every frame written (with the time of the clock in
// use) and answers each with the bytes a responder gives, so replies can be written byte by byte
// without a line or a simulator in between.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "link/PComm.h"
#include "platform/Clock.h"

class FakePort final : public IConnectable {
 public:
  using Bytes = std::vector<uint8_t>;
  struct Sent {
    Bytes frame;
    int64_t atNanos;  // the clock when the frame was written
    int port;
  };

  // Answers a frame; the default answers nothing.
  std::function<Bytes(const Bytes& frame)> responder = [](const Bytes&) { return Bytes{}; };
  // Ports that open (all when empty).
  std::map<int, bool> openable;
  // Bytes the next write takes (-1: all).
  int writeLimit = -1;
  // In full duplex the line carries the frame back before the answer.
  bool echoFrame = false;
  // Time each read takes on the clock in use (a ManualClock moves on by it).
  std::chrono::milliseconds readTime{0};

  std::vector<Sent> sent;
  std::deque<uint8_t> rx;
  int connects = 0;

  // Queues a scripted answer for each next frame, in order.
  void Script(std::vector<Bytes> answers) {
    auto queue = std::make_shared<std::deque<Bytes>>(answers.begin(), answers.end());
    responder = [queue](const Bytes&) {
      if (queue->empty()) return Bytes{};
      Bytes b = queue->front();
      queue->pop_front();
      return b;
    };
  }

  int GetComPort() const override { return port_; }
  void SetComPort(int aPort) override {
    if (!open_) port_ = aPort;
  }
  bool Connected() const override { return open_; }
  bool Connect() override {
    ++connects;
    open_ = openable.empty() || (openable.count(port_) && openable.at(port_));
    return open_;
  }
  int CountRX() const override { return open_ ? static_cast<int>(rx.size()) : 65535; }
  void Disconnect() override { open_ = false; }
  bool ReadByte(uint8_t& b) override { return ReadData(&b, 1, 100) == 1; }
  bool SendByte(uint8_t b) override { return SendData(&b, 1, 100) == 1; }
  int ReadData(uint8_t* buffer, int size, int) override {
    if (!open_) return 0;
    if (readTime.count() > 0) plat::Clock().SleepFor(readTime);
    int n = 0;
    while (n < size && !rx.empty()) {
      buffer[n++] = rx.front();
      rx.pop_front();
    }
    return n;
  }
  int SendData(const uint8_t* buffer, int size, int) override {
    if (!open_) return 0;
    int n = writeLimit >= 0 ? std::min(writeLimit, size) : size;
    Bytes frame(buffer, buffer + n);
    sent.push_back({frame, plat::Clock().MonotonicNanos(), port_});
    if (n < size) return n;
    if (echoFrame) rx.insert(rx.end(), frame.begin(), frame.end());
    Bytes answer = responder(frame);
    rx.insert(rx.end(), answer.begin(), answer.end());
    return n;
  }

 private:
  int port_ = 2;
  bool open_ = false;
};

// Reply groups written out in tests: the address byte of a reply is the unit + 0x80.
inline std::vector<uint8_t> Group(int b0, int b1, int b2, int b3) {
  return {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), static_cast<uint8_t>(b2), static_cast<uint8_t>(b3)};
}
inline std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> groups) {
  std::vector<uint8_t> out;
  for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
  return out;
}
// A value group [0, high 4 bits, low 8 bits, address].
inline std::vector<uint8_t> Value12(int v, int address) { return Group(0, (v >> 8) & 0x0F, v & 0xFF, address); }
inline std::vector<uint8_t> Value16(int v, int address) { return Group(0, (v >> 8) & 0xFF, v & 0xFF, address); }
