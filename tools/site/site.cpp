/*
 * Sets up each configured device through the plug-in provider, can restore its last history
 * record, runs its polling on a thread of its own and, on a reload, matches the fresh site list
 * against the running one to keep, take down, retry or add devices. Each Device is held by
 * unique_ptr, in devices_ or, once a reload takes it away, in gone_, so its address stays fixed
 * while its thread uses it. Release is the one place where a thread is joined and a plug-in device
 * destroyed. Polling starts only with StartPolling, which also sets the epoch that reload-added
 * pollers share. Wait then runs on the main thread, reaping ended threads, serving reload requests
 * and applying the end-of-run grace.
 */
#include "site/site.h"

#include <poll.h>

#include <atomic>
#include <exception>
#include <optional>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/plural.h"
#include "console/span_text.h"
#include "record/kelvor_3_data.h"
#include "record/record_fields.h"
#include "site/device_setup.h"
#include "site/device_watch.h"
#include "site/left_out.h"
#include "zkm_socket_device.h"

namespace kelvor::site {

using common::ConfigurationError;
using common::Plural;
using common::RunnerError;
using common::SignalFileRead;
using console::Console;
using console::DeviceLines;
using console::LogLevel;
using console::SpanText;
using history::HistoryStore;
using metrics::DeviceLabels;
using metrics::DeviceMetrics;
using metrics::MetricsRegistry;

namespace {

// Decides kept versus changed in PlanReload. The number is matched beforehand, and the name, the
// register names and the other settings are compared only through json, so any edit of the entry
// counts as a change.
bool Same(const DeviceConfig& a, const DeviceConfig& b) {
  return a.data_id == b.data_id && a.ip == b.ip && a.port == b.port && a.json == b.json;
}

std::string Identity(const DeviceRun& s) {
  return "device " + std::to_string(s.number) + " (data id " + std::to_string(s.data_id) + ", " +
         s.address + ")";
}

// Builds one summary line for a device, plus a hint line when calls published nothing; a left-out
// device gets only its reason. Example: 5 calls and 0 published gives the reachability hint; 5
// calls, 4 published and 1 silent gives the hint about failed or held-back calls instead.
std::string SummaryLine(const DeviceRun& s, bool in_round) {
  std::string line = "  " + Identity(s) + ": ";
  if (!s.left_out.empty()) return line + "left out, " + s.left_out;
  line += Plural(s.calls, "polling call", "polling calls") + ", " +
          Plural(s.published, "record published", "records published") + ", " +
          Plural(s.silent_calls, "call published nothing", "calls published nothing");
  if (s.failed_calls > 0) line += " (" + std::to_string(s.failed_calls) + " of them threw)";
  if (s.restored) line += "; history record restored first";
  if (!s.gone_by.empty()) line += "; " + s.gone_by;
  if (in_round) line += "; still in polling call " + std::to_string(s.call) + " when the run ended";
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

// Hands a device its last history record before polling begins, only if the entry has the record's
// exact size and carries the device's current data id; otherwise it says why and leaves the device
// unrestored.
void RestoreFromHistory(ZKMSocketDevice& device, DeviceRun& state,
                        const std::vector<unsigned char>& entry, Console& console) {
  const std::string who = "device " + std::to_string(state.number);
  if (entry.size() != kRecordSize) {
    console.Out(LogLevel::kWarning, who + ": last history entry holds " +
                                        std::to_string(entry.size()) + " bytes, not a " +
                                        std::to_string(kRecordSize) + "-byte record: not restored");
    return;
  }
  if (const std::uint32_t id = RecordDataId(entry.data()); id != state.data_id) {
    // The header would keep the old id: rounds do not rewrite it.
    console.Out(LogLevel::kInfo, who + ": last history record has data id " + std::to_string(id) +
                                     ", the device now has " + std::to_string(state.data_id) +
                                     ": not restored");
    return;
  }
  // restoring marks the state for the duration of LoadFromCache and is cleared before EndRestore,
  // whether the call returned or threw.
  state.restoring = true;
  std::string failure;
  int taken = 0;
  try {
    // Kept inside the try so that the plug-in's output during the load is attributed to this
    // device, and the attribution ends with the block.
    const DeviceLines lines(state.number);
    taken = device.LoadFromCache(entry.data(), static_cast<int>(entry.size()));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an exception that is not a std::exception";
  }
  state.restoring = false;
  state.metrics.With([](DeviceMetrics& m) { m.EndRestore(); });
  if (!failure.empty()) {
    console.Err(LogLevel::kWarning,
                "zkm-host: " + who + ": restoring the history record threw: " + failure);
  } else if (taken != 1) {
    console.Out(LogLevel::kWarning,
                who + ": the device refused its last history record (LoadFromCache returned " +
                    std::to_string(taken) + ")");
  }
}

}  // namespace

// Exactly kMaxDevices passes; one more throws.
void CheckSiteSize(const std::vector<DeviceConfig>& configs, const std::string& path) {
  if (configs.size() <= kMaxDevices) return;
  throw RunnerError(path + ": " + std::to_string(configs.size()) +
                    " devices; one runner polls at most " + std::to_string(kMaxDevices) +
                    " (the Modbus library cannot wait on more connections at once): split the "
                    "site into several configurations");
}

// Each running device is matched to the first fresh entry with its number that is still untaken,
// so a number repeated in fresh matches at most one running device and the rest are added.
// Example: running numbers [1, 2, 3] and fresh [3, 1, 4]: 1 matches fresh[1], 2 finds none and is
// removed, 3 matches fresh[0], and fresh[2] is added; Same then sorts 1 and 3 into kept or
// changed. The search is quadratic in the site size.
ReloadPlan PlanReload(const std::vector<DeviceConfig>& running,
                      const std::vector<DeviceConfig>& fresh) {
  ReloadPlan plan;
  std::vector<bool> taken(fresh.size(), false);
  for (std::size_t i = 0; i < running.size(); ++i) {
    std::size_t j = 0;
    while (j < fresh.size() && (taken[j] || fresh[j].number != running[i].number)) ++j;
    if (j == fresh.size()) {
      plan.removed.push_back(i);
      continue;
    }
    taken[j] = true;
    if (Same(running[i], fresh[j])) {
      plan.kept.push_back(i);
      plan.kept_as.push_back(j);
    } else {
      plan.changed.emplace_back(i, j);
    }
  }
  for (std::size_t j = 0; j < fresh.size(); ++j) {
    if (!taken[j]) plan.added.push_back(j);
  }
  return plan;
}

// One device of the site, its thread declared last so that it goes first.
struct Site::Device {
  // The run state copies the identity fields so that summaries and metrics can still name the
  // device once its plug-in device is released.
  explicit Device(const DeviceConfig& c) : config(c) {
    state.number = c.number;
    state.data_id = c.data_id;
    state.address = c.ip + ":" + std::to_string(c.port);
    state.ip = c.ip;
    state.port = c.port;
    state.name = c.name;
  }
  // Its thread was started and has not ended yet.
  bool Polling() const { return poller.joinable() && !polling_ended.load(); }

  DeviceConfig config;
  DeviceRun state;
  std::unique_ptr<ZKMSocketDevice> device;  // null when left out, or once released
  StopFlag stop;
  std::atomic<bool> polling_ended{false};  // the thread's last act on this object
  std::thread poller;
};

Site::Site(ZKMSocketDeviceProvider& provider, std::shared_ptr<RunnerController> controller,
           Console& console, StopFlag& stop, const Wakeups& wake, MetricsRegistry* metrics,
           SiteOptions options)
    : provider_(provider),
      controller_(std::move(controller)),
      console_(console),
      stop_(stop),
      wake_(wake),
      metrics_(metrics),
      options_(std::move(options)) {}

Site::~Site() { Close(); }

// Always returns a Device, left out or set up; only a set-up one has a plug-in device and
// registered metrics. Once the run is stopped, the entry is left out without touching the plug-in
// and gets no metrics.
std::unique_ptr<Site::Device> Site::SetUpOne(const DeviceConfig& config) {
  auto d = std::make_unique<Device>(config);
  if (stop_.IsSet()) {
    d->state.left_out = "not set up (the run was stopped)";
    return d;
  }
  const std::string who = "device " + std::to_string(config.number);
  // The plug-in's lines from here on, its Init and InitSetting too, are
  // this device's; the runner's own go through the console untouched.
  const DeviceLines lines(config.number);
  // The callback tracks the new plug-in device in the controller together with this Device's run
  // state; it captures d, which outlives the call.
  SetUpDevice result =
      site::SetUp(provider_, controller_, config.number, config.json, options_.folder,
                  [&](ZKMSocketDevice& device) { controller_->Track(device, d->state); });
  d->device = std::move(result.device);
  // An Init that refused keys is only a warning: the device still goes on to polling unless a step
  // failed.
  if (!result.init_accepted) {
    console_.Err(LogLevel::kWarning,
                 "zkm-host: warning: " + who + ": Init did not accept every key");
  }
  if (!result.failed_step.empty()) {
    LeaveOut(*d, result);
    return d;
  }
  console_.Out(LogLevel::kInfo, who + ": " + d->device->DeviceType() + ", data id " +
                                    std::to_string(d->device->DataId()) + ", polled at " +
                                    d->state.address);
  Register(*d);
  return d;
}

// The device keeps its metrics, in state left_out, for as long as it is in
// the site file.
void Site::LeaveOut(Device& d, const SetUpDevice& result) {
  // The signal file is read only for an InitSetting failure, and only while the plug-in device
  // still exists, since its data id and type name the file.
  SetUpFailure failure{result.failed_step, result.why, {}, d.config.json};
  if (result.failed_step == "InitSetting" && d.device) {
    failure.signal_file =
        SignalFileRead(options_.folder, d.device->DataId(), d.device->DeviceType());
  }
  const std::string reason = LeftOutReason(failure);
  console_.Err(LogLevel::kWarning,
               "zkm-host: " + DeviceWho(d.state.number, d.state.name) + " is left out: " + reason);
  d.state.left_out = result.failed_step + " failed";
  // Release comes before Register: the plug-in device is gone, but the metrics are added anyway so
  // that the left-out state shows with its reason.
  Release(d);
  Register(d);
  d.state.metrics.With([&reason](DeviceMetrics& m) { m.LeaveOut(reason); });
}

// The entry's metrics_registers wins over the run's. The poll interval goes in as seconds, 1500 ms
// becoming 1.5.
void Site::Register(Device& d) {
  if (metrics_ == nullptr) return;
  DeviceLabels labels{d.state.number, d.state.data_id, d.state.address, d.state.name};
  labels.registers = d.config.metrics_registers.value_or(options_.metrics_registers);
  DeviceMetrics& m =
      metrics_->Add(std::move(labels), std::chrono::duration<double>(options_.plan.interval));
  m.SetNames(d.config.names);
  d.state.metrics.Attach(&m);
}

// Every entry is processed even after a stop, each then left out without plug-in calls. The throw
// is skipped when stopped, since an empty site is then expected.
void Site::SetUp(const std::vector<DeviceConfig>& configs) {
  for (const DeviceConfig& config : configs) devices_.push_back(SetUpOne(config));
  if (running() == 0 && !stop_.IsSet()) {
    throw ConfigurationError("no device could be set up; nothing to poll");
  }
  // Stamps the load as successful for the metrics page.
  MarkLoaded();
}

// Left-out devices and those with no history entry have nothing to restore; a stop ends the loop
// so that no further plug-in calls are made.
void Site::Restore(const HistoryStore& history) {
  for (auto& d : devices_) {
    if (stop_.IsSet()) break;
    if (!d->device) continue;
    const auto entry = history.LastEntries().find(d->state.number);
    if (entry == history.LastEntries().end()) continue;
    RestoreFromHistory(*d->device, d->state, entry->second, console_);
  }
}

std::size_t Site::running() const {
  std::size_t n = 0;
  for (const auto& d : devices_) n += d->device ? 1 : 0;
  return n;
}

void Site::StartPolling() {
  // epoch_ is set once here. Pollers started by later reloads reuse it, so the beats of every
  // device share one origin.
  epoch_ = std::chrono::steady_clock::now();
  for (auto& d : devices_) {
    if (d->device) StartPoller(*d, epoch_);
  }
}

// Each device on its own beat within the interval (unless --spread off),
// counted from when polling began; its first call the first beat from
// `from` on.
void Site::StartPoller(Device& d, std::chrono::steady_clock::time_point from) {
  // The run's stop is linked to the device's own flag, which TakeDown can set alone; Release
  // unlinks it.
  stop_.Link(d.stop);
  PollPlan own = options_.plan;
  // With spread off every fraction is 0 and all devices share the same beats.
  const double fraction =
      options_.spread ? SpreadFraction(d.config.number, d.config.ip, d.config.port) : 0;
  own.first_call = FirstCall(epoch_, own.interval, fraction, from);
  Console& console = console_;
  const Wakeups& wake = wake_;
  // The thread captures the Device by reference, not this. The Device is heap-held by unique_ptr,
  // so moving that pointer between devices_ and gone_ leaves its address unchanged, and Release
  // joins the thread before the Device is destroyed.
  d.poller = std::thread([&d, own, &console, &wake] {
    PollDevice(*d.device, d.state, own, d.stop, console);
    // Stored before the wake, so the main loop, once woken, sees the thread as ended and Reap can
    // join it without blocking.
    d.polling_ended.store(true);
    wake.Wake();
  });
}

// A failed read leaves every device as it was and records the failure on the metrics page; the
// thrown message is returned.
std::optional<std::string> Site::Reload(const std::function<std::vector<DeviceConfig>()>& read) {
  std::vector<DeviceConfig> fresh;
  try {
    fresh = read();
  } catch (const std::exception& e) {
    console_.Err(LogLevel::kError, "zkm-host: reload failed, the devices poll on as they were: " +
                                       std::string(e.what()));
    if (metrics_ != nullptr) metrics_->SetReload(false, 0);
    return std::string(e.what());
  }
  std::vector<DeviceConfig> running;
  for (const auto& d : devices_) running.push_back(d->config);
  const ReloadPlan plan = PlanReload(running, fresh);
  // why is indexed by running position. Every position lands in exactly one of kept, removed or
  // changed, so a null entry after the next loop means its pointer was moved to kept or retried.
  std::vector<const char*> why(devices_.size(), nullptr);
  for (const std::size_t i : plan.removed) why[i] = "removed by a reload";
  for (const auto& change : plan.changed) why[change.first] = "changed by a reload and set up anew";
  std::vector<std::unique_ptr<Device>> kept;
  // A device left out is tried again, whether or not its entry changed: its
  // signal file may have been put right since.
  std::vector<std::unique_ptr<Device>> retried;
  for (std::size_t k = 0; k < plan.kept.size(); ++k) {
    auto& d = devices_[plan.kept[k]];
    // Its entry is the same; the names file it names may say otherwise now.
    d->config.names = fresh[plan.kept_as[k]].names;
    d->state.metrics.With([&d](DeviceMetrics& m) { m.SetNames(d->config.names); });
    // A kept entry without a plug-in device was left out; it is set up anew from its unchanged
    // config.
    if (!d->device && d->state.gone_by.empty()) {
      retried.push_back(std::move(d));
    } else {
      kept.push_back(std::move(d));
    }
  }
  // Removed and changed devices are taken down before any new one is set up, so their metrics are
  // gone before a new instance registers the same labels.
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    if (why[i] != nullptr) TakeDown(std::move(devices_[i]), why[i]);
  }
  // devices_ now starts with the kept devices in their old order; the retried, changed and added
  // ones follow as they are set up.
  devices_ = std::move(kept);
  std::vector<const DeviceConfig*> to_set_up;
  for (const auto& d : retried) {
    // Never polled: nothing to wait for. Its series go with it, and its new
    // instance registers them again.
    if (DeviceMetrics* m = d->state.metrics.Detach(); m != nullptr && metrics_ != nullptr) {
      metrics_->Remove(m);
    }
    // This is a pointer into the retried Device's own config, so retried must outlive the set-up
    // loop; hence it is cleared only after the loop.
    to_set_up.push_back(&d->config);
  }
  for (const auto& change : plan.changed) to_set_up.push_back(&fresh[change.second]);
  for (const std::size_t j : plan.added) to_set_up.push_back(&fresh[j]);
  for (std::size_t k = 0; k < to_set_up.size(); ++k) {
    devices_.push_back(SetUpOne(*to_set_up[k]));
    Device& d = *devices_.back();
    if (!d.device) continue;
    StartPoller(d, std::chrono::steady_clock::now());
    // Retried entries come first in to_set_up, so k below retried.size() picks them out for the
    // notice.
    if (k < retried.size()) {
      console_.Out(LogLevel::kNotice, "zkm-host: " + DeviceWho(d.state.number, d.state.name) +
                                          " was left out and is set up now, polled at " +
                                          d.state.address);
    }
  }
  retried.clear();
  MarkLoaded();
  // Counted after the set-ups, so it includes retried entries that failed again as well as new
  // failures.
  std::size_t left_out = 0;
  for (const auto& d : devices_) left_out += d->device ? 0 : 1;
  console_.Out(LogLevel::kNotice, "zkm-host: site reloaded: " + std::to_string(plan.added.size()) +
                                      " added, " + std::to_string(plan.removed.size()) +
                                      " removed, " + std::to_string(plan.changed.size()) +
                                      " changed, " + std::to_string(plan.kept.size()) +
                                      " unchanged, " + std::to_string(left_out) + " left out");
  return std::nullopt;
}

// Marks a successful load with the wall-clock time in whole seconds since the Unix epoch.
void Site::MarkLoaded() {
  if (metrics_ == nullptr) return;
  metrics_->SetReload(true, std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

// Told to stop now; destroyed once its round is over (Reap), so that no
// one waits for it. Its metrics go at once: its new instance, set up
// meanwhile, may carry the same labels.
void Site::TakeDown(std::unique_ptr<Device> d, const char* why) {
  // gone_by is what the summary prints after the counts.
  d->state.gone_by = why;
  d->stop.Set();
  if (DeviceMetrics* m = d->state.metrics.Detach(); m != nullptr && metrics_ != nullptr) {
    metrics_->Remove(m);
  }
  // A thread still in its round is not joined here; Reap releases its Device later, so the reload
  // never blocks on it.
  if (!d->Polling()) Release(*d);
  gone_.push_back(std::move(d));
}

// The one way a device goes: its thread joined, then forgotten by the
// controller and destroyed through its virtual destructor, in the plug-in's
// code.
void Site::Release(Device& d) {
  // The thread is joined before the reset, so it never uses a destroyed plug-in device; this
  // blocks while the thread is still in its round.
  if (d.poller.joinable()) d.poller.join();
  stop_.Unlink(d.stop);
  if (!d.device) return;
  controller_->Forget(*d.device);
  // Output the plug-in writes while being destroyed is attributed to this device.
  const DeviceLines lines(d.config.number);
  d.device.reset();
}

// Finished threads of current devices are joined, but their plug-in devices are kept, so they
// still count and summarise as set up. Gone devices whose threads have ended are released
// completely.
void Site::Reap() {
  for (auto& d : devices_) {
    if (d->poller.joinable() && d->polling_ended.load()) d->poller.join();
  }
  for (auto& d : gone_) {
    if (d->device && !d->Polling()) Release(*d);
  }
}

bool Site::Polling(bool gone_too) const {
  auto any = [](const std::vector<std::unique_ptr<Device>>& list) {
    for (const auto& d : list) {
      if (d->Polling()) return true;
    }
    return false;
  };
  return any(devices_) || (gone_too && any(gone_));
}

// Each turn reaps, checks whether anything still polls, then sleeps on the two wake descriptors.
// The grace deadline is fixed at the first ending turn and never moved. Example: with a 10 s grace
// and 9999.6 ms elapsed, 0.4 ms is left, which ceil turns into a 1 ms timeout rather than 0. At
// 10000 ms the deadline has passed and the stuck devices are reported.
bool Site::Wait(const std::function<void()>& reload) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    Reap();
    if (!Polling(true)) {
      if (options_.on_turn) options_.on_turn(Turn(true));
      return true;
    }
    // Ending covers a stop, and also the case where every current device's calls are done while
    // only gone devices still poll.
    const bool ending = stop_.IsSet() || !Polling(false);
    const auto now = std::chrono::steady_clock::now();
    if (ending && !deadline) deadline = now + options_.grace;
    // A timeout of -1 makes poll wait with no limit, which happens only with no deadline and no
    // on_turn.
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      if (left.count() <= 0) {
        SayStillInRound();
        return false;
      }
      timeout = static_cast<int>(left.count());
    }
    if (options_.on_turn) {
      const auto most = options_.on_turn(Turn(ending)).count();
      // on_turn may only shorten the wait, never extend it past the deadline.
      if (timeout < 0 || most < timeout) timeout = static_cast<int>(most);
    }
    pollfd fds[2] = {{wake_.done(), POLLIN, 0}, {wake_.reload(), POLLIN, 0}};
    // A failed poll skips the reads and starts a new turn.
    if (::poll(fds, 2, timeout) < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) Take(wake_.done());
    // A reload request is drained either way but acted on only while the run is not ending, so one
    // arriving during the grace is dropped.
    if ((fds[1].revents & POLLIN) && Take(wake_.reload()) > 0 && !ending && !stop_.IsSet()) {
      reload();
    }
  }
}

// Only current devices count; gone ones are left out of all three totals.
SiteTurn Site::Turn(bool ending) const {
  SiteTurn turn;
  turn.ending = ending;
  for (const auto& d : devices_) {
    if (!d->device) {
      ++turn.left_out;
      continue;
    }
    ++turn.polling;
    if (d->state.down) ++turn.down;
  }
  return turn;
}

void Site::SayStillInRound() const {
  // gone_ comes first, matching the order of Summary.
  for (const auto* list : {&gone_, &devices_}) {
    for (const auto& d : *list) {
      if (!d->Polling()) continue;
      console_.Err(LogLevel::kWarning,
                   "zkm-host: " + Identity(d->state) + " is still in polling call " +
                       std::to_string(d->state.call) + ", " + SpanText(options_.grace) +
                       " after polling was to end: leaving without waiting for it");
    }
  }
}

std::string Site::Summary() const {
  std::string lines;
  for (const auto* list : {&gone_, &devices_}) {
    for (const auto& d : *list) lines += "\n" + SummaryLine(d->state, d->Polling());
  }
  return lines;
}

// gone_ comes first, then the current devices, and each Release blocks until its thread ends. A
// second run finds no joinable thread and no plug-in device left to destroy.
void Site::Close() {
  for (const auto* list : {&gone_, &devices_}) {
    for (const auto& d : *list) {
      d->stop.Set();
      Release(*d);
    }
  }
}

}  // namespace kelvor::site
