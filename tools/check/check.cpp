#include "check/check.h"

#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include <json/value.h>

#include "common/address.h"
#include "common/errors.h"
#include "common/null_buffer.h"
#include "modbus/kelvor_3_data.h"
#include "modbus/register_map.h"
#include "site/device_setup.h"
#include "site/plugin_library.h"
#include "zkm_controller.h"
#include "zkm_socket_device.h"

namespace zkm_host {

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Counts what the device publishes; nothing else of the host is needed.
class CheckController : public ZKMController {
 public:
  void OnSendSP(ZKMVDevice&, int data_id, const unsigned char*, unsigned int length,
                bool) override {
    ++published;
    last_data_id = data_id;
    last_length = length;
  }
  int published = 0;
  int last_data_id = 0;
  unsigned int last_length = 0;
};

// One polling round through the plug-in, as a host runs it: create, Init,
// InitSetting (mode 0: no signal file to look for), one RefreshStatus.
struct PluginRound {
  bool completed = false;
  double milliseconds = 0;
};

PluginRound RunPluginRound(const std::string& plugin_path, const CheckOptions& options) {
  PluginLibrary library(plugin_path);
  std::vector<std::shared_ptr<Provider>> providers = library.GetProviders();
  ZKMSocketDeviceProvider& provider = SocketDeviceProvider(providers, plugin_path);
  auto host = std::make_shared<CheckController>();
  PluginRound round;
  {
    Json::Value config;
    config["data_id"] = 0;
    config["ip"] = options.ip;
    config["port"] = options.port;
    config["appSetting"]["b_mode"] = 0;
    kelvor::tools::QuietCout quiet;  // the plug-in's diagnostic lines are not part of the report
    SetUpDevice set_up = SetUp(provider, host, /*number=*/1, config, ".");
    if (!set_up.failed_step.empty()) {
      throw RunnerError("the plug-in's device could not be set up: " + set_up.failed_step +
                        " failed: " + set_up.why);
    }
    std::unique_ptr<ZKMSocketDevice> device = std::move(set_up.device);
    const auto start = Clock::now();
    device->RefreshStatus();
    round.milliseconds = Milliseconds(Clock::now() - start);
  }
  round.completed = host->published == 1 && host->last_data_id == kKelvor3DataId &&
                    host->last_length == kRecordSize;
  return round;
}

const char* ExceptionName(int code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "server device failure";
    case 5: return "acknowledge";
    case 6: return "server device busy";
    case 7: return "negative acknowledge";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target device failed to respond";
    default: return "unknown exception";
  }
}

// ---- the map read: Modbus TCP spoken here ----
//
// libmodbus over TCP checks neither the MBAP length nor the unit id of a
// reply and frames it by its byte count, so a reply it accepts can still be
// wrong, and a byte count too large shows as a timeout. The map read frames
// each reply by its MBAP header and checks every field itself, with the
// library's own timeouts, so what it fails is what the plug-in fails on and
// more. It waits with poll(): the process may hold descriptors past
// FD_SETSIZE, which select() cannot take.

constexpr std::uint8_t kUnitId = 1;  // the plug-in's unit identifier
constexpr std::uint8_t kReadHoldingRegisters = 3;
constexpr std::uint8_t kExceptionFlag = 0x80;
constexpr std::size_t kMbapSize = 7;  // transaction id, protocol id, length, unit id
// The MBAP length counts the unit id and the PDU: function, then the
// exception code, or the byte count and the data.
constexpr unsigned kExceptionLength = 3;
constexpr unsigned ReadReplyLength(unsigned registers) { return 3 + 2 * registers; }
// The widest reply the map read accepts: two registers.
constexpr std::size_t kMaxReplySize = kMbapSize - 1 + ReadReplyLength(2);
constexpr bool NoValueWiderThanTwoRegisters() {
  for (const RegisterEntry& e : kRegisterMap) {
    if (e.count > 2) return false;
  }
  return true;
}
static_assert(NoValueWiderThanTwoRegisters(), "a reply would not fit kMaxReplySize");
// A server that answers every request slowly would keep the check busy
// for most of an hour; after this many slow requests the read stops.
constexpr std::size_t kMaxSlowRequests = 10;

struct LibraryTimeouts {
  Clock::duration response = std::chrono::milliseconds(500);  // for a reply to begin
  Clock::duration byte = std::chrono::milliseconds(500);      // between its bytes
};

// The timeouts a libmodbus context starts with, which the plug-in keeps.
LibraryTimeouts DefaultTimeouts() {
  LibraryTimeouts t;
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
    t.byte = t.response;
  }
  return t;
}

std::string Seconds(Clock::duration d) {
  return Fixed(std::chrono::duration<double>(d).count(), 3) + " s";
}

std::string TimeoutText(Clock::duration response_timeout) {
  return "timeout: no reply within " + Seconds(response_timeout) +
         " (the library's response timeout)";
}

std::string Malformed(const std::string& what) { return "malformed reply (" + what + ")"; }

std::uint16_t Word(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits up to `timeout` for `events` on `fd`: 1 when ready (or hung up),
// 0 on timeout, -1 with errno set.
int WaitFor(int fd, short events, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

std::string ConnectFailure(int error, const LibraryTimeouts& timeouts) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
    case EINPROGRESS:
      return TimeoutText(timeouts.response);
    default:
      return std::strerror(error);
  }
}

// Connects as libmodbus does (non-blocking, allowed the response timeout,
// TCP_NODELAY). Returns "" or the cause.
std::string Connect(const CheckOptions& options, const LibraryTimeouts& timeouts,
                    Socket& socket) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  const std::optional<in_addr> ip = kelvor::tools::ParseIpv4Address(options.ip);
  if (!ip) return "'" + options.ip + "' is not an IPv4 address";
  address.sin_addr = *ip;
  socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return std::string("cannot make a socket: ") + std::strerror(errno);
  int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return "";
  }
  if (errno != EINPROGRESS && errno != EINTR) return ConnectFailure(errno, timeouts);
  const int ready = WaitFor(socket.fd(), POLLOUT, timeouts.response);
  if (ready == 0) return TimeoutText(timeouts.response);
  if (ready < 0) return std::strerror(errno);
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
  return error == 0 ? "" : ConnectFailure(error, timeouts);
}

// Reads of holding registers on one connection, one at a time.
class RegisterReader {
 public:
  RegisterReader(int fd, const LibraryTimeouts& timeouts) : fd_(fd), timeouts_(timeouts) {}

  // "" when a well-formed reply with `entry.count` registers came back;
  // otherwise the cause, naming the first field found wrong.
  std::string Read(const RegisterEntry& entry) {
    // libmodbus numbers requests from 1 and wraps to 0.
    transaction_ = transaction_ == 0xFFFF ? 0 : transaction_ + 1;
    const std::uint8_t request[] = {
        Hi(transaction_), Lo(transaction_), 0, 0, 0, 6, kUnitId, kReadHoldingRegisters,
        Hi(entry.start),  Lo(entry.start),  0, entry.count};
    if (std::string failure = Send(request, sizeof request); !failure.empty()) return failure;

    std::uint8_t reply[kMaxReplySize];
    received_ = 0;
    if (std::string failure = Receive(reply, kMbapSize, 0); !failure.empty()) return failure;
    const unsigned transaction = Word(reply), protocol = Word(reply + 2),
                   length = Word(reply + 4), unit = reply[6];
    const unsigned expected_length = ReadReplyLength(entry.count);
    if (transaction != transaction_) {
      return Malformed("transaction id " + std::to_string(transaction) + ", expected " +
                       std::to_string(transaction_));
    }
    if (protocol != 0) return Malformed("protocol id " + std::to_string(protocol) + ", expected 0");
    // Checked before reading on: a length such as 0xFFFF would otherwise be
    // waited for until the byte timeout.
    if (length != expected_length && length != kExceptionLength) {
      return Malformed("MBAP length " + std::to_string(length) + ", expected " +
                       std::to_string(expected_length));
    }
    if (unit != kUnitId) {
      return Malformed("unit id " + std::to_string(unit) + ", expected " +
                       std::to_string(kUnitId));
    }
    const std::size_t size = kMbapSize - 1 + length;
    if (std::string failure = Receive(reply + kMbapSize, length - 1, size); !failure.empty()) {
      return failure;
    }
    const unsigned function = reply[7];
    if (function == (kReadHoldingRegisters | kExceptionFlag)) {
      if (length != kExceptionLength) {
        return Malformed("MBAP length " + std::to_string(length) + " for an exception reply, " +
                         "expected " + std::to_string(kExceptionLength));
      }
      return "Modbus exception " + std::to_string(reply[8]) + " (" + ExceptionName(reply[8]) + ")";
    }
    if (function != kReadHoldingRegisters) {
      return Malformed("function code " + std::to_string(function) + ", expected " +
                       std::to_string(kReadHoldingRegisters));
    }
    if (length != expected_length) {
      return Malformed("MBAP length " + std::to_string(length) + ", expected " +
                       std::to_string(expected_length));
    }
    const unsigned byte_count = reply[8];
    if (byte_count != 2u * entry.count) {
      return Malformed("byte count " + std::to_string(byte_count) + " for " +
                       std::to_string(entry.count) +
                       (entry.count == 1 ? " register" : " registers"));
    }
    return "";
  }

 private:
  static std::uint8_t Hi(unsigned v) { return static_cast<std::uint8_t>(v >> 8); }
  static std::uint8_t Lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }

  std::string Send(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      // MSG_NOSIGNAL: equipment that hung up must not end the check by SIGPIPE.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        const int ready = WaitFor(fd_, POLLOUT, timeouts_.response);
        if (ready == 0) return "timeout: the request could not be sent within " +
                               Seconds(timeouts_.response);
        if (ready > 0) continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return "connection closed by the equipment";
      return std::strerror(errno);
    }
    return "";
  }

  // Reads exactly `size` bytes of the reply into `to`, waiting as libmodbus
  // does: the response timeout for the reply to begin, then the byte timeout
  // for each further part. `whole` is the reply's full size, 0 while unknown.
  std::string Receive(std::uint8_t* to, std::size_t size, std::size_t whole) {
    while (size > 0) {
      const Clock::duration timeout = received_ == 0 ? timeouts_.response : timeouts_.byte;
      const int ready = WaitFor(fd_, POLLIN, timeout);
      if (ready < 0) return std::strerror(errno);
      if (ready == 0) {
        if (received_ == 0) return TimeoutText(timeouts_.response);
        return "timeout: the reply stopped after " + SoFar(whole) + ", nothing more within " +
               Seconds(timeouts_.byte) + " (the library's byte timeout)";
      }
      const ssize_t n = ::recv(fd_, to, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        if (received_ == 0) return "connection closed by the equipment";
        return "short reply: " + SoFar(whole) + ", then the equipment closed the connection";
      }
      if (n < 0) return std::strerror(errno);
      to += n;
      size -= static_cast<std::size_t>(n);
      received_ += static_cast<std::size_t>(n);
    }
    return "";
  }

  std::string SoFar(std::size_t whole) const {
    return std::to_string(received_) + (whole != 0 ? " of " + std::to_string(whole) : "") +
           " bytes";
  }

  int fd_;
  LibraryTimeouts timeouts_;
  unsigned transaction_ = 0;
  std::size_t received_ = 0;  // of the reply under way
};

struct SlowRequest {
  const RegisterEntry* entry;
  std::size_t value;  // from 1, in map order
  Clock::duration took;
};

struct MapRead {
  bool connected = false;
  std::string failure;  // empty: the whole map was read
  double connect_ms = 0;
  std::size_t values_read = 0, registers_read = 0;
  const RegisterEntry* failed_at = nullptr;
  std::vector<double> latencies_ms;  // of the requests that succeeded
  std::vector<SlowRequest> slow;     // answered, but slower than the response timeout
  bool stopped_slow = false;         // stopped after kMaxSlowRequests slow requests
  Clock::duration elapsed{};         // of the requests made
  LibraryTimeouts timeouts;
};

MapRead ReadMap(const CheckOptions& options) {
  MapRead read;
  read.timeouts = DefaultTimeouts();
  Socket socket;
  const auto start = Clock::now();
  if (std::string failure = Connect(options, read.timeouts, socket); !failure.empty()) {
    read.failure = failure;
    return read;
  }
  read.connect_ms = Milliseconds(Clock::now() - start);
  read.connected = true;
  read.latencies_ms.reserve(kRegisterMap.size());
  RegisterReader reader(socket.fd(), read.timeouts);
  const auto first_request = Clock::now();
  for (const RegisterEntry& entry : kRegisterMap) {
    const auto sent = Clock::now();
    std::string failure = reader.Read(entry);
    const auto answered = Clock::now();
    if (!failure.empty()) {
      read.failure = std::move(failure);
      read.failed_at = &entry;
      break;
    }
    read.latencies_ms.push_back(Milliseconds(answered - sent));
    ++read.values_read;
    read.registers_read += entry.count;
    if (answered - sent > read.timeouts.response) {
      read.slow.push_back({&entry, read.values_read, answered - sent});
      if (read.slow.size() == kMaxSlowRequests && read.values_read < kRegisterMap.size()) {
        read.stopped_slow = true;
        break;
      }
    }
  }
  read.elapsed = Clock::now() - first_request;
  return read;
}

std::string RegisterText(const RegisterEntry& e) {
  std::string text = std::to_string(e.start);
  if (e.count == 2) text += ".." + std::to_string(e.start + 1);
  return text;
}

// The value at rank ceil(p * n) of the sorted sample (nearest rank).
double Percentile(const std::vector<double>& sorted, double p) {
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * sorted.size()));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

// Prints what the map read found and the verdict; returns the exit status.
int ReportMapRead(const MapRead& read, bool round_completed, const std::string& endpoint,
                  std::ostream& out) {
  const unsigned first_register = kRegisterMap.front().start;
  const unsigned last_register = kRegisterMap.back().start + kRegisterMap.back().count - 1u;
  const std::string over_timeout =
      "longer than the library's " + Seconds(read.timeouts.response) + " response timeout";
  if (!read.connected) {
    out << "connection: failed: " << read.failure << "; no register read\n";
  } else {
    out << "connection: " << Fixed(read.connect_ms, 2) << " ms\n";
    for (const SlowRequest& slow : read.slow) {
      out << "slow request: register " << RegisterText(*slow.entry) << " (value " << slow.value
          << " of " << kRegisterMap.size() << ") took " << Seconds(slow.took) << ", "
          << over_timeout << "\n";
    }
    if (read.stopped_slow) {
      const double minutes = std::chrono::duration<double>(read.elapsed).count() /
                             static_cast<double>(read.values_read) *
                             static_cast<double>(kRegisterMap.size()) / 60.0;
      out << "map read: stopped after register " << RegisterText(*read.slow.back().entry)
          << " (value " << read.values_read << " of " << kRegisterMap.size() << "): "
          << read.slow.size() << " requests took " << over_timeout
          << "; at this pace the whole map would take about " << Fixed(minutes, 1)
          << " min; " << read.values_read << " values (" << read.registers_read
          << " registers) read well-formed until then\n";
    } else if (read.failed_at == nullptr) {
      out << "map read: all " << read.values_read << " values (" << read.registers_read
          << " registers, " << first_register << ".." << last_register << ") read\n";
    } else {
      out << "map read: failed at register " << RegisterText(*read.failed_at) << " (value "
          << read.values_read + 1 << " of " << kRegisterMap.size() << "): " << read.failure
          << "; " << read.values_read << " values (" << read.registers_read
          << " registers) read fine before it\n";
    }
  }
  if (!read.latencies_ms.empty()) {
    std::vector<double> sorted = read.latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    out << "latency per request (" << sorted.size() << " answered): median "
        << Fixed(Percentile(sorted, 0.5), 3) << " ms, 99th percentile "
        << Fixed(Percentile(sorted, 0.99), 3) << " ms, maximum " << Fixed(sorted.back(), 3)
        << " ms\n";
  }

  const bool whole = read.connected && read.failed_at == nullptr && !read.stopped_slow;
  if (round_completed && whole && read.slow.empty()) {
    out << "verdict: OK: the plug-in completed a round and the register map reads whole\n";
    return 0;
  }
  if (round_completed && whole) {
    std::string registers;
    for (const SlowRequest& slow : read.slow) {
      registers += (registers.empty() ? "" : ", ") + std::to_string(slow.entry->start);
    }
    out << "verdict: WARN: the plug-in completed a round and the register map reads whole, but "
        << read.slow.size() << (read.slow.size() == 1 ? " request" : " requests") << " took "
        << over_timeout << " (register" << (read.slow.size() == 1 ? " " : "s ") << registers
        << "); every polling round waits for them\n";
    return 0;
  }
  std::string why;
  if (!read.connected) {
    why = "cannot connect to " + endpoint + ": " + read.failure;
  } else if (read.stopped_slow) {
    why = "the equipment answers too slowly: " + std::to_string(read.slow.size()) +
          " requests took " + over_timeout + " (the first at register " +
          std::to_string(read.slow.front().entry->start) +
          "); the map read stopped at register " +
          std::to_string(read.slow.back().entry->start) + " and no plug-in round was run";
  } else if (!whole) {
    why = "register " + std::to_string(read.failed_at->start) + ": " + read.failure;
  } else {
    why = "the map reads whole now, but the plug-in's round did not complete; the equipment "
          "may fail intermittently: run the check again";
  }
  out << "verdict: FAIL: " << why << "\n";
  return 1;
}

}  // namespace

int RunCheck(const CheckOptions& options, std::ostream& out) {
  const std::string plugin = options.plugin.empty() ? InstalledPluginPath() : options.plugin;
  const std::string endpoint = options.ip + ":" + std::to_string(options.port);
  out << "zkm-host check: equipment " << endpoint << ", plug-in " << plugin << "\n";

  // The map read goes first, though reported second: when it finds the
  // equipment too slow to read whole in reasonable time, a round through
  // the plug-in (which cannot be cut short) would be as slow, and is not run.
  const MapRead read = ReadMap(options);
  bool round_completed = false;
  if (read.stopped_slow) {
    out << "plug-in round: not run: the equipment answers too slowly (see the map read)\n";
  } else {
    const PluginRound round = RunPluginRound(plugin, options);
    if (round.completed) {
      out << "plug-in round: completed in " << Fixed(round.milliseconds, 1)
          << " ms, record " << kKelvor3DataId << " published\n";
    } else {
      out << "plug-in round: no record published after " << Fixed(round.milliseconds, 1)
          << " ms (the plug-in says nothing about why; see the map read)\n";
    }
    round_completed = round.completed;
  }
  return ReportMapRead(read, round_completed, endpoint, out);
}

}  // namespace zkm_host
