// What a run tells the service manager that started it (systemd, by its
// notify protocol: a datagram to NOTIFY_SOCKET): that it is ready,
// reloading or stopping, a line of status, and that its main loop still
// turns (the watchdog). Nothing it sends ever waits for the manager. A run started without
// NOTIFY_SOCKET in its environment tells nothing and asks its loop for no
// extra turns.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "site/site.h"

namespace zkm_host {

// "polling 20 devices, 2 down", and ", 1 left out" when some are; `refused`
// the status of a refused reload, added after "; ".
std::string ServiceStatusText(const kelvor::site::SiteTurn& turn, const std::string& refused = {});

// What the status line says of a reload refused at `when` for `why`: "the
// reload at 14:05:03 was refused, still polling the site as it was: WHY"
// (on one line, at most 300 bytes).
std::string RefusedReloadText(const std::string& why, std::chrono::system_clock::time_point when);

class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the loop turns to keep the status line current when no
  // watchdog asks for more often: a device going down shows within it.
  static constexpr std::chrono::milliseconds kStatusEvery{1000};

  // `say` gets the one line that tells a failed notification.
  explicit ServiceNotifier(std::function<void(const std::string&)> say);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return enabled_; }
  // Zero when the service manager set no watchdog for this process.
  std::chrono::microseconds watchdog() const { return watchdog_; }
  // Messages dropped because the socket did not take them at once; read
  // from any thread.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // The devices are set up and the metrics listen.
  void Ready();
  // A reload begins; Reloaded ends it.
  void Reloading();
  // A reload ended at `when`: done, or refused for `refused` (the file and
  // the fault). READY=1, in one message with the status line, so that the
  // manager's reload job ends with the status current: a refused reload
  // stays in it, with its time and reason, until a later one is done.
  void Reloaded(const std::optional<std::string>& refused,
                std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

  // One turn of the run's main loop: STOPPING=1 the first time it ends, the
  // status when it changed, WATCHDOG=1 once half the watchdog time has passed
  // since the last. The longest the loop may wait for its next turn.
  std::chrono::milliseconds Turn(const kelvor::site::SiteTurn& turn,
                                 Clock::time_point now = Clock::now());

 private:
  // False when it could not be sent.
  bool Send(const std::string& state);
  // Says `why` the manager cannot be told, the first time only.
  void Failed(const std::string& why);

  std::function<void(const std::string&)> say_;
  bool enabled_ = false;
  std::string socket_path_;  // NOTIFY_SOCKET
  int fd_ = -1;
  sockaddr_un address_{};
  unsigned address_length_ = 0;
  std::atomic<std::uint64_t> dropped_{0};
  bool failed_ = false;  // said once; the run goes on
  std::chrono::microseconds watchdog_{0};
  bool pinged_ = false;
  Clock::time_point last_ping_;
  std::string status_;
  std::string refused_;  // the status of the last reload, while refused
  std::optional<kelvor::site::SiteTurn> turn_;  // the last turn's
  bool stopping_ = false;
};

}  // namespace zkm_host
