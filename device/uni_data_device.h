// A device that keeps one packed record, publishes it whole under a fixed
// data id after every complete round and evaluates alarms by mode.
#pragma once

#include <cstdint>
#include <cstring>
#include <iostream>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <json/value.h>

#include "config/device_settings.h"
#include "config/signal_file.h"
#include "config/threshold_entry.h"
#include "config/threshold_settings.h"
#include "device/device_clock.h"
#include "device/evaluation.h"
#include "device/owned_mutex.h"
#include "zkm_ttime.h"

template <typename DataT, typename Base, int DataId>
class UniDataDevice : public Base {
 public:
  static constexpr unsigned int kRecordBytes = sizeof(DataT);
  static_assert(kRecordBytes >= 4 + sizeof(ttime), "record holds a header and a time stamp");

  UniDataDevice() { std::memset(&data_, 0, sizeof data_); }

  using Base::LoadFromCache;
  // Takes a record the host cached earlier, exactly one record long, and
  // completes a round with it. Waits for a polling round in progress on
  // another thread, so a restore never interleaves with the reads of a round.
  // Called from a host hook of this device's own round or restore, it runs
  // as a restore nested in that one.
  int LoadFromCache(const unsigned char* bytes, int length) override {
    if (length != static_cast<int>(kRecordBytes) || bytes == nullptr) return 0;
    std::unique_lock<OwnedMutex> round(round_mutex_, std::defer_lock);
    if (!round_mutex_.held_by_this_thread()) round.lock();
    // memmove: a hook may hand back the very record it was given.
    std::memmove(&data_, bytes, kRecordBytes);
    this->data_ready_ = true;
    RoundDone();
    return 1;
  }

  void RoundDone() override {
    this->data_ready_ = true;
    this->last_data_time_ = kelvor::local_now();
    const ttime stamp = get_ttime(this->last_data_time_);
    std::memcpy(record_bytes() + kRecordBytes - sizeof stamp.bytes, stamp.bytes,
                sizeof stamp.bytes);
    this->SendSP(DataId, record_bytes(), kRecordBytes, /*force=*/false);
    this->Reset();
    this->sp_sent_ = 1;
    this->check_result_ = false;
    RunCheckThreshold();
    if (b_mode_ == kModeSignalFile) {
      GenJsonData();
      EvaluationLock lock(*this);
      CheckSignals();
    } else if (b_mode_ == kModeThresholdMaps) {
      GenJsonData();
      EvaluationLock lock(*this);
      CheckSignalThresholdMap(up_threshold_map_, /*upper=*/true);
      CheckSignalThresholdMap(up2_threshold_map_, /*upper=*/true);
      CheckSignalThresholdMap(low_threshold_map_, /*upper=*/false);
      CheckSignalThresholdMap(low2_threshold_map_, /*upper=*/false);
    }
    // Not leftover debugging: hosts' log readers match this line to tell how
    // many rule values a round handed over. Keep it byte for byte.
    std::cout << "rvSize is " << this->rule_values_.size() << std::endl;
    const bool batch = this->DoBatchCheckThreshold(this->rule_values_);
    this->check_result_ = this->check_result_ || batch;
    this->SaveDeviceHistory(record_bytes(), kRecordBytes);
    this->rule_values_.clear();
  }

  // Writes the data id into the record header, reads the mode and, by mode,
  // the signal file or the threshold settings; then the host's own settings.
  // Exceptions of the readers reach the caller; maps keep what was stored.
  // Waits for a round in progress, so a reconfiguration never races one.
  // Called from a host hook of this device's own round or restore, where the
  // maps it would rebuild are in use, it throws std::logic_error instead of
  // waiting for itself.
  int InitSetting(const Json::Value& config) override {
    if (round_mutex_.held_by_this_thread()) {
      throw std::logic_error(
          "InitSetting called from inside a round of the same device; call it between rounds");
    }
    {
      // Same order as a round: the record first, then the maps.
      std::lock_guard<OwnedMutex> round(round_mutex_);
      std::lock_guard<std::mutex> lock(mutex_);
      const std::uint32_t data_id = this->DataId();
      std::memcpy(record_bytes(), &data_id, sizeof data_id);
      if (const auto mode = ReadMode(config)) {
        b_mode_ = *mode;
        // Read by the host's log readers to tell which mode a device took;
        // the wording, member name included, is theirs to rely on.
        std::cout << "InitSetting " << data_id << " b_mode_:" << b_mode_ << std::endl;
      }
      switch (b_mode_) {
        case kModeSignalFile:
          LoadSignalSettings(data_id, this->DeviceType(), ai_signal_map_, ini_alarm_map_,
                             std::cout);
          break;
        case kModeAlarmReferences:
          LoadAlarmReferences(config["thresholdSetting"], data_id,
                              {this->signal_level_map_, this->signal_value_map_}, alarm_ref_map_,
                              signal_name_map_, std::cout);
          break;
        case kModeThresholdMaps:
          LoadThresholdMaps(config["thresholdSetting"], {up_threshold_map_, up2_threshold_map_,
                                                         low_threshold_map_, low2_threshold_map_});
          break;
        default:
          break;
      }
    }
    return Base::InitSetting(config);
  }

  // Hook for a device type's own checks on its record fields.
  virtual void RunCheckThreshold() {}
  // Hook that fills json_data_ with current signal values before evaluation.
  virtual void GenJsonData() {}

  // Evaluates one threshold map against json_data_ and reports every entry
  // whose value is a number to the host. Called with mutex_ held.
  void CheckSignalThresholdMap(ThresholdMap& map, bool upper) {
    for (auto& [name, entry] : map) {
      if (!json_data_.isMember(name)) continue;
      const Json::Value& member = std::as_const(json_data_)[name];
      if (!member.isNumeric()) continue;
      const float value = member.asFloat();
      entry.active = NextAlarmState(entry.active, value, entry.threshold, entry.recovery, upper);
      const std::string description =
          entry.active ? ThresholdDescription(value, entry.threshold, upper) : std::string();
      this->CheckThresholdBool(entry.level, name, entry.alarm_id, FloatText(value), description,
                               entry.active, /*kind=*/1);
    }
  }

  // Reports an analog value to the host when its change settings say it is
  // due; 1 when reported. A signal without settings of its own takes a copy
  // of its generic id's settings and keeps it. Called with mutex_ held.
  int CheckAOReport(const std::string& generic_id, const std::string& signal_id, float value) {
    auto& settings = this->bao_setting_map_;
    auto it = settings.find(signal_id);
    if (it == settings.end()) {
      const auto generic = settings.find(generic_id);
      if (generic == settings.end()) return 0;
      it = settings.emplace(signal_id, generic->second).first;
    }
    ZKMVDevice::BAOSetting& setting = it->second;
    if (!AnalogReportDue(setting, value, kelvor::epoch_now())) return 0;
    setting.last_report_value = value;
    setting.last_report_time = static_cast<std::uint32_t>(kelvor::epoch_now());
    Base::CheckAOReport(signal_id, value);
    return 1;
  }

  DataT data_;
  std::int32_t b_mode_ = kModeSignalFile;
  std::map<std::string, std::string> alarm_ref_map_;
  std::map<std::string, std::string> signal_name_map_;
  std::map<std::string, std::string> ini_alarm_map_;
  ThresholdMap up_threshold_map_;
  ThresholdMap up2_threshold_map_;
  ThresholdMap low_threshold_map_;
  ThresholdMap low2_threshold_map_;
  std::mutex mutex_;
  Json::Value json_data_;
  std::map<std::string, std::pair<std::string, std::string>> ai_signal_map_;
  // Held for a whole polling round, a cache restore and a reconfiguration:
  // one writer of the record, the mode and the maps at a time. Taken before
  // mutex_ wherever both are held. A call that a host hook makes on the
  // holding thread finds it held by itself and does not take it again.
  OwnedMutex round_mutex_;

 protected:
  unsigned char* record_bytes() { return reinterpret_cast<unsigned char*>(&data_); }

 private:
  // mutex_ for one evaluation. A restore that an evaluation hook (a
  // threshold check, a change report) starts on the same thread evaluates
  // under the lock its thread already holds.
  class EvaluationLock {
   public:
    explicit EvaluationLock(UniDataDevice& device)
        : device_(device),
          owner_(device.evaluating_thread_.load(std::memory_order_relaxed) !=
                 std::this_thread::get_id()) {
      if (!owner_) return;
      device_.mutex_.lock();
      device_.evaluating_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~EvaluationLock() {
      if (!owner_) return;
      device_.evaluating_thread_.store(std::thread::id(), std::memory_order_relaxed);
      device_.mutex_.unlock();
    }
    EvaluationLock(const EvaluationLock&) = delete;
    EvaluationLock& operator=(const EvaluationLock&) = delete;

   private:
    UniDataDevice& device_;
    const bool owner_;
  };

  // The thread evaluating under mutex_, if any.
  std::atomic<std::thread::id> evaluating_thread_{};

  // Mode 1: a threshold check and a change report per AI signal that has a value.
  void CheckSignals() {
    for (const auto& [key, signal] : ai_signal_map_) {
      Json::Value& member = json_data_[key];  // adds a null member for a new key
      if (member.isNull()) continue;
      const auto generic = GenericId(signal.first);
      if (!generic) continue;
      float value = member.asFloat();
      this->CheckThreshold(*generic, signal.second, value, /*kind=*/1);
      CheckAOReport(*generic, signal.first, member.asFloat());
    }
  }
};
