#pragma once
// A serial port over termios: a port number names a device (the link "dev/COMn" in the program
// folder when it exists, else /dev/ttyS(n-1)); the device is opened for this process alone, set to
// raw mode with the given line settings, and read and written with millisecond time-outs by
// waiting in poll(), never by sleeping in steps.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace plat {

enum class SerialParity : uint8_t { None, Odd, Even, Mark, Space };
enum class SerialStopBits : uint8_t { One, OneAndHalf, Two };
enum class SerialHwFlow : uint8_t { None, RtsOn, RtsCts };

struct SerialLineSettings {
  uint32_t baud = 9600;  // any rate; rates without a termios constant are set as BOTHER
  int dataBits = 8;      // 5 to 8
  SerialStopBits stopBits = SerialStopBits::One;
  SerialParity parity = SerialParity::None;
  SerialHwFlow hwFlow = SerialHwFlow::RtsOn;
  bool xonXoff = false;  // XON 17, XOFF 19 both ways
  bool raiseDtr = false;  // hold DTR raised as well (with RtsOn)
};

// What opening a device would find: no usable terminal, a free port, or a port that another
// opener holds.
enum class SerialDeviceState : uint8_t { Absent, Free, Held };

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The device of a port number: "<program folder>/dev/COM<n>" when that entry exists, else
  // "/dev/ttyS<n-1>". Port numbers below 1 have no device (empty path).
  static std::filesystem::path DeviceForPort(int portNumber);
  // Opens and closes a device without changing its settings to see whether it could serve as a
  // port. Held: another opener has it (exclusive open or lock); Absent: missing, no terminal, or
  // refused for any other reason.
  static SerialDeviceState Probe(const std::filesystem::path& device);

  // Opens a terminal device for reading and writing, for this process alone (TIOCEXCL and an
  // exclusive lock, so a second opener fails even with privileges), and applies the settings.
  // False (with a reason in `error`) when the device does not exist, is no terminal, is held by
  // another opener or refuses the settings; the port stays closed then.
  bool Open(const std::filesystem::path& device, const SerialLineSettings& settings,
            std::string* error = nullptr);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::filesystem::path& Device() const { return device_; }
  // The open descriptor (-1 when closed), for callers that wait on it in poll() with other
  // descriptors. It stays owned by the port.
  int NativeHandle() const { return fd_; }

  // Applies line settings to the open port (raw mode: no echo, no line editing, no translation).
  bool Apply(const SerialLineSettings& settings, std::string* error = nullptr);
  // The baud rate the driver reports for the open port (0 when closed).
  uint32_t CurrentBaud() const;

  // Bytes waiting to be read / still waiting to be sent; -1 when closed or unknown.
  int InQueue() const;
  int OutQueue() const;

  // Reads up to `size` bytes, waiting at most `timeoutMs` in total for them. A time-out of 0
  // takes only what is waiting now. Returns the number read (0 when closed); a hang-up of the
  // other end ends the wait early.
  size_t Read(void* buffer, size_t size, int timeoutMs);
  // Writes up to `size` bytes, waiting at most `timeoutMs` for room in the output queue. Returns
  // the number written (0 when closed).
  size_t Write(const void* buffer, size_t size, int timeoutMs);
  // Drops everything waiting in the input queue.
  void DiscardInput();
  // A descriptor (an eventfd a stop request writes to) whose readability ends every wait of Read
  // and Write at once, as a time-out would; -1 for none. Not owned; it must outlive the port.
  void SetWakeHandle(int fd) { wake_ = fd; }

 private:
  int fd_ = -1;
  int wake_ = -1;
  std::filesystem::path device_;
};

}  // namespace plat
