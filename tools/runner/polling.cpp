/*
 * Runs one device's polling loop on the calling thread: each round calls RefreshStatus, times it
 * and updates the DeviceState counters (and metrics, when set), then sleeps until the next
 * interval start. A throw is caught and reported, so one failing call never ends polling.
 */
#include "polling.h"

#include <exception>
#include <string>

namespace zkm_host {

void PollDevice(ZKMSocketDevice& device, DeviceState& state, const PollPlan& plan, StopFlag& stop,
                Console& console) {
  // With no rounds given the loop has no upper bound and ends only through the stop flag.
  for (std::uint64_t n = 1; !plan.rounds || n <= *plan.rounds; ++n) {
    if (stop.IsSet()) break;
    const auto start = std::chrono::steady_clock::now();
    state.round = n;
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
    // A call is silent when state.published did not move while it ran, whether or not it threw.
    if (state.published == published_before) ++state.silent_calls;
    if (state.metrics != nullptr) {
      state.metrics->EndPollingCall(state.published != published_before, took);
    }
    if (!failure.empty()) {
      ++state.failed_calls;
      console.Err("zkm-host: device " + std::to_string(state.number) + ": polling call " +
                  std::to_string(n) + " threw: " + failure);
    }
    // The last round returns at once instead of sleeping through a final interval.
    if (plan.rounds && n == *plan.rounds) break;
    // The wait is measured from the call's start, so a slow call shortens the pause rather than
    // delaying the beat; a false return ends polling.
    if (!stop.WaitUntil(start + plan.interval)) break;
  }
}

}  // namespace zkm_host
