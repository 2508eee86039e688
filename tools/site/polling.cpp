#include "site/polling.h"

#include <cmath>
#include <exception>
#include <string>

namespace zkm_host {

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

void PollDevice(ZKMSocketDevice& device, DeviceRun& state, const PollPlan& plan, StopFlag& stop,
                Console& console) {
  auto due = plan.first_call;
  if (!stop.WaitUntil(due)) return;
  for (std::uint64_t n = 1; !plan.calls || n <= *plan.calls; ++n) {
    if (stop.IsSet()) break;
    const auto start = std::chrono::steady_clock::now();
    state.call = n;
    state.call_start = start;
    const std::uint64_t published_before = state.published;
    std::string failure;
    try {
      device.RefreshStatus();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "an exception that is not a std::exception";
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ++state.calls;
    const bool published = state.published != published_before;
    if (!published) ++state.silent_calls;
    state.metrics.With([&](DeviceMetrics& m) { m.EndPollingCall(published, took); });
    if (!failure.empty()) {
      ++state.failed_calls;
      console.Err("zkm-host: device " + std::to_string(state.number) + ": polling call " +
                  std::to_string(n) + " threw: " + failure);
    }
    if (plan.calls && n == *plan.calls) break;
    due = NextCall(due, plan.interval, std::chrono::steady_clock::now());
    if (!stop.WaitUntil(due)) break;
  }
}

}  // namespace zkm_host
