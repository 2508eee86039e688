// The check's own read of the whole register map, request by request in map
// order on one connection, every reply field checked.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "check/equipment_address.h"
#include "record/register_map.h"
#include "probe/modbus_connection.h"
#include "probe/register_reader.h"

namespace kelvor::check {

// A server that answers every request slowly would keep the check busy
// for most of an hour; after this many slow requests the read stops.
inline constexpr std::size_t kMaxSlowRequests = 10;

// A request answered, but later than the library's response timeout.
struct SlowRequest {
  const RegisterEntry* entry;
  std::size_t value;  // from 1, in map order
  probe::Clock::duration took, first_byte, longest_gap;
  // The reply began, or paused, past one of the library's timeouts: only
  // the check's longer --timeout waited for it; the plug-in gives up.
  bool library_gives_up = false;
};

struct MapRead {
  bool connected = false;
  probe::ConnectResult connect;     // when the connection failed
  double connect_ms = 0;
  probe::ReadResult failure;        // of the failed read; ok() when none failed
  const RegisterEntry* failed_at = nullptr;
  std::size_t values_read = 0, registers_read = 0;
  std::vector<double> latencies_ms;  // of the requests that succeeded
  std::vector<SlowRequest> slow;
  bool stopped_slow = false;         // stopped after kMaxSlowRequests slow requests
  // Stopped at the check's deadline: before connecting or while connecting
  // (not connected), or with the read of `stopped_at` under way, of whose
  // reply `partial_bytes` had come.
  bool stopped_at_deadline = false;
  const RegisterEntry* stopped_at = nullptr;
  std::size_t partial_bytes = 0;
  probe::Clock::duration elapsed{};  // of the requests made
  probe::LibraryTimeouts timeouts;   // the check's own
  probe::LibraryTimeouts library;    // the plug-in's library's

  bool whole() const {
    return connected && failed_at == nullptr && !stopped_slow && !stopped_at_deadline;
  }
  // The first slow request the plug-in's library would have given up on.
  const SlowRequest* FirstGivenUp() const;
};

// No wait goes past `deadline`: a read it cuts short is not a failure of
// the equipment, and the read stops there.
MapRead ReadMap(const Equipment& equipment, int unit, const probe::LibraryTimeouts& timeouts,
                probe::Clock::time_point deadline);

// The size in bytes of a well-formed reply to a read of `entry`.
std::size_t ReplySize(const RegisterEntry& entry);

// "1030..1031" for a 32-bit value, "1032" for a 16-bit one.
std::string RegisterText(const RegisterEntry& entry);

}  // namespace kelvor::check
