#include "recording_controller.h"

#include <sstream>

namespace {

std::string Text(float v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

std::vector<HostCall> RecordingController::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingController::ops() const {
  std::vector<std::string> names;
  for (const auto& c : calls()) names.push_back(c.op);
  return names;
}

std::vector<HostCall> RecordingController::calls_of(const std::string& op) const {
  std::vector<HostCall> out;
  for (const auto& c : calls()) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void RecordingController::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void RecordingController::Record(HostCall call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  if (on_call) on_call(call);
}

void RecordingController::OnInit(ZKMVDevice&, unsigned int number, const Json::Value& config) {
  Record({"Init", {std::to_string(number), config.toStyledString()}, {}});
}

int RecordingController::OnInitSetting(ZKMVDevice&, const Json::Value&) {
  Record({"InitSetting", {}, {}});
  return init_setting_result;
}

void RecordingController::OnSendSP(ZKMVDevice&, int data_id, const unsigned char* data,
                                   unsigned int length, bool force) {
  Record({"SendSP",
          {std::to_string(data_id), std::to_string(length), force ? "true" : "false"},
          {data, data + length}});
}

void RecordingController::OnReset(ZKMVDevice&) { Record({"Reset", {}, {}}); }

void RecordingController::OnCheckThreshold(ZKMVDevice&, const std::string& signal_id,
                                           const std::string& signal_name, float& value,
                                           int kind) {
  Record({"CheckThreshold", {signal_id, signal_name, Text(value), std::to_string(kind)}, {}});
}

void RecordingController::OnCheckThresholdBool(ZKMVDevice&, int level,
                                               const std::string& signal_name,
                                               const std::string& alarm_id,
                                               const std::string& value_text,
                                               const std::string& description, bool active,
                                               std::uint16_t kind) {
  Record({"CheckThresholdBool",
          {std::to_string(level), signal_name, alarm_id, value_text, description,
           active ? "true" : "false", std::to_string(kind)},
          {}});
}

void RecordingController::OnCheckAOReport(ZKMVDevice&, const std::string& signal_id,
                                          float value) {
  Record({"CheckAOReport", {signal_id, Text(value)}, {}});
}

bool RecordingController::OnDoBatchCheckThreshold(ZKMVDevice&, std::vector<rule_value>& rules) {
  Record({"DoBatchCheckThreshold", {std::to_string(rules.size())}, {}});
  return batch_result;
}

void RecordingController::OnSaveDeviceHistory(ZKMVDevice&, const unsigned char* data,
                                              unsigned int length) {
  Record({"SaveDeviceHistory", {std::to_string(length)}, {data, data + length}});
}

int RecordingController::OnDeviceIoControl(ZKMVDevice&, int code, const void*, int in_length,
                                           void* out, int out_length, int& out_written) {
  HostCall call{"DeviceIoControl",
                {std::to_string(code), std::to_string(in_length), std::to_string(out_length),
                 std::to_string(out_written)},
                {}};
  if (out != nullptr && out_written > 0 && out_written <= out_length) {
    const auto* bytes = static_cast<const unsigned char*>(out);
    call.data.assign(bytes, bytes + out_written);
  }
  Record(call);
  return io_control_result;
}
