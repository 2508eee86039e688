// A simulated site: one kelvor-sim process serving N units, each on a port
// of its own, and zkm-host polling N devices through the plug-in, each
// every 5 seconds against its own unit. Prints, for N = 1, 10, 50 and 100,
// the share of polling calls that completed a round, the median and 99th
// percentile round time relative to N = 1 in the same run, and the runner's
// resident memory per device; then the largest N, in steps of 50 up to
// 1,000, at which every call still completes a round, and where the time
// went (user, system) at that N.
//
// Client and simulator share this machine's CPUs, so the figures are the
// site as one machine can run it, not a field unit's.
//
// Usage: kelvor-site-bench [--calls N] [--max-devices N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>  // rusage
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "common/descriptor_limit.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kIntervalSeconds = 5;

struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // read end of its stdout, when piped
};

// Starts argv with stdout to a pipe (out_file empty) or to a file.
Child Spawn(const std::vector<std::string>& args, const std::string& out_file,
            const std::string& err_file) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  Child child;
  int pipe_fds[2] = {-1, -1};
  if (out_file.empty()) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  child.out_fd = pipe_fds[0];
  return child;
}

// The first line of a piped child, or nullopt when it closes or 30 s pass.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

struct Ended {
  int status = -1;
  double user = 0, system = 0;  // CPU seconds
};

Ended WaitFor(pid_t pid) {
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Ended e;
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  e.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
  e.system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  return e;
}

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

struct Paths {
  std::string runner, sim, plugin, work;
};

struct SiteRun {
  int devices = 0;
  long calls = 0, published = 0;
  std::vector<double> round_ms;
  long peak_rss_kb = 0;
  double wall = 0;
  Ended runner, sim;
  bool ok = false;
};

// The runner's summary line of a device: "... N polling calls, M records
// published, ..."; the published lines carry "round K in T ms".
void ParseRunnerOutput(const std::string& file, SiteRun& run) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" published: ") != std::string::npos) {
      const auto at = line.rfind(" in ");
      if (at != std::string::npos) run.round_ms.push_back(std::atof(line.c_str() + at + 4));
    }
    const auto calls = line.find(" polling call");
    if (line.rfind("  device ", 0) == 0 && calls != std::string::npos) {
      const auto from = line.rfind(' ', calls - 1) + 1;
      run.calls += std::atol(line.c_str() + from);
      const auto rec = line.find(" record", calls + 1);
      const auto rec_from = line.rfind(' ', rec - 1) + 1;
      run.published += std::atol(line.c_str() + rec_from);
    }
  }
}

SiteRun RunSite(const Paths& paths, int devices, int calls) {
  SiteRun run;
  run.devices = devices;
  // A range of ports below the ephemeral ones; another when one is taken.
  Child sim;
  int first = 0;
  for (int attempt = 0; attempt < 10 && sim.pid < 0; ++attempt) {
    first = 11000 + (attempt * 1500 + static_cast<int>(getpid()) * 13) % 18000;
    Child tried = Spawn({paths.sim, "--ports",
                         std::to_string(first) + "-" + std::to_string(first + devices - 1),
                         "--quiet"},
                        "", paths.work + "/sim.err");
    if (ReadLine(tried.out_fd)) {
      sim = tried;
    } else {
      close(tried.out_fd);
      WaitFor(tried.pid);
    }
  }
  if (sim.pid < 0) throw std::runtime_error("kelvor-sim found no free range of ports");

  std::ofstream site(paths.work + "/site.json");
  site << "{\"devices\": [";
  for (int i = 0; i < devices; ++i) {
    site << (i ? ",\n" : "\n") << "{\"number\": " << i + 1 << ", \"data_id\": " << 7000 + i
         << ", \"ip\": \"127.0.0.1\", \"port\": " << first + i
         << ", \"appSetting\": {\"b_mode\": 0}}";
  }
  site << "\n]}\n";
  site.close();

  const auto start = Clock::now();
  const std::string out = paths.work + "/runner.out";
  Child runner = Spawn({paths.runner, "--plugin", paths.plugin, "--config",
                        paths.work + "/site.json", "--rounds", std::to_string(calls),
                        "--interval", std::to_string(kIntervalSeconds)},
                       out, paths.work + "/runner.err");
  // Sampled while it runs: the peak is the site at work.
  for (;;) {
    run.peak_rss_kb = std::max(run.peak_rss_kb, RssKilobytes(runner.pid));
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(runner.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == runner.pid) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.runner = WaitFor(runner.pid);
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  kill(sim.pid, SIGTERM);
  close(sim.out_fd);
  run.sim = WaitFor(sim.pid);

  ParseRunnerOutput(out, run);
  run.ok = run.runner.status == 0 && run.calls == static_cast<long>(devices) * calls &&
           run.published == run.calls;
  return run;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::ceil(q * v.size()));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 3;
  int max_devices = 1000;
  const auto take = [&](const kelvor::tools::Argument& arg) {
    if (arg.Is("--calls")) {
      calls = static_cast<int>(
          kelvor::tools::ParseUnsigned(arg.name, arg.value, 1, 1'000'000, "a number of calls"));
    } else if (arg.Is("--max-devices")) {
      // In steps of 50, up to the units one kelvor-sim serves.
      max_devices = static_cast<int>(
          kelvor::tools::ParseUnsigned(arg.name, arg.value, 50, 1000, "a number of devices"));
    } else {
      throw arg.Rejected();
    }
  };
  if (!bench::ReadCommandLine(argc, argv, "kelvor-site-bench [--calls N] [--max-devices N]",
                              {{"--calls", true}, {"--max-devices", true}}, take)) {
    return 2;
  }
  // Thousands of sockets and threads in the children, which inherit the
  // limit.
  kelvor::tools::RaiseDescriptorLimit();

  char pattern[] = "/tmp/kelvor-site-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const Paths paths{KELVOR_RUNNER_PATH, KELVOR_SIM_PATH, KELVOR_PLUGIN_PATH, pattern};

  std::printf("site bench: each device polled every %d s against its own simulated unit, %d "
              "calls per device; kelvor-sim and zkm-host share this machine's %u CPUs\n",
              kIntervalSeconds, calls, std::thread::hardware_concurrency());
  std::printf("%8s %14s %14s %14s %12s %14s\n", "devices", "rounds/calls", "median ms",
              "p99 ms", "RSS MB", "RSS/device kB");
  double base_median = 0, base_p99 = 0;
  long base_rss = 0;
  for (int n : {1, 10, 50, 100}) {
    const SiteRun r = RunSite(paths, n, calls);
    const double median = Quantile(r.round_ms, 0.5), p99 = Quantile(r.round_ms, 0.99);
    if (n == 1) {
      base_median = median;
      base_p99 = p99;
      base_rss = r.peak_rss_kb;
    }
    const double share = r.calls ? 100.0 * r.published / r.calls : 0;
    const double per_device = n == 1 ? r.peak_rss_kb
                                     : static_cast<double>(r.peak_rss_kb - base_rss) / (n - 1);
    std::printf("%8d %7ld/%-4ld%3.0f%% %6.1f (x%4.2f) %6.1f (x%4.2f) %12.1f %14.0f\n", n,
                r.published, r.calls, share, median, base_median ? median / base_median : 0, p99,
                base_p99 ? p99 / base_p99 : 0, r.peak_rss_kb / 1024.0, per_device);
    std::fflush(stdout);
  }
  std::printf("(ratios against N = 1 in this run; RSS/device: the runner's peak resident memory "
              "above N = 1, per added device; at N = 1, the whole runner)\n");

  // Largest N at which every polling call completes a round.
  std::optional<SiteRun> best, first_failure;
  for (int n = 50; n <= max_devices; n += 50) {
    SiteRun r = RunSite(paths, n, std::min(calls, 2));
    std::printf("  N = %4d: %ld of %ld calls completed a round, median round %.1f ms, p99 %.1f "
                "ms\n",
                n, r.published, r.calls, Quantile(r.round_ms, 0.5), Quantile(r.round_ms, 0.99));
    std::fflush(stdout);
    if (!r.ok) {
      first_failure = std::move(r);
      break;
    }
    best = std::move(r);
  }
  if (best) {
    const SiteRun& r = *best;
    std::printf("largest N with every call completing a round: %d%s\n", r.devices,
                first_failure ? "" : " (the largest tried)");
    std::printf("time at N = %d over %.1f s: zkm-host user %.1f s, system %.1f s; kelvor-sim user "
                "%.1f s, system %.1f s (%.0f%% of the machine's CPU time)\n",
                r.devices, r.wall, r.runner.user, r.runner.system, r.sim.user, r.sim.system,
                100.0 * (r.runner.user + r.runner.system + r.sim.user + r.sim.system) /
                    (r.wall * std::thread::hardware_concurrency()));
  } else {
    std::printf("largest N with every call completing a round: below 50\n");
  }
  if (first_failure) {
    const SiteRun& r = *first_failure;
    std::printf("at N = %d: %ld of %ld calls completed a round; zkm-host user %.1f s, system %.1f "
                "s; kelvor-sim user %.1f s, system %.1f s over %.1f s\n",
                r.devices, r.published, r.calls, r.runner.user, r.runner.system, r.sim.user,
                r.sim.system, r.wall);
  }
  std::error_code ignored;
  fs::remove_all(paths.work, ignored);
  return 0;
}
