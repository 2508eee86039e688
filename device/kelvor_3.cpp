#include "device/kelvor_3.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include <json/reader.h>

#include "device/device_clock.h"

namespace {

inline constexpr int kCodeSignalControl = 310;
inline constexpr int kCodeHoldPolling = 320;

// True when `length` bytes at `in` parse as JSON. A missing or negative
// payload does not parse, and neither does one deep enough to make the reader
// give up with an exception.
bool PayloadParses(const void* in, int length) {
  if (length < 0 || (in == nullptr && length > 0)) return false;
  const std::string text = length > 0 ? std::string(static_cast<const char*>(in), length) : "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
#pragma GCC diagnostic pop
  Json::Value root;
  try {
    return reader.parse(text.data(), text.data() + text.size(), root, /*collectComments=*/true);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

kelvor_3::kelvor_3() {
  device_type_ = "kelvor_3";
  slave_id_ = 1;
}

kelvor_3::~kelvor_3() { ReleaseContext(); }

void kelvor_3::ReleaseContext() {
  if (modbus_ctx_ == nullptr) return;
  modbus_close(modbus_ctx_);
  modbus_free(modbus_ctx_);
  modbus_ctx_ = nullptr;
}

std::int64_t kelvor_3::SecondsSinceLastRound() const {
  if (last_data_time_.is_special()) return std::numeric_limits<std::int64_t>::max();
  return (kelvor::local_now() - last_data_time_).total_seconds();
}

double kelvor_3::Get_Value(unsigned int, const std::string&) const {
  if (!data_ready_) throw std::out_of_range("数据未就绪");
  if (SecondsSinceLastRound() >= kStaleSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}

int kelvor_3::DeviceIoControl(int code, const void* in, int in_length, void* out, int out_length,
                              int& out_written) {
  if (code == kCodeHoldPolling) {
    poll_flag_ = kCodeHoldPolling;
    control_status_ = -1;
  }
  if (code == kCodeSignalControl || code == kCodeHoldPolling) {
    if (!PayloadParses(in, in_length)) return -1;
  } else if (out != nullptr && out_length >= static_cast<int>(sizeof(std::int32_t))) {
    const std::int32_t status = control_status_;
    std::memcpy(out, &status, sizeof status);
    out_written = sizeof status;
  } else {
    out_written = 0;
  }
  return ZKMVDevice::DeviceIoControl(code, in, in_length, out, out_length, out_written);
}

int kelvor_3::Init(std::weak_ptr<ZKMController> controller, unsigned int number,
                   const Json::Value& config) {
  ZKMSocketDevice::Init(std::move(controller), number, config);
  return 1;
}

int kelvor_3::process_data(int, unsigned char*, int) { return 1; }

// Empty on purpose: kelvor_3 has no checks of its own on record fields, but
// the override keeps the slot in this class's vtable where device types built
// on it, and hosts that know the layout, expect it.
void kelvor_3::RunCheckThreshold() {}
