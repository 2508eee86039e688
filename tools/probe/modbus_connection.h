// A Modbus TCP connection made as the plug-in's Modbus library makes it
// (non-blocking, allowed the library's response timeout, TCP_NODELAY), and
// the library's timeouts themselves, which the plug-in keeps.
//
// Every wait uses poll(): the process may hold descriptors past FD_SETSIZE,
// which select() cannot take.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kelvor::probe {

using Clock = std::chrono::steady_clock;

struct LibraryTimeouts {
  Clock::duration response = std::chrono::milliseconds(500);  // for a reply to begin
  Clock::duration byte = std::chrono::milliseconds(500);      // between its bytes
  // Whose they are, as the texts name them: "the library's", or a caller's
  // own when it waits longer than the library would.
  const char* whose = "the library's";
};

// The timeouts a libmodbus context starts with.
LibraryTimeouts DefaultTimeouts();

// "0.500 s".
std::string Seconds(Clock::duration d);

// "timeout: no reply within 0.500 s (the library's response timeout)".
std::string TimeoutText(Clock::duration response_timeout, const char* whose = "the library's");

// Owns a descriptor.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void reset(int fd);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits up to `timeout` for `events` on `fd`: 1 when ready (or hung up),
// 0 on timeout, -1 with errno set.
int WaitFor(int fd, short events, Clock::duration timeout);

struct ConnectResult {
  std::string failure;     // empty: connected; else the cause, as the check reports it
  int error = 0;           // the system's error, when it gave one
  bool timed_out = false;  // no answer to the connection within the response timeout
  bool ok() const { return failure.empty(); }
};

// Connects to `ip`:`port` (an IPv4 address) into `socket`, allowed
// `timeouts.response`. The descriptor is placed above the devices' select()
// range when the limit allows, as the runner's own descriptors are.
ConnectResult Connect(const std::string& ip, std::uint16_t port, const LibraryTimeouts& timeouts,
                      Socket& socket);

// The same to an address of either family, as getaddrinfo gives it.
ConnectResult Connect(const sockaddr* address, socklen_t length, const LibraryTimeouts& timeouts,
                      Socket& socket);

}  // namespace kelvor::probe
