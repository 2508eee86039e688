#include "check/map_read.h"

namespace zkm_host {

namespace {

using probe::Clock;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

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

MapRead ReadMap(const Equipment& equipment, int unit, const probe::LibraryTimeouts& timeouts) {
  MapRead read;
  read.timeouts = timeouts;
  read.library = probe::DefaultTimeouts();
  probe::Socket socket;
  const auto start = Clock::now();
  read.connect = probe::Connect(reinterpret_cast<const sockaddr*>(&equipment.socket_address),
                                equipment.length, read.timeouts, socket);
  if (!read.connect.ok()) return read;
  read.connect_ms = Milliseconds(Clock::now() - start);
  read.connected = true;
  read.latencies_ms.reserve(kRegisterMap.size());
  probe::RegisterReader reader(socket.fd(), read.timeouts, static_cast<std::uint8_t>(unit));
  const auto first_request = Clock::now();
  for (const RegisterEntry& entry : kRegisterMap) {
    const auto sent = Clock::now();
    probe::ReadResult result = reader.Read(entry);
    const auto took = Clock::now() - sent;
    if (!result.ok()) {
      read.failure = std::move(result);
      read.failed_at = &entry;
      break;
    }
    read.latencies_ms.push_back(Milliseconds(took));
    ++read.values_read;
    read.registers_read += entry.count;
    if (took > read.library.response) {
      const bool gives_up =
          result.first_byte > read.library.response || result.longest_gap > read.library.byte;
      read.slow.push_back(
          {&entry, read.values_read, took, result.first_byte, result.longest_gap, gives_up});
      if (read.slow.size() == kMaxSlowRequests && read.values_read < kRegisterMap.size()) {
        read.stopped_slow = true;
        break;
      }
    }
  }
  read.elapsed = Clock::now() - first_request;
  return read;
}

}  // namespace zkm_host
