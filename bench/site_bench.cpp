// A simulated site polled at this machine's limit, next to a bare baseline.
// One kelvor-sim process serves N units, each on a port of its own; then
// either zkm-host polls N devices through the plug-in, or kelvor-site-bare
// polls the same units with nothing but libmodbus, with the same threading
// (a thread per device) and the same schedule: each device every 5 s, its
// calls spread over the interval as zkm-host places them, or all starting
// together (--spread off, the worst case).
//
// For each schedule it prints, for N = 1, 10, 50 and 100, the share of
// calls that completed a round, the median and 99th percentile round time
// of both programs and their ratio, and zkm-host's resident memory per
// device; then the largest N, on a grid of 50 up to 1,000, at which every
// call of each program still completes a round, with the CPU time of both
// processes there. Near its limit a run's outcome is a draw (one late reply
// at full CPU fails it), so the largest N is a majority of three: a coarse
// pass of one run per N in steps of 100 finds where the runs begin to fail,
// then each N around there is run up to three times and passes when two of
// its runs complete every call (the third is not run once two agree). After
// the spread schedule's table, both programs poll N = 300 (well below the
// limit) three times each: the median CPU seconds of the poller (user +
// system; the simulator's apart) per 1,000 rounds, and their ratio. The
// last two lines sum it up for the spread schedule.
//
// Its length is bounded: about 15 minutes on two CPUs, and the search for
// the largest N takes no new run once --minutes (default 30) have passed
// since the start, saying that its N is then a lower bound; the runs in
// hand and the bunched schedule's table finish after that, a few minutes at
// most.
//
// Client and simulator share this machine's CPUs, so the figures are the
// site as one machine can run it, not a field unit's.
//
// Usage: kelvor-site-bench [--calls N] [--max-devices N] [--schedule spread|bunched|both]
//                          [--minutes M]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/descriptor_limit.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvor::testing::ChildProcess;

constexpr int kIntervalSeconds = 5;

enum class Program { kZkmHost, kBare };

const char* Name(Program p) { return p == Program::kZkmHost ? "zkm-host" : "bare libmodbus"; }

struct Paths {
  std::string runner, sim, plugin, bare, work;
};

struct SiteRun {
  int devices = 0;
  long calls = 0, rounds = 0;
  std::vector<double> round_ms;
  long peak_rss_kb = 0;
  double wall = 0;
  ChildProcess::CpuTime poller, sim;
  int status = -1;
  bool ok = false;
};

long RssKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The number that ends just before position `at` of `line`.
long NumberBefore(const std::string& line, std::size_t at) {
  const auto from = line.rfind(' ', at - 1) + 1;
  return std::atol(line.c_str() + from);
}

// Both programs print "..., round K in T ms" for each round (zkm-host on
// the record's published line) and a summary line per device: zkm-host's
// "  device N (...): C polling calls, R records published, ...", the bare
// one's "  device N: C calls, R rounds".
void ParseOutput(const std::string& file, SiteRun& run) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 3 && line.compare(line.size() - 3, 3, " ms") == 0 &&
        line.find("round ") != std::string::npos) {
      const auto at = line.rfind(" in ");
      if (at != std::string::npos) run.round_ms.push_back(std::atof(line.c_str() + at + 4));
    }
    if (!StartsWith(line, "  device ")) continue;
    if (const auto calls = line.find(" polling call"); calls != std::string::npos) {
      run.calls += NumberBefore(line, calls);
      run.rounds += NumberBefore(line, line.find(" record", calls + 1));
    } else if (const auto bare = line.find(" calls, "); bare != std::string::npos) {
      run.calls += NumberBefore(line, bare);
      run.rounds += NumberBefore(line, line.find(" round", bare));
    }
  }
}

// kelvor-sim serving `devices` units on consecutive ports; its first port.
// A range of ports below the ephemeral ones; another when one is taken.
std::pair<std::unique_ptr<ChildProcess>, int> StartSimulator(const Paths& paths, int devices) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int first = 11000 + (attempt * 1500 + static_cast<int>(getpid()) * 13) % 18000;
    auto sim = std::make_unique<ChildProcess>(
        std::vector<std::string>{paths.sim, "--ports",
                                 std::to_string(first) + "-" + std::to_string(first + devices - 1),
                                 "--quiet"},
        ChildProcess::Output{true, {}}, paths.work + "/sim.err");
    if (sim->ReadLine(std::chrono::seconds(30))) return {std::move(sim), first};
    sim->Wait();
  }
  throw std::runtime_error("kelvor-sim found no free range of ports");
}

SiteRun RunSite(const Paths& paths, Program program, bool spread, int devices, int calls) {
  SiteRun run;
  run.devices = devices;
  auto [sim, first] = StartSimulator(paths, devices);

  std::vector<std::string> args;
  const std::string spread_arg = spread ? "on" : "off";
  if (program == Program::kZkmHost) {
    std::ofstream site(paths.work + "/site.json");
    site << "{\"devices\": [";
    for (int i = 0; i < devices; ++i) {
      site << (i ? ",\n" : "\n") << "{\"number\": " << i + 1 << ", \"data_id\": " << 7000 + i
           << ", \"ip\": \"127.0.0.1\", \"port\": " << first + i
           << ", \"appSetting\": {\"b_mode\": 0}}";
    }
    site << "\n]}\n";
    site.close();
    args = {paths.runner, "--plugin", paths.plugin, "--config", paths.work + "/site.json",
            "--rounds", std::to_string(calls), "--interval", std::to_string(kIntervalSeconds),
            "--spread", spread_arg};
  } else {
    args = {paths.bare, "--ports", std::to_string(first) + "-" + std::to_string(first + devices - 1),
            "--calls", std::to_string(calls), "--interval", std::to_string(kIntervalSeconds),
            "--spread", spread_arg};
  }
  const std::string out = paths.work + "/poller.out";
  const auto start = Clock::now();
  {
    ChildProcess poller(args, {false, out}, paths.work + "/poller.err");
    // Sampled while it runs: the peak is the site at work.
    for (;;) {
      run.peak_rss_kb = std::max(run.peak_rss_kb, RssKilobytes(poller.pid()));
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(poller.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
              0 &&
          info.si_pid == poller.pid()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.status = poller.Wait();
    run.poller = poller.cpu();
  }
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  sim->Signal(SIGTERM);
  sim->Wait();
  run.sim = sim->cpu();

  ParseOutput(out, run);
  run.ok = run.status == 0 && run.calls == static_cast<long>(devices) * calls &&
           run.rounds == run.calls;
  return run;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(q * v.size()));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// When the search for the largest N takes no new run.
struct Budget {
  Clock::time_point deadline;
  bool Spent() const { return Clock::now() >= deadline; }
};

// One N tried up to three times: it passes when two of its runs complete
// every call.
struct Trial {
  int devices = 0;
  int passed = 0, failed = 0;
  std::optional<SiteRun> pass, fail;  // the first of each
  bool ok() const { return passed >= 2; }
};

void PrintRun(Program program, const SiteRun& r) {
  std::printf("  %-14s N = %4d: %ld of %ld calls completed a round, median %.0f ms, p99 %.0f "
              "ms\n",
              Name(program), r.devices, r.rounds, r.calls, Quantile(r.round_ms, 0.5),
              Quantile(r.round_ms, 0.99));
  std::fflush(stdout);
}

Trial Try(const Paths& paths, Program program, bool spread, int calls, int devices) {
  Trial t;
  t.devices = devices;
  while (t.passed < 2 && t.failed < 2) {
    SiteRun r = RunSite(paths, program, spread, devices, calls);
    PrintRun(program, r);
    std::optional<SiteRun>& first = r.ok ? t.pass : t.fail;
    ++(r.ok ? t.passed : t.failed);
    if (!first) first = std::move(r);
  }
  std::printf("  %-14s N = %4d: %d of %d runs completed every call: %s\n", Name(program),
              devices, t.passed, t.passed + t.failed, t.ok() ? "passes" : "fails");
  std::fflush(stdout);
  return t;
}

struct Largest {
  int devices = 0;  // 0: below the lowest N tried
  std::optional<SiteRun> at, first_failure;
  bool every_n_passed = false;
  bool out_of_time = false;  // the search stopped on its budget
};

// The largest N on the grid of 50 at which two of three runs complete every
// call.
Largest FindLargest(const Paths& paths, Program program, bool spread, int calls,
                    int max_devices, const Budget& budget) {
  // Coarse, one run each: the first N that fails, and the last one that
  // passed before it.
  std::vector<int> coarse;
  for (int n = 100; n < max_devices; n += 100) coarse.push_back(n);
  coarse.push_back(max_devices);
  int passed = 0, failed = 0;
  for (const int n : coarse) {
    if (budget.Spent()) break;
    const SiteRun r = RunSite(paths, program, spread, n, calls);
    PrintRun(program, r);
    if (!r.ok) {
      failed = n;
      break;
    }
    passed = n;
  }
  // Fine, up to three runs an N: from just below the first failure, up
  // while N passes or down while it fails, at most two steps past the
  // coarse pass.
  Largest largest;
  const int high = failed ? std::min(max_devices, failed + 50) : max_devices;
  const int low = std::max(50, (failed ? passed : max_devices) - 100);
  int step = 0;
  for (int n = failed ? std::max(50, failed - 50) : max_devices; n >= low && n <= high;
       n += step) {
    if (budget.Spent()) break;
    Trial t = Try(paths, program, spread, calls, n);
    if (t.ok()) {
      largest.devices = std::max(largest.devices, n);
      if (largest.devices == n) largest.at = std::move(t.pass);
    } else if (!largest.first_failure || largest.first_failure->devices > n) {
      largest.first_failure = std::move(t.fail);
    }
    if (step == 0) step = t.ok() ? 50 : -50;
    if (t.ok() != (step > 0)) break;
  }
  largest.every_n_passed = !largest.first_failure && largest.devices == max_devices;
  largest.out_of_time = budget.Spent() && !largest.every_n_passed;
  // Out of time before a fine step: the coarse pass, a single run, is all
  // there is.
  if (largest.out_of_time && largest.devices == 0) largest.devices = passed;
  return largest;
}

void PrintTime(Program program, const Largest& l) {
  auto time = [&](const char* what, const SiteRun& r) {
    std::printf("  %s at N = %d (%s): %s user %.1f s, system %.1f s; kelvor-sim user %.1f s, "
                "system %.1f s; over %.1f s, %.0f%% of the machine's CPU time\n",
                Name(program), r.devices, what, Name(program), r.poller.user, r.poller.system,
                r.sim.user, r.sim.system, r.wall,
                100.0 * (r.poller.user + r.poller.system + r.sim.user + r.sim.system) /
                    (r.wall * std::thread::hardware_concurrency()));
  };
  if (l.at) time("largest", *l.at);
  if (l.first_failure) time("first to fail", *l.first_failure);
}

struct ScheduleResult {
  double lone_p99 = 0, p99_at_100 = 0, bare_p99_at_100 = 0;
  int largest = 0, bare_largest = 0;
};

constexpr int kCpuDevices = 300;

// The median over three runs of each program at kCpuDevices, spread, taken
// in turns so that both see the machine alike: the poller's CPU seconds
// (user + system) per 1,000 rounds, and the simulator's beside it.
void MeasureCpu(const Paths& paths, int calls) {
  std::vector<double> poller[2], sim[2];
  for (int i = 0; i < 3; ++i) {
    for (const Program program : {Program::kZkmHost, Program::kBare}) {
      const SiteRun r = RunSite(paths, program, /*spread=*/true, kCpuDevices, calls);
      PrintRun(program, r);
      if (r.rounds == 0) continue;
      const int k = program == Program::kZkmHost ? 0 : 1;
      poller[k].push_back(1000 * (r.poller.user + r.poller.system) / r.rounds);
      sim[k].push_back(1000 * (r.sim.user + r.sim.system) / r.rounds);
    }
  }
  const double host = bench::Median(poller[0]), bare = bench::Median(poller[1]);
  std::printf("CPU seconds per 1,000 rounds at N = %d (spread, median of 3 runs each): zkm-host "
              "%.2f, bare libmodbus %.2f (ratio %.2f); kelvor-sim %.2f beside zkm-host, %.2f "
              "beside bare libmodbus\n",
              kCpuDevices, host, bare, Ratio(host, bare), bench::Median(sim[0]),
              bench::Median(sim[1]));
  std::fflush(stdout);
}

ScheduleResult RunSchedule(const Paths& paths, bool spread, int calls, int max_devices,
                           const Budget& budget) {
  ScheduleResult result;
  std::printf("\nschedule: %s\n", spread ? "spread over the interval (zkm-host's default)"
                                         : "bunched, every device's calls at once (--spread off)");
  std::printf("%8s | %-32s | %-32s | %s\n", "", "zkm-host", "bare libmodbus", "zkm-host / bare");
  std::printf("%8s | %12s %9s %9s | %12s %9s %9s | %7s %7s | %s\n", "devices", "rounds/calls",
              "median ms", "p99 ms", "rounds/calls", "median ms", "p99 ms", "median", "p99",
              "zkm-host RSS/device kB");
  long base_rss = 0;
  for (int n : {1, 10, 50, 100}) {
    const SiteRun host = RunSite(paths, Program::kZkmHost, spread, n, calls);
    const SiteRun bare = RunSite(paths, Program::kBare, spread, n, calls);
    const double median = Quantile(host.round_ms, 0.5), p99 = Quantile(host.round_ms, 0.99);
    const double bare_median = Quantile(bare.round_ms, 0.5),
                 bare_p99 = Quantile(bare.round_ms, 0.99);
    if (n == 1) {
      base_rss = host.peak_rss_kb;
      result.lone_p99 = p99;
    }
    if (n == 100) {
      result.p99_at_100 = p99;
      result.bare_p99_at_100 = bare_p99;
    }
    const double per_device =
        n == 1 ? host.peak_rss_kb : static_cast<double>(host.peak_rss_kb - base_rss) / (n - 1);
    std::printf("%8d | %5ld/%-6ld %9.1f %9.1f | %5ld/%-6ld %9.1f %9.1f | %7.2f %7.2f | %.0f\n", n,
                host.rounds, host.calls, median, p99, bare.rounds, bare.calls, bare_median,
                bare_p99, Ratio(median, bare_median), Ratio(p99, bare_p99), per_device);
    std::fflush(stdout);
  }
  std::printf("(round times in whole ms as each program measures them, from the call's start to "
              "its last reply; RSS/device: zkm-host's peak resident memory above N = 1, per added "
              "device; at N = 1, the whole runner)\n");

  if (spread) MeasureCpu(paths, calls);
  const int search_calls = std::min(calls, 2);
  const Largest host =
      FindLargest(paths, Program::kZkmHost, spread, search_calls, max_devices, budget);
  const Largest bare = FindLargest(paths, Program::kBare, spread, search_calls, max_devices, budget);
  result.largest = host.devices;
  result.bare_largest = bare.devices;
  std::printf("largest N with two of three runs completing every call (%s): zkm-host %d, bare "
              "libmodbus %d%s%s\n",
              spread ? "spread" : "bunched", host.devices, bare.devices,
              host.every_n_passed || bare.every_n_passed ? " (a program passed every N tried)"
                                                         : "",
              host.out_of_time || bare.out_of_time
                  ? " (time budget spent: a lower bound for the program still searching)"
                  : "");
  PrintTime(Program::kZkmHost, host);
  PrintTime(Program::kBare, bare);
  std::fflush(stdout);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 3;
  int max_devices = 1000;
  int minutes = 30;
  bool spread = true, bunched = true;
  const auto take = [&](const kelvor::common::Argument& arg) {
    if (arg.Is("--calls")) {
      calls = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 1, 1'000'000, "a number of calls"));
    } else if (arg.Is("--max-devices")) {
      // In steps of 50, up to the units one kelvor-sim serves.
      max_devices = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 50, 1000, "a number of devices"));
    } else if (arg.Is("--minutes")) {
      minutes = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 1, 24 * 60, "a number of minutes"));
    } else if (arg.Is("--schedule")) {
      if (arg.value != "spread" && arg.value != "bunched" && arg.value != "both") {
        throw kelvor::common::UsageError("--schedule: spread, bunched or both");
      }
      spread = arg.value != "bunched";
      bunched = arg.value != "spread";
    } else {
      throw arg.Rejected();
    }
  };
  if (!bench::ReadCommandLine(
          argc, argv,
          "kelvor-site-bench [--calls N] [--max-devices N] [--schedule spread|bunched|both] "
          "[--minutes M]",
          {{"--calls", true}, {"--max-devices", true}, {"--schedule", true}, {"--minutes", true}},
          take)) {
    return 2;
  }
  // Thousands of sockets and threads in the children, which inherit the
  // limit.
  kelvor::common::RaiseDescriptorLimit();

  char pattern[] = "/tmp/kelvor-site-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const Paths paths{KELVOR_RUNNER_PATH, KELVOR_SIM_PATH, KELVOR_PLUGIN_PATH, KELVOR_SITE_BARE_PATH,
                    pattern};

  std::printf("site bench: each device polled every %d s against its own simulated unit, calls "
              "per device: %d (%d in the search for the largest N); kelvor-sim and the poller "
              "share this machine's %u CPUs\n",
              kIntervalSeconds, calls, std::min(calls, 2), std::thread::hardware_concurrency());
  const Budget budget{Clock::now() + std::chrono::minutes(minutes)};
  std::optional<ScheduleResult> spread_result;
  if (spread) spread_result = RunSchedule(paths, /*spread=*/true, calls, max_devices, budget);
  if (bunched) RunSchedule(paths, /*spread=*/false, calls, max_devices, budget);

  if (spread_result) {
    const ScheduleResult& r = *spread_result;
    std::printf("site bench: largest N with every call completing a round at %d s: zkm-host %d, "
                "bare libmodbus %d (ratio %.2f)\n",
                kIntervalSeconds, r.largest, r.bare_largest,
                Ratio(r.largest, r.bare_largest));
    std::printf("site bench: N = 100 spread over the interval: p99 round %.0f ms = %.2f x a lone "
                "device's\n",
                r.p99_at_100, Ratio(r.p99_at_100, r.lone_p99));
  }
  std::error_code ignored;
  fs::remove_all(paths.work, ignored);
  return 0;
}
