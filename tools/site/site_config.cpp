/*
 * Reads a site file of JSON into DeviceConfig entries and refuses any fault with a message that
 * names the file and, where it can, the line and the device. The text is parsed strictly, then
 * scanned again by KeyGivenTwice for keys given twice, and then every string and key is checked by
 * CheckTexts. After that, each entry of the devices list is checked through a DeviceChecker, which
 * keeps the file path and the entry index for its messages. An address override, when given,
 * replaces every entry's ip and port before the checks. ReadRegisterNamesOf takes the result and
 * attaches the register names files, reading each once.
 */
#include "site/site_config.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include "common/address.h"
#include "common/errors.h"
#include "common/text_fault.h"

namespace kelvor::site {

using common::RunnerError;
using common::TextFault;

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
      // A "See Line" reference is kept as a parenthesised continuation of the message before it.
      out += "  (see line " + m[1].str() + ", column " + m[2].str() + ")\n";
    } else if (const auto text = line.find_first_not_of(' '); text != std::string::npos) {
      out += (location.empty() ? path : location) + ": " + line.substr(text) + "\n";
      location.clear();
    }
  }
  // When nothing is recognised, the raw errors still appear behind the path.
  if (out.empty()) out = path + ": " + errors;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Appends code point `c` to `out` as UTF-8.
void AppendUtf8(std::string& out, unsigned long c) {
  // Example: U+00E9 (0xE9) takes the two-byte branch, where 0xC0 | 3 gives 0xC3 and 0x80 | 0x29
  // gives 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A key given twice in one object, with the lines of both and where the
// object is ("devices[1].appSetting").
struct KeyTwice {
  std::string key, where;
  int first_line = 0, second_line = 0;
};

// jsoncpp keeps one of two equal keys, or says only the second's line: the
// file is read once more, for its keys alone, to name both. `text` is known
// to be valid JSON.
std::optional<KeyTwice> KeyGivenTwice(const std::string& text) {
  // One open object or array: the dotted path that names it, the keys seen so far with their first
  // lines, whether the next string is a key, the last key (to name a nested value) and the element
  // index (to name a nested array element).
  struct Frame {
    bool object;
    std::string where;
    std::map<std::string, int> keys;  // with their lines
    bool expect_key;
    std::string last_key;
    std::size_t index = 0;  // of an array's element
  };
  std::vector<Frame> stack;
  // Lines are counted by raw newlines outside strings. Valid JSON has none inside a string, so the
  // count matches the parser's.
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
    } else if (c == '"') {
      std::string value;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
          value += text[i];
          continue;
        }
        const char e = text[++i];
        if (e == 'u' && i + 4 < text.size()) {
          unsigned long code = std::stoul(text.substr(i + 1, 4), nullptr, 16);
          i += 4;
          // A high surrogate followed by a low one is joined into one code point. Example: D83D
          // then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (code >= 0xD800 && code < 0xDC00 && i + 6 < text.size() && text[i + 1] == '\\' &&
              text[i + 2] == 'u') {
            const unsigned long low = std::stoul(text.substr(i + 3, 4), nullptr, 16);
            if (low >= 0xDC00 && low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
          }
          AppendUtf8(value, code);
        } else {
          static const std::string kFrom = "bfnrt", kTo = "\b\f\n\r\t";
          const auto at = kFrom.find(e);
          value += at == std::string::npos ? e : kTo[at];
        }
      }
      // Only a string in key position is recorded. expect_key is set when an object opens and
      // after each comma in it, and cleared by the key, so the value after the colon is not taken
      // for a key.
      if (!stack.empty() && stack.back().object && stack.back().expect_key) {
        Frame& f = stack.back();
        // keys belongs to one object, so the same key in two sibling objects is no fault; the
        // first repeat found ends the scan.
        if (const auto [first, fresh] = f.keys.emplace(value, line); !fresh) {
          return KeyTwice{value, f.where, first->second, line};
        }
        f.last_key = value;
        f.expect_key = false;
      }
    } else if (c == '{' || c == '[') {
      // A nested container is named from its parent. Example: the object value of key appSetting
      // in the second device gives devices[1].appSetting.
      std::string where;
      if (!stack.empty()) {
        const Frame& up = stack.back();
        where = up.object ? (up.where.empty() ? "" : up.where + ".") + up.last_key
                          : up.where + "[" + std::to_string(up.index) + "]";
      }
      // expect_key starts true for an object, as its first string is a key.
      stack.push_back(Frame{c == '{', where, {}, c == '{', {}});
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      stack.pop_back();
    } else if (c == ',' && !stack.empty()) {
      if (stack.back().object) {
        stack.back().expect_key = true;
      } else {
        // An array's index grows with each comma, naming the element that follows.
        ++stack.back().index;
      }
    }
  }
  return std::nullopt;
}

// Every text of the file, the keys' as well, checked by TextFault; a fault
// is refused naming the line and where the text is.
void CheckTexts(const std::string& path, const std::string& text, const Json::Value& value,
                const std::string& where) {
  const auto fail = [&](const Json::Value& at, const std::string& what, const std::string& fault) {
    const std::ptrdiff_t offset = at.getOffsetStart();
    const std::size_t end = offset > 0 ? std::min(static_cast<std::size_t>(offset), text.size()) : 0;
    const long line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    throw RunnerError(path + ":" + std::to_string(line) + ": " + what + " " + fault);
  };
  if (value.isString()) {
    // Example of where: devices[0].appSetting.b_mode.
    if (const auto fault = TextFault(value.asString())) fail(value, "the text of " + where, *fault);
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      CheckTexts(path, text, value[i], where + "[" + std::to_string(i) + "]");
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string key = it.name();
      const std::string inner = where.empty() ? key : where + "." + key;
      if (const auto fault = TextFault(key)) {
        fail(value, "a key in " + (where.empty() ? std::string("the file's object") : where), *fault);
      }
      CheckTexts(path, text, *it, inner);
    }
  }
}

// Writes compact JSON for messages, cut to 57 characters plus "..." when longer than 60, so the
// result is never over 60.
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
    // A text may have at most 19 digits. Any such number fits in 64 bits, so stoull cannot
    // overflow, but a 20-digit text is refused even when in range. Leading zeros are accepted,
    // "007" giving 7.
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(text);
  }
  return std::nullopt;
}

// Checks one entry of the devices list and builds messages that name it. It holds references, so
// the path and the entry must outlive it; the entry checked may be a modified copy of the one
// read.
class DeviceChecker {
 public:
  DeviceChecker(const std::string& path, std::size_t index, const Json::Value& device)
      : path_(path), index_(index), device_(device) {}

  [[noreturn]] void Fail(const std::string& key, const std::string& what) const {
    std::string who = "devices[" + std::to_string(index_) + "]";
    // The isObject guard lets Fail report an entry that is not an object at all.
    const Json::Value& number =
        device_.isObject() ? device_["number"] : Json::Value::nullSingleton();
    // The device number is added only when it is a JSON number; a number given as text is ignored
    // here, since Number refuses it.
    if (const auto n = WholeNumber(number); n && number.isIntegral()) {
      who = "device " + std::to_string(*n) + " (" + who + ")";
    }
    std::string message = path_ + ": " + who;
    if (!key.empty()) message += ", key \"" + key + "\"";
    throw RunnerError(message + ": " + what);
  }

  const Json::Value& Required(const std::string& key) const {
    const Json::Value& v = device_[key];
    // An explicit null counts as missing, like an absent key.
    if (v.isNull()) Fail(key, "missing");
    return v;
  }

  std::uint64_t Number(const std::string& key, std::uint64_t min, std::uint64_t max,
                       bool text_allowed) const {
    const Json::Value& v = Required(key);
    const auto n = WholeNumber(v);
    // Example: port "502" gives 502, since text is allowed for it; port 0 or 70000 fails the
    // range; number "3" fails because text is refused for number.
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

// "all", "named" or "none", or unset when the entry has no
// "metrics_registers".
std::optional<metrics::RegisterSeries> MetricsRegisters(const DeviceChecker& checked,
                                                        const Json::Value& device) {
  const Json::Value& v = device["metrics_registers"];
  if (v.isNull()) return std::nullopt;
  // Anything but a text naming one of the three series fails.
  const auto series = v.isString() ? metrics::RegisterSeriesNamed(v.asString()) : std::nullopt;
  if (!series) {
    checked.Fail("metrics_registers", "must be \"all\", \"named\" or \"none\", not " + Show(v));
  }
  return series;
}

std::string RegisterNamesKey(const DeviceChecker& checked, const Json::Value& device) {
  const Json::Value& v = device["register_names"];
  if (v.isNull()) return {};
  // An empty text is refused, since empty is what this function returns for no file.
  if (!v.isString() || v.asString().empty()) {
    checked.Fail("register_names", "must be the name of a register names file, not " + Show(v));
  }
  return v.asString();
}

// Checks the keys a device entry may leave out; returns its name.
std::string OptionalKeys(const DeviceChecker& checked, const Json::Value& device) {
  const Json::Value& app = device["appSetting"];
  if (!app.isNull()) {
    if (!app.isObject()) checked.Fail("appSetting", "must be an object, not " + Show(app));
    const Json::Value& mode = app["b_mode"];
    // Only the type of b_mode is checked here, not its value.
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
  // The whole file is read as bytes into text, which the parser uses and the line-counting checks
  // use again.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RunnerError("cannot read the site configuration " + path + ": " + std::strerror(errno));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // JSON and nothing else: no comments, no trailing commas, one value.
  // Equal keys are let through here, to be named with both their lines.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["rejectDupKeys"] = false;
  // A leading byte order mark is skipped rather than refused.
  builder["skipBom"] = true;
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    throw RunnerError("the site configuration is not valid JSON\n" + SyntaxErrors(path, errors));
  }
  // Runs only after a successful parse, which KeyGivenTwice relies on.
  if (const auto twice = KeyGivenTwice(text)) {
    throw RunnerError(path + ":" + std::to_string(twice->second_line) + ": \"" + twice->key +
                      "\" is given twice in " +
                      (twice->where.empty() ? std::string("the file's object") : twice->where) +
                      ", on line " + std::to_string(twice->first_line) + " and on line " +
                      std::to_string(twice->second_line) + ": keep one of them");
  }
  CheckTexts(path, text, root, "");

  // A root that is not an object is treated like a missing list, so a non-object is never indexed.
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
    // check reads the entry as written, only to report a non-object; the later checks use checked
    // on the copy.
    if (!entry.isObject()) check.Fail("", "must be an object, not " + Show(entry));

    DeviceConfig device;
    device.json = entry;
    // The override replaces every device's address in the copy, so the checks, the fields and the
    // JSON kept for reloads all see the overridden values.
    if (address) {
      device.json["ip"] = address->ip;
      device.json["port"] = address->port;
    }
    DeviceChecker checked(path, i, device.json);
    device.number = static_cast<unsigned int>(
        checked.Number("number", 0, std::numeric_limits<unsigned int>::max(), false));
    // Numbers must be unique within the file; the message names the entry that used the number
    // first.
    if (const auto [it, fresh] = index_of_number.emplace(device.number, i); !fresh) {
      checked.Fail("number", "device " + std::to_string(device.number) +
                                 " is already configured by devices[" + std::to_string(it->second) +
                                 "]");
    }
    // The range checks come before the casts, so no value is truncated.
    device.data_id = static_cast<std::uint32_t>(
        checked.Number("data_id", 0, std::numeric_limits<std::uint32_t>::max(), true));
    const Json::Value& ip = checked.Required("ip");
    if (!ip.isString() || !common::IsIpv4Address(ip.asString())) {
      checked.Fail("ip", "must be an IPv4 address such as \"192.168.1.20\", not " + Show(ip));
    }
    device.ip = ip.asString();
    // The range 1 to 65535 refuses port 0.
    device.port = static_cast<std::uint16_t>(checked.Number("port", 1, 65535, true));
    device.name = OptionalKeys(checked, device.json);
    device.metrics_registers = MetricsRegisters(checked, device.json);
    device.register_names = RegisterNamesKey(checked, device.json);
    devices.push_back(std::move(device));
  }
  return devices;
}

// Attaches a register names file to each device: its own register_names, resolved against the site
// file's folder when relative, else the run's names file, else none. Each distinct path is read
// once, and its result is shared by every device that names it.
void ReadRegisterNamesOf(std::vector<DeviceConfig>& devices, const std::string& path,
                         const std::string& run_names, metrics::RegisterSeries run_series) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::absolute(path).parent_path();
  std::map<std::string, std::shared_ptr<const names::RegisterNames>> read;
  const auto names_in = [&read](const std::string& file) {
    auto& names = read[file];
    if (!names) names = names::ReadRegisterNames(file);
    return names;
  };
  for (DeviceConfig& device : devices) {
    if (!device.register_names.empty()) {
      const fs::path file(device.register_names);
      // Example: with the site file in /etc/site, "names/x.json" becomes /etc/site/names/x.json.
      // lexically_normal makes "a/../x.json" and "x.json" the same map key, so they share one
      // read.
      device.names = names_in(file.is_absolute() ? file.string()
                                                 : (folder / file).lexically_normal().string());
    } else if (!run_names.empty()) {
      // run_names is used as given, not resolved against the folder.
      device.names = names_in(run_names);
    }
    // A device whose entry asks for named values alone, or whose run does when the entry says
    // nothing, must have names; otherwise the run is refused.
    if (device.metrics_registers.value_or(run_series) == metrics::RegisterSeries::kNamed &&
        !device.names) {
      throw RunnerError(path + ": device " + std::to_string(device.number) +
                        " is to show its named values alone (metrics_registers \"named\"), but "
                        "no register names file names them: give it \"register_names\", or run "
                        "with --register-names FILE");
    }
  }
}

}  // namespace kelvor::site
