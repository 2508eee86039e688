/*
 * ReadMap connects once, then reads each map entry in turn on that connection. It records
 * latencies, slow replies and the first failure. The read stops at the first failed read, at the
 * deadline, or after kMaxSlowRequests slow replies while entries remain. A read that failed only
 * because the deadline shortened its wait counts as a deadline stop, not as a fault.
 */
#include "check/map_read.h"

#include <algorithm>

namespace kelvor::check {

namespace {

using probe::Clock;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// Grows by two bytes per register: a count of 1 gives 11 bytes and a count of 2 gives 13.
std::size_t ReplySize(const RegisterEntry& entry) { return 9u + 2u * entry.count; }

std::string RegisterText(const RegisterEntry& e) {
  std::string text = std::to_string(e.start);
  if (e.count == 2) text += ".." + std::to_string(e.start + 1);
  return text;
}

const SlowRequest* MapRead::FirstGivenUp() const {
  for (const SlowRequest& s : slow) {
    if (s.library_gives_up) return &s;
  }
  return nullptr;
}

MapRead ReadMap(const Equipment& equipment, int unit, const probe::LibraryTimeouts& timeouts,
                Clock::time_point deadline) {
  MapRead read;
  read.timeouts = timeouts;
  read.library = probe::DefaultTimeouts();
  probe::Socket socket;
  const auto start = Clock::now();
  probe::LibraryTimeouts connecting = timeouts;
  // The connect wait is cut to the time left before the deadline.
  connecting.response = std::min(timeouts.response, deadline - start);
  // With no time left, the read stops before connecting, with `connected` false and `stopped_at`
  // null.
  if (connecting.response <= Clock::duration::zero()) {
    read.stopped_at_deadline = true;
    return read;
  }
  read.connect = probe::Connect(reinterpret_cast<const sockaddr*>(&equipment.socket_address),
                                equipment.length, connecting, socket);
  if (!read.connect.ok()) {
    // A wait the deadline cut short says nothing of the equipment.
    read.stopped_at_deadline = read.connect.timed_out && connecting.response < timeouts.response;
    return read;
  }
  read.connect_ms = Milliseconds(Clock::now() - start);
  read.connected = true;
  read.latencies_ms.reserve(kRegisterMap.size());
  probe::RegisterReader reader(socket.fd(), read.timeouts, static_cast<std::uint8_t>(unit),
                               deadline);
  // `elapsed` starts here, so the connect time is not counted in it.
  const auto first_request = Clock::now();
  for (const RegisterEntry& entry : kRegisterMap) {
    if (Clock::now() >= deadline) {
      read.stopped_at_deadline = true;
      read.stopped_at = &entry;
      break;
    }
    const auto sent = Clock::now();
    probe::ReadResult result = reader.Read(entry);
    const auto took = Clock::now() - sent;
    if (!result.ok()) {
      // A stopped reply is measured against the byte timeout and a missing one against the
      // response timeout. A shorter wait means the deadline cut it short; for example, with a 5 s
      // response timeout, giving up after 2 s is a deadline stop.
      const bool timed_out =
          result.fault == probe::ReadFault::kNoReply || result.fault == probe::ReadFault::kStopped;
      const Clock::duration allowed = result.fault == probe::ReadFault::kStopped
                                          ? read.timeouts.byte
                                          : read.timeouts.response;
      if (timed_out && result.waited < allowed) {
        read.stopped_at_deadline = true;
        read.stopped_at = &entry;
        read.partial_bytes = result.bytes_received;
      } else {
        read.failure = std::move(result);
        read.failed_at = &entry;
      }
      break;
    }
    read.latencies_ms.push_back(Milliseconds(took));
    ++read.values_read;
    read.registers_read += entry.count;
    // Slowness is measured against the plug-in library's response wait, not the check's longer
    // one.
    if (took > read.library.response) {
      const bool gives_up =
          result.first_byte > read.library.response || result.longest_gap > read.library.byte;
      read.slow.push_back(
          {&entry, read.values_read, took, result.first_byte, result.longest_gap, gives_up});
      // Stops only while entries remain, so a tenth slow reply on the last entry still leaves a
      // whole map.
      if (read.slow.size() == kMaxSlowRequests && read.values_read < kRegisterMap.size()) {
        read.stopped_slow = true;
        break;
      }
    }
  }
  read.elapsed = Clock::now() - first_request;
  return read;
}

}  // namespace kelvor::check
