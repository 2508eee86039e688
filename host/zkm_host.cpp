/*
 * Default host behaviour behind the framework's device classes. Most host operations of ZKMVDevice
 * lock the weak controller pointer kept by Init and pass their arguments to the matching
 * ZKMController hook, falling back to a fixed result when no controller is alive.
 * ZKMSocketDevice::Init runs the base Init first, so OnInit sees the new data_id_ but not this
 * call's ip_ or port_. Buffer lists are joined and sent through the single-buffer overload, so
 * OnSendSocketData is where all socket bytes reach the controller.
 */
#include <cstdlib>
#include <limits>

#include "vdevice_interface.h"
#include "zkm_controller.h"
#include "zkm_socket_device.h"
#include "zkm_vdevice.h"

namespace {

// Reads a configuration number given as a JSON number or as a text holding
// one. False when absent or unreadable, leaving `out` alone.
bool ReadUnsigned(const Json::Value& config, const char* key, unsigned long max,
                  unsigned long& out) {
  // Objects only: a missing key then yields a null value, which neither branch below accepts.
  if (!config.isObject()) return false;
  const Json::Value& v = config[key];
  // Negative numbers fail this test and end at the final false; with max 65535, 70000 is refused
  // here.
  if (v.isUInt64()) {  // also a real number with no fraction
    if (v.asUInt64() > max) return false;
    out = static_cast<unsigned long>(v.asUInt64());
    return true;
  }
  if (v.isString()) {
    const std::string text = v.asString();
    // strtoull would accept leading spaces, '+' and '-' ("-1" wraps to the largest value), so the
    // text must start with a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    // Trailing text such as "12ab" is refused; an overflowing text saturates and then fails the
    // range check.
    if (*end != '\0' || n > max) return false;
    out = static_cast<unsigned long>(n);
    return true;
  }
  return false;
}

}  // namespace

VDeviceInterface::~VDeviceInterface() = default;

ZKMController::~ZKMController() = default;
void ZKMController::OnInit(ZKMVDevice&, unsigned int, const Json::Value&) {}
int ZKMController::OnInitSetting(ZKMVDevice&, const Json::Value&) { return 1; }
void ZKMController::OnSendSP(ZKMVDevice&, int, const unsigned char*, unsigned int, bool) {}
void ZKMController::OnReset(ZKMVDevice&) {}
void ZKMController::OnCheckThreshold(ZKMVDevice&, const std::string&, const std::string&, float&,
                                     int) {}
void ZKMController::OnCheckThresholdBool(ZKMVDevice&, int, const std::string&, const std::string&,
                                         const std::string&, const std::string&, bool,
                                         std::uint16_t) {}
void ZKMController::OnCheckAOReport(ZKMVDevice&, const std::string&, float) {}
bool ZKMController::OnDoBatchCheckThreshold(ZKMVDevice&, std::vector<rule_value>&) {
  return false;
}
void ZKMController::OnSaveDeviceHistory(ZKMVDevice&, const unsigned char*, unsigned int) {}
int ZKMController::OnDeviceIoControl(ZKMVDevice&, int, const void*, int, void*, int, int&) {
  return 0;
}
int ZKMController::OnSendSocketData(ZKMVDevice&, int, const unsigned char*, unsigned int length) {
  return static_cast<int>(length);
}

ZKMVDevice::ZKMVDevice() = default;
ZKMVDevice::~ZKMVDevice() = default;

// Without a live controller the result is 0, the same as the default controller's.
int ZKMVDevice::DeviceIoControl(int code, const void* in, int in_length, void* out,
                                int out_length, int& out_written) {
  if (auto c = controller()) {
    return c->OnDeviceIoControl(*this, code, in, in_length, out, out_length, out_written);
  }
  return 0;
}

void ZKMVDevice::Reset() {
  if (auto c = controller()) c->OnReset(*this);
}

// A child takes its parent's controller; with no parent the pointer stays empty and the child's
// host operations fall back to their fixed results.
int ZKMVDevice::InitV(ZKMVDevice* parent, unsigned int number, const Json::Value& config) {
  std::weak_ptr<ZKMController> controller;
  if (parent != nullptr) controller = parent->controller_;
  return Init(controller, number, config);
}

// data_id_ changes only when the key is usable: "42" or 42 give 42 and return 1, while -1 or "4x"
// keep the earlier value and return 0. OnInit runs in both cases, after data_id_ is settled.
int ZKMVDevice::Init(std::weak_ptr<ZKMController> controller, unsigned int number,
                     const Json::Value& config) {
  controller_ = std::move(controller);
  number_ = number;
  unsigned long id = 0;
  const bool ok = ReadUnsigned(config, "data_id", std::numeric_limits<std::uint32_t>::max(), id);
  if (ok) data_id_ = static_cast<std::uint32_t>(id);
  if (auto c = controller_.lock()) c->OnInit(*this, number, config);
  return ok ? 1 : 0;
}

// With no controller, settings count as accepted (1).
int ZKMVDevice::InitSetting(const Json::Value& config) {
  if (auto c = controller()) return c->OnInitSetting(*this, config);
  return 1;
}

bool ZKMVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

// Returns 1 whether or not a controller received the record.
int ZKMVDevice::SendSP(int data_id, const unsigned char* data, unsigned int length, bool force) {
  if (auto c = controller()) c->OnSendSP(*this, data_id, data, length, force);
  return 1;
}

int ZKMVDevice::SendDelayData(int) { return 0; }
int ZKMVDevice::SendDoData(int, char) { return 0; }
int ZKMVDevice::ReadDi(int) { return 0; }
float ZKMVDevice::ReadAi(int) { return 0; }
double ZKMVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0; }

int ZKMVDevice::CheckThreshold(const std::string& signal_id, const std::string& signal_name,
                               float& value, int kind) {
  if (auto c = controller()) c->OnCheckThreshold(*this, signal_id, signal_name, value, kind);
  return 1;
}

// The hook cannot alter the result: the caller gets back its own active flag.
bool ZKMVDevice::CheckThresholdBool(int level, const std::string& signal_name,
                                    const std::string& alarm_id, const std::string& value_text,
                                    const std::string& description, bool active,
                                    std::uint16_t kind) {
  if (auto c = controller()) {
    c->OnCheckThresholdBool(*this, level, signal_name, alarm_id, value_text, description, active,
                            kind);
  }
  return active;
}

int ZKMVDevice::CheckAOReport(const std::string& signal_id, float value) {
  if (auto c = controller()) c->OnCheckAOReport(*this, signal_id, value);
  return 1;
}

bool ZKMVDevice::DoBatchCheckThreshold(std::vector<rule_value>& rules) {
  if (auto c = controller()) return c->OnDoBatchCheckThreshold(*this, rules);
  return false;
}

int ZKMVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  if (auto c = controller()) c->OnSaveDeviceHistory(*this, data, length);
  return 1;
}

ZKMSocketDevice::ZKMSocketDevice() = default;
ZKMSocketDevice::~ZKMSocketDevice() = default;

// Each key is checked even after an earlier one failed. "port": 0 passes ReadUnsigned but fails
// the nonzero test, leaving port_ as it was and the result 0.
int ZKMSocketDevice::Init(std::weak_ptr<ZKMController> controller, unsigned int number,
                          const Json::Value& config) {
  int ok = ZKMVDevice::Init(std::move(controller), number, config);
  // Any text is taken as the address; its form is not checked here.
  if (config.isObject() && config["ip"].isString()) {
    ip_ = config["ip"].asString();
  } else {
    ok = 0;
  }
  unsigned long port = 0;
  if (ReadUnsigned(config, "port", 65535, port) && port != 0) {
    port_ = static_cast<std::uint16_t>(port);
  } else {
    ok = 0;
  }
  return ok;
}

int ZKMSocketDevice::process(int socket_id, unsigned char* data, int length) {
  return process_data(socket_id, data, length);
}
// The id recorded here is the one the overloads without a socket id send on.
void ZKMSocketDevice::OnConnected(int socket_id) { socket_id_ = socket_id; }
int ZKMSocketDevice::RefreshStatus() { return 0; }
int ZKMSocketDevice::StartSocket(const std::string& ip, unsigned short port) {
  ip_ = ip;
  port_ = port;
  return 0;
}
void ZKMSocketDevice::CloseSocket(int socket_id) {
  if (socket_id == socket_id_) socket_id_ = -1;
}
// -1 reports that no controller took the bytes.
int ZKMSocketDevice::SendSocketData(int socket_id, const unsigned char* data, unsigned int length) {
  if (auto c = controller()) return c->OnSendSocketData(*this, socket_id, data, length);
  return -1;
}
int ZKMSocketDevice::SendSocketData(int socket_id,
                                    const std::vector<boost::asio::const_buffer>& buffers) {
  // One contiguous copy, so the controller sees a single call; an empty list still makes one call
  // with length 0.
  std::vector<unsigned char> joined;
  for (const auto& b : buffers) {
    const auto* p = static_cast<const unsigned char*>(b.data());
    joined.insert(joined.end(), p, p + b.size());
  }
  return SendSocketData(socket_id, joined.data(), static_cast<unsigned int>(joined.size()));
}

