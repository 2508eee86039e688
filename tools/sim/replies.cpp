#include "sim/replies.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kelvor::sim {

namespace {

std::uint16_t BigEndianWord(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void FillPattern(modbus_mapping_t* map, std::uint32_t generation,
                 const RegisterValues* values) {
  if (values != nullptr) {
    std::copy(values->begin(), values->end(), map->tab_registers);
    return;
  }
  for (std::size_t i = 0; i < kRegisterCount; ++i) {
    map->tab_registers[i] =
        PatternValue(static_cast<std::uint16_t>(kFirstRegister + i), generation);
  }
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a client that already hung up must not SIGPIPE the
    // process hosting the simulator.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `reply` a byte at a time, each after `pause_ms`. Returns why the
// connection should end, or "" once all is sent.
std::string Dribble(int fd, const std::vector<std::uint8_t>& reply, int pause_ms) {
  for (const std::uint8_t& byte : reply) {
    std::string reason = HoldReply(fd, pause_ms);
    if (!reason.empty()) return reason;
    if (!SendAll(fd, &byte, 1)) return std::string("reply failed: ") + std::strerror(errno);
  }
  return "";
}

// The value served at register `reg`; 0 outside the block (only a
// malformed reply reaches past it).
std::uint16_t Served(const modbus_mapping_t* map, int reg) {
  const int i = reg - kFirstRegister;
  return i >= 0 && i < static_cast<int>(kRegisterCount) ? map->tab_registers[i] : 0;
}

// The reply to read request `req` as libmodbus frames it (transaction id
// echoed, protocol 0, MBAP length counting unit id and PDU, the unit and
// function asked), carrying `registers` registers from `map` from r.start.
std::vector<std::uint8_t> ReadReply(const std::uint8_t* req, const Request& r,
                                    const modbus_mapping_t* map, int registers) {
  const int data_bytes = 2 * registers;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kMbapLength + 2 + data_bytes));
  out[0] = req[0];
  out[1] = req[1];
  out[2] = 0;
  out[3] = 0;
  const int pdu_length = 1 /*unit*/ + 1 /*function*/ + 1 /*byte count*/ + data_bytes;
  out[4] = static_cast<std::uint8_t>(pdu_length >> 8);
  out[5] = static_cast<std::uint8_t>(pdu_length & 0xFF);
  out[6] = r.unit;
  out[7] = r.function;
  out[8] = static_cast<std::uint8_t>(data_bytes);
  for (int i = 0; i < registers; ++i) {
    const std::uint16_t v = Served(map, r.start + i);
    out[9 + 2 * i] = static_cast<std::uint8_t>(v >> 8);
    out[10 + 2 * i] = static_cast<std::uint8_t>(v & 0xFF);
  }
  return out;
}

// A reply that frames correctly (MBAP length matches what is sent, so the
// client reads exactly this frame and stays in step) but whose byte count
// disagrees with the quantity requested.
std::vector<std::uint8_t> MalformedReply(const std::uint8_t* req, const Request& r,
                                         const modbus_mapping_t* map) {
  return ReadReply(req, r, map, r.count == 1 ? 2 : 1);
}

bool DribbleAt(const Faults& f, const Request& r) {
  return r.start == f.dribble_at_register ||
         (f.dribble_at_register >= 0 && r.start >= f.dribble_at_register &&
          r.start <= f.dribble_through_register);
}

bool ReplyFaultAt(const Faults& f, const Request& r) {
  return r.start == f.mbap_length_at_register || r.start == f.unit_at_register ||
         r.start == f.byte_count_at_register || DribbleAt(f, r);
}

// The true reply to a read inside the block, with the field faults at its
// start register applied.
std::vector<std::uint8_t> FaultedReply(const std::uint8_t* req, const Request& r,
                                       const modbus_mapping_t* map, const Faults& f) {
  std::vector<std::uint8_t> out = ReadReply(req, r, map, r.count);
  if (r.start == f.mbap_length_at_register) {
    out[4] = static_cast<std::uint8_t>(f.mbap_length >> 8);
    out[5] = static_cast<std::uint8_t>(f.mbap_length & 0xFF);
  }
  if (r.start == f.unit_at_register) out[6] = static_cast<std::uint8_t>(f.reply_unit);
  if (r.start == f.byte_count_at_register) {
    out[8] = static_cast<std::uint8_t>((out[8] + f.byte_count_offset) & 0xFF);
  }
  return out;
}

}  // namespace

Request ParseRequest(const std::uint8_t* frame, int length) {
  Request r{};
  if (length > kMbapLength - 1) r.unit = frame[kMbapLength - 1];
  if (length > kMbapLength) r.function = frame[kMbapLength];
  if (length >= kMbapLength + 3) r.start = BigEndianWord(frame + kMbapLength + 1);
  if (length >= kMbapLength + 5) r.count = BigEndianWord(frame + kMbapLength + 3);
  return r;
}

// Watching the socket (not just a clock) lets a client that gave up free its
// connection at once, and Stop()'s shutdown() ends the wait too.
std::string HoldReply(int fd, int delay_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    // Only hang-ups wake us: a request the client pipelines meanwhile
    // (POLLIN) is left for after this reply.
    pollfd p{fd, POLLRDHUP, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return std::string("poll failed: ") + std::strerror(errno);
    if (rc > 0) return "hung up during a delay";
  }
}

// Waits in recv() alone, so any
// descriptor number works: libmodbus' modbus_receive() waits with select(),
// which cannot take descriptors past FD_SETSIZE, and a simulated site of
// hundreds of units goes past it.
int ReceiveFrame(int fd, std::uint8_t* frame) {
  auto read_exactly = [fd](std::uint8_t* to, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::recv(fd, to, size, 0);
      if (n == 0) {
        errno = ECONNRESET;
        return false;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      to += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  if (!read_exactly(frame, kMbapLength)) return -1;
  // The MBAP length counts the unit id and the PDU: at least a function code.
  const int following = (frame[4] << 8) | frame[5];
  if (following < 2 || kMbapLength - 1 + following > MODBUS_TCP_MAX_ADU_LENGTH) {
    errno = EPROTO;
    return -1;
  }
  if (!read_exactly(frame + kMbapLength, static_cast<std::size_t>(following - 1))) return -1;
  return kMbapLength - 1 + following;
}

Replier::Replier(const std::string& address, int port, int fd, const RegisterValues* values)
    : fd_(fd), values_(values) {
  ctx_ = modbus_new_tcp(address.c_str(), port);
  map_ = modbus_mapping_new_start_address(
      /*start_bits=*/0, /*nb_bits=*/0, /*start_input_bits=*/0, /*nb_input_bits=*/0,
      /*start_registers=*/kFirstRegister, /*nb_registers=*/static_cast<int>(kRegisterCount),
      /*start_input_registers=*/0, /*nb_input_registers=*/0);
  if (ctx_ == nullptr || map_ == nullptr) return;
  modbus_set_socket(ctx_, fd);
  // modbus_reply sleeps for the response timeout before flushing when a
  // request asks for an illegal quantity; keep that from stalling stop.
  modbus_set_response_timeout(ctx_, /*to_sec=*/0, /*to_usec=*/1000);
}

Replier::~Replier() {
  if (map_ != nullptr) modbus_mapping_free(map_);
  if (ctx_ != nullptr) modbus_free(ctx_);  // leaves the socket to the caller
}

std::string Replier::Answer(const std::uint8_t* req, int length, const Request& r,
                            const Faults& f, std::uint32_t generation) {
  // modbus_reply() answers a request for an illegal quantity only after
  // flushing the socket with select(), which cannot take a descriptor past
  // FD_SETSIZE: reads are checked here, and other functions on such a
  // descriptor get "illegal function".
  const bool bad_read_quantity = r.function == MODBUS_FC_READ_HOLDING_REGISTERS &&
                                 (r.count < 1 || r.count > MODBUS_MAX_READ_REGISTERS);
  int rc;
  if (r.start == f.exception_at_register) {
    rc = modbus_reply_exception(ctx_, req, static_cast<unsigned>(f.exception_code));
  } else if (bad_read_quantity) {
    rc = modbus_reply_exception(ctx_, req, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
  } else if (fd_ >= FD_SETSIZE && r.function != MODBUS_FC_READ_HOLDING_REGISTERS) {
    rc = modbus_reply_exception(ctx_, req, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
  } else {
    return AnswerFromMap(req, length, r, f, generation);
  }
  return rc < 0 ? std::string("reply failed: ") + modbus_strerror(errno) : std::string();
}

std::string Replier::AnswerFromMap(const std::uint8_t* req, int length, const Request& r,
                                   const Faults& f, std::uint32_t generation) {
  if (!map_valid_ || map_generation_ != generation) {
    FillPattern(map_, generation, values_);
    map_generation_ = generation;
    map_valid_ = true;
  }
  const bool read_in_block = r.function == MODBUS_FC_READ_HOLDING_REGISTERS &&
                             r.start >= kFirstRegister && r.start + r.count - 1 <= kLastRegister;
  bool sent;
  if (r.start == f.malformed_at_register) {
    const auto reply = MalformedReply(req, r, map_);
    sent = SendAll(fd_, reply.data(), reply.size());
  } else if (read_in_block && ReplyFaultAt(f, r)) {
    const auto reply = FaultedReply(req, r, map_, f);
    if (DribbleAt(f, r)) return Dribble(fd_, reply, f.dribble_ms);
    sent = SendAll(fd_, reply.data(), reply.size());
  } else {
    sent = modbus_reply(ctx_, req, length, map_) >= 0;
    if (r.function != MODBUS_FC_READ_HOLDING_REGISTERS) map_valid_ = false;
  }
  return sent ? std::string() : std::string("reply failed: ") + modbus_strerror(errno);
}

}  // namespace kelvor::sim
