// One device's polling: RefreshStatus at the run's interval, on the
// device's own thread, until its calls are done or it is told to stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "console.h"
#include "controller.h"
#include "run_control.h"
#include "zkm_socket_device.h"

namespace zkm_host {

struct PollPlan {
  std::optional<std::uint64_t> rounds;
  std::chrono::steady_clock::duration interval;
};

// Counts each call in `state` (and its metrics); a call that throws is
// counted and reported, and polling goes on.
void PollDevice(ZKMSocketDevice& device, DeviceState& state, const PollPlan& plan, StopFlag& stop,
                Console& console);

}  // namespace zkm_host
