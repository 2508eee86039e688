#include "site/polling.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "site/device_watch.h"
#include "site/diagnosis.h"

namespace kelvor::site {

using console::Console;
using console::DeviceLines;
using console::LogLevel;
using metrics::DeviceMetrics;

double SpreadFraction(unsigned int number, const std::string& ip, int port) {
  // 64-bit FNV-1a of "ip:port": the same on every build and platform, which
  // std::hash does not promise.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : ip + ":" + std::to_string(port)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  // FNV leaves addresses that differ in their last digit close together in
  // the high bits; MurmurHash3's finaliser spreads them over all 64.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  constexpr double kGoldenFraction = 0.6180339887498949;  // (sqrt(5) - 1) / 2
  const double address_share =
      static_cast<double>(hash >> 11) / 9007199254740992.0 / (4.0 * 3 * kMaxSpreadDevices);
  const double fraction = std::fmod(number * kGoldenFraction + address_share, 1.0);
  return fraction < 1.0 ? fraction : 0.0;
}

std::chrono::steady_clock::time_point FirstCall(std::chrono::steady_clock::time_point epoch,
                                                std::chrono::steady_clock::duration interval,
                                                double fraction,
                                                std::chrono::steady_clock::time_point now) {
  using Duration = std::chrono::steady_clock::duration;
  auto first = epoch + std::chrono::duration_cast<Duration>(interval * fraction);
  if (first < now && interval > Duration::zero()) {
    // Whole intervals, rounded up.
    first += (now - first + interval - Duration(1)) / interval * interval;
  }
  return first;
}

std::chrono::steady_clock::duration DiagnosisBudget(
    std::chrono::steady_clock::time_point now,
    std::optional<std::chrono::steady_clock::time_point> next) {
  using Duration = std::chrono::steady_clock::duration;
  const Duration budget =
      next ? std::min<Duration>(*next - now - kDiagnosisMargin, kMostDiagnosis) : kMostDiagnosis;
  return budget < kLeastDiagnosis ? Duration::zero() : budget;
}

namespace {

struct CallEnd {
  bool published = false;
  std::chrono::steady_clock::time_point at;
  std::chrono::system_clock::time_point wall;
};

// Polling call `n`, counted in `state` and its metrics.
CallEnd Call(ZKMSocketDevice& device, DeviceRun& state, std::uint64_t n, Console& console) {
  const auto start = std::chrono::steady_clock::now();
  state.call = n;
  state.call_start = start;
  const std::uint64_t published_before = state.published;
  std::string failure;
  try {
    const DeviceLines lines(state.number);
    device.RefreshStatus();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception that is not a std::exception";
  }
  CallEnd end{false, std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  ++state.calls;
  end.published = state.published != published_before;
  if (!end.published) ++state.silent_calls;
  state.down = !end.published;
  state.metrics.With(
      [&](DeviceMetrics& m) { m.EndPollingCall(end.published, end.at - start, end.wall); });
  if (!failure.empty()) {
    ++state.failed_calls;
    console.Err(LogLevel::kWarning, "zkm-host: device " + std::to_string(state.number) +
                                        ": polling call " + std::to_string(n) +
                                        " threw: " + failure);
  }
  return end;
}

// What the device's polling thread knows of its state between calls.
class Watcher {
 public:
  Watcher(DeviceRun& state, const PollPlan& plan, StopFlag& stop, Console& console)
      : state_(state),
        plan_(plan),
        stop_(stop),
        console_(console),
        watch_(DeviceWho(state.number, state.name)) {}

  // After each call; `next` is when the next one is due, none after the last.
  void Ended(const CallEnd& call, std::optional<std::chrono::steady_clock::time_point> next) {
    if (call.published) {
      schedule_.Reset();
      Say(watch_.Published(call.at, call.wall));
      return;
    }
    std::optional<Diagnosis> found;
    std::string not_known = plan_.diagnose ? "not looked at yet" : "--diagnose off";
    const auto now = std::chrono::steady_clock::now();
    if (plan_.diagnose && schedule_.Due(now, plan_.interval)) {
      const auto budget = DiagnosisBudget(now, next);
      if (stop_.IsSet()) {
        not_known = "the run is stopping";
      } else if (budget == budget.zero()) {
        not_known = "no time to look before its next call";
      } else {
        last_look_ = std::chrono::system_clock::now();
        found = Diagnose(state_.ip, state_.port, kUnit, budget, &walk_, now);
        schedule_.Ran(now);
      }
    } else if (plan_.diagnose && last_look_) {
      // The time of the look, not its age: the text is a label of the
      // metrics, and must not change at every call.
      not_known = "looked at last at " + LocalTimeText(*last_look_, call.wall) +
                  ", and at most once a minute";
    }
    Say(watch_.Silent(call.at, call.wall, found,
                      state_.address + ": cause not known (" + not_known + ")"));
  }

 private:
  // The line, if any, and the metrics of what the watch now knows.
  void Say(const std::optional<Said>& line) {
    state_.metrics.With([this](DeviceMetrics& m) {
      m.SetCause(watch_.cause(), watch_.found().detail, watch_.found().reg);
      m.SetFlapping(watch_.flapping());
    });
    if (!line) return;
    if (line->level <= LogLevel::kWarning) {
      console_.Err(line->level, line->text);
    } else {
      console_.Out(line->level, line->text);
    }
  }

  static constexpr int kUnit = 1;  // the unit id the plug-in polls

  DeviceRun& state_;
  const PollPlan& plan_;
  StopFlag& stop_;
  Console& console_;
  DeviceWatch watch_;
  DiagnosisSchedule schedule_;
  MapWalk walk_;
  std::optional<std::chrono::system_clock::time_point> last_look_;
};

}  // namespace

void PollDevice(ZKMSocketDevice& device, DeviceRun& state, const PollPlan& plan, StopFlag& stop,
                Console& console) {
  auto due = plan.first_call;
  if (!stop.WaitUntil(due)) return;
  Watcher watcher(state, plan, stop, console);
  for (std::uint64_t n = 1; !plan.calls || n <= *plan.calls; ++n) {
    if (stop.IsSet()) break;
    const CallEnd call = Call(device, state, n, console);
    const bool last = plan.calls && n == *plan.calls;
    due = NextCall(due, plan.interval, call.at);
    watcher.Ended(call, last ? std::nullopt : std::optional(due));
    if (last) break;
    if (!stop.WaitUntil(due)) break;
  }
}

}  // namespace kelvor::site
