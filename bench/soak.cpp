// Soak: one kelvor_3 device polling the simulator thousands of times while the
// equipment misbehaves at random, with control code 320 and cache restores
// arriving from another thread as a host delivers them.
//
//   kelvor-soak [--calls N] [--seed S]      (defaults: 10000 calls, seed 1)
//
// Before each polling call one fault is drawn: none, a refused connection, a
// hang-up after a random number of answers, a Modbus exception, a malformed
// reply, or (rarely, since a late one costs libmodbus's 0.5 s response
// timeout) a delayed reply; register faults hit a random register. Whether
// the round should complete is judged from the simulator's side (all 564
// requests answered, none of them faulted), and every such round, and only
// those, must be published with the simulator's values.
//
// From a second thread, every 1-20 ms: control code 320, a restore of a
// random 1579-byte record (either overload of LoadFromCache), or a restore
// one byte short, which must be refused. Each taken restore must be published
// as given, time stamp aside.
//
// The device clock is a kelvor::ManualClock advanced 61 s before each call, so
// the hold that code 320 puts on polling has always run out by the next call
// (a restore landing between the advance and the call can still hold it
// once). A call that finds a restore in progress leaves without polling, as
// designed; both count as skipped, not failed.
//
// Exit status 1 when publications and completed rounds disagree, a published
// record is wrong, or open descriptors grew; resident memory is printed for
// the reader to judge (allocator caches move it a little).
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <json/value.h>

#include "bench/bench_util.h"
#include "common/null_buffer.h"
#include "device/device_clock.h"
#include "device/kelvor_3.h"
#include "record/register_map.h"
#include "sim/simulator.h"
#include "zkm_controller.h"

namespace {

using kelvor::sim::Faults;
using kelvor::sim::Simulator;

constexpr std::size_t kValuesFrom = offsetof(kelvor_3_Data_t, unit);
constexpr std::size_t kValuesTo = kTimeStampOffset;
constexpr int kShortDelayMs = 20;   // well inside the 0.5 s response timeout
constexpr int kLongDelayMs = 800;   // well past it

long OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Counts what the device publishes and stores, by the thread that caused it,
// and checks every published record against what it should hold.
class SoakController : public ZKMController {
 public:
  explicit SoakController(std::vector<unsigned char> polled_values)
      : polling_thread_(std::this_thread::get_id()), polled_values_(std::move(polled_values)) {}

  void OnSendSP(ZKMVDevice&, int data_id, const unsigned char* data, unsigned int length,
                bool) override {
    const bool shape_ok = data_id == kKelvor3DataId && length == kRecordSize;
    if (std::this_thread::get_id() == polling_thread_) {
      ++round_published;
      if (!shape_ok || std::memcmp(data + kValuesFrom, polled_values_.data() + kValuesFrom,
                                   kValuesTo - kValuesFrom) != 0) {
        ++round_records_wrong;
      }
    } else {
      ++restore_published;
      // Everything but the time stamp comes from the cached record.
      if (!shape_ok || restore_expected == nullptr ||
          std::memcmp(data, restore_expected, kValuesTo) != 0) {
        ++restore_records_wrong;
      }
    }
  }
  void OnSaveDeviceHistory(ZKMVDevice&, const unsigned char*, unsigned int) override {
    ++history_saves;
  }

  std::atomic<long> round_published{0}, restore_published{0}, history_saves{0};
  std::atomic<long> round_records_wrong{0}, restore_records_wrong{0};
  // Set by the restore thread before each restore it makes.
  const unsigned char* restore_expected = nullptr;

 private:
  std::thread::id polling_thread_;
  std::vector<unsigned char> polled_values_;
};

// The record a complete round against the simulator's generation 0 holds.
std::vector<unsigned char> PolledValues() {
  std::vector<unsigned char> record(kRecordSize, 0);
  for (const RegisterEntry& e : kRegisterMap) {
    for (unsigned i = 0; i < e.count; ++i) {
      const std::uint16_t word =
          kelvor::sim::PatternValue(static_cast<std::uint16_t>(e.start + i), 0);
      std::memcpy(record.data() + e.offset + 2 * i, &word, sizeof word);
    }
  }
  return record;
}

enum class Fault { kNone, kRefused, kClosed, kException, kMalformed, kDelayed };

struct Draw {
  Fault fault = Fault::kNone;
  Faults faults;
  int fail_register = -1;  // a request starting here fails the round
  int close_after = -1;
  bool long_delay = false;
};

const char* Name(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kRefused: return "refused connection";
    case Fault::kClosed: return "closed mid-round";
    case Fault::kException: return "exception";
    case Fault::kMalformed: return "malformed reply";
    case Fault::kDelayed: return "delayed reply";
  }
  return "?";
}

// Mostly the start of a value the round reads; now and then any register of
// the block or beyond it, which a round may never ask for.
int RandomRegister(std::mt19937_64& rng) {
  if (rng() % 10 != 0) return kRegisterMap[rng() % kRegisterMap.size()].start;
  return static_cast<int>(kFirstRegister + rng() % 900);
}

Draw DrawFault(std::mt19937_64& rng) {
  Draw d;
  const unsigned u = static_cast<unsigned>(rng() % 1000);
  if (u < 450) return d;
  if (u < 585) {
    d.fault = Fault::kRefused;
    d.faults.refuse_connections = true;
  } else if (u < 720) {
    d.fault = Fault::kClosed;
    d.close_after = static_cast<int>(rng() % 600);  // past 563 the round ends first
    d.faults.close_after_requests = d.close_after;
  } else if (u < 855) {
    d.fault = Fault::kException;
    d.fail_register = d.faults.exception_at_register = RandomRegister(rng);
    d.faults.exception_code = static_cast<int>(1 + rng() % 11);
  } else if (u < 990) {
    d.fault = Fault::kMalformed;
    d.fail_register = d.faults.malformed_at_register = RandomRegister(rng);
  } else {
    d.fault = Fault::kDelayed;
    d.long_delay = rng() % 2 == 0;
    d.faults.delay_at_register = RandomRegister(rng);
    d.faults.delay_ms = d.long_delay ? kLongDelayMs : kShortDelayMs;
    if (d.long_delay) d.fail_register = d.faults.delay_at_register;
  }
  return d;
}

// What the simulator saw during one call.
struct Watch {
  std::atomic<int> requests{0};
  std::atomic<int> fail_register{-1};
  std::atomic<bool> fail_register_seen{false};
};

// Connections the simulator has closed, to wait for it to settle before
// counting descriptors.
struct Settle {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t closed = 0;

  bool Wait(const Simulator& sim) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return closed >= sim.connections_accepted(); });
  }
};

struct Snapshot {
  long descriptors;
  long resident_kb;
};

Snapshot Measure(Simulator& sim, Settle& settle) {
  if (!settle.Wait(sim)) std::fprintf(stderr, "kelvor-soak: simulator connections still open\n");
  return {OpenDescriptors(), ResidentKb()};
}

}  // namespace

int main(int argc, char** argv) {
  long calls = 10000;
  unsigned long long seed = 1;
  const auto take = [&](const kelvor::common::Argument& arg) {
    if (arg.Is("--calls")) {
      calls = static_cast<long>(kelvor::common::ParseUnsigned(arg.name, arg.value, 1,
                                                             1'000'000'000, "a number of calls"));
    } else if (arg.Is("--seed")) {
      seed = kelvor::common::ParseUnsigned(arg.name, arg.value, 0,
                                           std::numeric_limits<std::uint64_t>::max(), "a seed");
    } else {
      throw arg.Rejected();
    }
  };
  if (!bench::ReadCommandLine(argc, argv, "kelvor-soak [--calls N] [--seed S]",
                              {{"--calls", true}, {"--seed", true}}, take)) {
    return 2;
  }
  const long warmup = std::min(100L, calls / 10);

  kelvor::ManualClock clock(boost::posix_time::time_from_string("2026-03-14 09:26:53"),
                         1773480413);
  kelvor::ScopedClock use_clock(clock);

  Watch watch;
  Settle settle;
  kelvor::sim::Options options;
  options.record_requests = false;  // thousands of rounds
  options.on_request = [&watch](const kelvor::sim::Request& r) {
    ++watch.requests;
    if (r.start == watch.fail_register.load()) watch.fail_register_seen = true;
  };
  options.on_event = [&settle](const std::string& text) {
    if (text.find(" closed after answering ") == std::string::npos) return;
    {
      std::lock_guard<std::mutex> lock(settle.mu);
      ++settle.closed;
    }
    settle.cv.notify_all();
  };
  auto sim = std::make_unique<Simulator>(options);

  auto host = std::make_shared<SoakController>(PolledValues());
  kelvor_3 device;
  Json::Value config;
  config["data_id"] = 7001;
  config["ip"] = sim->address();
  config["port"] = sim->port();
  // The device prints a line per round; the figures go out at the end.
  std::optional<kelvor::common::QuietCout> quiet(std::in_place);
  device.Init(host, /*number=*/1, config);
  device.InitSetting(Json::Value(Json::objectValue));

  // Control code 320 and cache restores, now and then, from another thread.
  std::atomic<bool> stop{false};
  long codes_320 = 0, restores_taken = 0, restores_refused = 0, restore_errors = 0;
  std::thread restorer([&] {
    std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
    std::vector<unsigned char> record(kRecordSize);
    const std::string payload = R"({"signal_id":"0406001001"})";
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 20));
      const unsigned pick = static_cast<unsigned>(rng() % 10);
      if (pick < 3) {
        unsigned char out[4];
        int written = 0;
        if (device.DeviceIoControl(320, payload.data(), static_cast<int>(payload.size()), out,
                                   sizeof out, written) == -1) {
          ++restore_errors;
        }
        ++codes_320;
        continue;
      }
      for (auto& b : record) b = static_cast<unsigned char>(rng());
      host->restore_expected = record.data();
      if (pick == 3) {  // one byte short: refused, nothing published
        if (device.LoadFromCache(record.data(), static_cast<int>(kRecordSize - 1)) == 0) {
          ++restores_refused;
        } else {
          ++restore_errors;
        }
        continue;
      }
      const int rc = pick % 2 == 0
                         ? device.LoadFromCache(record.data(), static_cast<int>(kRecordSize))
                         : device.LoadFromCache(std::string(record.begin(), record.end()));
      if (rc == 1) {
        ++restores_taken;
      } else {
        ++restore_errors;
      }
    }
  });

  std::mt19937_64 rng(seed);
  std::map<std::string, long> drawn, failed;
  long completed = 0, held = 0, busy = 0, mismatched_calls = 0;
  Snapshot start{};
  const auto began = std::chrono::steady_clock::now();
  for (long call = 0; call < calls; ++call) {
    if (call == warmup) start = Measure(*sim, settle);
    clock.advance(kStaleSeconds);
    const Draw d = DrawFault(rng);
    sim->set_faults(d.faults);
    ++drawn[Name(d.fault)];
    watch.requests = 0;
    watch.fail_register = d.fail_register;
    watch.fail_register_seen = false;
    const std::size_t connections_before = sim->connections_accepted();
    const long published_before = host->round_published;

    device.RefreshStatus();

    const int requests = watch.requests;
    const bool connected = sim->connections_accepted() != connections_before;
    const long published = host->round_published - published_before;
    const bool hit = d.fault == Fault::kClosed
                         ? d.close_after < static_cast<int>(kRegisterMap.size()) &&
                               requests == d.close_after + 1
                         : watch.fail_register_seen.load();
    const bool complete = requests == static_cast<int>(kRegisterMap.size()) && !hit;
    if (complete) {
      ++completed;
    } else if (!connected && d.fault != Fault::kRefused) {
      ++(device.poll_flag_ == 320 ? held : busy);
      // A skipped call returns at once; without a pause, as a host's polling
      // interval gives, the next ones would all land on the same restore.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      ++failed[connected && !hit ? "other" : Name(d.fault)];
    }
    if (published != (complete ? 1 : 0)) {
      ++mismatched_calls;
      std::fprintf(stderr, "call %ld: fault %s, %d requests, %ld published\n", call,
                   Name(d.fault), requests, published);
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop = true;
  restorer.join();
  sim->set_faults(Faults{});
  const bool connection_left = device.modbus_ctx_ != nullptr;
  const Snapshot end = Measure(*sim, settle);
  quiet.reset();

  const long round_published = host->round_published, restore_published = host->restore_published;
  std::ostringstream failures;
  long failed_total = 0;
  for (const auto& [kind, n] : failed) {
    failures << (failed_total == 0 ? "" : ", ") << kind << " " << n;
    failed_total += n;
  }
  std::ostringstream faults;
  for (const auto& [kind, n] : drawn) faults << (faults.tellp() == 0 ? "" : ", ") << kind << " " << n;

  std::printf("kelvor-soak: %ld polling calls, seed %llu, simulator %s:%d\n", calls, seed,
              sim->address().c_str(), sim->port());
  std::printf("faults drawn: %s\n", faults.str().c_str());
  std::printf("rounds completed: %ld\n", completed);
  std::printf("rounds failed: %ld (%s)\n", failed_total,
              failed_total == 0 ? "none" : failures.str().c_str());
  std::printf("calls skipped: %ld held by code 320, %ld with a restore in progress\n", held,
              busy);
  std::printf("records published: %ld by rounds, %ld by restores; history saves %ld\n",
              round_published, restore_published, long{host->history_saves});
  std::printf("restores: %ld taken, %ld wrong-length refused; code 320 sent %ld times\n",
              restores_taken, restores_refused, codes_320);
  std::printf("published records with wrong contents: %ld by rounds, %ld by restores\n",
              long{host->round_records_wrong}, long{host->restore_records_wrong});
  std::printf("open descriptors: start %ld, end %ld\n", start.descriptors, end.descriptors);
  std::printf("resident memory (VmRSS): start %ld kB, end %ld kB\n", start.resident_kb,
              end.resident_kb);
  std::printf("(start: after %ld warm-up calls; end: after the last call)\n", warmup);
  std::printf("elapsed: %.1f s\n", elapsed);

  std::vector<std::string> problems;
  if (round_published != completed) problems.push_back("published by rounds != rounds completed");
  if (mismatched_calls != 0) problems.push_back(std::to_string(mismatched_calls) + " calls published wrongly");
  if (restore_published != restores_taken) problems.push_back("published by restores != restores taken");
  if (host->history_saves != round_published + restore_published) problems.push_back("history saves != publications");
  if (host->round_records_wrong != 0 || host->restore_records_wrong != 0) problems.push_back("wrong record contents");
  if (restore_errors != 0) problems.push_back(std::to_string(restore_errors) + " unexpected restore/control results");
  if (end.descriptors > start.descriptors) problems.push_back("open descriptors grew");
  if (connection_left) problems.push_back("a Modbus connection left open");
  if (problems.empty()) {
    std::printf("result: ok\n");
    return 0;
  }
  for (const auto& p : problems) std::printf("result: FAILED: %s\n", p.c_str());
  return 1;
}
