// One device's polling: RefreshStatus at the run's interval, on the
// device's own thread, until its calls are done or it is told to stop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "console/console.h"
#include "site/controller.h"
#include "site/run_control.h"
#include "zkm_socket_device.h"

namespace kelvor::site {

struct PollPlan {
  std::optional<std::uint64_t> calls;  // each device's; empty: until stopped
  std::chrono::steady_clock::duration interval;
  // When the device's first call starts; the others follow at `interval`.
  std::chrono::steady_clock::time_point first_call;
  // Whether the runner looks at the address of a device whose call
  // published nothing, to tell why (--diagnose).
  bool diagnose = true;
};

// How long a look at a device that is down may take. It runs between the
// device's calls and must end before the next is due, by the margin; with
// less than the least worth it left (a short interval, a call that took
// most of it), none is made. The most keeps it within the end of a run's
// grace.
inline constexpr std::chrono::milliseconds kDiagnosisMargin{100};
inline constexpr std::chrono::milliseconds kLeastDiagnosis{250};
inline constexpr std::chrono::seconds kMostDiagnosis{5};

// The time a diagnosis after a call ending at `now` may take when the next
// call is due at `next` (none: the last call); zero when none should run.
std::chrono::steady_clock::duration DiagnosisBudget(
    std::chrono::steady_clock::time_point now,
    std::optional<std::chrono::steady_clock::time_point> next);

// Where in each interval a device's calls start, as a fraction of it in
// [0, 1): spread over the interval as a host spreads its targets, so a site's
// rounds do not all begin in one burst. Derived from the device's number and
// address only, so it is the same at every start of the runner.
//
// The number places the device: the fractional part of number x (golden
// ratio - 1). For devices numbered 1..N the gaps between neighbours then lie
// between 0.45 and 1.5 times the even share 1/N, whatever N. The address
// moves the place by less than a twelfth of the even share of a site of
// `kMaxSpreadDevices`, so two sites numbered alike, polled from one unit, do
// not start in step, and the spread stays even.
double SpreadFraction(unsigned int number, const std::string& ip, int port);
inline constexpr unsigned int kMaxSpreadDevices = 1000;

// The first moment at or after `now` that lies `fraction` of an interval
// after `epoch` plus a whole number of intervals: a device set up while the
// others poll (a reload) takes its place in the same beat.
std::chrono::steady_clock::time_point FirstCall(std::chrono::steady_clock::time_point epoch,
                                                std::chrono::steady_clock::duration interval,
                                                double fraction,
                                                std::chrono::steady_clock::time_point now);

// When the call after the one due at `due` starts: one interval on, on the
// device's beat, or at once (`now`) after a call that overran the interval,
// never in a burst of the calls it overran.
inline std::chrono::steady_clock::time_point NextCall(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::duration interval,
    std::chrono::steady_clock::time_point now) {
  return std::max(due + interval, now);
}

// Counts each call in `state` (and its metrics); a call that throws is
// counted and reported, and polling goes on. Keeps the device's state: a
// line when it goes down, with the cause a diagnosis between its calls
// found, when that cause changes, and when it is up again (DeviceWatch).
void PollDevice(ZKMSocketDevice& device, DeviceRun& state, const PollPlan& plan, StopFlag& stop,
                console::Console& console);

}  // namespace kelvor::site
