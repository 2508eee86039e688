// How a run is told to stop or to reload, and how it waits: the signals,
// read on a thread of their own, and the flags and wake-ups between that
// thread, the polling threads and the main one. Each descriptor here
// belongs to the object that opened it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/descriptors.h"
#include "common/errors.h"

namespace kelvor::site {

// Wakes whoever waits on the event descriptor `fd`. Safe from any thread.
inline void Notify(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// How many times `fd` was notified since the last Take; 0 when none.
inline std::uint64_t Take(int fd) {
  std::uint64_t n = 0;
  return ::read(fd, &n, sizeof n) == sizeof n ? n : 0;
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
    fd_ = common::MoveAboveSelectRange(signalfd(-1, &set_, SFD_CLOEXEC));
    if (fd_ < 0) throw common::RunnerError(std::string("signalfd: ") + std::strerror(errno));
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

// A stop request that a thread can wait on. A device's own flag is linked
// to the run's, so stopping the run stops every device, also one that a
// reload starts afterwards.
class StopFlag {
 public:
  void Set() {
    std::vector<StopFlag*> children;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      children = children_;
    }
    cv_.notify_all();
    for (StopFlag* child : children) child->Set();
  }
  void Link(StopFlag& child) {
    bool stopped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      children_.push_back(&child);
      stopped = stop_;
    }
    if (stopped) child.Set();
  }
  void Unlink(StopFlag& child) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.erase(std::remove(children_.begin(), children_.end(), &child), children_.end());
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
  std::vector<StopFlag*> children_;
};

// What wakes the main thread while the devices poll: a poller that ended
// or a stop request (done), and a reload request.
class Wakeups {
 public:
  Wakeups()
      : done_(common::MoveAboveSelectRange(eventfd(0, EFD_CLOEXEC))),
        reload_(common::MoveAboveSelectRange(eventfd(0, EFD_CLOEXEC))) {
    if (done_ < 0 || reload_ < 0) {
      Close();
      throw common::RunnerError(std::string("eventfd: ") + std::strerror(errno));
    }
  }
  ~Wakeups() { Close(); }
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  int done() const { return done_; }
  int reload() const { return reload_; }
  void Wake() const { Notify(done_); }
  void RequestReload() const { Notify(reload_); }

 private:
  void Close() {
    if (done_ >= 0) ::close(done_);
    if (reload_ >= 0) ::close(reload_);
  }
  int done_;
  int reload_;
};

// The run's stop request, and what asked for it first. The main thread is
// woken, so that it can bound the wait for the rounds in progress.
class StopRequest {
 public:
  explicit StopRequest(const Wakeups& wake) : wake_(wake) {}
  void Request(const std::string& why) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (by_.empty()) by_ = why;
    }
    flag_.Set();
    wake_.Wake();
  }
  StopFlag& flag() { return flag_; }
  // Empty while nothing asked.
  std::string by() {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_;
  }

 private:
  const Wakeups& wake_;
  StopFlag flag_;
  std::mutex mutex_;
  std::string by_;  // guarded by mutex_
};

// Reads the signals on a thread of its own for the whole run: `on` gets each
// signal's name.
class SignalWatcher {
 public:
  SignalWatcher(const StopSignals& signals, std::function<void(const std::string& name)> on)
      : quit_(common::MoveAboveSelectRange(eventfd(0, EFD_CLOEXEC))) {
    if (quit_ < 0) throw common::RunnerError(std::string("eventfd: ") + std::strerror(errno));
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
    Notify(quit_);
    thread_.join();
  }

 private:
  int quit_;
  std::thread thread_;
};

}  // namespace kelvor::site
