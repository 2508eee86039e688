/*
 * Copies what the status pages need out of the metrics registry. Snapshot holds the registry's
 * mutex while it reads the reload state and the history counts and samples each device, optionally
 * only the one with a given number. MedianRoundSeconds works on one device's copied sample,
 * outside any lock.
 */
#include "metrics/site_status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

namespace kelvor::metrics {

SiteStatus MetricsRegistry::Snapshot(std::optional<unsigned int> device) const {
  SiteStatus status;
  std::lock_guard<std::mutex> lock(mutex_);
  status.taken_seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  status.reload_successful = reload_successful_;
  status.reload_seconds = reload_seconds_;
  status.reload_success_seconds = reload_success_seconds_;
  if (history_counts_) status.history = history_counts_();
  // With a device number at most one entry is expected; a number that no device has leaves the
  // list empty.
  status.devices.reserve(device ? 1 : devices_.size());
  for (const auto& d : devices_) {
    if (device && d->labels().number != *device) continue;
    status.devices.push_back({d->labels(), d->interval().count(), d->Sample()});
  }
  return status;
}

std::optional<double> MedianRoundSeconds(const DeviceSample& sample) {
  if (sample.rounds == 0) return std::nullopt;
  // The first n slots are taken as the filled ones: n is rounds until kRecentRounds rounds have
  // run, then kRecentRounds.
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(sample.rounds, kRecentRounds));
  std::array<float, kRecentRounds> kept = sample.recent_rounds;
  std::sort(kept.begin(), kept.begin() + n);
  // An odd n takes the middle value; an even n averages the two middle values, so 1, 2, 3, 4 gives
  // (2 + 3) / 2 = 2.5.
  return n % 2 == 1 ? kept[n / 2] : (double{kept[n / 2 - 1]} + kept[n / 2]) / 2;
}

}  // namespace kelvor::metrics
