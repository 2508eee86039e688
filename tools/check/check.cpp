#include "check/check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include <json/value.h>

#include "common/errors.h"
#include "common/null_buffer.h"
#include "modbus/kelvor_3_data.h"
#include "modbus/register_map.h"
#include "probe/modbus_connection.h"
#include "probe/register_reader.h"
#include "site/device_setup.h"
#include "site/plugin_library.h"
#include "zkm_controller.h"
#include "zkm_socket_device.h"

namespace zkm_host {

namespace {

using probe::Clock;
using probe::LibraryTimeouts;
using probe::Seconds;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Counts what the device publishes; nothing else of the host is needed.
class CheckController : public ZKMController {
 public:
  void OnSendSP(ZKMVDevice&, int data_id, const unsigned char*, unsigned int length,
                bool) override {
    ++published;
    last_data_id = data_id;
    last_length = length;
  }
  int published = 0;
  int last_data_id = 0;
  unsigned int last_length = 0;
};

// One polling round through the plug-in, as a host runs it: create, Init,
// InitSetting (mode 0: no signal file to look for), one RefreshStatus.
struct PluginRound {
  bool completed = false;
  double milliseconds = 0;
};

PluginRound RunPluginRound(const std::string& plugin_path, const CheckOptions& options) {
  PluginLibrary library(plugin_path);
  std::vector<std::shared_ptr<Provider>> providers = library.GetProviders();
  ZKMSocketDeviceProvider& provider = SocketDeviceProvider(providers, plugin_path);
  auto host = std::make_shared<CheckController>();
  PluginRound round;
  {
    Json::Value config;
    config["data_id"] = 0;
    config["ip"] = options.ip;
    config["port"] = options.port;
    config["appSetting"]["b_mode"] = 0;
    kelvor::tools::QuietCout quiet;  // the plug-in's diagnostic lines are not part of the report
    SetUpDevice set_up = SetUp(provider, host, /*number=*/1, config, ".");
    if (!set_up.failed_step.empty()) {
      throw RunnerError("the plug-in's device could not be set up: " + set_up.failed_step +
                        " failed: " + set_up.why);
    }
    std::unique_ptr<ZKMSocketDevice> device = std::move(set_up.device);
    const auto start = Clock::now();
    device->RefreshStatus();
    round.milliseconds = Milliseconds(Clock::now() - start);
  }
  round.completed = host->published == 1 && host->last_data_id == kKelvor3DataId &&
                    host->last_length == kRecordSize;
  return round;
}

// ---- the map read ----

// A server that answers every request slowly would keep the check busy
// for most of an hour; after this many slow requests the read stops.
constexpr std::size_t kMaxSlowRequests = 10;

struct SlowRequest {
  const RegisterEntry* entry;
  std::size_t value;  // from 1, in map order
  Clock::duration took;
};

struct MapRead {
  bool connected = false;
  std::string failure;  // empty: the whole map was read
  double connect_ms = 0;
  std::size_t values_read = 0, registers_read = 0;
  const RegisterEntry* failed_at = nullptr;
  std::vector<double> latencies_ms;  // of the requests that succeeded
  std::vector<SlowRequest> slow;     // answered, but slower than the response timeout
  bool stopped_slow = false;         // stopped after kMaxSlowRequests slow requests
  Clock::duration elapsed{};         // of the requests made
  LibraryTimeouts timeouts;
};

MapRead ReadMap(const CheckOptions& options) {
  MapRead read;
  read.timeouts = probe::DefaultTimeouts();
  probe::Socket socket;
  const auto start = Clock::now();
  if (probe::ConnectResult c = probe::Connect(options.ip, options.port, read.timeouts, socket);
      !c.ok()) {
    read.failure = std::move(c.failure);
    return read;
  }
  read.connect_ms = Milliseconds(Clock::now() - start);
  read.connected = true;
  read.latencies_ms.reserve(kRegisterMap.size());
  probe::RegisterReader reader(socket.fd(), read.timeouts);
  const auto first_request = Clock::now();
  for (const RegisterEntry& entry : kRegisterMap) {
    const auto sent = Clock::now();
    probe::ReadResult result = reader.Read(entry);
    const auto answered = Clock::now();
    if (!result.ok()) {
      read.failure = std::move(result.failure);
      read.failed_at = &entry;
      break;
    }
    read.latencies_ms.push_back(Milliseconds(answered - sent));
    ++read.values_read;
    read.registers_read += entry.count;
    if (answered - sent > read.timeouts.response) {
      read.slow.push_back({&entry, read.values_read, answered - sent});
      if (read.slow.size() == kMaxSlowRequests && read.values_read < kRegisterMap.size()) {
        read.stopped_slow = true;
        break;
      }
    }
  }
  read.elapsed = Clock::now() - first_request;
  return read;
}

std::string RegisterText(const RegisterEntry& e) {
  std::string text = std::to_string(e.start);
  if (e.count == 2) text += ".." + std::to_string(e.start + 1);
  return text;
}

// The value at rank ceil(p * n) of the sorted sample (nearest rank).
double Percentile(const std::vector<double>& sorted, double p) {
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * sorted.size()));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

// Prints what the map read found and the verdict; returns the exit status.
int ReportMapRead(const MapRead& read, bool round_completed, const std::string& endpoint,
                  std::ostream& out) {
  const unsigned first_register = kRegisterMap.front().start;
  const unsigned last_register = kRegisterMap.back().start + kRegisterMap.back().count - 1u;
  const std::string over_timeout =
      "longer than the library's " + Seconds(read.timeouts.response) + " response timeout";
  if (!read.connected) {
    out << "connection: failed: " << read.failure << "; no register read\n";
  } else {
    out << "connection: " << Fixed(read.connect_ms, 2) << " ms\n";
    for (const SlowRequest& slow : read.slow) {
      out << "slow request: register " << RegisterText(*slow.entry) << " (value " << slow.value
          << " of " << kRegisterMap.size() << ") took " << Seconds(slow.took) << ", "
          << over_timeout << "\n";
    }
    if (read.stopped_slow) {
      const double minutes = std::chrono::duration<double>(read.elapsed).count() /
                             static_cast<double>(read.values_read) *
                             static_cast<double>(kRegisterMap.size()) / 60.0;
      out << "map read: stopped after register " << RegisterText(*read.slow.back().entry)
          << " (value " << read.values_read << " of " << kRegisterMap.size() << "): "
          << read.slow.size() << " requests took " << over_timeout
          << "; at this pace the whole map would take about " << Fixed(minutes, 1)
          << " min; " << read.values_read << " values (" << read.registers_read
          << " registers) read well-formed until then\n";
    } else if (read.failed_at == nullptr) {
      out << "map read: all " << read.values_read << " values (" << read.registers_read
          << " registers, " << first_register << ".." << last_register << ") read\n";
    } else {
      out << "map read: failed at register " << RegisterText(*read.failed_at) << " (value "
          << read.values_read + 1 << " of " << kRegisterMap.size() << "): " << read.failure
          << "; " << read.values_read << " values (" << read.registers_read
          << " registers) read fine before it\n";
    }
  }
  if (!read.latencies_ms.empty()) {
    std::vector<double> sorted = read.latencies_ms;
    std::sort(sorted.begin(), sorted.end());
    out << "latency per request (" << sorted.size() << " answered): median "
        << Fixed(Percentile(sorted, 0.5), 3) << " ms, 99th percentile "
        << Fixed(Percentile(sorted, 0.99), 3) << " ms, maximum " << Fixed(sorted.back(), 3)
        << " ms\n";
  }

  const bool whole = read.connected && read.failed_at == nullptr && !read.stopped_slow;
  if (round_completed && whole && read.slow.empty()) {
    out << "verdict: OK: the plug-in completed a round and the register map reads whole\n";
    return 0;
  }
  if (round_completed && whole) {
    std::string registers;
    for (const SlowRequest& slow : read.slow) {
      registers += (registers.empty() ? "" : ", ") + std::to_string(slow.entry->start);
    }
    out << "verdict: WARN: the plug-in completed a round and the register map reads whole, but "
        << read.slow.size() << (read.slow.size() == 1 ? " request" : " requests") << " took "
        << over_timeout << " (register" << (read.slow.size() == 1 ? " " : "s ") << registers
        << "); every polling round waits for them\n";
    return 0;
  }
  std::string why;
  if (!read.connected) {
    why = "cannot connect to " + endpoint + ": " + read.failure;
  } else if (read.stopped_slow) {
    why = "the equipment answers too slowly: " + std::to_string(read.slow.size()) +
          " requests took " + over_timeout + " (the first at register " +
          std::to_string(read.slow.front().entry->start) +
          "); the map read stopped at register " +
          std::to_string(read.slow.back().entry->start) + " and no plug-in round was run";
  } else if (!whole) {
    why = "register " + std::to_string(read.failed_at->start) + ": " + read.failure;
  } else {
    why = "the map reads whole now, but the plug-in's round did not complete; the equipment "
          "may fail intermittently: run the check again";
  }
  out << "verdict: FAIL: " << why << "\n";
  return 1;
}

}  // namespace

int RunCheck(const CheckOptions& options, std::ostream& out) {
  const std::string plugin = options.plugin.empty() ? InstalledPluginPath() : options.plugin;
  const std::string endpoint = options.ip + ":" + std::to_string(options.port);
  out << "zkm-host check: equipment " << endpoint << ", plug-in " << plugin << "\n";

  // The map read goes first, though reported second: when it finds the
  // equipment too slow to read whole in reasonable time, a round through
  // the plug-in (which cannot be cut short) would be as slow, and is not run.
  const MapRead read = ReadMap(options);
  bool round_completed = false;
  if (read.stopped_slow) {
    out << "plug-in round: not run: the equipment answers too slowly (see the map read)\n";
  } else {
    const PluginRound round = RunPluginRound(plugin, options);
    if (round.completed) {
      out << "plug-in round: completed in " << Fixed(round.milliseconds, 1)
          << " ms, record " << kKelvor3DataId << " published\n";
    } else {
      out << "plug-in round: no record published after " << Fixed(round.milliseconds, 1)
          << " ms (the plug-in says nothing about why; see the map read)\n";
    }
    round_completed = round.completed;
  }
  return ReportMapRead(read, round_completed, endpoint, out);
}

}  // namespace zkm_host
