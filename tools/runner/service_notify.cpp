/*
 * Tells systemd, by its notify protocol, how the run goes. The constructor reads NOTIFY_SOCKET and
 * the watchdog time and opens one non-blocking datagram socket; Ready, Reloading, Reloaded and
 * Turn each build a message and hand it to Send, which never waits, counts what the socket does
 * not take, and lets Failed say so once. Turn keeps the last SiteTurn and the status last sent, so
 * Reloaded can send READY=1 with the current status, and a refused reload's text stays in each
 * later status until a reload is done.
 */
#include "runner/service_notify.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/plural.h"

namespace zkm_host {

using kelvor::common::Plural;
using kelvor::site::SiteTurn;

namespace {

// CLOCK_MONOTONIC, which systemd compares a reload's MONOTONIC_USEC with.
std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds times 1000000 plus whole microseconds of the nanoseconds: 5 s and 2500 ns give
  // 5000002.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

std::string ServiceStatusText(const SiteTurn& turn, const std::string& refused) {
  if (turn.ending) return "stopping after the rounds in progress";
  // For 20 polling, 2 down, none left out and no refused reload: "polling 20 devices, 2 down".
  std::string text = "polling " + Plural(turn.polling, "device", "devices") + ", " +
                     std::to_string(turn.down) + " down";
  if (turn.left_out > 0) text += ", " + std::to_string(turn.left_out) + " left out";
  if (!refused.empty()) text += "; " + refused;
  return text;
}

std::string RefusedReloadText(const std::string& why, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char at[16];
  std::strftime(at, sizeof at, "%H:%M:%S", &local);
  // systemctl status shows one line: the reason's own line ends go.
  std::string reason;
  // A line end becomes "; " unless nothing came before it or the text already ends in a space, so
  // "a\n\nb" gives "a; b"; other control bytes below 0x20 are dropped.
  for (const char c : why) {
    if (c == '\n') {
      if (!reason.empty() && reason.back() != ' ') reason += "; ";
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      reason += c;
    }
  }
  std::string text = std::string("the reload at ") + at +
                     " was refused, still polling the site as it was: " + reason;
  constexpr std::size_t kMost = 300;
  if (text.size() > kMost) {
    // Cut at 297 bytes, then stepped back over UTF-8 continuation bytes (10xxxxxx) so no character
    // is split; with "..." the text stays within 300 bytes.
    std::size_t cut = kMost - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

ServiceNotifier::ServiceNotifier(std::function<void(const std::string&)> say)
    : say_(std::move(say)) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // An empty NOTIFY_SOCKET counts as unset: nothing is ever sent and Turn always answers
  // kStatusEvery.
  enabled_ = socket != nullptr && *socket != '\0';
  if (!enabled_) return;
  socket_path_ = socket;
  // Zero, or no watchdog, also when WATCHDOG_PID names another process.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
  // A path, or "@name" in the abstract namespace.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The length check keeps room after the name, so a /path stays zero-terminated in the zeroed
  // address.
  if ((socket_path_[0] != '/' && socket_path_[0] != '@') ||
      socket_path_.size() >= sizeof un.sun_path) {
    Failed("is not a socket path (/path or @name)");
    return;
  }
  std::memcpy(un.sun_path, socket_path_.data(), socket_path_.size());
  // "@name" is an abstract address: its first byte becomes NUL, and address_length_ counts only
  // the name's bytes so no trailing zeros join it.
  if (un.sun_path[0] == '@') un.sun_path[0] = '\0';
  address_ = un;
  address_length_ = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // With no socket the notifier stays enabled, so Send counts every later message as dropped.
  if (fd_ < 0) Failed(std::string("cannot make a socket: ") + std::strerror(errno));
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::Ready() { Send("READY=1"); }

void ServiceNotifier::Reloaded(const std::optional<std::string>& refused,
                               std::chrono::system_clock::time_point when) {
  // A done reload clears the refused text, which Turn's status then leaves out.
  refused_ = refused ? RefusedReloadText(*refused, when) : std::string();
  std::string message = "READY=1";
  if (turn_) {
    std::string status = ServiceStatusText(*turn_, refused_);
    message += "\nSTATUS=" + status;
    // status_ changes only when sent, so a status the socket refused differs at the next Turn and
    // is sent again.
    if (Send(message)) status_ = std::move(status);
    return;
  }
  Send(message);
}

void ServiceNotifier::Reloading() {
  Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(MonotonicMicroseconds()));
}

std::chrono::milliseconds ServiceNotifier::Turn(const SiteTurn& turn, Clock::time_point now) {
  if (!enabled_) return kStatusEvery;
  turn_ = turn;
  if (turn.ending && !stopping_) {
    stopping_ = true;
    Send("STOPPING=1");
  }
  // Sent again at the next turn when it could not be.
  if (std::string status = ServiceStatusText(turn, refused_);
      status != status_ && Send("STATUS=" + status)) {
    status_ = std::move(status);
  }
  if (watchdog_.count() == 0) return kStatusEvery;
  const auto half = watchdog_ / 2;
  if (!pinged_ || now - last_ping_ >= half) {
    Send("WATCHDOG=1");
    pinged_ = true;
    last_ping_ = now;
  }
  // With a 3 s watchdog, half is 1500 ms: right after a ping the wait is 1500 ms, capped to 1000;
  // 0.4 ms before the next ping it rounds up to 1 ms.
  const auto next = std::chrono::ceil<std::chrono::milliseconds>(last_ping_ + half - now);
  return std::max(std::chrono::milliseconds(1), std::min(next, kStatusEvery));
}

// Never waits: a manager that does not read its socket must not hold up
// the loop that stops, reloads and pings, so a message the socket does not
// take at once is dropped and counted.
bool ServiceNotifier::Send(const std::string& state) {
  if (!enabled_) return false;
  if (fd_ >= 0) {
    const ssize_t sent =
        ::sendto(fd_, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), address_length_);
    if (sent == static_cast<ssize_t>(state.size())) return true;
    // A datagram sent only in part counts as too large.
    const int error = sent < 0 ? errno : EMSGSIZE;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (error == EAGAIN || error == EWOULDBLOCK) {
      Failed("the manager does not read it (its queue is full), so " +
             state.substr(0, state.find('=')) + " and what follows are dropped until it does");
    } else {
      Failed("cannot send " + state.substr(0, state.find('=')) + ": " + std::strerror(error));
    }
    return false;
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void ServiceNotifier::Failed(const std::string& why) {
  // failed_ is never reset, so later faults of another kind are only counted in dropped_.
  if (failed_) return;
  failed_ = true;
  say_("zkm-host: cannot tell the service manager through NOTIFY_SOCKET=" + socket_path_ + ": " +
       why +
       "; polling goes on, but the manager may count this run as never ready or frozen and "
       "stop it: check that zkm-host is the unit's main process (NotifyAccess=main) and may "
       "reach the socket");
}

}  // namespace zkm_host
