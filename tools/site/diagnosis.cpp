/*
 * Finds why a device's call published nothing by asking the equipment directly. Diagnose checks
 * the address, connects within the budget and reads the first register. Given a MapWalk, it hands
 * on to WalkTheMap, which reads the rest of the register map in slices over successive looks.
 * OfConnection and OfRead turn each probe result into a cause and a log detail. DiagnosisSchedule
 * decides when the next look may run.
 */
#include "site/diagnosis.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/plural.h"
#include "record/register_map.h"
#include "probe/modbus_connection.h"
#include "probe/register_reader.h"

namespace kelvor::site {

using metrics::DownCause;

namespace {

using probe::Clock;

// "0.5 s", "0.25 s", "12 s": as much as a log line needs.
std::string Brief(Clock::duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  char text[32];
  // Under 10 s, two significant digits keep a half or quarter second; from 10 s on, whole seconds:
  // 0.25 gives "0.25 s", 12.4 gives "12 s".
  std::snprintf(text, sizeof text, seconds < 10 ? "%.2g s" : "%.0f s", seconds);
  return text;
}

Diagnosis OfConnection(const probe::ConnectResult& c, const std::string& where,
                       Clock::duration allowed) {
  // A timeout is checked before the error code, and its text names the time allowed, not the time
  // taken.
  if (c.timed_out) {
    return {DownCause::kConnectTimeout,
            where + " did not answer the connection within " + Brief(allowed)};
  }
  switch (c.error) {
    case ECONNREFUSED:
      return {DownCause::kRefused, where + " refused the connection"};
    case EHOSTUNREACH:
    case ENETUNREACH:
      return {DownCause::kUnreachable,
              where + " is unreachable (" + std::strerror(c.error) + ")"};
    default:
      return {DownCause::kUnknown, where + ": cannot connect: " + c.failure};
  }
}

// `took`: from the request to the end of the read.
Diagnosis OfRead(const probe::ReadResult& r, Clock::duration took, const std::string& where,
                 unsigned reg, const std::string& check_command) {
  const std::string at = "register " + std::to_string(reg);
  const std::string after = " (after " + std::to_string(r.bytes_received) + " bytes)";
  switch (r.fault) {
    case probe::ReadFault::kNone:
      return {DownCause::kUnknown, where + " answered a read of " + at +
                                       ", so the round failed further on; `" + check_command +
                                       "` reads the whole register map"};
    case probe::ReadFault::kException:
      return {DownCause::kException, where + " answered " + at + " with " + r.failure};
    case probe::ReadFault::kMalformed:
      return {DownCause::kMalformed, where + " answered " + at + " with a " + r.failure};
    case probe::ReadFault::kClosed:
      return {DownCause::kClosed,
              where + " closed the connection before answering a read of " + at};
    // A reply cut off partway counts as closed, while one that began and then stalled counts as no
    // reply. kStopped reports the time taken, kNoReply the time waited.
    case probe::ReadFault::kCutShort:
      return {DownCause::kClosed,
              where + " closed the connection partway through its answer to " + at + after};
    case probe::ReadFault::kNoReply:
      return {DownCause::kNoReply, where + " accepted the connection but did not answer a read of " +
                                       at + " within " + Brief(r.waited)};
    case probe::ReadFault::kStopped:
      return {DownCause::kNoReply, where + " began answering " + at + " but sent only " +
                                       std::to_string(r.bytes_received) +
                                       " bytes of the reply in " + Brief(took)};
    case probe::ReadFault::kSystem:
      // kSystem leaves the switch for the generic text below, as does any value the switch does
      // not name.
      break;
  }
  return {DownCause::kUnknown, where + ": reading " + at + " failed: " + r.failure};
}

}  // namespace

namespace {

std::string Values(std::size_t n) { return common::Plural(n, "value", "values"); }

// The first register read fine: the map from `walk->next` on, as far as
// the time before `deadline` allows.
Diagnosis WalkTheMap(probe::RegisterReader& reader, MapWalk& walk, Clock::time_point now,
                     Clock::time_point deadline, const std::string& where,
                     const std::string& check) {
  // `next` 0 means no walk is under way. Within kEvery of the last walk, its earlier finding is
  // repeated; otherwise a new walk starts at the second entry, since the caller has just read the
  // first.
  if (walk.next == 0) {
    if (walk.begun && now - *walk.begun < MapWalk::kEvery) {
      if (walk.found) return *walk.found;
      return {DownCause::kUnknown,
              where + " answered a read of register " + std::to_string(kRegisterMap.front().start) +
                  "; the register map is read again at most every 10 min: `" + check +
                  "` reads it now"};
    }
    walk.begun = now;
    walk.next = 1;
    walk.found.reset();
  }
  // A read is begun only with the library's whole response timeout left, so
  // that a read cut short by the deadline is never taken for no reply.
  const Clock::duration least = probe::DefaultTimeouts().response + std::chrono::milliseconds(50);
  for (std::size_t i = walk.next; i < kRegisterMap.size(); ++i) {
    const RegisterEntry& entry = kRegisterMap[i];
    // Checked before each read: with less than a response timeout plus 50 ms left, the walk stops
    // and keeps `i`, so the next look goes on from there. The i entries before it, the first
    // included, read fine.
    if (deadline - Clock::now() < least) {
      walk.next = i;
      return {DownCause::kUnknown, where + " answered the first " + Values(i) +
                                       " of the register map; the rest is read at its next look"};
    }
    const auto sent = Clock::now();
    const probe::ReadResult read = reader.Read(entry);
    if (read.ok()) continue;
    Diagnosis d = OfRead(read, Clock::now() - sent, where, entry.start, check);
    d.detail += ", after " + Values(i) + " that read fine";
    d.reg = entry.start;
    // A failure ends the walk and becomes its finding, so looks within kEvery repeat it with its
    // register.
    walk.next = 0;
    walk.found = d;
    return d;
  }
  walk.next = 0;
  walk.found = Diagnosis{
      DownCause::kUnknown,
      where + " answered the whole register map (" + Values(kRegisterMap.size()) +
          ") to the runner's own read, so the plug-in's rounds fail for another reason: `" +
          check + "` runs one"};
  return *walk.found;
}

}  // namespace

Diagnosis Diagnose(const std::string& ip, int port, int unit, Clock::duration budget,
                   MapWalk* walk, Clock::time_point now) {
  try {
    budget = std::max(budget, Clock::duration::zero());
    const auto deadline = Clock::now() + budget;
    const std::string where = ip + ":" + std::to_string(port);
    // Port and unit are checked before connecting, because both are narrowed below to 16 and 8
    // bits.
    if (port < 1 || port > 65535 || unit < 0 || unit > 255) {
      return {DownCause::kUnknown,
              where + ": not diagnosed: unit " + std::to_string(unit) +
                  " or the port is out of range",
              std::nullopt};
    }
    const probe::LibraryTimeouts timeouts = probe::DefaultTimeouts();
    probe::LibraryTimeouts connecting = timeouts;
    // The connect waits at most the library's response timeout or the budget, whichever is
    // shorter; the reads use the full timeouts but are bounded by the deadline.
    connecting.response = std::min(timeouts.response, budget);
    probe::Socket socket;
    const probe::ConnectResult c =
        probe::Connect(ip, static_cast<std::uint16_t>(port), connecting, socket);
    if (!c.ok()) return OfConnection(c, where, connecting.response);
    probe::RegisterReader reader(socket.fd(), timeouts, static_cast<std::uint8_t>(unit),
                                 deadline);
    const RegisterEntry& first = kRegisterMap.front();
    const std::string check = "zkm-host check --ip " + ip + " --port " + std::to_string(port);
    const auto sent = Clock::now();
    const probe::ReadResult read = reader.Read(first);
    // Without a walk, or when the first read fails, the result comes from that read alone; `reg`
    // is set only when the read failed.
    if (!read.ok() || walk == nullptr) {
      Diagnosis d = OfRead(read, Clock::now() - sent, where, first.start, check);
      if (!read.ok()) d.reg = first.start;
      return d;
    }
    return WalkTheMap(reader, *walk, now, deadline, where, check);
  } catch (const std::exception& e) {
    return {DownCause::kUnknown, std::string("not diagnosed: ") + e.what(), std::nullopt};
  }
}

bool DiagnosisSchedule::Due(std::chrono::steady_clock::time_point now,
                            std::chrono::steady_clock::duration interval) const {
  if (!last_) return true;
  // After Reset, the gap is just the minute. While the device stays down, it is the longer of the
  // interval and the minute: a 5 s interval waits 60 s, a 5 min interval waits 5 min.
  const std::chrono::steady_clock::duration gap =
      up_since_ ? std::chrono::steady_clock::duration(kMinimumGap)
                : std::max<std::chrono::steady_clock::duration>(interval, kMinimumGap);
  return now - *last_ >= gap;
}

}  // namespace kelvor::site
