// Whether a device is up or down, on the runner's clock, and the lines that
// tell its operator: one when it goes down, one when the cause found for it
// changes while it stays down, one when it is up again; never one per call.
//
// A device is down from the first polling call that publishes nothing (its
// first call, or the first after one that published), and up again from
// the next call that publishes: the line comes as that call ends, well
// within two intervals of the failure. The metrics' state follows the same
// rule.
//
// A device that keeps changing (a link that drops every other connection)
// is said to be flapping once, with its share of calls that published
// nothing, instead of a line per change; while it flaps its changes are
// summed up at most every kSummaryEvery, and a line says when it has been
// steady again, up or down, for the window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "console/log_level.h"
#include "site/diagnosis.h"

namespace kelvor::site {

// A line for the operator, with its level.
struct Said {
  console::LogLevel level;
  std::string text;
};

class DeviceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  // A device whose state changed this many times within the window is
  // flapping: down three times, up twice. The window is the last
  // kWindowCalls calls or the last kWindowTime, whichever is longer, so
  // that a device polled every second and one polled every minute are
  // judged alike; it is steady again after a whole window without a change.
  static constexpr std::size_t kFlapChanges = 5;
  static constexpr std::uint64_t kWindowCalls = 30;
  static constexpr std::chrono::minutes kWindowTime{10};
  static constexpr std::chrono::minutes kSummaryEvery{10};

  // `who` names the device in the lines: "device 2 (Supply fan room B)".
  explicit DeviceWatch(std::string who) : who_(std::move(who)) {}

  // A call that completed a round ended at `now`, `wall` on the wall clock.
  // The line that says it is up again, that it is flapping, sums up its
  // flapping, or says it is steady again; none otherwise.
  std::optional<Said> Published(Clock::time_point now, WallClock::time_point wall);

  // A call that published nothing ended at `now` (`wall`). `found` is what a
  // diagnosis after it found, when one ran; `not_found` the detail when the
  // device goes down without one ("127.0.0.1:1502: cause not known
  // (--diagnose off)"). The line that says the device is down, that the
  // cause of a device still down changed or was found, or one of the lines
  // of a flapping device; none otherwise.
  std::optional<Said> Silent(Clock::time_point now, WallClock::time_point wall,
                             const std::optional<Diagnosis>& found,
                             const std::string& not_found);

  bool down() const { return down_since_.has_value(); }
  bool flapping() const { return flapping_.has_value(); }
  // Why the device is down, as last found; kUnknown while it is up.
  metrics::DownCause cause() const { return cause_; }
  // What the last diagnosis said of it while down; empty while it is up.
  const Diagnosis& found() const { return found_; }

 private:
  struct Change {
    std::uint64_t call;  // the call that made it, counting from 1
    Clock::time_point at;
    std::uint64_t silent_before;  // calls that published nothing before it
  };
  // What was counted since the flapping began, or since its last summary.
  struct Stretch {
    Clock::time_point since;
    std::uint64_t calls = 0, silent = 0, changes = 0;
  };

  // Counts a call; the line of a flapping device it brings, if any.
  std::optional<Said> Called(bool published, Clock::time_point now, bool changed,
                             WallClock::time_point wall);
  void Forget(Clock::time_point now);
  std::string StateNow(WallClock::time_point wall) const;

  std::string who_;
  std::optional<WallClock::time_point> last_success_;
  std::optional<Clock::time_point> down_since_;  // the end of the call that took it down
  std::uint64_t silent_calls_ = 0;               // since the last call that published
  metrics::DownCause cause_ = metrics::DownCause::kUnknown;
  Diagnosis found_;

  std::uint64_t calls_ = 0, silent_ = 0;  // every call, and those that published nothing
  std::optional<bool> last_published_;
  std::deque<Change> changes_;  // within the window, the last kFlapChanges at most
  Clock::time_point last_change_;
  std::optional<Clock::time_point> flapping_;  // since when
  Stretch whole_, period_;  // of the flapping, and since its last line
};

// "device 2 (Supply fan room B)", or "device 2" without a name.
std::string DeviceWho(unsigned int number, const std::string& name);

// `when` in local time, "08:35:01" on the local day of `now`, else
// "2026-05-03 08:35:01".
std::string LocalTimeText(std::chrono::system_clock::time_point when,
                          std::chrono::system_clock::time_point now);

}  // namespace kelvor::site
