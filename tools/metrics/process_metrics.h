// The runner's own process as Prometheus' client libraries show a process:
// CPU time, memory, descriptors and start time, read from /proc and
// getrlimit at each scrape. The descriptors matter most here: a large site
// holds one connection per device in its round, and the runner raises its
// descriptor limit at the start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvor::metrics {

// What one reading found; a value that could not be read is left out of
// the page rather than shown as 0.
struct ProcessSample {
  std::optional<double> cpu_seconds;  // user and system
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> start_time_seconds;  // Unix time
  std::optional<double> open_fds;
  std::optional<double> max_fds;  // the soft limit
};

// The fields of a /proc/<pid>/stat line a sample takes, in the kernel's
// units (clock ticks, pages, bytes).
struct ProcStat {
  unsigned long long user_ticks = 0;
  unsigned long long system_ticks = 0;
  unsigned long long start_ticks = 0;  // since boot
  unsigned long long virtual_bytes = 0;
  long long resident_pages = 0;
};

// Reads `line` as /proc/<pid>/stat writes it; none when it is not such a
// line. The command name may hold spaces and parentheses: the fields are
// counted from the last ')'.
std::optional<ProcStat> ParseProcStat(std::string_view line);

// The boot time ("btime") of /proc/stat's `text`, as Unix time.
std::optional<long long> ParseBootTime(std::string_view text);

// This process now.
ProcessSample SampleProcess();

// The process_* families of `sample`, with the HELP and TYPE lines the
// client libraries write, appended to `out`.
void AppendProcessMetrics(std::string& out, const ProcessSample& sample);

}  // namespace kelvor::metrics
