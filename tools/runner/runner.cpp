#include "runner/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/descriptor_limit.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/plural.h"
#include "console/console.h"
#include "history/history_database.h"
#include "history/history_store.h"
#include "http/metrics_server.h"
#include "http/web_config.h"
#include "metrics/metrics.h"
#include "metrics/process_metrics.h"
#include "record/kelvor_3_data.h"
#include "runner/build_libraries.h"
#include "runner/service_notify.h"
#include "site/controller.h"
#include "site/plugin_library.h"
#include "site/run_control.h"
#include "site/site.h"
#include "site/site_config.h"
#include "status/status_pages.h"

namespace zkm_host {

using kelvor::common::AppendFile;
using kelvor::common::ConfigurationError;
using kelvor::common::Plural;
using kelvor::common::RefuseSharedFiles;
using kelvor::common::RefuseUnlessRegular;
using kelvor::common::RunnerError;
using kelvor::history::HistoryOptions;
using kelvor::history::HistoryStore;
using kelvor::history::HistoryWriteError;
using kelvor::http::MetricsServer;
using kelvor::http::MetricsServerOptions;
using kelvor::http::ReadWebConfig;
using kelvor::http::WebConfig;
using kelvor::site::AddressOverride;
using kelvor::site::CheckSiteSize;
using kelvor::console::Console;
using kelvor::site::DeviceConfig;
using kelvor::site::InstalledPluginPath;
using kelvor::console::LogLevel;
using kelvor::metrics::MetricsRegistry;
using kelvor::site::PluginLibrary;
using kelvor::site::ReadRegisterNamesOf;
using kelvor::site::ReadSiteConfig;
using kelvor::site::RunnerController;
using kelvor::metrics::SampleProcess;
using kelvor::metrics::ShownHistory;
using kelvor::site::SignalWatcher;
using kelvor::site::Site;
using kelvor::site::SiteOptions;
using kelvor::site::SiteTurn;
using kelvor::site::SocketDeviceProvider;
using kelvor::site::StopRequest;
using kelvor::site::StopSignals;
using kelvor::site::Wakeups;
using kelvor::status::RunnerFacts;
using kelvor::status::StatusRoute;

namespace {

namespace fs = std::filesystem;

std::string Absolute(const std::string& path) {
  return path.empty() ? path : fs::absolute(path).lexically_normal().string();
}

// Where a run reads and writes, made absolute before the runner changes
// into the site folder.
struct RunPaths {
  std::string plugin;
  std::string config;
  std::string site;
  std::string records;  // empty: none
  std::string history;  // empty: none
  std::string web_config;  // empty: none; read again by every reload
};

RunPaths CheckedPaths(const RunOptions& options) {
  RunPaths p;
  p.plugin = options.plugin.empty() ? InstalledPluginPath() : Absolute(options.plugin);
  p.config = Absolute(options.config);
  p.site =
      options.site.empty() ? fs::path(p.config).parent_path().string() : Absolute(options.site);
  p.records = Absolute(options.record_out);
  p.history = Absolute(options.history);
  p.web_config = Absolute(options.web_config);
  // A FIFO or a device would hold the start up (or never end a read), and
  // one file in two roles would mix records into the history or the site.
  RefuseUnlessRegular(p.config, "site configuration");
  std::vector<std::pair<std::string, std::string>> files = {{"site configuration", p.config}};
  if (!p.history.empty()) {
    RefuseUnlessRegular(p.history, "history");
    files.emplace_back("history", p.history);
  }
  if (!p.records.empty()) {
    RefuseUnlessRegular(p.records, "record file");
    files.emplace_back("record file", p.records);
  }
  RefuseSharedFiles(files);
  return p;
}

std::optional<AddressOverride> AddressOf(const RunOptions& options) {
  if (!options.ip) return std::nullopt;
  return AddressOverride{*options.ip, *options.port};
}

// The site file and the register names files it and the options name.
std::vector<DeviceConfig> ReadSite(const std::string& path,
                                   const std::optional<AddressOverride>& address,
                                   const RunOptions& options) {
  std::vector<DeviceConfig> configs = ReadSiteConfig(path, address);
  CheckSiteSize(configs, path);
  ReadRegisterNamesOf(configs, path, options.register_names, options.metrics_registers);
  return configs;
}

// What a run is configured with, read before anything is loaded.
struct RunConfiguration {
  RunPaths paths;
  std::optional<WebConfig> web;
  std::optional<AddressOverride> address;
  std::vector<DeviceConfig> devices;
};

// Throws ConfigurationError: the files the options name are refused or
// cannot be read as they are.
RunConfiguration ReadConfiguration(const RunOptions& options) {
  try {
    RunConfiguration c;
    c.paths = CheckedPaths(options);
    if (!options.web_config.empty()) c.web = ReadWebConfig(options.web_config);
    c.address = AddressOf(options);
    c.devices = ReadSite(c.paths.config, c.address, options);
    return c;
  } catch (const ConfigurationError&) {
    throw;
  } catch (const RunnerError& e) {
    throw ConfigurationError(e.what());
  }
}

// What standard output or standard error is opened on, for a message.
std::string OpenedAs(int fd) {
  std::error_code error;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? "descriptor " + std::to_string(fd) : target.string();
}

// The one stream that failed is told on the other; the records do not go
// through either, so the run goes on.
void SayWriteFailed(Console& console, bool err, int error) {
  const std::string line = std::string("zkm-host: cannot write ") +
                           (err ? "standard error" : "standard output") + " (" +
                           OpenedAs(err ? 2 : 1) + "): " + std::strerror(error) +
                           "; polling goes on and the records still reach the record file, the "
                           "history and the metrics, but its lines are lost (counted as dropped): "
                           "give it room, or start zkm-host with it sent elsewhere";
  err ? console.Out(LogLevel::kWarning, line) : console.Err(LogLevel::kWarning, line);
}

// A closed standard output would be taken by the first file the run opens,
// and every line written into that file.
void RequireStandardOutput() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return;
  throw RunnerError(
      "standard output is closed, nothing was set up: start zkm-host with standard output open "
      "(to a file, a pipe, the journal or /dev/null)");
}

Console::Options ConsoleOptions(StopRequest& stop, LogLevel level) {
  Console::Options options;
  options.level = level;
  options.write_failed = SayWriteFailed;
  options.output_gone = [&stop](Console& console) {
    // Said where it may still be read; stopped as on SIGTERM.
    console.Err(LogLevel::kWarning,
                "zkm-host: standard output went away, stopping after the current round");
    stop.Request("the loss of standard output");
  };
  return options;
}

// SIGHUP asks for a reload; the first SIGINT or SIGTERM stops the run after
// the rounds in progress, a second one leaves at once.
std::function<void(const std::string&)> OnSignal(Console& console, StopRequest& stop,
                                                 const Wakeups& wake) {
  return [&console, &stop, &wake, stopping = false](const std::string& name) mutable {
    if (name == "SIGHUP") {
      wake.RequestReload();
      return;
    }
    if (!stopping) {
      stopping = true;
      console.Out(
          LogLevel::kNotice,
          "zkm-host: " + name +
              " received, stopping after the current round (a second signal leaves at once)");
      stop.Request(name);
      return;
    }
    console.Err(LogLevel::kWarning, "zkm-host: " + name +
                                        " received again, leaving without waiting for the rounds "
                                        "in progress");
    console.Finish(std::chrono::milliseconds(500));
    ::_exit(130);
  };
}

std::unique_ptr<MetricsServer> ListenForMetrics(const RunOptions& options,
                                                const std::optional<WebConfig>& web,
                                                Console& console) {
  if (!options.metrics) return nullptr;
  MetricsServerOptions server_options;
  server_options.max_connections = options.metrics_max_connections;
  server_options.version = KELVOR_VERSION;
  server_options.say = [&console](const std::string& line) {
    console.Err(LogLevel::kWarning, "zkm-host: " + line);
  };
  if (web) server_options.web = &*web;
  try {
    return std::make_unique<MetricsServer>(options.metrics->first, options.metrics->second,
                                           server_options);
  } catch (const RunnerError& e) {
    // The web configuration's certificate and key are loaded here, and a
    // fault of theirs names the file; an address in use or not (yet) on
    // this machine is no fault of a file, and may be gone at the next start.
    if (web && std::string(e.what()).rfind(web->file + ": ", 0) == 0) {
      throw ConfigurationError(e.what());
    }
    throw;
  }
}

// What the status pages say of the run: its uptime counts from the
// process' start, as process_start_time_seconds does.
RunnerFacts StatusFacts(const std::string& config, const HistoryStore* history,
                        const std::string& history_path) {
  RunnerFacts facts;
  facts.version = KELVOR_VERSION;
  facts.site_file = config;
  if (history != nullptr) facts.history_file = history_path;
  facts.started_seconds = SampleProcess().start_time_seconds.value_or(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return facts;
}

// Answers from before the devices are set up, so that /-/healthy and
// /-/ready (503 until Serve) tell a probe how the start goes; the metrics
// and the status pages show the devices set up so far.
void StartServing(MetricsServer& server, MetricsRegistry& metrics, Console& console,
                  RunnerFacts facts) {
  metrics.CountDroppedLines([&console] { return console.dropped(); });
  metrics.CountShedConnections([&server] { return server.ShedCounts(); });
  const kelvor::common::BuildInfo build = GetBuildInfo();
  metrics.SetBuildInfo(build.version, build.revision, build.libmodbus);
  server.Start([&metrics] { return metrics.Render(); },
               StatusRoute(metrics, std::move(facts)));
}

void Serve(MetricsServer& server, Console& console) {
  server.SetReady();
  console.Out(LogLevel::kNotice,
              "zkm-host: metrics at " + server.scheme() + "://" + server.endpoint() + "/metrics");
}

std::unique_ptr<HistoryStore> OpenHistory(const std::string& path, const RunOptions& options,
                                          Console& console) {
  if (path.empty()) return nullptr;
  HistoryOptions history_options;
  history_options.max_bytes = options.history_max_mb << 20;
  history_options.ignore_damage = options.history_ignore_damage;
  history_options.message = [&console](const std::string& m) {
    console.Err(LogLevel::kWarning, "zkm-host: " + m);
  };
  history_options.notice = [&console](const std::string& m) {
    console.Err(LogLevel::kNotice, "zkm-host: " + m);
  };
  try {
    return HistoryStore::Open(path, std::move(history_options));
  } catch (const HistoryWriteError&) {
    throw;  // a full or failing disk: a later start may find room
  } catch (const RunnerError& e) {
    // Damaged, of another format or program, a folder, in use by another
    // run, not ours to open: a person has to look at it first.
    throw ConfigurationError(e.what());
  }
}

std::unique_ptr<AppendFile> OpenRecords(const std::string& path, Console& console) {
  if (path.empty()) return nullptr;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size % kRecordSize != 0) {
    console.Err(LogLevel::kWarning, "zkm-host: warning: the record file " + path +
                                        " already holds " + std::to_string(st.st_size) +
                                        " bytes, not whole records; records are appended "
                                        "after them, and `zkm-host decode` will refuse the file");
  }
  return std::make_unique<AppendFile>(path, "record file");
}

void EnterSiteFolder(const std::string& site) {
  if (::chdir(site.c_str()) != 0) {
    throw ConfigurationError("cannot run in the site folder " + site + ": " +
                             std::strerror(errno));
  }
}

SiteOptions SiteOptionsFor(const RunOptions& options, const std::string& folder,
                           ServiceNotifier& notifier) {
  SiteOptions site;
  if (notifier.enabled()) {
    site.on_turn = [&notifier](const SiteTurn& turn) { return notifier.Turn(turn); };
  }
  site.folder = folder;
  site.plan.calls = options.calls;
  site.plan.interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.interval_seconds));
  site.plan.diagnose = options.diagnose;
  site.spread = options.spread;
  site.metrics_registers = options.metrics_registers;
  return site;
}

std::string PollingLine(const RunOptions& options, std::size_t running) {
  std::ostringstream interval;
  interval << options.interval_seconds;
  return "zkm-host: polling " + Plural(running, "device", "devices") + " every " +
         interval.str() + " s" +
         (options.calls ? ", " + Plural(*options.calls, "call", "calls") + " each"
                        : ", until SIGINT or SIGTERM");
}

// SIGHUP: the site file with its register names files, and the web
// configuration file if one was given, are read again. A file that cannot be used, or a web configuration whose
// certificate cannot be, throws and so changes nothing.
std::vector<DeviceConfig> ReadAgain(const RunPaths& paths,
                                    const std::optional<AddressOverride>& address,
                                    const RunOptions& options, MetricsServer* server,
                                    Console& console) {
  console.Out(LogLevel::kInfo, "zkm-host: SIGHUP received, reading the site configuration " +
                                   paths.config + " again");
  RefuseUnlessRegular(paths.config, "site configuration");
  std::vector<DeviceConfig> fresh = ReadSite(paths.config, address, options);
  // Last: once the metrics server has taken it, nothing can fail.
  if (!paths.web_config.empty()) {
    const WebConfig web = ReadWebConfig(paths.web_config);
    if (server != nullptr) server->Reload(web);
    console.Out(LogLevel::kNotice, "zkm-host: web configuration " + paths.web_config + " read again");
  }
  return fresh;
}

std::string SummaryText(const std::string& stopped_by, const Site& site, const Console& console) {
  std::string summary = "zkm-host: summary";
  if (!stopped_by.empty()) summary += " (stopped by " + stopped_by + ")";
  summary += ":" + site.Summary();
  if (const std::uint64_t dropped = console.dropped(); dropped > 0) {
    summary += "\n  " + Plural(dropped, "output line", "output lines") +
               " dropped: standard output or standard error was not read fast enough";
  }
  return summary;
}

}  // namespace

int Run(const RunOptions& options) {
  RequireStandardOutput();
  // Every device holds a connection during its round: a large site needs
  // more descriptors than the usual soft limit of 1024.
  kelvor::common::RaiseDescriptorLimit();
  StopSignals signals;  // before any thread exists, so every thread inherits the mask
  Wakeups wake;
  StopRequest stop(wake);
  Console console(ConsoleOptions(stop, options.log_level));
  // The plug-in's lines, and anything else written to std::cout or
  // std::cerr, go through the console too: no device waits for a reader.
  console.CaptureStandardStreams();
  SignalWatcher watcher(signals, OnSignal(console, stop, wake));
  ServiceNotifier notifier(
      [&console](const std::string& line) { console.Err(LogLevel::kWarning, line); });

  // Read before anything is loaded, so a wrong file is told at once.
  const RunConfiguration configuration = ReadConfiguration(options);
  const RunPaths& paths = configuration.paths;
  const std::optional<WebConfig>& web_config = configuration.web;
  const std::optional<AddressOverride>& address = configuration.address;
  const std::vector<DeviceConfig>& configs = configuration.devices;

  // Declared in this order so that the devices go first, then the
  // providers, and the library they come from last.
  PluginLibrary library(paths.plugin);
  std::vector<std::shared_ptr<Provider>> providers = library.GetProviders();
  ZKMSocketDeviceProvider& provider = SocketDeviceProvider(providers, paths.plugin);
  // Listening before any device is set up reports a port in use at once;
  // requests wait in the backlog until the devices are known.
  MetricsRegistry metrics;
  const std::unique_ptr<MetricsServer> metrics_server =
      ListenForMetrics(options, web_config, console);
  // Opened only once the plug-in is known to load, so a failed start leaves
  // no new files behind.
  const std::unique_ptr<HistoryStore> history = OpenHistory(paths.history, options, console);
  const ShownHistory shown_history(metrics, history.get());
  const std::unique_ptr<AppendFile> records = OpenRecords(paths.records, console);
  auto controller = std::make_shared<RunnerController>(console, records.get(), history.get());
  EnterSiteFolder(paths.site);
  console.Out(LogLevel::kNotice, "zkm-host: plug-in " + paths.plugin + ", site folder " + paths.site +
                                   ", " + Plural(configs.size(), "device", "devices"));

  Site site(provider, controller, console, stop.flag(), wake,
            metrics_server ? &metrics : nullptr, SiteOptionsFor(options, paths.site, notifier));
  if (metrics_server) {
    if (notifier.enabled()) {
      metrics.CountDroppedNotifications([&notifier] { return notifier.dropped(); });
    }
    StartServing(*metrics_server, metrics, console,
                 StatusFacts(paths.config, history.get(), paths.history));
  }
  site.SetUp(configs);
  if (metrics_server) Serve(*metrics_server, console);
  if (history) site.Restore(*history);
  console.Out(LogLevel::kNotice, PollingLine(options, site.running()));
  site.StartPolling();
  notifier.Ready();
  const bool all_ended = site.Wait([&] {
    notifier.Reloading();
    notifier.Reloaded(site.Reload([&] {
      return ReadAgain(paths, address, options, metrics_server.get(), console);
    }));
  });
  // What is still queued is stored before the summary says the run is over.
  if (history) history->Close();
  console.Out(LogLevel::kNotice, SummaryText(stop.by(), site, console));
  if (all_ended) site.Close();
  watcher.Stop();
  // Queued lines get a few seconds to be written; then the run ends anyway.
  console.Finish(std::chrono::seconds(3));
  // A device still in its round is inside the plug-in's code: neither the
  // device nor the library may go, so nothing is destroyed.
  if (!all_ended) ::_exit(0);
  return 0;
}

}  // namespace zkm_host
