// The runner's side of the host contract: what happens to the records, the
// history and the checks that the devices hand to their host.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/files.h"
#include "console/console.h"
#include "history/history_store.h"
#include "site/device_run.h"
#include "zkm_controller.h"

namespace kelvor::site {

class RunnerController : public ZKMController {
 public:
  // Either may be null: not written.
  RunnerController(console::Console& console, common::AppendFile* records,
                   history::HistoryStore* history)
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
  void WriteRecord(const unsigned char* data, unsigned int length);

  console::Console& console_;
  common::AppendFile* records_;
  history::HistoryStore* history_;
  mutable std::shared_mutex states_mutex_;
  std::map<const ZKMVDevice*, DeviceRun*> states_;  // guarded by states_mutex_
  // Appends are serialised with what is said of them, so that the line
  // that the file takes records again never comes before the failure.
  std::mutex records_mutex_;
  std::uint64_t records_missed_ = 0;  // since the last append that failed; guarded by records_mutex_
};

}  // namespace kelvor::site
