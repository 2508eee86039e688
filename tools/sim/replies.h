// The simulator's side of one connection: reading request frames and
// answering them from the register block, with the faults that are set.
#pragma once

#include <modbus.h>

#include <cstdint>
#include <string>

#include "sim/simulator.h"

namespace kelvor::sim {

inline constexpr int kMbapLength = 7;  // transaction id, protocol id, length, unit id

// The unit, function, start and count of a request frame, as far as it holds them.
Request ParseRequest(const std::uint8_t* frame, int length);

// Reads one Modbus TCP request (MBAP header, then the unit id and PDU the
// header announces) into `frame`, at least MODBUS_TCP_MAX_ADU_LENGTH bytes.
// Returns its length, or -1 with errno set: ECONNRESET when the peer closed
// (or the socket was shut down), EPROTO for a header no client of ours sends.
int ReceiveFrame(int fd, std::uint8_t* frame);

// Waits out a delay fault on connection `fd`. Returns why the connection
// should end instead of being answered, or "" once the delay has passed.
std::string HoldReply(int fd, int delay_ms);

// Answers the requests of one connection. Owns the connection's libmodbus
// context and register mapping, not its socket.
class Replier {
 public:
  // `values`: the register values to serve, or null for the pattern.
  Replier(const std::string& address, int port, int fd, const RegisterValues* values);
  ~Replier();
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;

  // False when the context or the mapping could not be made.
  bool ready() const { return ctx_ != nullptr && map_ != nullptr; }

  // Answers request `req` (`length` bytes, read as `r`) under faults `f`,
  // serving pattern generation `generation`. Returns why the connection
  // should end, or "" when it was answered.
  std::string Answer(const std::uint8_t* req, int length, const Request& r, const Faults& f,
                     std::uint32_t generation);

 private:
  std::string AnswerFromMap(const std::uint8_t* req, int length, const Request& r,
                            const Faults& f, std::uint32_t generation);

  int fd_;
  const RegisterValues* values_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  // The generation the mapping holds; a write makes it stale too, since the
  // pattern must be what every read sees.
  std::uint32_t map_generation_ = 0;
  bool map_valid_ = false;
};

}  // namespace kelvor::sim
