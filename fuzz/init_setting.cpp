// Settings from a site: arbitrary configuration JSON and signal-file text.
//
// Input: one flag byte, then the configuration JSON, a NUL byte, and the
// signal file. Flags (bits):
//   0-1  where the signal file goes: ini/kelvor_3.ini, ini/<data id>.ini,
//        ini/brisel/kelvor_3.ini, ini/<data id>.yaml (found but not read)
//   2    no signal file at all
//   3    analog report settings for every signal's generic id
//   4    read the settings a second time after the rounds
// The configuration's member "data" (numbers only) stands in for the current
// signal values that a device type's GenJsonData hook would provide, so the
// loaded maps are evaluated by the two rounds that follow.
//
// Configuration errors are the device's documented answer to a bad site
// (jsoncpp's and Boost property_tree's exceptions reach the host); anything
// else escaping, a crash or a sanitizer report is a finding.
//
// The target works in a temporary site folder that it makes its working
// directory: give libFuzzer absolute paths for corpora and artifacts.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <boost/property_tree/exceptions.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "device/evaluation.h"
#include "device/kelvor_3.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::uint32_t kDataId = 7001;
const char* const kSignalPaths[] = {"ini/kelvor_3.ini", "ini/7001.ini",
                                    "ini/brisel/kelvor_3.ini", "ini/7001.yaml"};

std::string site_folder;

void EnterSiteFolder() {
  if (!site_folder.empty()) return;
  char tmpl[] = "/tmp/kelvor-fuzz-site-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  site_folder = tmpl;
  std::filesystem::create_directories(site_folder + "/ini/brisel");
  std::filesystem::current_path(site_folder);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(site_folder, ec);
  });
}

bool ParseConfig(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {  // nesting past the reader's limit
    return false;
  }
}

// Only numbers: a signal value that is text is a device type's hook
// misbehaving, not something a site can send.
Json::Value SignalValues(const Json::Value& config) {
  Json::Value values(Json::objectValue);
  if (!config.isObject()) return values;
  const Json::Value& data = config["data"];
  if (!data.isObject()) return values;
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (it->isNumeric()) values[it.name()] = *it;
  }
  return values;
}

void AddReportSettings(kelvor_3& device) {
  for (const auto& [key, signal] : device.ai_signal_map_) {
    const auto generic = GenericId(signal.first);
    if (!generic) continue;
    ZKMVDevice::BAOSetting& s = device.bao_setting_map_[*generic];
    s.delta_enabled = s.percent_enabled = s.interval_enabled = true;
    s.delta = 0.5f;
    s.percent = 10;
    s.interval_minutes = 1;
  }
}

bool ReadSettings(kelvor_3& device, const Json::Value& config) {
  try {
    device.InitSetting(config);
    return true;
  } catch (const Json::Exception&) {
  } catch (const boost::property_tree::ptree_error&) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  EnterSiteFolder();
  const unsigned flags = data[0];
  const char* begin = reinterpret_cast<const char*>(data + 1);
  const char* end = reinterpret_cast<const char*>(data + size);
  const char* split = std::find(begin, end, '\0');
  const std::string json_text(begin, split);
  const std::string ini_text = split == end ? std::string() : std::string(split + 1, end);

  for (const char* path : kSignalPaths) ::unlink(path);
  if ((flags & 4) == 0) {
    std::ofstream(kSignalPaths[flags & 3], std::ios::binary) << ini_text;
  }

  Json::Value config(Json::objectValue);
  if (!ParseConfig(json_text, config)) config = Json::Value(Json::objectValue);

  fuzz::QuietCout quiet;
  auto host = std::make_shared<fuzz::CountingController>();
  kelvor_3 device;
  Json::Value init;
  init["data_id"] = kDataId;
  init["ip"] = "127.0.0.1";
  init["port"] = 502;
  device.Init(host, /*number=*/1, init);

  ReadSettings(device, config);
  // The header is written before anything of the site is read.
  std::uint32_t header = 0;
  std::memcpy(&header, &device.data_, sizeof header);
  FUZZ_EXPECT(header == kDataId);

  device.json_data_ = SignalValues(config);
  if (flags & 8) AddReportSettings(device);
  // Two rounds: the second sees the alarm states the first one left.
  for (int round = 1; round <= 2; ++round) {
    device.RoundDone();
    FUZZ_EXPECT(host->published == round && host->history_saves == round);
    FUZZ_EXPECT(host->last_data_id == kKelvor3DataId);
    FUZZ_EXPECT(host->last_record.size() == sizeof device.data_);
  }
  if (flags & 16) {
    ReadSettings(device, config);
    device.RoundDone();
  }
  return 0;
}
