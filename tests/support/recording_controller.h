// A controller that records every host call a device makes, in order, and
// lets a test choose the results the host gives back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "zkm_controller.h"
#include "zkm_vdevice.h"

struct HostCall {
  std::string op;                  // "SendSP", "Reset", "CheckThreshold", ...
  std::vector<std::string> args;   // arguments in call order, as text
  std::vector<unsigned char> data; // the record for SendSP/SaveDeviceHistory, out bytes for DeviceIoControl
};

class RecordingController : public ZKMController {
 public:
  // Results the host gives back.
  int init_setting_result = 1;
  bool batch_result = false;
  int io_control_result = 0;
  // Called inside a hook, after it was recorded, e.g. to throw.
  std::function<void(const HostCall&)> on_call;

  std::vector<HostCall> calls() const;
  std::vector<std::string> ops() const;  // just the operation names
  std::vector<HostCall> calls_of(const std::string& op) const;
  void clear();

  void OnInit(ZKMVDevice& device, unsigned int number, const Json::Value& config) override;
  int OnInitSetting(ZKMVDevice& device, const Json::Value& config) override;
  void OnSendSP(ZKMVDevice& device, int data_id, const unsigned char* data, unsigned int length,
                bool force) override;
  void OnReset(ZKMVDevice& device) override;
  void OnCheckThreshold(ZKMVDevice& device, const std::string& signal_id,
                        const std::string& signal_name, float& value, int kind) override;
  void OnCheckThresholdBool(ZKMVDevice& device, int level, const std::string& signal_name,
                            const std::string& alarm_id, const std::string& value_text,
                            const std::string& description, bool active,
                            std::uint16_t kind) override;
  void OnCheckAOReport(ZKMVDevice& device, const std::string& signal_id, float value) override;
  bool OnDoBatchCheckThreshold(ZKMVDevice& device, std::vector<rule_value>& rules) override;
  void OnSaveDeviceHistory(ZKMVDevice& device, const unsigned char* data,
                           unsigned int length) override;
  int OnDeviceIoControl(ZKMVDevice& device, int code, const void* in, int in_length, void* out,
                        int out_length, int& out_written) override;

 private:
  void Record(HostCall call);
  mutable std::mutex mutex_;
  std::vector<HostCall> calls_;
};
