// Reading the register map from the equipment, one request per value.
#pragma once

#include <cstddef>

#include <modbus.h>

#include "record/kelvor_3_data.h"

// Reads every entry of the register map in map order on a connected context
// and places each value in `record` before the next request. Stops at the
// first read that fails (-1): entries before it hold this round's values, the
// rest keep what they held. Returns the number of entries read.
std::size_t ReadRegisterMap(modbus_t* ctx, kelvor_3_Data_t& record);

// How connecting a round's context ended.
struct RoundConnection {
  enum class State { kConnected, kFailed, kDescriptorOutOfRange };
  State state = State::kFailed;
  int descriptor = -1;  // the socket's descriptor, also when out of range
};

// Connects `ctx` (made by modbus_new_tcp) to the equipment at `ip`:`port` as
// modbus_connect does (a non-blocking connect given the context's response
// timeout, TCP_NODELAY, low-delay type of service, close-on-exec), except
// that it waits with poll() and refuses a socket whose descriptor is at or
// past FD_SETSIZE: the library waits for replies with select(), which cannot
// take such a descriptor and would end the whole process. On success the
// context owns the socket (modbus_set_socket); otherwise it is closed.
RoundConnection ConnectRound(modbus_t* ctx, const char* ip, int port);
