// What the status pages show of a run, copied from the metrics registry
// under its lock: the devices' labels and samples, the last reading of the
// site file and the history's counts. Copies only, so that a page never
// holds a round up, however slowly it is written out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "history/history_store.h"
#include "metrics/metrics.h"

namespace kelvor::metrics {

struct DeviceStatus {
  DeviceLabels labels;
  double interval_seconds = 0;
  DeviceSample sample;
};

struct SiteStatus {
  double taken_seconds = 0;           // the wall clock when it was taken, as Unix time
  std::vector<DeviceStatus> devices;  // in the order the site set them up
  bool reload_successful = true;
  std::optional<std::int64_t> reload_seconds;          // the last reading, failed or not
  std::optional<std::int64_t> reload_success_seconds;  // the last one that succeeded
  std::optional<history::HistoryCounts> history;                // none without --history
};

// The median of the device's last kRecentRounds round durations, in
// seconds; none before its first round.
std::optional<double> MedianRoundSeconds(const DeviceSample& sample);

}  // namespace kelvor::metrics
