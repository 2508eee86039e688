/*
 * Two steps of a polling round: ConnectRound opens the TCP socket and hands it to the libmodbus
 * context, then ReadRegisterMap issues one holding-register read per map entry on that context.
 */
#include "modbus/polling_round.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "record/register_map.h"

std::size_t ReadRegisterMap(modbus_t* ctx, kelvor_3_Data_t& record) {
  // Each entry's count must be at most 2 to fit here.
  std::uint16_t words[2];  // the widest value is two registers
  std::size_t done = 0;
  for (const RegisterEntry& entry : kRegisterMap) {
    if (modbus_read_registers(ctx, entry.start, entry.count, words) == -1) break;
    PlaceWords(entry, words, record);
    ++done;
  }
  return done;
}

RoundConnection ConnectRound(modbus_t* ctx, const char* ip, int port) {
  RoundConnection result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only dotted IPv4 text is accepted; anything else returns kFailed with no socket opened.
  if (::inet_pton(AF_INET, ip, &address.sin_addr) != 1) return result;

  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return result;
  result.descriptor = s;
  if (s >= FD_SETSIZE) {
    ::close(s);
    result.state = RoundConnection::State::kDescriptorOutOfRange;
    return result;
  }
  int on = 1;
  int tos = IPTOS_LOWDELAY;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == -1 ||
      ::setsockopt(s, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == -1) {
    ::close(s);
    return result;
  }

  std::uint32_t seconds = 0, microseconds = 0;
  modbus_get_response_timeout(ctx, &seconds, &microseconds);
  // The deadline is fixed once, so retries after signals share one response-timeout budget.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                        std::chrono::microseconds(microseconds);
  bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // An interrupted connect keeps going in the background, so it is awaited like EINPROGRESS.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    pollfd wait{s, POLLOUT, 0};
    for (;;) {
      // Rounding up keeps a remainder under a millisecond from becoming a zero-wait poll; past the
      // deadline the wait clamps to 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready == -1 && errno == EINTR) continue;
      if (ready == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        // Writability alone does not mean success; SO_ERROR holds the outcome of the pending
        // connect.
        connected = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;  // answered, timed out or failed
    }
  }
  if (!connected || modbus_set_socket(ctx, s) == -1) {
    ::close(s);
    return result;
  }
  result.state = RoundConnection::State::kConnected;
  return result;
}
