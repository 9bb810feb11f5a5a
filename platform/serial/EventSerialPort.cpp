/*
 * Runs a serial line with one watcher thread and two byte queues. Received bytes pass from the
 * driver through Watch into in_, where GetChar takes them out. PutString appends to out_, tries to
 * send at once and leaves any rest to the watcher. An eventfd interrupts the watcher's poll() when
 * the state it waits on has changed. SetOpen starts the thread last and joins it before releasing
 * the descriptors.
 */
#include "platform/serial/EventSerialPort.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/serial/SerialPort.h"

namespace plat {
namespace {

// How long the watcher leaves a hung-up line alone before it looks again: the far end of a
// pseudo-terminal may come back, and a hung-up descriptor would otherwise wake poll() at once.
constexpr int kHangUpPauseMs = 100;

}  // namespace

EventSerialPort::EventSerialPort() = default;

EventSerialPort::~EventSerialPort() {
  try {
    SetOpen(false);
  } catch (...) {
    // Destroyed from its own event: nothing sound is left to do but end.
  }
}

bool EventSerialPort::Open() const {
  std::lock_guard lock(mutex_);
  return port_ != nullptr;
}

void EventSerialPort::SetOpen(bool aOpen) {
  if (watcher_.joinable() && std::this_thread::get_id() == watcher_.get_id())
    throw std::logic_error("a serial port cannot be opened or closed from its own event");
  if (!aOpen) {
    // The thread, not port_, tells whether there is anything to close: a watcher that ended on a
    // poll() error still has to be joined and its descriptors released.
    if (!watcher_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      Wake();
    }
    // Joined without the mutex, since the watcher needs it to see stop_ and make its last flush.
    watcher_.join();
    std::lock_guard lock(mutex_);
    port_.reset();
    ::close(wakeFd_);
    wakeFd_ = -1;
    in_.clear();
    out_.clear();
    return;
  }
  if (watcher_.joinable()) return;
  if (comNumber_ < 1) throw ESerialPortError("No serial port number set");
  auto port = std::make_unique<SerialPort>();
  SerialLineSettings settings;
  settings.baud = baud_;
  settings.hwFlow = SerialHwFlow::RtsOn;
  settings.raiseDtr = true;
  std::string error;
  if (!port->Open(SerialPort::DeviceForPort(comNumber_), settings, &error))
    throw ESerialPortError("COM" + std::to_string(comNumber_) + ": " + error);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) throw ESerialPortError("COM" + std::to_string(comNumber_) + ": no event descriptor");
  {
    std::lock_guard lock(mutex_);
    port_ = std::move(port);
    wakeFd_ = wake;
    stop_ = false;
    in_.clear();
    out_.clear();
  }
  watcher_ = std::thread(&EventSerialPort::Watch, this, onTriggerAvail_);
}

void EventSerialPort::Wake() {
  const uint64_t one = 1;
  if (wakeFd_ < 0) return;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void EventSerialPort::FlushLocked() {
  if (out_.empty() || !port_) return;
  // Copied because a deque is not contiguous. The time-out of 0 keeps the mutex from being held
  // while the driver is full; if it takes 4 of 10 bytes, the other 6 stay queued in order.
  const std::vector<char> bytes(out_.begin(), out_.end());
  const size_t sent = port_->Write(bytes.data(), bytes.size(), 0);
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
}

void EventSerialPort::Watch(TriggerAvailEvent aHandler) {
  std::vector<char> buffer(kQueueSize);
  bool hungUp = false;
  for (;;) {
    pollfd fds[2] = {};
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      fds[0].fd = port_->NativeHandle();
      // POLLIN is left out while the receive queue is full and POLLOUT while nothing is queued;
      // otherwise poll() would return at once again and again.
      fds[0].events = static_cast<short>((in_.size() < kQueueSize ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT));
      fds[1] = {wakeFd_, POLLIN, 0};
    }
    int timeout = -1;
    if (hungUp) {
      // poll() ignores a negative descriptor, while the wake descriptor can still end the pause
      // early.
      fds[0].fd = -1;
      timeout = kHangUpPauseMs;
      hungUp = false;
    }
    const int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (fds[1].revents & POLLIN) {
      uint64_t value = 0;
      [[maybe_unused]] auto n = ::read(fds[1].fd, &value, sizeof value);
    }
    int count = 0;
    {
      std::lock_guard lock(mutex_);
      if (stop_) {
        FlushLocked();
        break;
      }
      const short ev = fds[0].revents;
      if (ev & POLLOUT) FlushLocked();
      size_t got = 0;
      if (ev & POLLIN) {
        // Everything waiting, up to the room left, so that a poll is never split by our reading.
        got = port_->Read(buffer.data(), kQueueSize - in_.size(), 0);
        in_.insert(in_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        // The whole queue is reported, not just the new bytes: 3 arriving behind 5 unread give 8.
        if (got > 0) count = static_cast<int>(in_.size());
      }
      // A hang-up counts only once a round reads nothing, so bytes still waiting are taken first.
      if (got == 0 && (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) hungUp = true;
    }
    if (count > 0 && aHandler) {
      try {
        aHandler(*this, count);
      } catch (...) {
        // The handler reports its own faults; the line must go on being watched.
      }
    }
  }
}

char EventSerialPort::GetChar() {
  std::lock_guard lock(mutex_);
  if (in_.empty()) throw ESerialPortError("No character waiting in the receive queue");
  const bool wasFull = in_.size() >= kQueueSize;
  const char c = in_.front();
  in_.pop_front();
  // With 4096 bytes queued the watcher stops asking for POLLIN, so freeing a place must make it
  // rebuild its poll set.
  if (wasFull) Wake();
  return c;
}

int EventSerialPort::InBuffUsed() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(in_.size());
}

bool EventSerialPort::PutString(std::string_view aText) {
  std::lock_guard lock(mutex_);
  // All or nothing: with 4090 bytes queued, 6 more fit and 7 are refused.
  if (!port_ || out_.size() + aText.size() > kQueueSize) return false;
  out_.insert(out_.end(), aText.begin(), aText.end());
  FlushLocked();
  if (!out_.empty()) Wake();
  return true;
}

int EventSerialPort::OutBuffUsed() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(out_.size());
}

bool EventSerialPort::IsPortAvailable(int aNumber) {
  return SerialPort::Probe(SerialPort::DeviceForPort(aNumber)) != SerialDeviceState::Absent;
}

}  // namespace plat
