// In-process Modbus TCP equipment simulator for tests, benchmarks and the
// kelvor-sim program. It serves the kelvor holding-register block with a
// deterministic pattern and can be told to misbehave in the ways real
// equipment does (refusing, hanging up, exceptions, slow or garbled answers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "record/kelvor_3_data.h"

namespace kelvor::sim {

// Value of holding register `reg` in generation `gen`:
//   value = (reg * 40503 + gen * 257) mod 65536
// The odd multiplier makes neighbouring registers differ in most bits, so a
// value read from the wrong address or with swapped bytes shows up at once;
// 257 moves both bytes of every register when the generation changes.
constexpr std::uint16_t PatternValue(std::uint16_t reg, std::uint32_t gen) {
  // Unsigned 32-bit arithmetic: wrapping is defined and 2^16 divides 2^32,
  // so the low 16 bits are exact for every input.
  return static_cast<std::uint16_t>(
      (std::uint32_t{reg} * 40503u + gen * 257u) & 0xFFFFu);
}

// The block served, the one a kelvor_3 record holds; a read touching
// anything outside it gets the illegal-data-address exception, as libmodbus
// answers it.
using ::kFirstRegister;
using ::kLastRegister;
using ::kRegisterCount;

// Register values to serve instead of the pattern, register kFirstRegister
// first.
using RegisterValues = std::vector<std::uint16_t>;

// All off by default. A register fault matches on the start register of a
// request, whatever its function or count.
struct Faults {
  // Nothing listens: connect() is refused (RST). Clearing it listens again
  // on the same port. Connections already open are left alone.
  bool refuse_connections = false;
  // When request N+1 arrives on a connection that has already been answered
  // N times, it is logged and the connection is closed without an answer
  // (N=0: close before the first answer). Negative: off.
  int close_after_requests = -1;
  // A link that flaps: accepted connections go in a cycle of flap_up served
  // as usual, then flap_down closed at once, before any answer; 0 and 0:
  // off. A link that drops every other connection is 1 and 1. Counted from
  // the first connection accepted after the change.
  int flap_up = 0;
  int flap_down = 0;
  // A request starting here gets this Modbus exception instead of data.
  // exception_code must be 1..11 (what libmodbus can send and decode).
  int exception_at_register = -1;
  int exception_code = 4;  // MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE
  // A request starting here is answered only after delay_ms. Other
  // connections are served meanwhile; stopping cuts the wait short.
  int delay_at_register = -1;
  int delay_ms = 0;
  // A request starting here gets a well-framed reply whose byte count does
  // not match the quantity asked for (2 registers for a 1-register read,
  // 1 otherwise). The whole frame is sent, so the connection stays usable.
  int malformed_at_register = -1;

  // The faults below change one field of the reply to a read of holding
  // registers inside the block that starts at their register, and leave the
  // rest of the frame as libmodbus would send it. Over TCP libmodbus checks
  // neither the MBAP length nor the unit id of a reply, and frames a reply
  // by its byte count, so these test what a client checks on its own.
  //
  // The MBAP length field says mbap_length (0..65535) whatever follows.
  int mbap_length_at_register = -1;
  int mbap_length = 0;
  // The reply comes from unit reply_unit (0..255), not the unit asked.
  int unit_at_register = -1;
  int reply_unit = 0;
  // The byte count is off by byte_count_offset (-255..255; the field keeps
  // the low 8 bits); the data sent and the MBAP length are those of the true
  // reply, so a client framing by the byte count waits for bytes that never
  // come (or stops short of the data).
  int byte_count_at_register = -1;
  int byte_count_offset = 0;
  // The reply is sent one byte at a time, each byte after a pause of
  // dribble_ms: a slow serial gateway. A hang-up or stopping ends it. With
  // dribble_through_register at or past dribble_at_register, every read
  // starting in that range is dribbled. Only connections from the
  // dribble_from_connection-th accepted on (counted from 1) are dribbled:
  // a client whose first connection is answered well, and its next ones
  // not.
  int dribble_at_register = -1;
  int dribble_through_register = -1;
  int dribble_ms = 0;
  int dribble_from_connection = 1;
};

struct Request {
  std::uint8_t unit;
  std::uint8_t function;
  std::uint16_t start;
  std::uint16_t count;
};
bool operator==(const Request& a, const Request& b);
bool operator!=(const Request& a, const Request& b);
std::ostream& operator<<(std::ostream& os, const Request& r);

// The port kelvor-sim listens on unless told; Options itself picks a free
// one, which suits a simulator in a test.
inline constexpr int kProgramPort = 1502;

struct Options {
  std::string address = "127.0.0.1";  // IPv4 literal; "0.0.0.0": all addresses
  int port = 0;                       // 0: pick a free port
  std::uint32_t generation = 0;
  // When true, each accepted connection is served the current generation
  // and the generation then advances by 1. A polling round opens a new
  // connection, so values change from one round to the next.
  bool vary = false;
  // Served as they are, whatever the generation: a record captured on site,
  // say. Must hold kRegisterCount values.
  std::shared_ptr<const RegisterValues> values;
  // A long-running server would grow the request log without bound.
  bool record_requests = true;
  // Called from the server threads, possibly several at once, without any
  // simulator lock held; must be thread-safe and must not call set_faults().
  std::function<void(const Request&)> on_request;
  std::function<void(const std::string&)> on_event;  // connects, hang-ups
};

// RAII: the constructor listens and starts the server threads; the
// destructor stops them promptly (idle clients and pending delays included),
// joins them and closes every descriptor it opened.
class Simulator {
 public:
  // Throws std::runtime_error naming address:port when it cannot listen.
  explicit Simulator(Options options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  int port() const;
  const std::string& address() const;

  // Takes effect for the next request; a change of refuse_connections has
  // taken effect when this returns. Throws std::invalid_argument for an
  // exception_code outside 1..11, a negative delay_ms or dribble_ms, or an
  // mbap_length, reply_unit or byte_count_offset outside its range, and
  // std::runtime_error when listening again fails.
  void set_faults(const Faults& faults);
  Faults faults() const;

  // Without vary, open connections see a new generation from their next
  // request on.
  void set_generation(std::uint32_t generation);
  std::uint32_t generation() const;

  // Every request answered (or faulted), in arrival order.
  std::vector<Request> requests() const;
  void clear_requests();
  std::size_t connections_accepted() const;

  // Connections accepted and not yet closed on the simulator's side.
  std::size_t open_connections() const;
  // A client's close() returns before the simulator notices and closes its
  // end; call this before counting descriptors. Blocks until every accepted
  // connection is closed, or returns false once `timeout` has passed.
  bool wait_idle(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::sim
