#include "site/site_config.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include "common/address.h"
#include "common/errors.h"

namespace zkm_host {

namespace {

// jsoncpp reports "* Line L, Column C\n  message\n"; compilers and editors
// understand "FILE:L:C: message" better.
std::string SyntaxErrors(const std::string& path, const std::string& errors) {
  static const std::regex kHead(R"(^\* Line (\d+), Column (\d+)$)");
  static const std::regex kSee(R"(^\s*See Line (\d+), Column (\d+) for detail\.?$)");
  std::istringstream in(errors);
  std::string line, out, location;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, kHead)) {
      location = path + ":" + m[1].str() + ":" + m[2].str();
    } else if (std::regex_match(line, m, kSee)) {
      out += "  (see line " + m[1].str() + ", column " + m[2].str() + ")\n";
    } else if (const auto text = line.find_first_not_of(' '); text != std::string::npos) {
      out += (location.empty() ? path : location) + ": " + line.substr(text) + "\n";
      location.clear();
    }
  }
  if (out.empty()) out = path + ": " + errors;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Show(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, value);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// A whole number as JSON writes it, or as a text of decimal digits (the host
// layer reads both).
std::optional<std::uint64_t> WholeNumber(const Json::Value& v) {
  if (v.isUInt64()) return v.asUInt64();  // also a real number without a fraction
  if (v.isString()) {
    const std::string text = v.asString();
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(text);
  }
  return std::nullopt;
}

class DeviceChecker {
 public:
  DeviceChecker(const std::string& path, std::size_t index, const Json::Value& device)
      : path_(path), index_(index), device_(device) {}

  [[noreturn]] void Fail(const std::string& key, const std::string& what) const {
    std::string who = "devices[" + std::to_string(index_) + "]";
    const Json::Value& number =
        device_.isObject() ? device_["number"] : Json::Value::nullSingleton();
    if (const auto n = WholeNumber(number); n && number.isIntegral()) {
      who = "device " + std::to_string(*n) + " (" + who + ")";
    }
    std::string message = path_ + ": " + who;
    if (!key.empty()) message += ", key \"" + key + "\"";
    throw RunnerError(message + ": " + what);
  }

  const Json::Value& Required(const std::string& key) const {
    const Json::Value& v = device_[key];
    if (v.isNull()) Fail(key, "missing");
    return v;
  }

  std::uint64_t Number(const std::string& key, std::uint64_t min, std::uint64_t max,
                       bool text_allowed) const {
    const Json::Value& v = Required(key);
    const auto n = WholeNumber(v);
    if (!n || (!text_allowed && v.isString()) || *n < min || *n > max) {
      Fail(key, "must be a whole number from " + std::to_string(min) + " to " +
                    std::to_string(max) + ", not " + Show(v));
    }
    return *n;
  }

 private:
  const std::string& path_;
  std::size_t index_;
  const Json::Value& device_;
};

// "all" or "none", or unset when the entry has no "metrics_registers".
std::optional<bool> MetricsRegisters(const DeviceChecker& checked, const Json::Value& device) {
  const Json::Value& v = device["metrics_registers"];
  if (v.isNull()) return std::nullopt;
  if (!v.isString() || (v.asString() != "all" && v.asString() != "none")) {
    checked.Fail("metrics_registers", "must be \"all\" or \"none\", not " + Show(v));
  }
  return v.asString() == "all";
}

// Checks the keys a device entry may leave out; returns its name.
std::string OptionalKeys(const DeviceChecker& checked, const Json::Value& device) {
  const Json::Value& app = device["appSetting"];
  if (!app.isNull()) {
    if (!app.isObject()) checked.Fail("appSetting", "must be an object, not " + Show(app));
    const Json::Value& mode = app["b_mode"];
    if (!mode.isNull() && !mode.isIntegral() && !mode.isString()) {
      checked.Fail("appSetting.b_mode", "must be a whole number (1, 3 or 5), not " + Show(mode));
    }
  }
  const Json::Value& thresholds = device["thresholdSetting"];
  if (!thresholds.isNull() && !thresholds.isObject()) {
    checked.Fail("thresholdSetting", "must be an object, not " + Show(thresholds));
  }
  const Json::Value& name = device["name"];
  if (name.isNull()) return {};
  // Each line the runner says of the device holds it.
  if (!name.isString() || name.asString().find_first_of("\r\n") != std::string::npos) {
    checked.Fail("name", "must be a text on one line, not " + Show(name));
  }
  return name.asString();
}

}  // namespace

std::vector<DeviceConfig> ReadSiteConfig(const std::string& path,
                                         const std::optional<AddressOverride>& address) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RunnerError("cannot read the site configuration " + path + ": " + std::strerror(errno));
  }
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  Json::Value root;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors)) {
    throw RunnerError("the site configuration is not valid JSON\n" + SyntaxErrors(path, errors));
  }

  const Json::Value& list = root.isObject() ? root["devices"] : Json::Value::nullSingleton();
  if (!list.isArray() || list.empty()) {
    throw RunnerError(path +
                      ": expected an object with a non-empty \"devices\" list, such as "
                      "{\"devices\": [{\"number\": 1, \"data_id\": 7001, \"ip\": \"127.0.0.1\", "
                      "\"port\": 1502, \"appSetting\": {\"b_mode\": 1}}]}");
  }

  std::vector<DeviceConfig> devices;
  std::map<unsigned int, std::size_t> index_of_number;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& entry = list[i];
    DeviceChecker check(path, i, entry);
    if (!entry.isObject()) check.Fail("", "must be an object, not " + Show(entry));

    DeviceConfig device;
    device.json = entry;
    if (address) {
      device.json["ip"] = address->ip;
      device.json["port"] = address->port;
    }
    DeviceChecker checked(path, i, device.json);
    device.number = static_cast<unsigned int>(
        checked.Number("number", 0, std::numeric_limits<unsigned int>::max(), false));
    if (const auto [it, fresh] = index_of_number.emplace(device.number, i); !fresh) {
      checked.Fail("number", "device " + std::to_string(device.number) +
                                 " is already configured by devices[" + std::to_string(it->second) +
                                 "]");
    }
    device.data_id = static_cast<std::uint32_t>(
        checked.Number("data_id", 0, std::numeric_limits<std::uint32_t>::max(), true));
    const Json::Value& ip = checked.Required("ip");
    if (!ip.isString() || !kelvor::tools::IsIpv4Address(ip.asString())) {
      checked.Fail("ip", "must be an IPv4 address such as \"192.168.1.20\", not " + Show(ip));
    }
    device.ip = ip.asString();
    device.port = static_cast<std::uint16_t>(checked.Number("port", 1, 65535, true));
    device.name = OptionalKeys(checked, device.json);
    device.metrics_registers = MetricsRegisters(checked, device.json);
    devices.push_back(std::move(device));
  }
  return devices;
}

}  // namespace zkm_host
