// Whether a device is up or down, on the runner's clock, and the lines that
// tell its operator: one when it goes down, one when the cause found for it
// changes while it stays down, one when it is up again; never one per call.
//
// A device is down from the first polling call that publishes nothing (its
// first call, or the first after one that published), and up again from
// the next call that publishes: the line comes as that call ends, well
// within two intervals of the failure. The metrics' state follows the same
// rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "site/diagnosis.h"

namespace zkm_host {

class DeviceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  // `who` names the device in the lines: "device 2 (Supply fan room B)".
  explicit DeviceWatch(std::string who) : who_(std::move(who)) {}

  // A call that completed a round ended at `now`, `wall` on the wall clock.
  // When the device was down: the line that says it is up again.
  std::optional<std::string> Published(Clock::time_point now, WallClock::time_point wall);

  // A call that published nothing ended at `now` (`wall`). `found` is what a
  // diagnosis after it found, when one ran; `not_found` the detail when the
  // device goes down without one ("127.0.0.1:1502: cause not known
  // (--diagnose off)"). The line that says the device is down, or that the
  // cause of a device still down changed; none otherwise.
  std::optional<std::string> Silent(Clock::time_point now, WallClock::time_point wall,
                                    const std::optional<Diagnosis>& found,
                                    const std::string& not_found);

  bool down() const { return down_since_.has_value(); }
  // Why the device is down, as last found; kUnknown while it is up.
  DownCause cause() const { return cause_; }

 private:
  std::string who_;
  std::optional<WallClock::time_point> last_success_;
  std::optional<Clock::time_point> down_since_;  // the end of the call that took it down
  std::uint64_t silent_calls_ = 0;               // since the last call that published
  DownCause cause_ = DownCause::kUnknown;
};

// "device 2 (Supply fan room B)", or "device 2" without a name.
std::string DeviceWho(unsigned int number, const std::string& name);

// A span for an operator: "0.4 s", "45 s", "2 min 15 s", "3 h 5 min", "2 d 3 h".
std::string SpanText(std::chrono::steady_clock::duration span);

// `when` in local time, "08:35:01" on the local day of `now`, else
// "2026-05-03 08:35:01".
std::string LocalTimeText(std::chrono::system_clock::time_point when,
                          std::chrono::system_clock::time_point now);

}  // namespace zkm_host
