// Why a device's call published nothing. The plug-in's failures are silent,
// so the runner asks the equipment itself, between the device's rounds: a
// connection and one read of the first register, as the commissioning check
// makes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "metrics/down_cause.h"

namespace kelvor::site {

struct Diagnosis {
  Diagnosis() = default;
  Diagnosis(metrics::DownCause c, std::string d, std::optional<unsigned> r = std::nullopt)
      : cause(c), detail(std::move(d)), reg(r) {}

  metrics::DownCause cause = metrics::DownCause::kUnknown;
  // For the log, naming the address and, where there is one, the register
  // and the system's or the library's reason: "127.0.0.1:1502 refused the
  // connection", "127.0.0.1:1502 answered register 836 with Modbus exception
  // 2 (illegal data address)".
  std::string detail;
  // The register whose read failed; none when the connection did, or no
  // read failed.
  std::optional<unsigned> reg;
};

// A read of the whole register map, made when the first register reads
// fine and the device's calls still publish nothing: another model or
// firmware answers the first register and fails one further on. It goes on
// the connection of a look, after the first register, and stops where the
// time before the device's next call runs out; the device's next look goes
// on from there. One begins at most every kEvery per device; between them a
// look that reads the first register fine says what the last one found.
struct MapWalk {
  static constexpr std::chrono::minutes kEvery{10};
  std::optional<std::chrono::steady_clock::time_point> begun;  // the last one
  std::size_t next = 0;  // the value of the map it goes on from; 0: none under way
  std::optional<Diagnosis> found;  // what the last whole one found
};

// Connects to `ip`:`port` and reads the first holding register of the
// record as unit `unit`, with the Modbus library's timeouts but never
// taking longer than `budget` in all. With `walk`, a first register that
// reads fine is followed by the map read that `walk` says is due at `now`.
// Never throws.
Diagnosis Diagnose(const std::string& ip, int port, int unit,
                   std::chrono::steady_clock::duration budget, MapWalk* walk = nullptr,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// When a device that is down may be diagnosed: at once when it first goes
// down, then at most once per polling interval and at most once a minute
// while it stays down. A device that comes up and goes down again is looked
// at again once a minute has passed since the last look, whatever its
// interval: never more than one connection a minute, however often it
// changes. The clock is the caller's, so the rule can be tested.
class DiagnosisSchedule {
 public:
  static constexpr std::chrono::seconds kMinimumGap{60};

  // Whether a diagnosis may run at `now`.
  bool Due(std::chrono::steady_clock::time_point now,
           std::chrono::steady_clock::duration interval) const;
  // One ran at `now`.
  void Ran(std::chrono::steady_clock::time_point now) {
    last_ = now;
    up_since_ = false;
  }
  // When the last one ran; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last() const { return last_; }
  // The device is up again: its next look needs only the minute.
  void Reset() { up_since_ = true; }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool up_since_ = false;
};

}  // namespace kelvor::site
