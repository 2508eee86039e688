// A polling round against equipment that answers with arbitrary bytes, so
// libmodbus's reply parsing and the device's handling of what it returns are
// fed everything the input can describe.
//
// A server thread on loopback accepts the device's connection and, for each
// request it reads, writes back a reply made from the input. Each reply starts
// with a control byte c:
//   c & 3 == 0  a run of (c >> 2) + 1 correct replies whose values come from
//               the next byte (so a short input can complete a whole round)
//   c & 3 == 1  a Modbus exception whose code is the next byte
//   c & 3 == 2  a correct MBAP header (transaction id echoed) around a PDU of
//               L bytes, L being the next byte
//   c & 3 == 3  L raw bytes, L being the next byte
// When the input runs out the server hangs up instead of going silent, and it
// also hangs up when what it has sent leaves libmodbus waiting for bytes that
// will not come; either way the round ends at once rather than after
// libmodbus's 0.5 s response timeout.
//
// Checked: the requests follow the register map; the device holds no
// connection after the call and never holds polling back; a round whose
// replies were all correct is published with exactly the values sent; no
// round that stopped short is published.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <json/value.h>

#include "device/kelvor_3.h"
#include "fuzz/fuzz_support.h"
#include "record/register_map.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMbapLength = 7;  // transaction, protocol, length, unit
constexpr std::size_t kMaxAdu = 260;

// How many bytes libmodbus reads from the front of `stream` as one reply
// (header and function code, then the fixed part the function code implies,
// then the byte count it carries), or nullopt when it would be left waiting
// for more. A byte count that makes the frame too long is refused as soon as
// it is read.
std::optional<std::size_t> ClientReads(const Bytes& stream) {
  if (stream.size() < kMbapLength + 1) return std::nullopt;
  const unsigned fc = stream[kMbapLength];
  const std::size_t meta = (fc == 5 || fc == 6 || fc == 15 || fc == 16) ? 4 : fc == 22 ? 6 : 1;
  const std::size_t head = kMbapLength + 1 + meta;
  if (stream.size() < head) return std::nullopt;
  const std::size_t data = (fc <= 4 || fc == 17 || fc == 23) ? stream[kMbapLength + 1] : 0;
  if (head + data > kMaxAdu) return head;
  if (stream.size() < head + data) return std::nullopt;
  return head + data;
}

class Cursor {
 public:
  explicit Cursor(const Bytes& bytes) : bytes_(bytes) {}
  bool empty() const { return at_ == bytes_.size(); }
  std::uint8_t Byte() { return empty() ? 0 : bytes_[at_++]; }
  Bytes Take(std::size_t n) {
    n = std::min(n, bytes_.size() - at_);
    Bytes out(bytes_.begin() + at_, bytes_.begin() + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const Bytes& bytes_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::size_t requests = 0;
  bool all_correct = true;  // every request got a reply, and a correct one
  Bytes expected = Bytes(sizeof(kelvor_3_Data_t), 0);  // values the correct replies carried
};

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void SendAll(int fd, const Bytes& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the device hung up; it will not read this
    at += static_cast<std::size_t>(n);
  }
}

Bytes Header(const std::uint8_t* request, std::size_t pdu_length) {
  const std::size_t length = pdu_length + 1;  // unit id
  return {request[0], request[1], 0, 0, static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length & 0xFF), request[6]};
}

Outcome Serve(int fd, const Bytes& script) {
  Outcome o;
  Cursor input(script);
  Bytes pending;  // sent but not yet taken by libmodbus
  int correct_run = 0;
  std::uint8_t seed = 0;
  for (;;) {
    std::uint8_t request[kMaxAdu];
    if (!ReadFull(fd, request, kMbapLength)) break;  // the device hung up
    const std::size_t length = (std::size_t{request[4]} << 8) | request[5];
    FUZZ_EXPECT(length == 6);
    if (!ReadFull(fd, request + kMbapLength, length - 1)) break;
    const std::size_t k = o.requests++;
    FUZZ_EXPECT(k < kRegisterMap.size());
    const RegisterEntry& entry = kRegisterMap[k];
    const unsigned start = (unsigned{request[8]} << 8) | request[9];
    const unsigned count = (unsigned{request[10]} << 8) | request[11];
    FUZZ_EXPECT(request[2] == 0 && request[3] == 0 && request[6] == 1 && request[7] == 3);
    FUZZ_EXPECT(start == entry.start && count == entry.count);

    Bytes reply;
    if (correct_run == 0) {
      if (input.empty()) {  // hang up rather than leave the device waiting
        o.all_correct = false;
        break;
      }
      const std::uint8_t control = input.Byte();
      switch (control & 3) {
        case 0:
          correct_run = (control >> 2) + 1;
          seed = input.Byte();
          break;
        case 1:
          reply = Header(request, 2);
          reply.push_back(request[7] | 0x80);
          reply.push_back(input.Byte());
          break;
        case 2: {
          const Bytes pdu = input.Take(input.Byte());
          reply = Header(request, pdu.size());
          reply.insert(reply.end(), pdu.begin(), pdu.end());
          break;
        }
        default:
          reply = input.Take(input.Byte());
          break;
      }
    }
    if (correct_run > 0) {
      --correct_run;
      reply = Header(request, 2 + 2 * count);
      reply.push_back(3);
      reply.push_back(static_cast<std::uint8_t>(2 * count));
      for (unsigned i = 0; i < count; ++i) {
        const auto word = static_cast<std::uint16_t>(seed * 257u + k * 31u + i * 7u);
        reply.push_back(static_cast<std::uint8_t>(word >> 8));
        reply.push_back(static_cast<std::uint8_t>(word & 0xFF));
        std::memcpy(o.expected.data() + entry.offset + 2 * i, &word, sizeof word);
      }
    } else {
      o.all_correct = false;
    }
    SendAll(fd, reply);
    pending.insert(pending.end(), reply.begin(), reply.end());
    const auto taken = ClientReads(pending);
    if (!taken) break;  // libmodbus would wait for the rest: hang up instead
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*taken));
  }
  return o;
}

// Listens on a free loopback port for the life of the process and serves one
// connection per armed script.
class ReplyServer {
 public:
  ReplyServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), size) < 0 ||
        ::listen(listen_fd_, 16) < 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &size) < 0) {
      std::perror("reply server");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Loop(); }).detach();  // lives as long as the process
  }

  int port() const { return port_; }

  void Arm(Bytes script) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(script);
    armed_ = true;
    served_ = false;
  }

  Outcome WaitServed() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return served_; })) {
      std::fprintf(stderr, "reply server: no finished connection from the device in 10 s\n");
      std::abort();
    }
    return std::move(outcome_);
  }

 private:
  void Loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::perror("accept");
        std::abort();
      }
      Bytes script;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // One round, one connection.
        FUZZ_EXPECT(armed_);
        armed_ = false;
        script = std::move(script_);
      }
      Outcome o = Serve(fd, script);
      ::close(fd);
      {
        std::lock_guard<std::mutex> lock(mu_);
        outcome_ = std::move(o);
        served_ = true;
      }
      cv_.notify_all();
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes script_;
  bool armed_ = false;
  bool served_ = false;
  Outcome outcome_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ReplyServer* const server = new ReplyServer();
  server->Arm(Bytes(data, data + size));

  fuzz::QuietCout quiet;
  auto host = std::make_shared<fuzz::CountingController>();
  {
    kelvor_3 device;
    Json::Value init;
    init["data_id"] = 7001;
    init["ip"] = "127.0.0.1";
    init["port"] = server->port();
    device.Init(host, /*number=*/1, init);
    FUZZ_EXPECT(device.RefreshStatus() == 0);
    // The connection belongs to the round, and a round that ended (however)
    // does not hold the next one back.
    FUZZ_EXPECT(device.modbus_ctx_ == nullptr && device.poll_flag_ == 0);
  }
  const Outcome o = server->WaitServed();

  FUZZ_EXPECT(host->published <= 1 && host->history_saves == host->published);
  if (o.requests < kRegisterMap.size()) FUZZ_EXPECT(host->published == 0);
  if (o.requests == kRegisterMap.size() && o.all_correct) {
    FUZZ_EXPECT(host->published == 1);
    const std::size_t from = offsetof(kelvor_3_Data_t, unit), to = kTimeStampOffset;
    FUZZ_EXPECT(std::memcmp(host->last_record.data() + from, o.expected.data() + from,
                            to - from) == 0);
  }
  return 0;
}
