#include "runner/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "check/record_format.h"
#include "common/descriptor_limit.h"
#include "common/descriptors.h"
#include "common/errors.h"
#include "common/files.h"
#include "history/history_store.h"
#include "http/metrics_server.h"
#include "http/web_config.h"
#include "modbus/kelvor_3_data.h"
#include "modbus/record_fields.h"
#include "site/console.h"
#include "site/controller.h"
#include "site/device_setup.h"
#include "site/metrics.h"
#include "site/plugin_library.h"
#include "site/polling.h"
#include "site/run_control.h"
#include "site/site_config.h"
#include "zkm_socket_device.h"

namespace zkm_host {

namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& path) {
  return path.empty() ? path : fs::absolute(path).lexically_normal().string();
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Summary(const DeviceRun& s) {
  std::string line = "  device " + std::to_string(s.number) + " (data id " +
                     std::to_string(s.data_id) + ", " + s.address + "): ";
  if (!s.left_out.empty()) return line + "left out, " + s.left_out;
  line += Plural(s.calls, "polling call", "polling calls") + ", " +
          Plural(s.published, "record published", "records published") + ", " +
          Plural(s.silent_calls, "call published nothing", "calls published nothing");
  if (s.failed_calls > 0) line += " (" + std::to_string(s.failed_calls) + " of them threw)";
  if (s.restored) line += "; history record restored first";
  if (!s.gone_by.empty()) line += "; " + s.gone_by;
  if (s.calls > 0 && s.published == 0) {
    line += "\n    no round completed: check that the equipment at " + s.address +
            " is reachable and answers Modbus TCP (holding registers " +
            std::to_string(kFirstRegister) + ".." + std::to_string(kLastRegister) + ")";
  } else if (s.silent_calls > 0) {
    line +=
        "\n    calls that published nothing failed to connect or to read, or found "
        "polling held back";
  }
  return line;
}

void RestoreFromHistory(ZKMSocketDevice& device, DeviceRun& state,
                        const std::vector<unsigned char>& entry, Console& console) {
  const std::string who = "device " + std::to_string(state.number);
  if (entry.size() != kRecordSize) {
    console.Out(who + ": last history entry holds " + std::to_string(entry.size()) +
                " bytes, not a " + std::to_string(kRecordSize) + "-byte record: not restored");
    return;
  }
  if (const std::uint32_t id = RecordDataId(entry.data()); id != state.data_id) {
    // The header would keep the old id: rounds do not rewrite it.
    console.Out(who + ": last history record has data id " + std::to_string(id) +
                ", the device now has " + std::to_string(state.data_id) + ": not restored");
    return;
  }
  state.restoring = true;
  std::string failure;
  int taken = 0;
  try {
    taken = device.LoadFromCache(entry.data(), static_cast<int>(entry.size()));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception that is not a std::exception";
  }
  state.restoring = false;
  if (state.metrics != nullptr) state.metrics->EndRestore();
  if (!failure.empty()) {
    console.Err("zkm-host: " + who + ": restoring the history record threw: " + failure);
  } else if (taken != 1) {
    console.Out(who + ": the device refused its last history record (LoadFromCache returned " +
                std::to_string(taken) + ")");
  }
}

void CheckRecordFile(const std::string& path, Console& console) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size % kRecordSize != 0) {
    console.Err("zkm-host: warning: the record file " + path + " already holds " +
                std::to_string(st.st_size) +
                " bytes, not whole records; records are appended "
                "after them, and `zkm-host decode` will refuse the file");
  }
}

}  // namespace

int Run(const RunOptions& options) {
  // Every device holds a connection during its round: a large site needs
  // more descriptors than the usual soft limit of 1024.
  kelvor::tools::RaiseDescriptorLimit();
  StopSignals signals;  // before any thread exists, so every thread inherits the mask
  StopFlag stop;
  std::mutex stopped_mutex;
  std::string stopped_by;  // guarded by stopped_mutex
  auto request_stop = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(stopped_mutex);
    if (stopped_by.empty()) stopped_by = why;
    stop.Set();
  };
  Console::Options console_options;
  std::atomic<Console*> console_for_gone{nullptr};
  console_options.output_gone = [&] {
    // Said where it may still be read; stopped as on SIGTERM.
    if (Console* c = console_for_gone.load()) {
      c->Err("zkm-host: standard output went away, stopping after the current round");
    }
    request_stop("the loss of standard output");
  };
  Console console(console_options);
  console_for_gone.store(&console);
  // The plug-in's lines, and anything else written to std::cout or
  // std::cerr, go through the console too: no device waits for a reader.
  console.CaptureStandardStreams();
  Wakeups wake;
  bool stopping = false;  // the watcher's thread only
  SignalWatcher watcher(signals, [&](const std::string& name) {
    if (name == "SIGHUP") {
      const std::uint64_t one = 1;
      (void)!::write(wake.reload(), &one, sizeof one);
      return;
    }
    if (!stopping) {
      stopping = true;
      console.Out("zkm-host: " + name +
                  " received, stopping after the current round (a second signal leaves at once)");
      request_stop(name);
      return;
    }
    console.Err("zkm-host: " + name + " received again, leaving without waiting for the rounds "
                "in progress");
    console.Finish(std::chrono::milliseconds(500));
    ::_exit(130);
  });

  const std::string plugin_path =
      options.plugin.empty() ? InstalledPluginPath() : Absolute(options.plugin);
  const std::string config_path = Absolute(options.config);
  const std::string site =
      options.site.empty() ? fs::path(config_path).parent_path().string() : Absolute(options.site);
  const std::string records_path = Absolute(options.record_out);
  const std::string history_path = Absolute(options.history);

  // A FIFO or a device would hold the start up (or never end a read), and
  // one file in two roles would mix records into the history or the site.
  RefuseUnlessRegular(config_path, "site configuration");
  std::vector<std::pair<std::string, std::string>> files = {{"site configuration", config_path}};
  if (!history_path.empty()) {
    RefuseUnlessRegular(history_path, "history");
    files.emplace_back("history", history_path);
  }
  if (!records_path.empty()) {
    RefuseUnlessRegular(records_path, "record file");
    files.emplace_back("record file", records_path);
  }
  RefuseSharedFiles(files);

  // Read before anything is loaded, so a wrong file is told at once.
  std::optional<WebConfig> web_config;
  if (!options.web_config.empty()) web_config = ReadWebConfig(options.web_config);

  std::optional<AddressOverride> address;
  if (options.ip) address = AddressOverride{*options.ip, *options.port};
  const std::vector<DeviceConfig> configs = ReadSiteConfig(config_path, address);
  // Each device holds a connection during its round, and the plug-in's
  // Modbus library waits on it with select(), which cannot take a descriptor
  // past FD_SETSIZE: keep all of them below it, with room for our own files.
  constexpr std::size_t kMaxDevices = FD_SETSIZE - 24;
  if (configs.size() > kMaxDevices) {
    throw RunnerError(config_path + ": " + std::to_string(configs.size()) +
                      " devices; one runner polls at most " + std::to_string(kMaxDevices) +
                      " (the Modbus library cannot wait on more connections at once): split the "
                      "site into several configurations");
  }

  // Declared in this order so that the devices go first, then the
  // providers, and the library they come from last.
  PluginLibrary library(plugin_path);
  std::vector<std::shared_ptr<Provider>> providers = library.GetProviders();
  ZKMSocketDeviceProvider& provider = SocketDeviceProvider(providers, plugin_path);

  // Listening before any device is set up reports a port in use at once;
  // requests wait in the backlog until the devices are known.
  MetricsRegistry metrics;
  std::unique_ptr<MetricsServer> metrics_server;
  if (options.metrics) {
    MetricsServerOptions server_options;
    server_options.max_connections = options.metrics_max_connections;
    if (web_config) server_options.web = &*web_config;
    metrics_server = std::make_unique<MetricsServer>(options.metrics->first,
                                                     options.metrics->second, server_options);
  }

  // Opened only once the plug-in is known to load, so a failed start leaves
  // no new files behind.
  std::unique_ptr<HistoryStore> history;
  if (!history_path.empty()) {
    HistoryOptions history_options;
    history_options.max_bytes = options.history_max_mb << 20;
    history_options.ignore_damage = options.history_ignore_damage;
    history_options.message = [&console](const std::string& m) { console.Err("zkm-host: " + m); };
    history = HistoryStore::Open(history_path, std::move(history_options));
  }
  std::unique_ptr<AppendFile> records;
  if (!records_path.empty()) {
    CheckRecordFile(records_path, console);
    records = std::make_unique<AppendFile>(records_path, "record file");
  }
  auto controller = std::make_shared<RunnerController>(console, records.get(), history.get());

  if (::chdir(site.c_str()) != 0) {
    throw RunnerError("cannot run in the site folder " + site + ": " + std::strerror(errno));
  }
  console.Out("zkm-host: plug-in " + plugin_path + ", site folder " + site + ", " +
              Plural(configs.size(), "device", "devices"));

  PollPlan plan;
  plan.calls = options.calls;
  plan.interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.interval_seconds));

  // One device of the site: declared so that its thread goes before it.
  struct Slot {
    DeviceConfig config;
    DeviceRun state;
    std::unique_ptr<ZKMSocketDevice> device;
    StopFlag stop;
    std::thread poller;
  };
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<DeviceRun> gone;  // devices a reload removed, for the summary
  std::uint64_t pollers_started = 0;

  // create, Init, InitSetting; false when the device is left out.
  auto set_up = [&](Slot& slot) {
    const DeviceConfig& config = slot.config;
    DeviceRun& state = slot.state;
    state.number = config.number;
    state.data_id = config.data_id;
    state.address = config.ip + ":" + std::to_string(config.port);
    const std::string who = "device " + std::to_string(config.number);
    SetUpDevice result = SetUp(provider, controller, config.number, config.json, site,
                               [&](ZKMSocketDevice& device) { controller->Track(device, state); });
    slot.device = std::move(result.device);
    if (!result.init_accepted) {
      console.Err("zkm-host: warning: " + who + ": Init did not accept every key");
    }
    if (!result.failed_step.empty()) {
      console.Err("zkm-host: " + who + ": " + result.failed_step +
                  " failed, the device is left out: " + result.why);
      state.left_out = result.failed_step + " failed";
      if (slot.device) controller->Forget(*slot.device);
      slot.device.reset();
      return false;
    }
    console.Out(who + ": " + slot.device->DeviceType() + ", data id " +
                std::to_string(slot.device->DataId()) + ", polled at " + state.address);
    if (metrics_server) state.metrics = &metrics.Add({state.number, state.data_id, state.address});
    return true;
  };
  // Each device on its own beat within the interval (unless --spread off),
  // counted from when polling began; its first call the first beat from
  // `from` on.
  std::chrono::steady_clock::time_point epoch;
  auto start_polling = [&](Slot& slot, std::chrono::steady_clock::time_point from) {
    stop.Link(slot.stop);
    ++pollers_started;
    PollPlan own = plan;
    const double fraction =
        options.spread ? SpreadFraction(slot.config.number, slot.config.ip, slot.config.port) : 0;
    own.first_call = FirstCall(epoch, plan.interval, fraction, from);
    slot.poller = std::thread([&wake, own, &console, &slot] {
      PollDevice(*slot.device, slot.state, own, slot.stop, console);
      const std::uint64_t one = 1;
      (void)!::write(wake.done(), &one, sizeof one);
    });
  };
  // Ends a device's polling after its round and destroys it.
  auto take_down = [&](Slot& slot, const std::string& why) {
    slot.stop.Set();
    if (slot.poller.joinable()) slot.poller.join();
    stop.Unlink(slot.stop);
    if (slot.device) {
      controller->Forget(*slot.device);
      slot.device.reset();  // through the virtual destructor, in the plug-in's code
    }
    if (slot.state.metrics != nullptr) metrics.Remove(slot.state.metrics);
    slot.state.metrics = nullptr;
    slot.state.gone_by = why;
    gone.push_back(slot.state);
  };

  std::size_t running = 0;
  for (const DeviceConfig& config : configs) {
    slots.push_back(std::make_unique<Slot>());
    Slot& slot = *slots.back();
    slot.config = config;
    if (stop.IsSet()) {
      slot.state.number = config.number;
      slot.state.data_id = config.data_id;
      slot.state.address = config.ip + ":" + std::to_string(config.port);
      slot.state.left_out = "not set up (the run was stopped)";
      continue;
    }
    if (set_up(slot)) ++running;
  }
  if (running == 0 && !stop.IsSet()) {
    throw RunnerError("no device could be set up; nothing to poll");
  }
  metrics.SetReload(true, std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
  if (metrics_server) {
    metrics.CountDroppedLines([&console] { return console.dropped(); });
    metrics_server->Start([&metrics] { return metrics.Render(); });
    console.Out("zkm-host: metrics at " + metrics_server->scheme() + "://" +
                metrics_server->endpoint() + "/metrics");
  }

  for (auto& slot : slots) {
    if (!history || stop.IsSet()) break;
    if (!slot->device) continue;
    const auto entry = history->LastEntries().find(slot->state.number);
    if (entry == history->LastEntries().end()) continue;
    RestoreFromHistory(*slot->device, slot->state, entry->second, console);
  }

  std::ostringstream interval;
  interval << options.interval_seconds;
  console.Out("zkm-host: polling " + Plural(running, "device", "devices") + " every " +
              interval.str() + " s" +
              (plan.calls ? ", " + Plural(*plan.calls, "call", "calls") + " each"
                           : ", until SIGINT or SIGTERM"));
  epoch = std::chrono::steady_clock::now();
  for (auto& slot : slots) {
    if (slot->device) start_polling(*slot, epoch);
  }

  // SIGHUP: the site file, and the web configuration file if one was given,
  // are read again. Devices that are new are set up, devices no longer there
  // are taken down after their round, devices whose entry changed are taken
  // down and set up anew; the others poll on. A file that cannot be used, or
  // a web configuration whose certificate cannot be, changes nothing.
  auto reload = [&] {
    console.Out("zkm-host: SIGHUP received, reading the site configuration " + config_path +
                " again");
    std::vector<DeviceConfig> fresh;
    try {
      RefuseUnlessRegular(config_path, "site configuration");
      fresh = ReadSiteConfig(config_path, address);
      if (fresh.size() > kMaxDevices) {
        throw RunnerError(config_path + ": " + std::to_string(fresh.size()) +
                          " devices; one runner polls at most " + std::to_string(kMaxDevices));
      }
      // Last: once the metrics server has taken it, nothing can fail.
      if (!options.web_config.empty()) {
        const WebConfig web = ReadWebConfig(options.web_config);
        if (metrics_server) metrics_server->Reload(web);
        console.Out("zkm-host: web configuration " + options.web_config + " read again");
      }
    } catch (const std::exception& e) {
      console.Err("zkm-host: reload failed, the devices poll on as they were: " +
                  std::string(e.what()));
      metrics.SetReload(false, 0);
      return;
    }
    auto same = [](const DeviceConfig& a, const DeviceConfig& b) {
      return a.data_id == b.data_id && a.ip == b.ip && a.port == b.port && a.json == b.json;
    };
    std::size_t added = 0, removed = 0, changed = 0, unchanged = 0;
    std::vector<std::unique_ptr<Slot>> kept;
    std::vector<const DeviceConfig*> to_set_up;
    for (auto& slot : slots) {
      const auto match = std::find_if(fresh.begin(), fresh.end(), [&](const DeviceConfig& c) {
        return c.number == slot->config.number;
      });
      if (match == fresh.end()) {
        take_down(*slot, "removed by a reload");
        ++removed;
      } else if (!same(*match, slot->config)) {
        take_down(*slot, "changed by a reload and set up anew");
        to_set_up.push_back(&*match);
        ++changed;
      } else {
        kept.push_back(std::move(slot));
        ++unchanged;
      }
    }
    for (const DeviceConfig& config : fresh) {
      const bool known = std::any_of(kept.begin(), kept.end(), [&](const auto& slot) {
        return slot->config.number == config.number;
      }) || std::find(to_set_up.begin(), to_set_up.end(), &config) != to_set_up.end();
      if (!known) {
        to_set_up.push_back(&config);
        ++added;
      }
    }
    slots = std::move(kept);
    for (const DeviceConfig* config : to_set_up) {
      slots.push_back(std::make_unique<Slot>());
      Slot& slot = *slots.back();
      slot.config = *config;
      if (set_up(slot)) start_polling(slot, std::chrono::steady_clock::now());
    }
    metrics.SetReload(true, std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
    console.Out("zkm-host: site reloaded: " + std::to_string(added) + " added, " +
                std::to_string(removed) + " removed, " + std::to_string(changed) + " changed, " +
                std::to_string(unchanged) + " unchanged");
  };

  // Until every poller has ended (its calls done, or the run stopped).
  for (std::uint64_t finished = 0; finished < pollers_started;) {
    pollfd fds[2] = {{wake.done(), POLLIN, 0}, {wake.reload(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;  // EINTR
    std::uint64_t n = 0;
    if ((fds[0].revents & POLLIN) && ::read(wake.done(), &n, sizeof n) == sizeof n) finished += n;
    if ((fds[1].revents & POLLIN) && ::read(wake.reload(), &n, sizeof n) == sizeof n &&
        !stop.IsSet()) {
      reload();
    }
  }
  for (auto& slot : slots) {
    if (slot->poller.joinable()) slot->poller.join();
    stop.Unlink(slot->stop);
  }
  // What is still queued is stored before the summary says the run is over.
  if (history) history->Close();

  std::string summary = "zkm-host: summary";
  {
    std::lock_guard<std::mutex> lock(stopped_mutex);
    if (!stopped_by.empty()) summary += " (stopped by " + stopped_by + ")";
  }
  summary += ":";
  for (const DeviceRun& s : gone) summary += "\n" + Summary(s);
  for (const auto& slot : slots) summary += "\n" + Summary(slot->state);
  if (const std::uint64_t dropped = console.dropped(); dropped > 0) {
    summary += "\n  " + Plural(dropped, "output line", "output lines") +
               " dropped: standard output or standard error was not read fast enough";
  }
  console.Out(summary);

  for (auto& slot : slots) {
    if (!slot->device) continue;
    controller->Forget(*slot->device);
    slot->device.reset();  // through the virtual destructor, in the plug-in's code
  }
  watcher.Stop();
  // Queued lines get a few seconds to be written; then the run ends anyway.
  console.Finish(std::chrono::seconds(3));
  return 0;
}

}  // namespace zkm_host
