// The device's clock. Every time the device reads (the local time of a round,
// the epoch seconds of an analog report) comes from here, so a test can run a
// device at any moment it likes. It is the plug-in's own and hidden in it: a
// host never sees it, and only code linked with the device code (tests,
// benchmarks) can set it.
#pragma once

#include <atomic>
#include <ctime>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace kelvor {

// A source of the current time. local_now() has one-second resolution, like
// boost::posix_time::second_clock::local_time(); epoch_now() counts seconds
// since the epoch, like time(nullptr).
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual boost::posix_time::ptime local_now() const = 0;
  virtual std::time_t epoch_now() const = 0;
};

// The current local time, second resolution.
boost::posix_time::ptime local_now();
// Seconds since the epoch.
std::time_t epoch_now();

// Replaces the system clock with `source`; nullptr puts the system clock back.
// The caller keeps `source` alive until it is replaced.
void set_clock_source(const ClockSource* source);

// A clock that only moves when told to: local time and epoch seconds move
// together, one second at a time.
class ManualClock : public ClockSource {
 public:
  ManualClock(boost::posix_time::ptime local, std::time_t epoch)
      : local_(local), offset_(0), epoch_(epoch) {}

  boost::posix_time::ptime local_now() const override {
    return local_ + boost::posix_time::seconds(offset_.load());
  }
  std::time_t epoch_now() const override { return epoch_ + offset_.load(); }

  void advance(long seconds) { offset_ += seconds; }
  void set_offset(long seconds) { offset_ = seconds; }

 private:
  boost::posix_time::ptime local_;
  std::atomic<long> offset_;
  std::time_t epoch_;
};

// Installs a clock for the lifetime of the object.
class ScopedClock {
 public:
  explicit ScopedClock(const ClockSource& source) { set_clock_source(&source); }
  ~ScopedClock() { set_clock_source(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace kelvor
