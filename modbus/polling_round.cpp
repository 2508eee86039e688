#include "polling_round.h"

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
#include <iostream>
#include <mutex>

#include "kelvor_3.h"
#include "register_map.h"

std::size_t ReadRegisterMap(modbus_t* ctx, kelvor_3_Data_t& record) {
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                        std::chrono::microseconds(microseconds);
  bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    pollfd wait{s, POLLOUT, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (ready == -1 && errno == EINTR) continue;
      if (ready == 1) {
        int error = 0;
        socklen_t length = sizeof error;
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

int kelvor_3::RefreshStatus() {
  if (ip_.empty()) return 0;
  // Called from a host hook of this device's own round or restore: the flag
  // rule holds it back (a round marks itself running and has just stamped
  // its time), and a round never starts inside the completion of another.
  if (round_mutex_.held_by_this_thread()) return 0;
  // One round per device at a time: a call that finds a round running (or a
  // cache restore) on another thread leaves at once instead of touching its
  // connection.
  std::unique_lock<OwnedMutex> round(round_mutex_, std::try_to_lock);
  if (!round.owns_lock()) return 0;

  if (poll_flag_ != 0) {
    // A round is marked as running. Give it up only once the last completed
    // round is stale.
    if (SecondsSinceLastRound() < kStaleSeconds) return 0;
    ReleaseContext();
  }
  poll_flag_ = 1;
  if (modbus_ctx_ != nullptr) return 0;

  modbus_ctx_ = modbus_new_tcp(ip_.c_str(), port_);
  const RoundConnection connection = modbus_ctx_ != nullptr
                                         ? ConnectRound(modbus_ctx_, ip_.c_str(), port_)
                                         : RoundConnection{};
  if (connection.state != RoundConnection::State::kConnected) {
    if (connection.state == RoundConnection::State::kDescriptorOutOfRange) {
      ReportDescriptorOutOfRange(connection.descriptor);
    }
    poll_flag_ = 0;
    ReleaseContext();
    return 0;
  }
  modbus_set_slave(modbus_ctx_, slave_id_);
  const bool complete = ReadRegisterMap(modbus_ctx_, data_) == kRegisterMap.size();
  // The connection belongs to the round: closed whatever the outcome.
  ReleaseContext();
  if (!complete) {
    poll_flag_ = 0;
    return 0;
  }
  // An exception from here leaves the flag set: polling is then held until
  // the data is stale.
  RoundDone();
  poll_flag_ = 0;
  return 0;
}

void kelvor_3::ReportDescriptorOutOfRange(int descriptor) {
  if (descriptor_reported_) return;
  descriptor_reported_ = true;
  // A host's log is the only place this can be seen; once per device, so a
  // host that stays short of descriptors does not fill it.
  std::cout << "kelvor_3 " << DataId() << ": not polling " << ip_ << ":" << port_
            << ": its connection would get descriptor " << descriptor
            << ", and the Modbus library waits only on descriptors below " << FD_SETSIZE
            << "; rounds fail until the host keeps descriptors below " << FD_SETSIZE
            << " free for its devices (its own files and sockets above them, or fewer open)"
            << std::endl;
}
