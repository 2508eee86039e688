// A polling round as the host drives it: the flag rule, a fresh connection,
// the whole register map, then the round's completion.
#include <sys/select.h>

#include <iostream>
#include <mutex>

#include "device/kelvor_3.h"
#include "modbus/polling_round.h"
#include "record/register_map.h"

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
