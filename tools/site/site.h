// The devices of a run: each set up as a host sets it up, restored from the
// history, polled on a thread of its own, changed by a reload and summed up.
//
// The run never waits on a device stuck in its round (equipment that sends
// a byte just inside the Modbus library's timeout holds one for most of an
// hour). A device a reload takes away is told to stop and finishes its
// round in the background; it is destroyed once its thread has ended. At
// the end of the run, the rounds in progress get a grace period; a device
// still in its round after it is left as it is, with the plug-in.
#pragma once

#include <sys/select.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "history/history_store.h"
#include "metrics/metrics.h"
#include "plugin/zkm_provider.h"
#include "site/controller.h"
#include "site/device_run.h"
#include "site/device_setup.h"
#include "site/polling.h"
#include "site/run_control.h"
#include "site/site_config.h"

namespace kelvor::site {

// Each device holds a connection during its round, and the plug-in's Modbus
// library waits on it with select(), which cannot take a descriptor past
// FD_SETSIZE: all of them stay below it, with room for our own files.
inline constexpr std::size_t kMaxDevices = FD_SETSIZE - 24;

// Throws RunnerError, naming the site file `path`, when `configs` holds more
// devices than one run can poll.
void CheckSiteSize(const std::vector<DeviceConfig>& configs, const std::string& path);

// How long the rounds in progress at the end of a run may still take. A
// round takes well under a second on a good link and a few seconds on a
// slow one, and a request that gets no answer ends it within the library's
// half-second timeout. Together with what the history may take to close (5
// s) and the console (3 s), the run is over within the 30 s that the
// service unit gives a stop.
inline constexpr std::chrono::seconds kEndGrace{10};

// What a reload does to the devices of a run. Devices are matched by their
// number, each running one with the first entry of its number in the fresh
// list that no other took; every list keeps the order of the list it
// indexes.
struct ReloadPlan {
  std::vector<std::size_t> kept;     // into `running`: its entry is the same
  std::vector<std::size_t> kept_as;  // for each of `kept`, into `fresh`: that entry
  std::vector<std::size_t> removed;  // into `running`: no entry of its number
  // {into `running`, into `fresh`}: the data id, ip, port or JSON differ.
  std::vector<std::pair<std::size_t, std::size_t>> changed;
  std::vector<std::size_t> added;  // into `fresh`: no running device of its number
};

ReloadPlan PlanReload(const std::vector<DeviceConfig>& running,
                      const std::vector<DeviceConfig>& fresh);

// The site at a turn of the loop of Site::Wait.
struct SiteTurn {
  std::size_t polling = 0;   // devices set up
  std::size_t down = 0;      // of those, whose last polling call published nothing
  std::size_t left_out = 0;  // devices of the site file that could not be set up
  bool ending = false;       // stopped, or the calls of every device done
};

struct SiteOptions {
  std::string folder;  // where the plug-in runs and finds its signal files
  // The calls and the interval of every device; each has a first call of
  // its own.
  PollPlan plan;
  bool spread = true;  // each device on its own beat within the interval
  // Which of the devices' values are on the metrics page, for those whose
  // entry does not say.
  metrics::RegisterSeries metrics_registers = metrics::RegisterSeries::kAll;
  std::chrono::milliseconds grace = kEndGrace;
  // When set, called at every turn of the loop of Wait, on its thread, the
  // last one as it ends: the longest the loop may then wait for its next turn. What a service
  // manager's watchdog and status line need: they must stop when the loop
  // does.
  std::function<std::chrono::milliseconds(const SiteTurn&)> on_turn;
};

class Site {
 public:
  // `stop` is the run's: once set, no device is set up and polling ends
  // after the rounds in progress. `wake` is the main thread's. `metrics`
  // is null when the run serves none.
  Site(ZKMSocketDeviceProvider& provider, std::shared_ptr<RunnerController> controller,
       console::Console& console, StopFlag& stop, const Wakeups& wake,
       metrics::MetricsRegistry* metrics, SiteOptions options);
  ~Site();  // Close
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Creates, initialises and sets up each device in site order; once the
  // run is stopped the others are left out. Throws RunnerError when no
  // device could be set up and the run was not stopped.
  void SetUp(const std::vector<DeviceConfig>& configs);
  // Publishes each device's last history record first, unless the run was
  // stopped.
  void Restore(const history::HistoryStore& history);
  std::size_t running() const;  // devices set up
  void StartPolling();

  // A SIGHUP: `read` gives the site file anew, or throws to change nothing.
  // Every device left out is set up again, whether or not its entry
  // changed. Returns why the reload was refused (what `read` threw); none
  // when it was done.
  std::optional<std::string> Reload(const std::function<std::vector<DeviceConfig>()>& read);

  // Until every device's polling has ended: its calls done, or the run
  // stopped and its round over. `reload` is called for each reload request
  // while the run is not ending. Once it ends (stopped, or the calls of
  // every running device done), the rounds in progress get the grace; what
  // is still in one after it is said on standard error and false returned:
  // those devices and the plug-in must then stay as they are.
  bool Wait(const std::function<void()>& reload);

  // The summary's lines, one per device, each after a line end: those a
  // reload took away first, in the order they went, then the others.
  std::string Summary() const;

  // Tells every device to stop, waits for its round to end and destroys
  // it. After a Wait that returned false, it would wait on the stuck ones.
  // Idempotent.
  void Close();

 private:
  struct Device;

  std::unique_ptr<Device> SetUpOne(const DeviceConfig& config);
  void LeaveOut(Device& device, const SetUpDevice& result);
  void Register(Device& device);
  void StartPoller(Device& device, std::chrono::steady_clock::time_point from);
  void TakeDown(std::unique_ptr<Device> device, const char* why);
  void Release(Device& device);
  void Reap();
  bool Polling(bool gone_too) const;
  void SayStillInRound() const;
  SiteTurn Turn(bool ending) const;
  void MarkLoaded();

  ZKMSocketDeviceProvider& provider_;
  std::shared_ptr<RunnerController> controller_;
  console::Console& console_;
  StopFlag& stop_;
  const Wakeups& wake_;
  metrics::MetricsRegistry* metrics_;
  SiteOptions options_;
  std::chrono::steady_clock::time_point epoch_;  // set when polling begins
  std::vector<std::unique_ptr<Device>> devices_;  // in site order
  std::vector<std::unique_ptr<Device>> gone_;     // taken away by reloads, in that order
};

}  // namespace kelvor::site
