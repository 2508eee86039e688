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
// at full CPU fails it), so the largest N is a majority of three
// (bench/largest_n.h): a coarse pass of one run per N in steps of 100 finds
// where the runs begin to fail, then from just below there each N is run up
// to three times and passes when two of its runs complete every call (the
// third is not run once two agree); the search goes down until an N passes
// and up until one fails, as far as that takes it. It says 0 only when even
// N = 50 failed, and says so. After the spread schedule's table, both
// programs poll N = 300 (well below the limit) five times each, in turns:
// each run's CPU seconds of the poller (user + system) and of the simulator
// per 1,000 rounds, then the medians and their ratio. The last two lines sum
// it up for the spread schedule.
//
// Its length is bounded: about 15 minutes on two CPUs, and the search for
// the largest N takes no new run once --minutes (default 30) have passed
// since the start. Its N is then a lower bound and said as one: the largest
// N that passed by majority so far, a single coarse run that passed not
// counting (it is the draw the majority settles), or none found. The runs in
// hand and the bunched schedule's table finish after that, a few minutes at
// most.
//
// --quick, a check in under 5 minutes that prints the same two last lines:
// the spread schedule only, the table for N = 1 and 100, three CPU runs of
// each program, and the search with no coarse pass, from --near N (the last
// known result, default 500) by the same rules; --calls defaults to 2 and
// --minutes to 4, and zkm-host's search stops at half the time left so that
// the bare one has its share. The long form is the reference.
//
// Client and simulator share this machine's CPUs, so the figures are the
// site as one machine can run it, not a field unit's.
//
// Usage: kelvor-site-bench [--calls N] [--max-devices N] [--schedule spread|bunched|both]
//                          [--minutes M] [--quick [--near N]]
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
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/largest_n.h"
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

void PrintRun(Program program, const SiteRun& r) {
  std::printf("  %-14s N = %4d: %ld of %ld calls completed a round, median %.0f ms, p99 %.0f "
              "ms\n",
              Name(program), r.devices, r.rounds, r.calls, Quantile(r.round_ms, 0.5),
              Quantile(r.round_ms, 0.99));
  std::fflush(stdout);
}

// One program's largest N (bench/largest_n.h), with the runs kept to show
// its CPU time: the first run that passed at that N, and the first that
// failed at the least N that failed by majority.
struct Largest {
  bench::LargestN found;
  std::optional<SiteRun> at, first_failure;
};

Largest FindLargest(const Paths& paths, Program program, bool spread, int calls,
                    const bench::SearchGrid& grid, std::optional<int> start,
                    const Budget& budget) {
  struct FirstRuns {
    std::optional<SiteRun> pass, fail;
  };
  std::map<int, FirstRuns> kept;
  const auto run = [&](int n) {
    SiteRun r = RunSite(paths, program, spread, n, calls);
    PrintRun(program, r);
    const bool ok = r.ok;
    std::optional<SiteRun>& first = ok ? kept[n].pass : kept[n].fail;
    if (!first) first = std::move(r);
    return ok;
  };
  const auto on_trial = [&](const bench::Trial& t) {
    std::printf("  %-14s N = %4d: %d of %d runs completed every call: %s\n", Name(program),
                t.devices, t.passed, t.passed + t.failed,
                !t.decided() ? "undecided, the time budget is spent"
                : t.ok()     ? "passes"
                             : "fails");
    std::fflush(stdout);
  };
  Largest largest;
  largest.found =
      bench::FindLargestN(run, grid, [&] { return budget.Spent(); }, start, on_trial);
  if (largest.found.devices > 0) largest.at = std::move(kept[largest.found.devices].pass);
  if (largest.found.first_failure > 0) {
    largest.first_failure = std::move(kept[largest.found.first_failure].fail);
  }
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

// The two programs' largest N side by side: a ratio only of two figures
// that are both found, said as a ratio of bounds when one is a lower bound,
// and none when either is 0 or none was found.
std::string RatioOfLargest(const bench::LargestN& host, const bench::LargestN& bare) {
  char ratio[96];
  if (host.devices == 0 || bare.devices == 0) return "(no ratio)";
  std::snprintf(ratio, sizeof ratio, "(ratio %.2f%s)",
                Ratio(host.devices, bare.devices),
                host.lower_bound() || bare.lower_bound()
                    ? ", with a lower bound in it: not a ratio of limits"
                    : "");
  return ratio;
}

struct ScheduleResult {
  double lone_p99 = 0, p99_at_100 = 0, bare_p99_at_100 = 0;
  bench::LargestN largest, bare_largest;
};

// What a schedule runs: the long form's, or --quick's shorter one.
struct Plan {
  int calls = 3;
  std::vector<int> table_devices{1, 10, 50, 100};
  int cpu_runs = 5;
  bool quick = false;
  bench::SearchGrid grid;
  std::optional<int> search_start;  // --quick: the fine search from here, no coarse pass
};

constexpr int kCpuDevices = 300;

// The median over `plan.cpu_runs` runs of each program at kCpuDevices,
// spread, taken in turns so that both see the machine alike: the poller's
// CPU seconds (user + system) per 1,000 rounds, and the simulator's beside
// it; each run's as it comes.
void MeasureCpu(const Paths& paths, const Plan& plan) {
  std::vector<double> poller[2], sim[2];
  for (int i = 0; i < plan.cpu_runs; ++i) {
    for (const Program program : {Program::kZkmHost, Program::kBare}) {
      const SiteRun r = RunSite(paths, program, /*spread=*/true, kCpuDevices, plan.calls);
      PrintRun(program, r);
      if (r.rounds == 0) continue;
      const int k = program == Program::kZkmHost ? 0 : 1;
      poller[k].push_back(1000 * (r.poller.user + r.poller.system) / r.rounds);
      sim[k].push_back(1000 * (r.sim.user + r.sim.system) / r.rounds);
      std::printf("  %-14s N = %4d: CPU seconds per 1,000 rounds, run %d of %d: %s %.2f, "
                  "kelvor-sim %.2f\n",
                  Name(program), r.devices, i + 1, plan.cpu_runs, Name(program), poller[k].back(),
                  sim[k].back());
      std::fflush(stdout);
    }
  }
  const double host = bench::Median(poller[0]), bare = bench::Median(poller[1]);
  std::printf("CPU seconds per 1,000 rounds at N = %d (spread, median of %d runs each, taken in "
              "turns%s): zkm-host %.2f, bare libmodbus %.2f (ratio %.2f); kelvor-sim %.2f beside "
              "zkm-host, %.2f beside bare libmodbus\n",
              kCpuDevices, plan.cpu_runs, plan.quick ? "; --quick, the long form takes 5" : "",
              host, bare, Ratio(host, bare), bench::Median(sim[0]), bench::Median(sim[1]));
  std::fflush(stdout);
}

ScheduleResult RunSchedule(const Paths& paths, bool spread, const Plan& plan,
                           const Budget& budget) {
  ScheduleResult result;
  std::printf("\nschedule: %s\n", spread ? "spread over the interval (zkm-host's default)"
                                         : "bunched, every device's calls at once (--spread off)");
  std::printf("%8s | %-32s | %-32s | %s\n", "", "zkm-host", "bare libmodbus", "zkm-host / bare");
  std::printf("%8s | %12s %9s %9s | %12s %9s %9s | %7s %7s | %s\n", "devices", "rounds/calls",
              "median ms", "p99 ms", "rounds/calls", "median ms", "p99 ms", "median", "p99",
              "zkm-host RSS/device kB");
  long base_rss = 0;
  for (const int n : plan.table_devices) {
    const SiteRun host = RunSite(paths, Program::kZkmHost, spread, n, plan.calls);
    const SiteRun bare = RunSite(paths, Program::kBare, spread, n, plan.calls);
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

  if (spread) MeasureCpu(paths, plan);
  const int search_calls = std::min(plan.calls, 2);
  // --quick's few minutes would go to whichever program searches first:
  // zkm-host's search takes no new run past half the time left, and the
  // bare one has the rest.
  Budget host_budget = budget;
  if (plan.quick) host_budget.deadline = Clock::now() + (budget.deadline - Clock::now()) / 2;
  const Largest host = FindLargest(paths, Program::kZkmHost, spread, search_calls, plan.grid,
                                   plan.search_start, host_budget);
  const Largest bare = FindLargest(paths, Program::kBare, spread, search_calls, plan.grid,
                                   plan.search_start, budget);
  result.largest = host.found;
  result.bare_largest = bare.found;
  std::printf("largest N with two of three runs completing every call (%s): zkm-host %s, bare "
              "libmodbus %s\n",
              spread ? "spread" : "bunched", bench::Describe(host.found, plan.grid).c_str(),
              bench::Describe(bare.found, plan.grid).c_str());
  PrintTime(Program::kZkmHost, host);
  PrintTime(Program::kBare, bare);
  std::fflush(stdout);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  std::optional<int> calls, minutes, near;
  bool spread = true, bunched = true, schedule_given = false;
  const auto take = [&](const kelvor::common::Argument& arg) {
    if (arg.Is("--calls")) {
      calls = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 1, 1'000'000, "a number of calls"));
    } else if (arg.Is("--max-devices") || arg.Is("--near")) {
      // On the grid of 50, up to the units one kelvor-sim serves.
      const int n = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 50, 1000, "a number of devices"));
      if (n % plan.grid.step != 0) {
        throw kelvor::common::UsageError(std::string(arg.name) + ": a multiple of 50");
      }
      if (arg.Is("--near")) {
        near = n;
      } else {
        plan.grid.max = n;
      }
    } else if (arg.Is("--minutes")) {
      minutes = static_cast<int>(
          kelvor::common::ParseUnsigned(arg.name, arg.value, 1, 24 * 60, "a number of minutes"));
    } else if (arg.Is("--schedule")) {
      if (arg.value != "spread" && arg.value != "bunched" && arg.value != "both") {
        throw kelvor::common::UsageError("--schedule: spread, bunched or both");
      }
      spread = arg.value != "bunched";
      bunched = arg.value != "spread";
      schedule_given = true;
    } else if (arg.Is("--quick")) {
      plan.quick = true;
    } else {
      throw arg.Rejected();
    }
  };
  constexpr const char* kUsage =
      "kelvor-site-bench [--calls N] [--max-devices N] [--schedule spread|bunched|both] "
      "[--minutes M] [--quick [--near N]]";
  if (!bench::ReadCommandLine(argc, argv, kUsage,
                              {{"--calls", true},
                               {"--max-devices", true},
                               {"--schedule", true},
                               {"--minutes", true},
                               {"--quick", false},
                               {"--near", true}},
                              take)) {
    return 2;
  }
  if (plan.quick && schedule_given) {
    return bench::UsageFailure(
        kUsage, kelvor::common::UsageError("--quick runs the spread schedule only: no --schedule"));
  }
  if (near && !plan.quick) {
    return bench::UsageFailure(kUsage,
                               kelvor::common::UsageError("--near: with --quick only (the long "
                                                          "form searches from a coarse pass)"));
  }
  plan.calls = calls.value_or(plan.quick ? 2 : 3);
  if (plan.quick) {
    bunched = false;
    plan.table_devices = {1, 100};
    plan.cpu_runs = 3;
    plan.search_start = near.value_or(500);
  }
  // Thousands of sockets and threads in the children, which inherit the
  // limit.
  kelvor::common::RaiseDescriptorLimit();

  char pattern[] = "/tmp/kelvor-site-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const Paths paths{KELVOR_RUNNER_PATH, KELVOR_SIM_PATH, KELVOR_PLUGIN_PATH, KELVOR_SITE_BARE_PATH,
                    pattern};

  std::printf("site bench%s: each device polled every %d s against its own simulated unit, calls "
              "per device: %d (%d in the search for the largest N); kelvor-sim and the poller "
              "share this machine's %u CPUs\n",
              plan.quick ? " (--quick)" : "", kIntervalSeconds, plan.calls,
              std::min(plan.calls, 2), std::thread::hardware_concurrency());
  if (plan.quick) {
    std::printf("--quick: the spread schedule only, the table for N = 1 and 100, 3 CPU runs each, "
                "the search from N = %d with no coarse pass (down until an N passes, up until one "
                "fails), each program's search with half the time left; the long form is the "
                "reference\n",
                *plan.search_start);
  }
  const Budget budget{Clock::now() + std::chrono::minutes(minutes.value_or(plan.quick ? 4 : 30))};
  std::optional<ScheduleResult> spread_result;
  if (spread) spread_result = RunSchedule(paths, /*spread=*/true, plan, budget);
  if (bunched) RunSchedule(paths, /*spread=*/false, plan, budget);

  if (spread_result) {
    const ScheduleResult& r = *spread_result;
    std::printf("site bench: largest N with every call completing a round at %d s: zkm-host %s, "
                "bare libmodbus %s %s\n",
                kIntervalSeconds, bench::Describe(r.largest, plan.grid).c_str(),
                bench::Describe(r.bare_largest, plan.grid).c_str(),
                RatioOfLargest(r.largest, r.bare_largest).c_str());
    std::printf("site bench: N = 100 spread over the interval: p99 round %.0f ms = %.2f x a lone "
                "device's\n",
                r.p99_at_100, Ratio(r.p99_at_100, r.lone_p99));
  }
  std::error_code ignored;
  fs::remove_all(paths.work, ignored);
  return 0;
}
