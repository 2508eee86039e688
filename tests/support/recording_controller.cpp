/*
 * Implements the recording host. Each hook turns its arguments into text and its byte buffer into
 * a HostCall. Record then adds the device's host-side members when the hook passes a device,
 * appends the call to calls_ under mutex_, and only after that runs on_call. Readers copy calls_
 * under the lock, so a test can look at the log while a device thread goes on calling hooks. Hooks
 * give back whatever results the test set beforehand in the public fields.
 */
#include "support/recording_controller.h"

#include <cstdio>
#include <utility>

namespace {

// Nine significant digits tell every float apart: two values that differ in
// their last bit give different texts.
std::string Text(float v) {
  // 32 bytes hold the longest %.9g text of a float, such as "-1.17549435e-38" (15 characters).
  char text[32];
  // The float converts to double exactly, so 0.1f prints as "0.100000001".
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

HostCall Call(std::string op, std::vector<std::string> args = {},
              std::vector<unsigned char> data = {}) {
  HostCall call;
  call.op = std::move(op);
  call.args = std::move(args);
  call.data = std::move(data);
  return call;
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

void RecordingController::Record(HostCall call, const ZKMVDevice* device) {
  if (device != nullptr) {
    // The device's members are read on the calling thread, without a lock; only the hooks of a
    // round pass the device.
    call.state.data_ready = device->data_ready_;
    call.state.last_data_time = device->last_data_time_;
    call.state.sp_sent = device->sp_sent_;
    call.state.rule_count = device->rule_values_.size();
    if (console != nullptr) call.state.printed = console->str();
  }
  {
    // The mutex guards only the append. on_call runs after the lock is released, so it may call
    // calls() or throw without deadlock, and the call that threw is already logged.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  if (on_call) on_call(call);
}

void RecordingController::OnInit(ZKMVDevice&, unsigned int number, const Json::Value& config) {
  Record(Call("Init", {std::to_string(number), config.toStyledString()}));
}

int RecordingController::OnInitSetting(ZKMVDevice&, const Json::Value&) {
  Record(Call("InitSetting"));
  return init_setting_result;
}

void RecordingController::OnSendSP(ZKMVDevice& device, int data_id, const unsigned char* data,
                                   unsigned int length, bool force) {
  // The `length` bytes are copied into the HostCall, so the record does not depend on the caller's
  // buffer after the hook returns.
  Record(Call("SendSP", {std::to_string(data_id), std::to_string(length), force ? "true" : "false"},
              {data, data + length}),
         &device);
}

void RecordingController::OnReset(ZKMVDevice& device) { Record(Call("Reset"), &device); }

void RecordingController::OnCheckThreshold(ZKMVDevice& device, const std::string& signal_id,
                                           const std::string& signal_name, float& value,
                                           int kind) {
  Record(Call("CheckThreshold", {signal_id, signal_name, Text(value), std::to_string(kind)}),
         &device);
  // The write-back comes after recording, so the log keeps the value the device passed in, while
  // the device sees the replacement.
  if (threshold_write_back) value = *threshold_write_back;
}

void RecordingController::OnCheckThresholdBool(ZKMVDevice& device, int level,
                                               const std::string& signal_name,
                                               const std::string& alarm_id,
                                               const std::string& value_text,
                                               const std::string& description, bool active,
                                               std::uint16_t kind) {
  Record(Call("CheckThresholdBool", {std::to_string(level), signal_name, alarm_id, value_text,
                                     description, active ? "true" : "false", std::to_string(kind)}),
         &device);
}

void RecordingController::OnCheckAOReport(ZKMVDevice& device, const std::string& signal_id,
                                          float value) {
  Record(Call("CheckAOReport", {signal_id, Text(value)}), &device);
}

bool RecordingController::OnDoBatchCheckThreshold(ZKMVDevice& device,
                                                  std::vector<rule_value>& rules) {
  HostCall call = Call("DoBatchCheckThreshold", {std::to_string(rules.size())});
  // This compares addresses: it is true only when the device handed over its own rule_values_, and
  // false for an equal copy.
  call.state.own_rules = &rules == &device.rule_values_;
  Record(call, &device);
  return batch_result;
}

void RecordingController::OnSaveDeviceHistory(ZKMVDevice& device, const unsigned char* data,
                                              unsigned int length) {
  Record(Call("SaveDeviceHistory", {std::to_string(length)}, {data, data + length}), &device);
}

int RecordingController::OnDeviceIoControl(ZKMVDevice&, int code, const void*, int in_length,
                                           void* out, int out_length, int& out_written) {
  // out_written is recorded as it arrived; this hook never changes it.
  HostCall call =
      Call("DeviceIoControl", {std::to_string(code), std::to_string(in_length),
                               std::to_string(out_length), std::to_string(out_written)});
  // The out bytes are copied only when the count fits the buffer: with out_length 8 and
  // out_written 12, no data is recorded.
  if (out != nullptr && out_written > 0 && out_written <= out_length) {
    const auto* bytes = static_cast<const unsigned char*>(out);
    call.data.assign(bytes, bytes + out_written);
  }
  // No device is passed, since this hook may come from another thread while a round runs.
  Record(call);
  return io_control_result;
}
