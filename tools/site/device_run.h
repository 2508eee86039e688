// What the run knows of one configured device while it runs: who it is, the
// polling call it is in, and what its calls did.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "metrics/metrics.h"

namespace kelvor::site {

// The device's entry in the metrics registry, as its polling thread reaches
// it. The run can take the entry away while that thread is still in a round
// (a device taken down by a reload finishes it in the background): the
// thread then finds none, and never an entry the registry has destroyed.
class MetricsLink {
 public:
  void Attach(metrics::DeviceMetrics* metrics) {
    std::lock_guard<std::mutex> lock(mutex_);
    metrics_ = metrics;
  }
  // The entry, now no longer reached; null when there was none.
  metrics::DeviceMetrics* Detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    metrics::DeviceMetrics* metrics = metrics_;
    metrics_ = nullptr;
    return metrics;
  }
  // Runs `use` on the entry, if there is one, while it cannot be detached.
  template <typename Use>
  void With(Use&& use) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (metrics_ != nullptr) use(*metrics_);
  }

 private:
  std::mutex mutex_;
  metrics::DeviceMetrics* metrics_ = nullptr;
};

// One configured device as the run sees it. Its identity and `left_out`,
// `restoring`, `restored` and `gone_by` are the main thread's; after set-up
// the device's own polling thread writes the rest. The counters are atomic
// because a device still in a round when the run ends is summed up while
// its thread goes on.
struct DeviceRun {
  unsigned int number = 0;
  std::uint32_t data_id = 0;
  std::string address;   // "ip:port"
  std::string ip;
  int port = 0;
  std::string name;      // the site file's "name"; empty when none
  std::string left_out;  // why the device does not run; empty when it does

  std::atomic<std::uint64_t> call{0};  // the polling call in progress, counting from 1
  std::chrono::steady_clock::time_point call_start;
  bool restoring = false;

  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> published{0};     // by polling calls
  std::atomic<std::uint64_t> silent_calls{0};  // polling calls that published nothing
  std::atomic<std::uint64_t> failed_calls{0};  // polling calls that threw
  std::atomic<bool> down{false};               // its last polling call published nothing
  bool restored = false;
  std::string gone_by;  // how a reload took the device away; empty while it runs
  MetricsLink metrics;  // no entry without --metrics
};

}  // namespace kelvor::site
