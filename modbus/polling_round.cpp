#include "polling_round.h"

#include <cstdint>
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
  if (modbus_ctx_ == nullptr || modbus_connect(modbus_ctx_) == -1) {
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
