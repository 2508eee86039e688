#include "site/device_watch.h"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <iterator>

namespace zkm_host {

namespace {

std::string Calls(std::uint64_t n, const char* more) {
  return std::to_string(n) + (n == 1 ? " call" : " calls") + more;
}

}  // namespace

std::optional<std::string> DeviceWatch::Published(Clock::time_point now,
                                                  WallClock::time_point wall) {
  std::optional<std::string> line;
  if (down_since_) {
    line = "zkm-host: " + who_ + (last_success_ ? " is up again after " : " is up after ") +
           SpanText(now - *down_since_) + " (" + Calls(silent_calls_, " without a record") + ")";
  }
  last_success_ = wall;
  down_since_.reset();
  silent_calls_ = 0;
  cause_ = DownCause::kUnknown;
  return line;
}

std::optional<std::string> DeviceWatch::Silent(Clock::time_point now, WallClock::time_point wall,
                                               const std::optional<Diagnosis>& found,
                                               const std::string& not_found) {
  ++silent_calls_;
  if (!down_since_) {
    down_since_ = now;
    cause_ = found ? found->cause : DownCause::kUnknown;
    const std::string since =
        last_success_ ? LocalTimeText(*last_success_, wall) : std::string("the start");
    return "zkm-host: " + who_ + " is down: no record since " + since + " (" +
           Calls(silent_calls_, "") + "): " + (found ? found->detail : not_found);
  }
  if (!found || found->cause == cause_) return std::nullopt;
  cause_ = found->cause;
  return "zkm-host: " + who_ + " is still down (" + Calls(silent_calls_, " without a record") +
         "), the cause changed: " + found->detail;
}

std::string DeviceWho(unsigned int number, const std::string& name) {
  const std::string who = "device " + std::to_string(number);
  return name.empty() ? who : who + " (" + name + ")";
}

std::string SpanText(std::chrono::steady_clock::duration span) {
  const double seconds = std::chrono::duration<double>(span).count();
  char text[48];
  if (seconds < 9.95) {
    std::snprintf(text, sizeof text, "%.1f s", seconds < 0 ? 0.0 : seconds);
    return text;
  }
  const long long whole = static_cast<long long>(seconds + 0.5);
  struct Unit {
    long long size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};
  for (std::size_t i = 0; i + 1 < std::size(kUnits); ++i) {
    if (whole < kUnits[i].size) continue;
    const long long big = whole / kUnits[i].size;
    const long long small = whole % kUnits[i].size / kUnits[i + 1].size;
    std::snprintf(text, sizeof text, "%lld %s", big, kUnits[i].name);
    std::string out = text;
    if (small > 0) out += " " + std::to_string(small) + " " + kUnits[i + 1].name;
    return out;
  }
  return std::to_string(whole) + " s";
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

}  // namespace zkm_host
