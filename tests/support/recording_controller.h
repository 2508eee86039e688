// A controller that records every host call a device makes, in order, and
// lets a test choose the results the host gives back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include "zkm_controller.h"
#include "zkm_vdevice.h"

// The device's host-side members as a hook of a round found them (see Record).
struct DeviceState {
  bool data_ready = false;
  boost::posix_time::ptime last_data_time;
  std::uint16_t sp_sent = 0;
  std::size_t rule_count = 0;  // entries in rule_values_
  // DoBatchCheckThreshold only: the vector handed over is the device's own
  // rule_values_, not a copy of it.
  bool own_rules = false;
  std::string printed;  // what the console held (empty without a console)
};

struct HostCall {
  std::string op;                  // "SendSP", "Reset", "CheckThreshold", ...
  std::vector<std::string> args;   // arguments in call order, as text; floats as "%.9g"
  std::vector<unsigned char> data; // the record for SendSP/SaveDeviceHistory, out bytes for DeviceIoControl
  DeviceState state;
};

class RecordingController : public ZKMController {
 public:
  // Results the host gives back.
  int init_setting_result = 1;
  bool batch_result = false;
  int io_control_result = 0;
  // Called inside a hook, after it was recorded, e.g. to throw.
  std::function<void(const HostCall&)> on_call;
  // Written through the value reference of CheckThreshold, after recording,
  // as a host that adjusts the value it checked would.
  std::optional<float> threshold_write_back;
  // Where the test sends std::cout; each call records what it held so far.
  const std::ostringstream* console = nullptr;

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
  // The hooks of a round pass the device, whose state the call then records.
  // The others (Init, settings, control codes) may come from another thread
  // while a round runs, and read nothing of the device.
  void Record(HostCall call, const ZKMVDevice* device = nullptr);
  mutable std::mutex mutex_;
  std::vector<HostCall> calls_;
};
