#pragma once
// A minimal client of the local socket transport for the tests: connect, send a request with the
// pipe framing, read the answer.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "testsupport/TestSupport.h"

namespace uritest {

struct PipeAnswer {
  bool Ok = false;  // a whole answer arrived
  uint32_t Status = 0;
  uint32_t State = 0;
  std::string Head;
  std::string Body;
};

inline int PipeConnect(const std::string& Path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, Path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string Le32(uint32_t V) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(V >> (8 * i));
  return s;
}

inline std::string PipeRequest(const std::string& Url, const std::string& Method, const std::string& Body = {}) {
  return Le32(0xA5ABA5ABu) + Le32(static_cast<uint32_t>(Url.size())) + Url + Le32(static_cast<uint32_t>(Method.size())) +
         Method + Le32(static_cast<uint32_t>(Body.size())) + Body;
}

inline bool SendAll(int fd, const std::string& Bytes) {
  size_t done = 0;
  while (done < Bytes.size()) {
    const ssize_t n = ::send(fd, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly Len bytes within TimeoutMs; False at the end of the stream or on time-out.
inline bool RecvExactly(int fd, std::string& Out, size_t Len, int TimeoutMs = 5000) {
  Out.assign(Len, '\0');
  size_t done = 0;
  while (done < Len) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, TimeoutMs) <= 0) return false;
    const ssize_t n = ::recv(fd, Out.data() + done, Len - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline uint32_t GetLe32(const std::string& S, size_t At = 0) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(S[At + static_cast<size_t>(i)]);
  return v;
}

inline PipeAnswer PipeRead(int fd) {
  PipeAnswer a;
  std::string b;
  if (!RecvExactly(fd, b, 8)) return a;
  a.Status = GetLe32(b);
  a.State = GetLe32(b, 4);
  for (std::string* s : {&a.Head, &a.Body}) {
    if (!RecvExactly(fd, b, 4)) return a;
    if (!RecvExactly(fd, *s, GetLe32(b))) return a;
  }
  a.Ok = true;
  return a;
}

// True when the server closed the connection (within TimeoutMs).
inline bool PipeClosed(int fd, int TimeoutMs = 60000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, qmtest::ScaledMs(TimeoutMs)) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace uritest
