// zkm-host under a service manager: what it sends to NOTIFY_SOCKET (a
// datagram socket the test binds, at a path or in the abstract namespace) as
// it sets up, reloads, polls and stops, and the watchdog pings of its main
// loop.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/service_notify.h"
#include "support/child_process.h"
#include "support/site_file.h"
#include "tools/exposition.h"
#include "tools/metrics_fixtures.h"
#include "tools/tool_fixtures.h"

namespace {

using kelvor::testing::ChildProcess;
using kelvor::testing::FreePort;
using kelvor::testing::HttpGet;
using kelvor::testing::MetricsRunner;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::StartsWith;
using kelvor::testing::WriteSite;
using namespace std::chrono_literals;

// An environment variable set, or unset, for as long as this lives.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The service manager's end: a datagram socket bound to `address` ("/path",
// or "@name" in the abstract namespace), named by NOTIFY_SOCKET in the
// environment the runner inherits while this lives. A thread of its own
// reads it all along, as a manager does: a queue of unread datagrams that
// fills up holds the sender.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), env_("NOTIFY_SOCKET", address) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (fd_ < 0 || address.size() >= sizeof un.sun_path || ::pipe2(quit_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a notify socket " + address);
    }
    std::memcpy(un.sun_path, address.data(), address.size());
    if (address[0] == '@') un.sun_path[0] = '\0';
    address_ = un;
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&un), length_) != 0) {
      Close();
      throw std::runtime_error("cannot bind " + address + ": " + std::strerror(errno));
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    (void)!::write(quit_[1], "q", 1);
    reader_.join();
    Close();
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Waits for a message after the last one waited for that starts with
  // `wanted`; false when none came within `limit`.
  bool WaitFor(const std::string& wanted, std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] {
      for (; next_ < seen_.size(); ++next_) {
        if (StartsWith(seen_[next_], wanted)) {
          last_ = seen_[next_++];
          return true;
        }
      }
      return false;
    });
  }
  // The message the last WaitFor found.
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  // Returns once every message sent before it was read: a mark sent after
  // them comes back last, as datagrams keep their order.
  void Drain() {
    const int client = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t mark = ++marks_sent_;
    lock.unlock();
    const char text[] = "\x01mark";
    const ssize_t sent = ::sendto(client, text, sizeof text - 1, 0,
                                  reinterpret_cast<const sockaddr*>(&address_), length_);
    ::close(client);
    ASSERT_EQ(sent, static_cast<ssize_t>(sizeof text - 1)) << std::strerror(errno);
    lock.lock();
    ASSERT_TRUE(arrived_.wait_for(lock, 60s, [&] { return marks_read_ >= mark; }));
  }
  // Every message so far, in order.
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::string Text() {
    std::string all;
    for (const auto& m : Seen()) all += "[" + m + "]\n";
    return all;
  }
  std::size_t Count(const std::string& prefix) {
    const auto all = Seen();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& m) { return StartsWith(m, prefix); }));
  }

 private:
  void Read() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[0].revents & POLLIN) {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (n > 0 && buffer[0] == '\x01') {
          ++marks_read_;
        } else {
          seen_.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        arrived_.notify_all();
      } else if (p[1].revents & POLLIN) {
        return;
      }
    }
  }
  void Close() {
    ::close(fd_);
    ::close(quit_[0]);
    ::close(quit_[1]);
  }

  int fd_;
  int quit_[2] = {-1, -1};
  sockaddr_un address_{};
  socklen_t length_ = 0;
  ScopedEnv env_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> seen_;  // guarded by mutex_
  std::size_t next_ = 0;           // guarded by mutex_
  std::string last_;               // guarded by mutex_
  std::uint64_t marks_sent_ = 0;   // guarded by mutex_
  std::uint64_t marks_read_ = 0;   // guarded by mutex_
  std::thread reader_;
};

std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// READY=1 once the devices are set up and the metrics answer; the status
// when the count of devices down changes, not at every round; RELOADING=1
// with the monotonic clock, then READY=1, around a SIGHUP, and a refused
// reload in the status until one is done; STOPPING=1 on SIGTERM. No
// watchdog was asked for, so no ping.
TEST(ServiceNotify, TellsReadyStatusReloadAndStop) {
  ScratchDir dir;
  NotifySocket manager(dir / "notify.sock");
  const ScopedEnv no_watchdog("WATCHDOG_USEC", std::nullopt);
  SimulatorProcess sim;
  const int nobody = FreePort();  // refuses connections: its device goes down
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, nobody}});
  MetricsRunner host(dir, {"--interval", "0.05"});

  ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Text() << host.Output();
  // Told no sooner than the metrics say every device is set up.
  EXPECT_EQ(HttpGet(host.port(), "/-/ready").status, 200);
  ASSERT_TRUE(manager.WaitFor("STATUS=polling 2 devices, 1 down")) << manager.Text();
  // Many rounds, for a status sent at every round or turn to show (below).
  ASSERT_TRUE(host.WaitForLines("device 1: record 5156 published", 10)) << host.Output();

  WriteSite(dir, {{1, 7001, sim.port()}});
  const std::uint64_t before = MonotonicMicroseconds();
  host.Signal(SIGHUP);
  ASSERT_TRUE(manager.WaitFor("RELOADING=1")) << manager.Text();
  const std::string reloading = manager.Last();
  const std::string stamp = "\nMONOTONIC_USEC=";
  const auto at = reloading.find(stamp);
  ASSERT_NE(at, std::string::npos) << reloading;
  const std::uint64_t usec = std::stoull(reloading.substr(at + stamp.size()));
  EXPECT_GE(usec, before);
  EXPECT_LE(usec, MonotonicMicroseconds());
  ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Text();
  ASSERT_TRUE(manager.WaitFor("STATUS=polling 1 device, 0 down")) << manager.Text();

  // A reload refused for a broken file ends as a reload does, with READY=1,
  // and the status line says so in the same message, until a reload is done.
  dir.Write("site/site.json", "{\"devices\": [\n");
  host.Signal(SIGHUP);
  ASSERT_TRUE(manager.WaitFor("RELOADING=1")) << manager.Text();
  ASSERT_TRUE(manager.WaitFor("READY=1\n")) << manager.Text();
  const std::string refused = manager.Last();
  EXPECT_TRUE(std::regex_match(
      refused, std::regex("READY=1\nSTATUS=polling 1 device, 0 down; the reload at "
                          "\\d\\d:\\d\\d:\\d\\d was refused, still polling the site as "
                          "it was: [^\n]*site\\.json[^\n]*")))
      << refused;
  EXPECT_LE(refused.size(), std::string("READY=1\nSTATUS=polling 1 device, 0 down; ").size() + 300);
  WriteSite(dir, {{1, 7001, sim.port()}});
  host.Signal(SIGHUP);
  ASSERT_TRUE(manager.WaitFor("RELOADING=1")) << manager.Text();
  ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Text();
  EXPECT_EQ(manager.Last(), "READY=1\nSTATUS=polling 1 device, 0 down") << manager.Text();

  EXPECT_EQ(host.Stop(), 0);
  manager.Drain();
  EXPECT_EQ(manager.Count("STOPPING=1"), 1u) << manager.Text();
  EXPECT_EQ(manager.Count("WATCHDOG=1"), 0u) << manager.Text();
  // A status is sent when it changes only: no two in a row are the same.
  std::string last;
  for (const auto& m : manager.Seen()) {
    if (!StartsWith(m, "STATUS=")) continue;
    EXPECT_NE(m, last) << manager.Text();
    last = m;
  }
}

// A manager that never reads its socket: bound, named by NOTIFY_SOCKET, and
// left alone, so its queue of datagrams fills and stays full.
class DeafSocket {
 public:
  explicit DeafSocket(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)), env_("NOTIFY_SOCKET", path) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), std::min(path.size(), sizeof un.sun_path - 1));
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
      throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
    }
  }
  ~DeafSocket() { ::close(fd_); }
  DeafSocket(const DeafSocket&) = delete;
  DeafSocket& operator=(const DeafSocket&) = delete;

 private:
  int fd_;
  ScopedEnv env_;
};

// A manager that never reads holds up nothing: once its queue is full, the
// messages are dropped, counted and said once, and a reload, the rounds and
// the stop go on as without it. (A send that waited would leave the main
// loop in it: no reload, no stop.)
TEST(ServiceNotify, ASocketThatIsNeverReadBlocksNothing) {
  ScratchDir dir;
  const DeafSocket manager(dir / "notify.sock");
  // A ping every 10 ms fills the queue within the first second.
  const ScopedEnv usec("WATCHDOG_USEC", "20000");
  const ScopedEnv pid("WATCHDOG_PID", std::nullopt);
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  MetricsRunner host(dir, {"--interval", "0.05"}, MetricsRunner::Errors::kWithOutput);
  ASSERT_TRUE(host.WaitForLine("zkm-host: cannot tell the service manager through NOTIFY_SOCKET=" +
                               dir / "notify.sock" + ": the manager does not read it"))
      << host.Output();
  const std::size_t published = host.CountLines("device 1: record 5156 published");
  host.Signal(SIGHUP);
  EXPECT_TRUE(host.WaitForLine("zkm-host: site reloaded: 0 added, 0 removed, 0 changed, "
                               "1 unchanged, 0 left out"))
      << host.Output();
  EXPECT_TRUE(host.WaitForLines("device 1: record 5156 published", published + 5))
      << host.Output();
  const auto dropped = kelvor::testing::Select(
      kelvor::testing::ParseExposition(HttpGet(host.port(), "/metrics").body),
      "kelvor_service_notifications_dropped_total", {});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_GT(dropped[0].value, 0);
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_EQ(host.CountLines("zkm-host: summary (stopped by SIGTERM):"), 1u) << host.Output();
  EXPECT_EQ(host.CountLines("cannot tell the service manager"), 1u) << host.Output();
}

// With WATCHDOG_USEC the main loop pings at half of it, from READY=1 until
// it ends, when WATCHDOG_PID is unset or names the runner; a WATCHDOG_PID of
// another process means the watchdog is not the runner's. Over the abstract
// socket form "@name".
TEST(ServiceNotify, PingsTheWatchdogOnlyWhenItIsTheRunners) {
  struct Case {
    const char* name;
    const char* watchdog_pid;  // "$$": the runner's own (the shell execs it)
    bool pings;
  };
  const Case cases[] = {{"WatchdogPidUnset", nullptr, true},
                        {"WatchdogPidOfTheRunner", "$$", true},
                        {"WatchdogPidOfAnotherProcess", "1", false}};
  SimulatorProcess sim;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    NotifySocket manager("@kelvor-notify-test-" + std::to_string(::getpid()) + "-" + c.name);
    // Half of it, 50 ms, is well below the run: 3 calls 0.3 s apart.
    const ScopedEnv usec("WATCHDOG_USEC", "100000");
    const ScopedEnv pid("WATCHDOG_PID", std::nullopt);
    WriteSite(dir, {{1, 7001, sim.port()}});
    const std::string set_pid =
        c.watchdog_pid ? std::string("export WATCHDOG_PID=") + c.watchdog_pid + "; " : "";
    ChildProcess host({"/bin/sh", "-c", set_pid + "exec \"$0\" \"$@\"", KELVOR_RUNNER_PATH,
                       "--plugin", KELVOR_PLUGIN_PATH, "--config", dir / "site/site.json",
                       "--interval", "0.3", "--rounds", "3", "--spread", "off"},
                      {false, dir / "host.out"}, dir / "host.err");
    ASSERT_EQ(host.Wait(), 0) << ReadFile(dir / "host.err");
    manager.Drain();
    const std::vector<std::string> seen = manager.Seen();
    const auto ready = std::find(seen.begin(), seen.end(), "READY=1");
    ASSERT_NE(ready, seen.end()) << manager.Text();
    EXPECT_EQ(std::count(seen.begin(), ready, "WATCHDOG=1"), 0) << manager.Text();
    if (c.pings) {
      EXPECT_GE(manager.Count("WATCHDOG=1"), 2u) << manager.Text();
    } else {
      EXPECT_EQ(manager.Count("WATCHDOG=1"), 0u) << manager.Text();
    }
    EXPECT_EQ(manager.Count("STOPPING=1"), 1u) << manager.Text();
  }
}

// The loop's side, on a clock of the test's: a ping at the first turn, the
// next once half of WATCHDOG_USEC has passed and not before, and the loop
// told to turn again by then (at least every second, for the status).
TEST(ServiceNotify, TurnPingsAtHalfTheWatchdogTime) {
  ScratchDir dir;
  NotifySocket manager(dir / "notify.sock");
  const ScopedEnv usec("WATCHDOG_USEC", "4000000");
  const ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()));
  std::vector<std::string> said;
  zkm_host::ServiceNotifier notifier([&](const std::string& line) { said.push_back(line); });
  ASSERT_TRUE(notifier.enabled());
  ASSERT_EQ(notifier.watchdog(), 4s);
  kelvor::site::SiteTurn turn;
  turn.polling = 20;
  turn.down = 2;
  const auto t0 = std::chrono::steady_clock::now();
  struct Step {
    std::chrono::milliseconds at;
    std::size_t pings;  // so far
    std::chrono::milliseconds wait;
  };
  for (const Step& s : {Step{0ms, 1, 1000ms}, Step{1000ms, 1, 1000ms}, Step{1500ms, 1, 500ms},
                        Step{1999ms, 1, 1ms}, Step{2000ms, 2, 1000ms}, Step{3500ms, 2, 500ms},
                        Step{6000ms, 3, 1000ms}}) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(notifier.Turn(turn, t0 + s.at), s.wait);
    manager.Drain();
    EXPECT_EQ(manager.Count("WATCHDOG=1"), s.pings) << manager.Text();
  }
  // One status line, as nothing changed; another when the site does.
  EXPECT_EQ(manager.Count("STATUS="), 1u) << manager.Text();
  turn.down = 0;
  turn.left_out = 1;
  notifier.Turn(turn, t0 + 6001ms);
  turn.ending = true;
  notifier.Turn(turn, t0 + 6002ms);
  notifier.Turn(turn, t0 + 6003ms);
  manager.Drain();
  std::vector<std::string> statuses;
  for (const auto& m : manager.Seen()) {
    if (StartsWith(m, "STATUS=") || m == "STOPPING=1") statuses.push_back(m);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"STATUS=polling 20 devices, 2 down",
                                                "STATUS=polling 20 devices, 0 down, 1 left out",
                                                "STOPPING=1",
                                                "STATUS=stopping after the rounds in progress"}));
  EXPECT_TRUE(said.empty());
}

// Without NOTIFY_SOCKET nothing is sent and the loop is asked for nothing.
TEST(ServiceNotify, NothingWithoutNotifySocket) {
  const ScopedEnv socket("NOTIFY_SOCKET", std::nullopt);
  const ScopedEnv usec("WATCHDOG_USEC", "100000");
  zkm_host::ServiceNotifier notifier([](const std::string&) {});
  EXPECT_FALSE(notifier.enabled());
  EXPECT_EQ(notifier.watchdog().count(), 0);
}

}  // namespace
