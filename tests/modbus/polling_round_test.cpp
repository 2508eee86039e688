// The polling round against the simulated equipment on loopback.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/kelvor_3.h"
#include "record/register_map.h"
#include "sim/simulator.h"
#include "support/faults.h"
#include "support/open_descriptors.h"
#include "support/site_file.h"
#include "support/stdout_capture.h"
#include "support/test_support.h"

namespace {

using kelvor::sim::Faults;
using kelvor::testing::ExpectedValue;
using kelvor::sim::Simulator;
using kelvor::testing::CloseAfter;
using kelvor::testing::DelayAt;
using kelvor::testing::ExceptionAt;
using kelvor::testing::MalformedAt;
using kelvor::testing::OpenDescriptors;
using kelvor::testing::OutputCapture;
using kelvor::testing::Refused;

// Records what the device looks like when a round completes, without the
// publication that a real round completion does.
class ProbeDevice : public kelvor_3 {
 public:
  // Stands in for completion. It counts the round and snapshots the context pointer, the poll flag
  // and the record, so tests can tell what had already happened when completion ran.
  // last_data_time_ is taken from the test clock because the hold-while-fresh checks below measure
  // from it. The optional throw comes after all of that.
  void RoundDone() override {
    ++rounds_done;
    ctx_at_round_done = modbus_ctx_;
    flag_at_round_done = poll_flag_;
    std::memcpy(&record_at_round_done, &data_, sizeof data_);
    last_data_time_ = kelvor::local_now();
    if (throw_in_round_done) throw std::runtime_error("host failed");
  }
  int rounds_done = 0;
  modbus_t* ctx_at_round_done = nullptr;
  int flag_at_round_done = 0;
  kelvor_3_Data_t record_at_round_done{};
  bool throw_in_round_done = false;
};

// Reads an entry back from the record: count words (1 or 2) copied from offset, low word first,
// with a missing second word left at 0. For example, words 0x1234 and 0x5678 give 0x56781234.
std::uint32_t ValueAt(const kelvor_3_Data_t& record, const RegisterEntry& e) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&record) + e.offset;
  std::uint16_t w[2] = {0, 0};
  std::memcpy(w, bytes, 2 * e.count);
  return w[0] + 65536u * w[1];
}

// Holds every free descriptor up to `top`, as a busy host with many devices
// of other types does, and gives them back when asked or when it goes.
class DescriptorHog {
 public:
  // Raises the soft limit to top + 64, capped by the hard limit. If that leaves less than top +
  // 16, or the raise fails, nothing is held and holding() is false. open() returns the lowest free
  // number, so the loop fills every free descriptor from the bottom up to top - 1 (1099 for 1100),
  // and the next socket gets top or above.
  explicit DescriptorHog(int top) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit raised = saved_;
    raised.rlim_cur = std::min<rlim_t>(saved_.rlim_max, static_cast<rlim_t>(top) + 64);
    if (raised.rlim_cur < static_cast<rlim_t>(top) + 16 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return;
    }
    raised_ = true;
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
      if (fd >= top - 1) break;
    }
  }
  ~DescriptorHog() {
    Release(-1);
    if (raised_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Not copyable: a copy would close the same descriptors a second time.
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

  // Whether everything up to `top` is held.
  bool holding() const { return raised_ && !held_.empty(); }
  // Closes the held descriptors below `below` (all with -1).
  void Release(int below) {
    // With below set to FD_SETSIZE, this frees the numbers select() can handle while the high ones
    // stay held.
    std::vector<int> kept;
    for (int fd : held_) {
      if (below < 0 || fd < below) {
        ::close(fd);
      } else {
        kept.push_back(fd);
      }
    }
    held_.swap(kept);
  }

 private:
  rlimit saved_{};
  bool raised_ = false;
  std::vector<int> held_;
};

// Counts overlapping matches too, since each search restarts one character after the previous hit.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PollingRound : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the fixed clock is installed before the device
  // exists. The device is then aimed at the simulator's loopback port.
  PollingRound() : clock_(FixedClock()), scoped_clock_(clock_) {
    device_.ip_ = "127.0.0.1";
    device_.port_ = static_cast<std::uint16_t>(sim_.port());
  }

  Simulator sim_;
  kelvor::ManualClock clock_;
  kelvor::ScopedClock scoped_clock_;
  ProbeDevice device_;
};

TEST_F(PollingRound, ReadsEveryValueOnceInMapOrderAndCompletesAfterClosing) {
  sim_.set_generation(3);
  // The header and time stamp get marker bytes first, so the test can see that a round writes only
  // the register area.
  const std::uint32_t header = 0xDEADBEEF;
  std::memcpy(&device_.data_, &header, 4);
  std::memset(device_.data_.time_stamp, 0x5A, sizeof device_.data_.time_stamp);

  // RefreshStatus returns 0 both on success and on the failures tested below, so outcomes are read
  // from the probe and the simulator.
  EXPECT_EQ(device_.RefreshStatus(), 0);

  ASSERT_EQ(device_.rounds_done, 1);
  EXPECT_EQ(device_.ctx_at_round_done, nullptr) << "completion runs after the close";
  EXPECT_EQ(device_.flag_at_round_done, 1) << "completion runs before the flag is cleared";
  EXPECT_EQ(device_.poll_flag_, 0);
  EXPECT_EQ(device_.modbus_ctx_, nullptr);

  // Every entry must hold generation 3's value. The simulator must have seen one function-3 (read
  // holding registers) request per entry from unit 1, in map order, on a single connection.
  const kelvor_3_Data_t& record = device_.record_at_round_done;
  EXPECT_EQ(record.data_id, header);
  for (unsigned char b : record.time_stamp) EXPECT_EQ(b, 0x5A);
  for (const RegisterEntry& e : kRegisterMap) {
    ASSERT_EQ(ValueAt(record, e), ExpectedValue(e, 3)) << "register " << e.start;
  }

  const auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), kRegisterMap.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].unit, 1);
    EXPECT_EQ(requests[i].function, 3);
    EXPECT_EQ(requests[i].start, kRegisterMap[i].start);
    EXPECT_EQ(requests[i].count, kRegisterMap[i].count);
  }
  EXPECT_EQ(sim_.connections_accepted(), 1u);
}

TEST_F(PollingRound, EmptyAddressIsNotPolled) {
  device_.ip_.clear();
  device_.poll_flag_ = 0;
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(device_.poll_flag_, 0);
  EXPECT_EQ(device_.modbus_ctx_, nullptr);
  EXPECT_EQ(sim_.connections_accepted(), 0u);
}

// libmodbus waits with select(): a connection on a descriptor past 1023
// would end the host's process. The round fails instead, says why once, and
// polling resumes when low descriptors are free again.
TEST_F(PollingRound, HostHoldingEveryLowDescriptorIsNotTakenDown) {
  DescriptorHog hog(1100);
  if (!hog.holding()) GTEST_SKIP() << "the descriptor limit does not allow 1,100 descriptors";

  OutputCapture out;
  // Three calls, but the reason is printed only once. No round completes and no connection reaches
  // the simulator.
  for (int call = 0; call < 3; ++call) EXPECT_EQ(device_.RefreshStatus(), 0);
  const std::string said = out.Take();
  EXPECT_EQ(device_.rounds_done, 0);
  EXPECT_EQ(device_.poll_flag_, 0);
  EXPECT_EQ(device_.modbus_ctx_, nullptr);
  EXPECT_EQ(sim_.connections_accepted(), 0u);
  ASSERT_EQ(Occurrences(said, "would get descriptor "), 1u) << said;
  // The number is read from just after the phrase; stoi stops at the first non-digit.
  const auto number = said.find("would get descriptor ") + std::strlen("would get descriptor ");
  EXPECT_GE(std::stoi(said.substr(number)), 1100) << said;
  EXPECT_NE(said.find("only on descriptors below " + std::to_string(FD_SETSIZE)),
            std::string::npos)
      << said;

  // Only descriptors below FD_SETSIZE are freed. The next connection therefore gets a low number,
  // and the round completes without printing.
  hog.Release(FD_SETSIZE);
  OutputCapture again;
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(again.Take(), "");
  EXPECT_EQ(device_.rounds_done, 1);
  EXPECT_EQ(device_.poll_flag_, 0);
  EXPECT_EQ(device_.modbus_ctx_, nullptr);
}

// A fault for the simulator plus the map index where the round stops. For example, CloseAfter(100)
// answers entries 0 to 99 and fails at 100.
struct FailureCase {
  const char* name;
  Faults faults;
  std::size_t failing_entry;  // entries before it carry the new round's values
};

class PollingFailure : public PollingRound,
                       public ::testing::WithParamInterface<FailureCase> {};

// Past libmodbus's default response timeout of 0.5 s.
constexpr int kLateMs = 1500;

TEST_P(PollingFailure, EndsTheRoundSilentlyKeepingEarlierValuesAndReconnectsNextTime) {
  const FailureCase& c = GetParam();
  // This first round, at generation 0, sets the values that entries from the failing one onward
  // must still hold afterwards.
  ASSERT_EQ(device_.RefreshStatus(), 0);  // generation 0 everywhere
  ASSERT_EQ(device_.rounds_done, 1);

  sim_.set_generation(1);
  sim_.set_faults(c.faults);
  OutputCapture out;
  OutputCapture err(OutputCapture::kStderr);
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "");

  // The failed round does not count as completed, yet it clears the flag and frees the context.
  EXPECT_EQ(device_.rounds_done, 1);
  EXPECT_EQ(device_.poll_flag_, 0);
  EXPECT_EQ(device_.modbus_ctx_, nullptr);
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    const std::uint32_t generation = i < c.failing_entry ? 1 : 0;
    ASSERT_EQ(ValueAt(device_.data_, kRegisterMap[i]), ExpectedValue(kRegisterMap[i], generation))
        << "entry " << i;
  }

  // With the faults removed, the next call opens exactly one new connection and completes.
  sim_.set_faults({});
  const std::size_t accepted = sim_.connections_accepted();
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(sim_.connections_accepted(), accepted + 1);
  EXPECT_EQ(device_.rounds_done, 2);
}

// malformed_at_last fails at the final entry, so indices 0 to 562 take generation 1. refused fails
// before any read, so every entry keeps generation 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, PollingFailure,
    ::testing::Values(FailureCase{"refused", Refused(), 0},
                      FailureCase{"closed_after_100", CloseAfter(100), 100},
                      FailureCase{"exception_at_entry_200", ExceptionAt(kRegisterMap[200].start), 200},
                      FailureCase{"delayed_at_entry_300",
                                  DelayAt(kRegisterMap[300].start, kLateMs), 300},
                      FailureCase{"malformed_at_last", MalformedAt(kRegisterMap.back().start), 563}),
    [](const auto& info) { return std::string(info.param.name); });

// Code 320 sets the flag to 320, and polling waits while the last round is at most 60 s old. At 60
// s nothing connects; at 61 s a round runs and returns the flag to 0.
TEST_F(PollingRound, ControlCode320HoldsPollingUntilTheLastRoundIsStale) {
  ASSERT_EQ(device_.RefreshStatus(), 0);
  ASSERT_EQ(device_.rounds_done, 1);
  const char payload[] = R"({"signal_id":"0001001001"})";
  int written = 0;
  device_.DeviceIoControl(320, payload, sizeof payload - 1, nullptr, 0, written);
  ASSERT_EQ(device_.poll_flag_, 320);

  clock_.advance(60);
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(device_.poll_flag_, 320);
  EXPECT_EQ(sim_.connections_accepted(), 1u);

  clock_.advance(1);
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(sim_.connections_accepted(), 2u);
  EXPECT_EQ(device_.rounds_done, 2);
  EXPECT_EQ(device_.poll_flag_, 0);
}

TEST_F(PollingRound, LastRoundInTheFutureKeepsPollingHeld) {
  // A last round 30 s ahead of the clock holds polling. After 90 s the gap is exactly 60 s and
  // polling is still held; only at 91 s does a round run.
  device_.last_data_time_ = kelvor::local_now() + boost::posix_time::seconds(30);
  device_.poll_flag_ = 1;
  EXPECT_EQ(device_.RefreshStatus(), 0);
  clock_.advance(90);  // 60 s past the last round
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(sim_.connections_accepted(), 0u);
  clock_.advance(1);
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(device_.rounds_done, 1);
}

TEST_F(PollingRound, ContextLeftOverWithTheFlagClearHoldsPolling) {
  // A context left behind with the flag at 0 holds polling: the call sets the flag to 1, keeps the
  // same context and connects nothing.
  modbus_t* leftover = modbus_new_tcp("127.0.0.1", sim_.port());
  device_.modbus_ctx_ = leftover;
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(device_.poll_flag_, 1);
  EXPECT_EQ(device_.modbus_ctx_, leftover);
  EXPECT_EQ(sim_.connections_accepted(), 0u);

  // Once stale, the leftover is released and a fresh round runs.
  device_.last_data_time_ = kelvor::local_now() - boost::posix_time::seconds(61);
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(device_.rounds_done, 1);
  EXPECT_EQ(device_.modbus_ctx_, nullptr);
}

TEST_F(PollingRound, CompletionThatThrowsLeavesTheFlagSetAndTheConnectionClosed) {
  // The exception leaves RefreshStatus after the context was closed but before the flag was
  // cleared. RoundDone had already stamped last_data_time_, so polling stays held through 60 s and
  // resumes at 61 s with the flag back at 0.
  device_.throw_in_round_done = true;
  EXPECT_THROW(device_.RefreshStatus(), std::runtime_error);
  EXPECT_EQ(device_.modbus_ctx_, nullptr);
  EXPECT_EQ(device_.poll_flag_, 1);

  device_.throw_in_round_done = false;
  clock_.advance(60);
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(sim_.connections_accepted(), 1u);
  clock_.advance(1);
  EXPECT_EQ(device_.RefreshStatus(), 0);
  EXPECT_EQ(device_.rounds_done, 2);
  EXPECT_EQ(device_.poll_flag_, 0);
}

TEST_F(PollingRound, FailedRoundsLeakNoDescriptorOrMemory) {
  // The device is moved to a second simulator, and each fault runs for 500 rounds. Afterwards the
  // descriptor count must equal the warmed-up count.
  kelvor::sim::Options options;
  options.record_requests = false;  // keep the simulator's own heap flat
  Simulator quiet(options);
  device_.port_ = static_cast<std::uint16_t>(quiet.port());
  device_.RefreshStatus();  // warm up whatever the libraries cache
  // The simulator closes its end of a connection on its own thread.
  ASSERT_TRUE(quiet.wait_idle(std::chrono::seconds(10)));
  const std::size_t fds = OpenDescriptors().size();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Read only without sanitizers, whose own allocators replace malloc's.
  const std::size_t heap = mallinfo2().uordblks;
#endif
  for (const Faults& f : {Refused(), CloseAfter(3)}) {
    quiet.set_faults(f);
    for (int i = 0; i < 500; ++i) device_.RefreshStatus();
  }
  EXPECT_EQ(device_.modbus_ctx_, nullptr);
  // Waited for again, so the failed connections' far ends are gone before counting.
  ASSERT_TRUE(quiet.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(OpenDescriptors().size(), fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A context lost per round would be hundreds of kilobytes by now.
  EXPECT_LT(mallinfo2().uordblks, heap + 16 * 1024);
#endif
}

}  // namespace
