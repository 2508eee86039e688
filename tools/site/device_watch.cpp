/*
 * Follows a device's up and down state from the outcome of each polling call and decides which
 * operator line, if any, each call brings. Published and Silent update the down-spell fields, then
 * pass the call to Called. Called counts it, keeps up/down changes in a bounded window and runs
 * the flapping state. A flapping line takes the place of the plain one, and while the device flaps
 * the plain lines are dropped.
 */
#include "site/device_watch.h"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <iterator>

#include "common/plural.h"
#include "console/span_text.h"

namespace kelvor::site {

using common::Plural;
using console::LogLevel;
using console::SpanText;
using metrics::DownCause;

namespace {

std::string Calls(std::uint64_t n, const char* more) {
  return Plural(n, "call", "calls") + more;
}

std::string Changes(std::uint64_t n) {
  return Plural(n, "change", "changes") + " between up and down";
}

// "7 of its 12 calls published nothing (58 %)".
std::string Share(std::uint64_t silent, std::uint64_t calls) {
  // Rounded to the nearest percent: 7 of 12 gives (700 + 6) / 12 = 58. No calls gives 0 instead of
  // dividing by zero.
  const std::uint64_t percent = calls == 0 ? 0 : (silent * 100 + calls / 2) / calls;
  return std::to_string(silent) + " of its " + Calls(calls, " published nothing (") +
         std::to_string(percent) + " %)";
}

}  // namespace

std::optional<Said> DeviceWatch::Published(Clock::time_point now, WallClock::time_point wall) {
  // A change only when an earlier call exists and was silent, so the very first call is never a
  // change.
  const bool changed = last_published_ && !*last_published_;
  std::optional<Said> line;
  if (down_since_) {
    line = Said{LogLevel::kNotice,
                "zkm-host: " + who_ + (last_success_ ? " is up again after " : " is up after ") +
                    SpanText(now - *down_since_) + " (" +
                    Calls(silent_calls_, " without a record") + ")"};
  }
  // Clearing the down spell and its diagnosis here keeps cause() kUnknown and found() empty while
  // up.
  last_success_ = wall;
  down_since_.reset();
  silent_calls_ = 0;
  cause_ = DownCause::kUnknown;
  found_ = Diagnosis();
  // A flapping line from Called wins; the up-again line is said only while not flapping.
  if (auto flap = Called(true, now, changed, wall)) return flap;
  return flapping_ ? std::nullopt : line;
}

std::optional<Said> DeviceWatch::Silent(Clock::time_point now, WallClock::time_point wall,
                                        const std::optional<Diagnosis>& found,
                                        const std::string& not_found) {
  const bool changed = last_published_ && *last_published_;
  ++silent_calls_;
  std::optional<Said> line;
  // Only the first silent call after an up one opens a down spell; its line uses the diagnosis if
  // one ran, else the caller's `not_found` detail.
  if (!down_since_) {
    down_since_ = now;
    cause_ = found ? found->cause : DownCause::kUnknown;
    found_ = found ? *found : Diagnosis(DownCause::kUnknown, not_found);
    const std::string since =
        last_success_ ? LocalTimeText(*last_success_, wall) : std::string("the start");
    line = Said{LogLevel::kWarning, "zkm-host: " + who_ + " is down: no record since " + since +
                                        " (" + Calls(silent_calls_, "") + "): " + found_.detail};
  } else if (found && (found->cause != cause_ || found->reg != found_.reg)) {
    const bool first = cause_ == DownCause::kUnknown;
    cause_ = found->cause;
    found_ = *found;
    line = Said{LogLevel::kWarning, "zkm-host: " + who_ + " is still down (" +
                                        Calls(silent_calls_, " without a record") +
                                        (first ? "), the cause found: " : "), the cause changed: ") +
                                        found->detail};
  } else if (found) {
    found_ = *found;
  }
  if (auto flap = Called(false, now, changed, wall)) return flap;
  return flapping_ ? std::nullopt : line;
}

// Changes older than the window are forgotten: the last kWindowCalls calls
// or the last kWindowTime, whichever is longer.
void DeviceWatch::Forget(Clock::time_point now) {
  // The oldest change goes only when both limits are past, so the longer window keeps it: 30 calls
  // ago but only 5 minutes old, it stays.
  while (!changes_.empty() && calls_ - changes_.front().call >= kWindowCalls &&
         now - changes_.front().at >= kWindowTime) {
    changes_.pop_front();
  }
}

std::string DeviceWatch::StateNow(WallClock::time_point wall) const {
  if (!down_since_) return "it is up";
  const std::string since =
      last_success_ ? LocalTimeText(*last_success_, wall) : std::string("the start");
  return "it is down, no record since " + since + ": " + found_.detail;
}

std::optional<Said> DeviceWatch::Called(bool published, Clock::time_point now, bool changed,
                                        WallClock::time_point wall) {
  ++calls_;
  if (!published) ++silent_;
  last_published_ = published;
  if (changed) {
    // `silent_` already includes this call when it was silent, so one is taken off to give the
    // count before the change.
    changes_.push_back({calls_, now, silent_ - (published ? 0 : 1)});
    if (changes_.size() > kFlapChanges) changes_.pop_front();
    last_change_ = now;
  }
  Forget(now);
  if (!flapping_) {
    // Flapping starts once the window holds kFlapChanges changes; both stretches begin here, and
    // this call is not counted in them.
    if (changes_.size() < kFlapChanges) return std::nullopt;
    flapping_ = now;
    whole_ = period_ = Stretch{now};
    const Change& first = changes_.front();
    // The share runs from the call of the oldest change kept through this one, both included:
    // oldest at call 10, now call 20, gives 11 calls.
    return Said{LogLevel::kWarning,
                "zkm-host: " + who_ + " is flapping: " + std::to_string(changes_.size()) +
                    " changes between up and down in " + SpanText(now - first.at) + ", " +
                    Share(silent_ - first.silent_before, calls_ - first.call + 1) + "; " +
                    StateNow(wall) + ". Until it is steady, its changes are summed up every " +
                    SpanText(kSummaryEvery) + " instead of said one by one"};
  }
  for (Stretch* s : {&whole_, &period_}) {
    ++s->calls;
    s->silent += published ? 0 : 1;
    s->changes += changed ? 1 : 0;
  }
  // Forget emptied the window, so nothing changed within it. The device is steady again and the
  // whole flap is summed up, as a warning if it is down and a notice if it is up.
  if (changes_.empty()) {
    const Stretch whole = whole_;
    const auto began = *flapping_;
    flapping_.reset();
    return Said{down_since_ ? LogLevel::kWarning : LogLevel::kNotice,
                "zkm-host: " + who_ + " is steady again, with no change for " +
                    SpanText(now - last_change_) + "; " + StateNow(wall) + ". It flapped for " +
                    SpanText(last_change_ - began) + ": " + Share(whole.silent, whole.calls) +
                    ", " + Changes(whole.changes)};
  }
  if (now - period_.since < kSummaryEvery) return std::nullopt;
  const Stretch period = period_;
  period_ = Stretch{now};
  return Said{LogLevel::kWarning,
              "zkm-host: " + who_ + " is still flapping: in the last " +
                  SpanText(now - period.since) + ", " + Share(period.silent, period.calls) +
                  ", " + Changes(period.changes) + "; " + StateNow(wall)};
}

std::string DeviceWho(unsigned int number, const std::string& name) {
  const std::string who = "device " + std::to_string(number);
  return name.empty() ? who : who + " (" + name + ")";
}

std::string LocalTimeText(std::chrono::system_clock::time_point when,
                          std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  const std::time_t n = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  std::tm today{};
  ::localtime_r(&t, &local);
  ::localtime_r(&n, &today);
  const bool same_day = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
  char text[32];
  std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace kelvor::site
