#include "runner/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zkm_host {

namespace {

// CLOCK_MONOTONIC, which systemd compares a reload's MONOTONIC_USEC with.
std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

std::string ServiceStatusText(const SiteTurn& turn) {
  if (turn.ending) return "stopping after the rounds in progress";
  std::string text = "polling " + Plural(turn.polling, "device", "devices") + ", " +
                     std::to_string(turn.down) + " down";
  if (turn.left_out > 0) text += ", " + std::to_string(turn.left_out) + " left out";
  return text;
}

ServiceNotifier::ServiceNotifier(std::function<void(const std::string&)> say)
    : say_(std::move(say)) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  if (!enabled_) return;
  // Zero, or no watchdog, also when WATCHDOG_PID names another process.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

void ServiceNotifier::Ready() { Send("READY=1"); }

void ServiceNotifier::Reloading() {
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()));
}

std::chrono::milliseconds ServiceNotifier::Turn(const SiteTurn& turn, Clock::time_point now) {
  if (!enabled_) return kStatusEvery;
  if (turn.ending && !stopping_) {
    stopping_ = true;
    Send("STOPPING=1");
  }
  // Sent again at the next turn when it could not be.
  if (std::string status = ServiceStatusText(turn); status != status_ && Send("STATUS=" + status)) {
    status_ = std::move(status);
  }
  if (watchdog_.count() == 0) return kStatusEvery;
  const auto half = watchdog_ / 2;
  if (!pinged_ || now - last_ping_ >= half) {
    Send("WATCHDOG=1");
    pinged_ = true;
    last_ping_ = now;
  }
  const auto next = std::chrono::ceil<std::chrono::milliseconds>(last_ping_ + half - now);
  return std::max(std::chrono::milliseconds(1), std::min(next, kStatusEvery));
}

bool ServiceNotifier::Send(const std::string& state) {
  if (!enabled_) return false;
  const int r = sd_notify(0, state.c_str());
  if (r >= 0) return true;
  if (failed_) return false;
  failed_ = true;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  say_("zkm-host: cannot tell the service manager " + state.substr(0, state.find('=')) +
       " through NOTIFY_SOCKET=" + (socket != nullptr ? socket : "") + ": " +
       std::strerror(-r) +
       "; polling goes on, but the manager may count this run as never ready or frozen and "
       "stop it: check that zkm-host is the unit's main process (NotifyAccess=main) and may "
       "reach the socket");
  return false;
}

}  // namespace zkm_host
