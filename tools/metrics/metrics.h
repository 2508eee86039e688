// What the runner knows of each device, kept for a metrics scrape and
// written out in the Prometheus text exposition format (version 0.0.4).
//
// A device's polling thread stages the record it publishes and commits it,
// with the call's counters and duration, when the call ends; a scrape copies
// each device's committed state. Both hold the device's lock only for a copy
// of at most one record, so a round never waits on a scrape, and a scrape
// never sees part of one record and part of another, nor a record without
// the counters of the call that published it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "history/history_store.h"
#include "metrics/down_cause.h"
#include "names/register_names.h"
#include "record/kelvor_3_data.h"

namespace kelvor::metrics {

// Upper bounds of the round duration histogram, in seconds. A round is 564
// request/response exchanges: tens of milliseconds on loopback, around a
// second on a slow link, tens of seconds when replies run into libmodbus'
// half-second timeout.
inline constexpr std::array<double, 11> kRoundBuckets{0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                      1,    2.5,   5,    10,  30};
// Round durations kept per device for the status page's median: enough to
// ride out one slow round, few enough to copy with every sample.
inline constexpr std::size_t kRecentRounds = 32;

struct SiteStatus;

// Which of a device's values are on the metrics page (--metrics-registers,
// or the site file's "metrics_registers"): its 564 kelvor_register series
// and its named values (kelvor_value), the named values alone, or neither.
enum class RegisterSeries { kAll, kNamed, kNone };

// "all", "named", "none"; none for any other text.
std::optional<RegisterSeries> RegisterSeriesNamed(const std::string& text);

struct DeviceLabels {
  unsigned int number = 0;
  std::uint32_t data_id = 0;
  std::string address;  // "ip:port"
  std::string name;     // the site file's "name"; empty when none
  RegisterSeries registers = RegisterSeries::kAll;
};

// What a device is doing, on the runner's clock: set up and not polled yet,
// its last call completed a round, its last call published nothing, or it
// could not be set up.
enum class DeviceState { kStarting, kPolling, kFailing, kLeftOut };
inline constexpr DeviceState kAllDeviceStates[] = {DeviceState::kStarting, DeviceState::kPolling,
                                                   DeviceState::kFailing, DeviceState::kLeftOut};

// "starting", "polling", "failing", "left_out".
const char* DeviceStateLabel(DeviceState state);

// One device's state as a scrape shows it.
struct DeviceSample {
  std::uint64_t calls = 0;
  std::uint64_t rounds = 0;        // calls that published a record
  std::uint64_t silent_calls = 0;  // calls that published nothing
  std::uint64_t restored = 0;      // records published by a restore
  double last_round_seconds = 0;   // valid when rounds > 0
  std::array<std::uint64_t, kRoundBuckets.size()> bucket_counts{};  // not cumulative
  double round_seconds_sum = 0;
  bool has_record = false;
  std::array<unsigned char, kRecordSize> record{};
  DeviceState state = DeviceState::kStarting;
  DownCause cause = DownCause::kUnknown;  // while failing or left out
  // While failing or left out: what the runner found, for the operator
  // ("127.0.0.1:1502 answered register 1000 with Modbus exception 4 ...", or
  // why it could not be set up and the fix), and the register whose read
  // failed, when one did. Empty and none when not known.
  std::string detail;
  std::optional<unsigned> detail_register;
  // Changes between polling and failing (not from starting).
  std::uint64_t state_changes = 0;
  bool flapping = false;  // as the runner's log says it (DeviceWatch)
  // The runner's wall clock at the end of the last call that completed a
  // round, as Unix time; a restore never sets it.
  std::optional<double> last_success_seconds;
  // The durations of the last kRecentRounds rounds, round n at
  // (n - 1) % kRecentRounds.
  std::array<float, kRecentRounds> recent_rounds{};
  // What the device's register names file says its values are; null when
  // it has none. A reload may put another in its place.
  std::shared_ptr<const names::RegisterNames> names;
};

class DeviceMetrics {
 public:
  DeviceMetrics(DeviceLabels labels, std::chrono::duration<double> interval)
      : labels_(std::move(labels)), interval_(interval) {}
  const DeviceLabels& labels() const { return labels_; }
  std::chrono::duration<double> interval() const { return interval_; }

  // Called by the device's own thread only (publication, end of a call or of
  // a restore), never by two threads at once.
  //
  // Keeps a copy of a published record until the call that published it ends.
  void Stage(const unsigned char* record);
  // A polling call ended at `ended` on the wall clock; `published` as the
  // runner counts it. A staged record becomes the device's last record. The
  // device is then polling, or failing for a cause not known yet when its
  // previous call did publish.
  void EndPollingCall(bool published, std::chrono::duration<double> took,
                      std::chrono::system_clock::time_point ended = std::chrono::system_clock::now());
  // A restore from the history ended; counts it if it published a record.
  void EndRestore();
  // Why the failing device is down, as a diagnosis found it, with the
  // detail and the register said in the log.
  void SetCause(DownCause cause, const std::string& detail = {},
                std::optional<unsigned> reg = std::nullopt);
  void SetFlapping(bool flapping);
  // The device's register names, as the site file was read last.
  void SetNames(std::shared_ptr<const names::RegisterNames> names);
  // The device could not be set up, for `reason` (with the fix); it is never
  // polled.
  void LeaveOut(const std::string& reason = {});

  // A consistent copy, from any thread.
  DeviceSample Sample() const;

 private:
  const DeviceLabels labels_;
  const std::chrono::duration<double> interval_;
  std::array<unsigned char, kRecordSize> staged_{};
  bool has_staged_ = false;
  mutable std::mutex mutex_;
  DeviceSample sample_;  // guarded by mutex_
};

// The devices a run polls. A reload of the site adds and removes devices
// while the server renders: the list is guarded, and a device's metrics stay
// valid until it is removed.
class MetricsRegistry {
 public:
  // A device polled every `interval`.
  DeviceMetrics& Add(DeviceLabels labels,
                     std::chrono::duration<double> interval = std::chrono::seconds(1));
  void Remove(const DeviceMetrics* device);
  // Whether the last reading of the site file (the first one included)
  // succeeded, and when the last one that did was, as Unix time.
  void SetReload(bool successful, std::int64_t success_seconds);
  // The whole exposition, one family after another, each family's samples
  // for every device together.
  std::string Render() const;
  // What the status pages show (site_status.h), copied under the lock: every
  // device, or only the one numbered `device` (none when there is none).
  SiteStatus Snapshot(std::optional<unsigned int> device = std::nullopt) const;
  // The runner's own count of output lines dropped; read at every render.
  void CountDroppedLines(std::function<std::uint64_t()> dropped) {
    dropped_lines_ = std::move(dropped);
  }
  // Its count of messages to the service manager dropped, when it has one;
  // read at every render. Set before serving.
  void CountDroppedNotifications(std::function<std::uint64_t()> dropped) {
    dropped_notifications_ = std::move(dropped);
  }
  // The metrics server's count of connections it closed or refused, by
  // reason; read at every render. Set before serving.
  void CountShedConnections(
      std::function<std::vector<std::pair<std::string, std::uint64_t>>()> counts) {
    shed_connections_ = std::move(counts);
  }
  // The run's history (--history): `counts` is read at every render from
  // now on, and an empty function takes the history's series off the page.
  // A render that is reading the counts ends before this returns, so the
  // store may go once they are unset.
  void CountHistory(std::function<history::HistoryCounts()> counts);
  // The labels of kelvor_build_info, which is on the page once they are set.
  void SetBuildInfo(std::string version, std::string revision, std::string libmodbus);

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<DeviceMetrics>> devices_;  // guarded by mutex_
  bool reload_successful_ = true;                         // guarded by mutex_
  std::optional<std::int64_t> reload_success_seconds_;    // guarded by mutex_
  std::optional<std::int64_t> reload_seconds_;  // the last reading's, failed or not; guarded
  std::function<std::uint64_t()> dropped_lines_;
  std::function<std::uint64_t()> dropped_notifications_;
  std::function<std::vector<std::pair<std::string, std::uint64_t>>()> shed_connections_;
  std::function<history::HistoryCounts()> history_counts_;  // guarded by mutex_
  std::optional<std::string> build_info_;           // its labels; guarded by mutex_
};

// The history's counts on the registry's page for as long as this lives;
// nothing for a run without a history (a null store). Declared after the
// store, so that it goes first and no scrape reads a store that is gone.
class ShownHistory {
 public:
  ShownHistory(MetricsRegistry& registry, const history::HistoryStore* history);
  ~ShownHistory();
  ShownHistory(const ShownHistory&) = delete;
  ShownHistory& operator=(const ShownHistory&) = delete;

 private:
  MetricsRegistry& registry_;
};

// A label value with backslash, double quote and line feed escaped as the
// exposition format asks.
std::string EscapeLabelValue(const std::string& value);

}  // namespace kelvor::metrics
