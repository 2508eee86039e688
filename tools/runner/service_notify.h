// What a run tells the service manager that started it (systemd, through
// sd_notify): that it is ready, reloading or stopping, a line of status, and
// that its main loop still turns (the watchdog). A run started without
// NOTIFY_SOCKET in its environment tells nothing and asks its loop for no
// extra turns.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "site/site.h"

namespace zkm_host {

// "polling 20 devices, 2 down", and ", 1 left out" when some are.
std::string ServiceStatusText(const SiteTurn& turn);

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the loop turns to keep the status line current when no
  // watchdog asks for more often: a device going down shows within it.
  static constexpr std::chrono::milliseconds kStatusEvery{1000};

  // `say` gets the one line that tells a failed notification.
  explicit ServiceNotifier(std::function<void(const std::string&)> say);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return enabled_; }
  // Zero when the service manager set no watchdog for this process.
  std::chrono::microseconds watchdog() const { return watchdog_; }

  // The devices are set up and the metrics listen; also the end of a reload.
  void Ready();
  // A reload begins; Ready ends it.
  void Reloading();

  // One turn of the run's main loop: STOPPING=1 the first time it ends, the
  // status when it changed, WATCHDOG=1 once half the watchdog time has passed
  // since the last. The longest the loop may wait for its next turn.
  std::chrono::milliseconds Turn(const SiteTurn& turn, Clock::time_point now = Clock::now());

 private:
  // False when it could not be sent.
  bool Send(const std::string& state);

  std::function<void(const std::string&)> say_;
  bool enabled_ = false;
  bool failed_ = false;  // said once; the run goes on
  std::chrono::microseconds watchdog_{0};
  bool pinged_ = false;
  Clock::time_point last_ping_;
  std::string status_;
  bool stopping_ = false;
};

}  // namespace zkm_host
