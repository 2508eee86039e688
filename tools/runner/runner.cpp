#include "runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "console.h"
#include "controller.h"
#include "descriptors.h"
#include "errors.h"
#include "files.h"
#include "history_store.h"
#include "kelvor_3_data.h"
#include "metrics.h"
#include "metrics_server.h"
#include "plugin_library.h"
#include "record_format.h"
#include "site_config.h"
#include "web_config.h"
#include "zkm_socket_device.h"

namespace zkm_host {

namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& path) {
  return path.empty() ? path : fs::absolute(path).lexically_normal().string();
}

// SIGINT and SIGTERM are blocked in every thread of the process and read
// from a descriptor by a thread of their own, from the start of the run to
// its end, so a stop request is taken at any moment and never interrupts a
// device in the middle of a round or of a file write.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A reload request must not end the run (its default action would).
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    fd_ = MoveAboveSelectRange(signalfd(-1, &set_, SFD_CLOEXEC));
    if (fd_ < 0) throw RunnerError(std::string("signalfd: ") + std::strerror(errno));
  }
  ~StopSignals() {
    ::close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }
  // The name of the signal that arrived.
  std::string Read() const {
    signalfd_siginfo info{};
    if (::read(fd_, &info, sizeof info) != sizeof info) return "a signal";
    switch (info.ssi_signo) {
      case SIGINT: return "SIGINT";
      case SIGHUP: return "SIGHUP";
      default: return "SIGTERM";
    }
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  int fd_ = -1;
};

class StopFlag {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }
  // False when stopped before the time came.
  bool WaitUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !cv_.wait_until(lock, when, [this] { return stop_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// Reads the signals on a thread of its own for the whole run: `on` gets each
// signal's name.
class SignalWatcher {
 public:
  SignalWatcher(const StopSignals& signals, std::function<void(const std::string& name)> on)
      : quit_(MoveAboveSelectRange(eventfd(0, EFD_CLOEXEC))) {
    if (quit_ < 0) throw RunnerError(std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this, &signals, on = std::move(on)] {
      for (;;) {
        pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {quit_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & POLLIN) on(signals.Read());
      }
    });
  }
  ~SignalWatcher() {
    Stop();
    ::close(quit_);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(quit_, &one, sizeof one);
    thread_.join();
  }

 private:
  int quit_;
  std::thread thread_;
};

struct PollPlan {
  std::optional<std::uint64_t> rounds;
  std::chrono::steady_clock::duration interval;
};

void PollDevice(ZKMSocketDevice& device, DeviceState& state, const PollPlan& plan, StopFlag& stop,
                Console& console) {
  for (std::uint64_t n = 1; !plan.rounds || n <= *plan.rounds; ++n) {
    if (stop.IsSet()) break;
    const auto start = std::chrono::steady_clock::now();
    state.round = n;
    state.call_start = start;
    const std::uint64_t published_before = state.published;
    std::string failure;
    try {
      device.RefreshStatus();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "an exception that is not a std::exception";
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ++state.calls;
    if (state.published == published_before) ++state.silent_calls;
    if (state.metrics != nullptr) {
      state.metrics->EndPollingCall(state.published != published_before, took);
    }
    if (!failure.empty()) {
      ++state.failed_calls;
      console.Err("zkm-host: device " + std::to_string(state.number) + ": polling call " +
                  std::to_string(n) + " threw: " + failure);
    }
    if (plan.rounds && n == *plan.rounds) break;
    if (!stop.WaitUntil(start + plan.interval)) break;
  }
}

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Summary(const DeviceState& s) {
  std::string line = "  device " + std::to_string(s.number) + " (data id " +
                     std::to_string(s.data_id) + ", " + s.address + "): ";
  if (!s.left_out.empty()) return line + "left out, " + s.left_out;
  line += Plural(s.calls, "polling call", "polling calls") + ", " +
          Plural(s.published, "record published", "records published") + ", " +
          Plural(s.silent_calls, "call published nothing", "calls published nothing");
  if (s.failed_calls > 0) line += " (" + std::to_string(s.failed_calls) + " of them threw)";
  if (s.restored) line += "; history record restored first";
  if (s.calls > 0 && s.published == 0) {
    line += "\n    no round completed: check that the equipment at " + s.address +
            " is reachable and answers Modbus TCP (holding registers 836..1619)";
  } else if (s.silent_calls > 0) {
    line +=
        "\n    calls that published nothing failed to connect or to read, or found "
        "polling held back";
  }
  return line;
}

void RestoreFromHistory(ZKMSocketDevice& device, DeviceState& state,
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
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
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
  bool stopping = false;  // the watcher's thread only
  SignalWatcher watcher(signals, [&](const std::string& name) {
    if (name == "SIGHUP") {
      console.Err("zkm-host: SIGHUP received: this zkm-host does not reload its site file; "
                  "restart it to apply a change (polling goes on)");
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
  std::vector<DeviceState> states(configs.size());
  std::vector<std::unique_ptr<ZKMSocketDevice>> devices(configs.size());

  if (::chdir(site.c_str()) != 0) {
    throw RunnerError("cannot run in the site folder " + site + ": " + std::strerror(errno));
  }
  console.Out("zkm-host: plug-in " + plugin_path + ", site folder " + site + ", " +
              Plural(configs.size(), "device", "devices"));

  std::size_t running = 0;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const DeviceConfig& config = configs[i];
    DeviceState& state = states[i];
    state.number = config.number;
    state.data_id = config.data_id;
    state.address = config.ip + ":" + std::to_string(config.port);
    if (stop.IsSet()) {
      state.left_out = "not set up (the run was stopped)";
      continue;
    }
    const std::string who = "device " + std::to_string(config.number);
    auto leave_out = [&](const std::string& step, const std::string& why) {
      console.Err("zkm-host: " + who + ": " + step + " failed, the device is left out: " + why);
      state.left_out = step + " failed";
      if (devices[i]) controller->Forget(*devices[i]);
      devices[i].reset();
    };
    std::string step = "create";
    try {
      devices[i].reset(provider.create());
      if (!devices[i]) {
        leave_out(step, "the provider returned no device");
        continue;
      }
      controller->Track(*devices[i], state);
      step = "Init";
      if (devices[i]->Init(controller, config.number, config.json) != 1) {
        console.Err("zkm-host: warning: " + who + ": Init did not accept every key");
      }
      step = "InitSetting";
      // The plug-in would wait for ever on a FIFO as its signal file.
      const std::string signal_file =
          SignalFileRead(site, devices[i]->DataId(), devices[i]->DeviceType());
      if (!signal_file.empty()) RefuseUnlessRegular(signal_file, "signal file");
      devices[i]->InitSetting(config.json);
    } catch (const std::exception& e) {
      leave_out(step, e.what());
      continue;
    } catch (...) {
      leave_out(step, "an exception that is not a std::exception");
      continue;
    }
    ++running;
    console.Out(who + ": " + devices[i]->DeviceType() + ", data id " +
                std::to_string(devices[i]->DataId()) + ", polled at " + state.address);
    if (metrics_server) state.metrics = &metrics.Add({state.number, state.data_id, state.address});
  }
  if (running == 0 && !stop.IsSet()) {
    throw RunnerError("no device could be set up; nothing to poll");
  }
  if (metrics_server) {
    metrics.CountDroppedLines([&console] { return console.dropped(); });
    metrics_server->Start([&metrics] { return metrics.Render(); });
    console.Out("zkm-host: metrics at " + metrics_server->scheme() + "://" +
                metrics_server->endpoint() + "/metrics");
  }

  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (!devices[i]) continue;
    if (!history || stop.IsSet()) break;
    const auto entry = history->LastEntries().find(states[i].number);
    if (entry == history->LastEntries().end()) continue;
    RestoreFromHistory(*devices[i], states[i], entry->second, console);
  }

  PollPlan plan;
  plan.rounds = options.rounds;
  plan.interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.interval_seconds));
  std::ostringstream interval;
  interval << options.interval_seconds;
  console.Out("zkm-host: polling " + Plural(running, "device", "devices") + " every " +
              interval.str() + " s" +
              (plan.rounds ? ", " + Plural(*plan.rounds, "call", "calls") + " each"
                           : ", until SIGINT or SIGTERM"));

  std::vector<std::thread> pollers;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    if (!devices[i]) continue;
    pollers.emplace_back(
        [&, i] { PollDevice(*devices[i], states[i], plan, stop, console); });
  }
  for (auto& t : pollers) t.join();
  // What is still queued is stored before the summary says the run is over.
  if (history) history->Close();

  std::string summary = "zkm-host: summary";
  {
    std::lock_guard<std::mutex> lock(stopped_mutex);
    if (!stopped_by.empty()) summary += " (stopped by " + stopped_by + ")";
  }
  summary += ":";
  for (const DeviceState& s : states) summary += "\n" + Summary(s);
  if (const std::uint64_t dropped = console.dropped(); dropped > 0) {
    summary += "\n  " + Plural(dropped, "output line", "output lines") +
               " dropped: standard output or standard error was not read fast enough";
  }
  console.Out(summary);

  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i]) continue;
    controller->Forget(*devices[i]);
    devices[i].reset();  // through the virtual destructor, in the plug-in's code
  }
  watcher.Stop();
  // Queued lines get a few seconds to be written; then the run ends anyway.
  console.Finish(std::chrono::seconds(3));
  return 0;
}

}  // namespace zkm_host
