// termios2 (asm/termbits.h) gives every baud rate through BOTHER; it cannot share a translation
// unit with <termios.h>, so this file speaks to the driver through ioctl() alone.
#include "platform/serial/SerialPort.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "platform/Files.h"

namespace plat {
namespace {

struct BaudConstant {
  uint32_t rate;
  unsigned flag;
};

constexpr BaudConstant kBaudConstants[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::system_category().message(errno);
}

using Clock = std::chrono::steady_clock;

// Waits for `events` until the deadline; returns the poll events seen, 0 on time-out or when the
// wake descriptor (when there is one) becomes readable.
short WaitFor(int fd, short events, Clock::time_point deadline, int wake) {
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int r = ::ppoll(p, wake >= 0 ? 2 : 1, &ts, nullptr);
    if (r > 0 && wake >= 0 && p[1].revents != 0) return 0;
    if (r > 0) return p[0].revents;
    if (r == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

}  // namespace

SerialPort::~SerialPort() { Close(); }

std::filesystem::path SerialPort::DeviceForPort(int portNumber) {
  if (portNumber < 1) return {};
  std::filesystem::path link = ProgramFolder() / "dev" / ("COM" + std::to_string(portNumber));
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(link, ec))) return link;
  return "/dev/ttyS" + std::to_string(portNumber - 1);
}

SerialDeviceState SerialPort::Probe(const std::filesystem::path& device) {
  if (device.empty()) return SerialDeviceState::Absent;
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EBUSY ? SerialDeviceState::Held : SerialDeviceState::Absent;
  termios2 t{};
  SerialDeviceState state = SerialDeviceState::Absent;
  if (::ioctl(fd, TCGETS2, &t) == 0) {
    // Privileged openers pass an exclusive open; the lock that every exclusive opener takes
    // still tells.
    state = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? SerialDeviceState::Free : SerialDeviceState::Held;
  }
  ::close(fd);
  return state;
}

bool SerialPort::Open(const std::filesystem::path& device, const SerialLineSettings& settings,
                      std::string* error) {
  Close();
  if (device.empty()) {
    SetError(error, "no device");
    return false;
  }
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A terminal that another opener holds exclusively (TIOCEXCL; also one that a killed program
    // left so, while something else keeps the terminal open) refuses everyone else.
    const bool busy = errno == EBUSY;
    SetError(error, ErrnoText(device.c_str()) + (busy ? " (another program holds it open exclusively)" : ""));
    return false;
  }
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) {
    SetError(error, device.string() + ": not a terminal");
    ::close(fd);
    return false;
  }
  // The lock keeps out every other opener that asks for it, privileged or not; TIOCEXCL keeps out
  // unprivileged openers that do not ask.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    SetError(error, device.string() + ": in use by another program (it holds the port's lock)");
    ::close(fd);
    return false;
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    SetError(error, ErrnoText(device.c_str()));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  device_ = device;
  if (!Apply(settings, error)) {
    if (error) *error = device.string() + ": " + *error;
    Close();
    return false;
  }
  DiscardInput();
  return true;
}

void SerialPort::Close() {
  if (fd_ < 0) return;
  // The exclusive flag belongs to the terminal, not to this descriptor: clear it, or a terminal
  // that someone else keeps open would stay closed to the next opener.
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
  device_.clear();
}

bool SerialPort::Apply(const SerialLineSettings& s, std::string* error) {
  if (fd_ < 0) {
    SetError(error, "port not open");
    return false;
  }
  if (s.dataBits < 5 || s.dataBits > 8 || s.baud == 0) {
    SetError(error, "unsupported line settings");
    return false;
  }
  termios2 t{};
  if (::ioctl(fd_, TCGETS2, &t) != 0) {
    SetError(error, ErrnoText("TCGETS2"));
    return false;
  }
  t.c_iflag = IGNBRK;
  if (s.xonXoff) t.c_iflag |= IXON | IXOFF;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CREAD | CLOCAL;
  static constexpr unsigned kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[s.dataBits - 5];
  // With five data bits the UART sends 1.5 stop bits where two are asked for.
  if (s.stopBits != SerialStopBits::One) t.c_cflag |= CSTOPB;
  switch (s.parity) {
    case SerialParity::None: break;
    case SerialParity::Odd: t.c_cflag |= PARENB | PARODD; break;
    case SerialParity::Even: t.c_cflag |= PARENB; break;
    case SerialParity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SerialParity::Space: t.c_cflag |= PARENB | CMSPAR; break;
  }
  if (s.hwFlow == SerialHwFlow::RtsCts) t.c_cflag |= CRTSCTS;
  unsigned flag = BOTHER;
  for (const auto& b : kBaudConstants) {
    if (b.rate == s.baud) flag = b.flag;
  }
  t.c_cflag |= flag;
  t.c_ispeed = s.baud;
  t.c_ospeed = s.baud;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = 17;
  t.c_cc[VSTOP] = 19;
  if (::ioctl(fd_, TCSETS2, &t) != 0) {
    SetError(error, ErrnoText("TCSETS2"));
    return false;
  }
  if (s.hwFlow == SerialHwFlow::RtsOn) {
    // Pseudo-terminals have no modem lines; a refusal there is not an error of the settings.
    int bits = TIOCM_RTS | (s.raiseDtr ? TIOCM_DTR : 0);
    ::ioctl(fd_, TIOCMBIS, &bits);
  }
  return true;
}

uint32_t SerialPort::CurrentBaud() const {
  if (fd_ < 0) return 0;
  termios2 t{};
  if (::ioctl(fd_, TCGETS2, &t) != 0) return 0;
  unsigned flag = t.c_cflag & CBAUD;
  if (flag == BOTHER) return t.c_ospeed;
  for (const auto& b : kBaudConstants) {
    if (b.flag == flag) return b.rate;
  }
  return 0;
}

int SerialPort::InQueue() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return -1;
  return n;
}

int SerialPort::OutQueue() const {
  int n = 0;
  if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &n) != 0) return -1;
  return n;
}

size_t SerialPort::Read(void* buffer, size_t size, int timeoutMs) {
  if (fd_ < 0 || size == 0) return 0;
  auto* p = static_cast<uint8_t*>(buffer);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t total = 0;
  bool hungUp = false;
  while (total < size) {
    ssize_t n = ::read(fd_, p + total, size - total);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;  // EIO: the other end has gone
    // A terminal in raw mode reads 0 bytes when nothing waits; after a hang-up it keeps reading 0
    // while poll() reports it readable, so the hang-up ends the wait once the last bytes are in.
    if (hungUp) break;
    short ev = WaitFor(fd_, POLLIN, deadline, wake_);
    if (ev == 0) break;
    if (ev & (POLLHUP | POLLERR | POLLNVAL)) hungUp = true;
    else if (!(ev & POLLIN)) break;
  }
  return total;
}

size_t SerialPort::Write(const void* buffer, size_t size, int timeoutMs) {
  if (fd_ < 0 || size == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  size_t total = 0;
  while (total < size) {
    ssize_t n = ::write(fd_, p + total, size - total);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    short ev = WaitFor(fd_, POLLOUT, deadline, wake_);
    if (ev == 0) break;
    if (!(ev & POLLOUT)) break;
  }
  return total;
}

void SerialPort::DiscardInput() {
  if (fd_ >= 0) ::ioctl(fd_, TCFLSH, TCIFLUSH);
}

}  // namespace plat
