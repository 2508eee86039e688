/*
 * Opens a Modbus TCP connection the way libmodbus does and reports why one fails. DefaultTimeouts
 * reads the timeouts from a context that is never connected. Connect makes a non-blocking socket
 * held in a Socket, sets TCP_NODELAY and starts connect. It then waits for the socket to become
 * writable with WaitFor, up to the response timeout, and reads the result from SO_ERROR. Failed
 * turns an errno into the text and flags a check reports. Socket closes its descriptor on reset
 * and on destruction.
 */
#include "probe/modbus_connection.h"

#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "common/address.h"
#include "common/descriptors.h"

namespace kelvor::probe {

using common::MoveAboveSelectRange;

LibraryTimeouts DefaultTimeouts() {
  LibraryTimeouts t;
  // The context only supplies its defaults; if it cannot be made, the 500 ms defaults of
  // LibraryTimeouts stay.
  std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx(modbus_new_tcp("127.0.0.1", 502),
                                                        &modbus_free);
  std::uint32_t sec = 0, usec = 0;
  if (ctx && modbus_get_response_timeout(ctx.get(), &sec, &usec) == 0) {
    t.response = std::chrono::seconds(sec) + std::chrono::microseconds(usec);
  }
  // A byte timeout of 0 makes libmodbus wait out the response timeout.
  if (ctx && modbus_get_byte_timeout(ctx.get(), &sec, &usec) == 0 && (sec != 0 || usec != 0)) {
    t.byte = std::chrono::seconds(sec) + std::chrono::microseconds(usec);
  } else {
    // With no byte timeout of its own, the response timeout is used between bytes too.
    t.byte = t.response;
  }
  return t;
}

std::string Seconds(Clock::duration d) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(d).count());
  return text;
}

std::string TimeoutText(Clock::duration response_timeout, const char* whose) {
  return "timeout: no reply within " + Seconds(response_timeout) + " (" + whose +
         " response timeout)";
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int WaitFor(int fd, short events, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The time left is worked out again on each pass, so an interrupted poll does not stretch the
    // wait. Rounding up keeps a remainder under 1 ms from becoming a poll of 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    // A deadline already past becomes 0, so poll checks once and returns.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

namespace {

ConnectResult Failed(int error, const LibraryTimeouts& timeouts) {
  switch (error) {
    case ECONNREFUSED:
      return {"connection refused", error, false};
    case ETIMEDOUT:
    // A connect still in progress when it was given up counts as a timeout.
    case EINPROGRESS:
      return {TimeoutText(timeouts.response, timeouts.whose), error, true};
    default:
      return {std::strerror(error), error, false};
  }
}

}  // namespace

ConnectResult Connect(const std::string& ip, std::uint16_t port, const LibraryTimeouts& timeouts,
                      Socket& socket) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  const std::optional<in_addr> parsed = common::ParseIpv4Address(ip);
  // A bad address carries no system error and is not a timeout.
  if (!parsed) return {"'" + ip + "' is not an IPv4 address", 0, false};
  address.sin_addr = *parsed;
  return Connect(reinterpret_cast<const sockaddr*>(&address), sizeof address, timeouts, socket);
}

ConnectResult Connect(const sockaddr* address, socklen_t length, const LibraryTimeouts& timeouts,
                      Socket& socket) {
  socket.reset(MoveAboveSelectRange(
      ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  if (socket.fd() < 0) {
    const int error = errno;
    return {std::string("cannot make a socket: ") + std::strerror(error), error, false};
  }
  int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(socket.fd(), address, length) == 0) return {};
  // An interrupted connect carries on in the background, so it is waited for like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return Failed(errno, timeouts);
  const int ready = WaitFor(socket.fd(), POLLOUT, timeouts.response);
  // A timeout found by poll carries no errno, so error stays 0.
  if (ready == 0) return {TimeoutText(timeouts.response, timeouts.whose), 0, true};
  if (ready < 0) return Failed(errno, timeouts);
  int error = 0;
  socklen_t size = sizeof error;
  // Once the socket is writable, SO_ERROR holds the outcome of the connect: 0 when it succeeded.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
  return error == 0 ? ConnectResult{} : Failed(error, timeouts);
}

}  // namespace kelvor::probe
