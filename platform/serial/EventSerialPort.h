#pragma once
// A serial port that reports arriving data as an event, for lines that a peer polls at its own
// pace (the BMS status line). The port is chosen by number as for the link (DeviceForPort), set to
// 9600 baud 8N1 by default with DTR and RTS raised and no flow control, and keeps 4096-byte
// receive and send queues of its own.
//
// Threads: while the port is open a watcher thread waits in poll() for arriving bytes, moves them
// into the receive queue and raises the data-available event on that watcher thread, never through
// the main thread (which may be busy for minutes). The handler reads with GetChar and answers with
// PutString; it must not open, close or destroy the port. Open, close and the settings belong to
// the owner's thread; GetChar, PutString and the queries may be called from any thread. One mutex
// guards the queues and the descriptor; the handler runs without it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace plat {

class SerialPort;

class ESerialPortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EventSerialPort {
 public:
  static constexpr size_t kQueueSize = 4096;

  // aPort is this port, aCount the number of bytes waiting in the receive queue.
  using TriggerAvailEvent = std::function<void(EventSerialPort& aPort, int aCount)>;

  EventSerialPort();
  ~EventSerialPort();
  EventSerialPort(const EventSerialPort&) = delete;
  EventSerialPort& operator=(const EventSerialPort&) = delete;

  uint32_t Baud() const { return baud_; }
  // Takes effect at the next open.
  void SetBaud(uint32_t aBaud) { baud_ = aBaud; }
  // The port number (COM1 = 1, 0 = none). Takes effect at the next open.
  int ComNumber() const { return comNumber_; }
  void SetComNumber(int aNumber) { comNumber_ = aNumber; }
  // The handler in force from the next open.
  void SetOnTriggerAvail(TriggerAvailEvent aHandler) { onTriggerAvail_ = std::move(aHandler); }

  // Opens (true) or closes (false) the port. Opening raises ESerialPortError when the port has
  // no number, does not exist, is held by another opener or refuses the settings; the port stays
  // closed then. Opening an open port does nothing.
  void SetOpen(bool aOpen);
  bool Open() const;

  // Takes the oldest byte of the receive queue; ESerialPortError when it is empty.
  char GetChar();
  // Bytes waiting in the receive queue.
  int InBuffUsed() const;
  // Queues text for sending. False when the port is closed or the send queue has no room for
  // the whole text (nothing is queued then).
  bool PutString(std::string_view aText);
  // Bytes queued but not yet handed to the driver.
  int OutBuffUsed() const;

  // The availability test of a port number: true when the port opens and closes again, or when
  // another opener holds it; false when it is missing or no terminal.
  static bool IsPortAvailable(int aNumber);

 private:
  void Watch(TriggerAvailEvent aHandler);
  void Wake();
  void FlushLocked();

  uint32_t baud_ = 9600;
  int comNumber_ = 0;
  TriggerAvailEvent onTriggerAvail_;

  mutable std::mutex mutex_;
  std::unique_ptr<SerialPort> port_;
  std::deque<char> in_, out_;
  int wakeFd_ = -1;  // eventfd: stop, or more to send
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace plat
