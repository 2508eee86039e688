// The runner's side of the host contract: what happens to the records, the
// history and the checks that the devices hand to their host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/files.h"
#include "history/history_store.h"
#include "site/console.h"
#include "site/metrics.h"
#include "zkm_controller.h"

namespace zkm_host {

// One configured device as the run sees it. After setup, only the device's
// own polling thread writes it until that thread has been joined.
struct DeviceRun {
  unsigned int number = 0;
  std::uint32_t data_id = 0;
  std::string address;   // "ip:port"
  std::string left_out;  // why the device does not run; empty when it does

  std::uint64_t call = 0;  // the polling call in progress, counting from 1
  std::chrono::steady_clock::time_point call_start;
  bool restoring = false;

  std::uint64_t calls = 0;
  std::uint64_t published = 0;     // by polling calls
  std::uint64_t silent_calls = 0;  // polling calls that published nothing
  std::uint64_t failed_calls = 0;  // polling calls that threw
  bool restored = false;
  std::string gone_by;  // how a reload took the device away; empty while it runs
  DeviceMetrics* metrics = nullptr;  // null: no --metrics
};

class RunnerController : public ZKMController {
 public:
  // Either may be null: not written.
  RunnerController(Console& console, AppendFile* records, HistoryStore* history)
      : console_(console), records_(records), history_(history) {}

  // Devices are tracked before they are initialised and until they are
  // destroyed; a reload does both while other devices poll.
  void Track(const ZKMVDevice& device, DeviceRun& state) {
    std::unique_lock<std::shared_mutex> lock(states_mutex_);
    states_[&device] = &state;
  }
  void Forget(const ZKMVDevice& device) {
    std::unique_lock<std::shared_mutex> lock(states_mutex_);
    states_.erase(&device);
  }
  void OnSendSP(ZKMVDevice& device, int data_id, const unsigned char* data, unsigned int length,
                bool force) override;
  void OnSaveDeviceHistory(ZKMVDevice& device, const unsigned char* data,
                           unsigned int length) override;
  void OnCheckThreshold(ZKMVDevice& device, const std::string& signal_id,
                        const std::string& signal_name, float& value, int kind) override;
  void OnCheckThresholdBool(ZKMVDevice& device, int level, const std::string& signal_name,
                            const std::string& alarm_id, const std::string& value_text,
                            const std::string& description, bool active,
                            std::uint16_t kind) override;
  void OnCheckAOReport(ZKMVDevice& device, const std::string& signal_id, float value) override;

 private:
  DeviceRun* Find(const ZKMVDevice& device) const;
  std::string Name(const ZKMVDevice& device) const;
  void WriteFailed(std::atomic<bool>& reported, const AppendFile& file, const char* what);

  Console& console_;
  AppendFile* records_;
  HistoryStore* history_;
  mutable std::shared_mutex states_mutex_;
  std::map<const ZKMVDevice*, DeviceRun*> states_;  // guarded by states_mutex_
  std::atomic<bool> records_failed_{false};
};

}  // namespace zkm_host
