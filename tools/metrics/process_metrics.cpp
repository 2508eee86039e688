/*
 * Samples the running process and writes it as Prometheus text. SampleProcess reads
 * /proc/self/stat through ParseProcStat and turns its clock ticks and pages into seconds and
 * bytes, using the sysconf rates. It takes the boot time from /proc/stat, counts /proc/self/fd and
 * reads the RLIMIT_NOFILE soft limit. AppendProcessMetrics then writes each value the sample holds
 * as one family. Nothing is kept between calls: every sample reads the files afresh.
 */
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>

#include "metrics/text_format.h"

namespace kelvor::metrics {

namespace {

// An unreadable file gives an empty string; ParseProcStat finds no ')' in it and returns none, so
// the sample keeps none of the stat values.
std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The descriptors open now, as the entries of /proc/self/fd (the one that
// lists them included, as the client libraries count).
std::optional<double> CountOpenDescriptors() {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return std::nullopt;
  double count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    // The numbered entries are the descriptors; only the directory's own "." and ".." begin with a
    // dot.
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

void AppendFamily(std::string& out, const char* name, const char* type, const char* help,
                  const std::optional<double>& value) {
  // A missing value writes no HELP or TYPE line either, so the whole family is absent from the
  // page.
  if (!value) return;
  AppendFamilyHead(out, name, type, help);
  out += name;
  out += ' ';
  AppendNumber(out, *value);
  out += '\n';
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // From the state (field 3) on; utime is field 14, stime 15, starttime 22,
  // vsize 23, rss 24.
  std::istringstream fields(std::string(line.substr(close + 1)));
  std::string skip;
  ProcStat stat;
  // Eleven tokens, fields 3 to 13, are skipped so that utime is the next one read.
  for (int field = 3; field < 14; ++field) fields >> skip;
  fields >> stat.user_ticks >> stat.system_ticks;
  // Six tokens, fields 16 to 21, are skipped, which leaves starttime, vsize and rss next.
  for (int field = 16; field < 22; ++field) fields >> skip;
  fields >> stat.start_ticks >> stat.virtual_bytes >> stat.resident_pages;
  // A short line or a non-number sets failbit on any earlier read and stops all later reads, so
  // this one check covers every field.
  if (!fields) return std::nullopt;
  return stat;
}

std::optional<long long> ParseBootTime(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string name;
  while (lines >> name) {
    if (name == "btime") {
      long long seconds = 0;
      if (lines >> seconds) return seconds;
      return std::nullopt;
    }
    // Drops the rest of a line that is not btime, so that its numbers (as in "cpu 1 2 3") are
    // never read as names.
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

ProcessSample SampleProcess() {
  ProcessSample sample;
  if (const auto stat = ParseProcStat(ReadWhole("/proc/self/stat"))) {
    // start_ticks counts ticks since boot, so start time = btime + start_ticks / ticks; with btime
    // 1000, 250 ticks and 100 ticks per second, it is 1002.5.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when the rate is unknown; both time values are then left out rather than
    // divided by it.
    if (ticks > 0) {
      sample.cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) /
                           static_cast<double>(ticks);
      if (const auto boot = ParseBootTime(ReadWhole("/proc/stat"))) {
        sample.start_time_seconds = static_cast<double>(*boot) +
                                    static_cast<double>(stat->start_ticks) /
                                        static_cast<double>(ticks);
      }
    }
    if (page > 0) {
      sample.resident_bytes =
          static_cast<double>(stat->resident_pages) * static_cast<double>(page);
    }
    // vsize is already in bytes and needs no rate.
    sample.virtual_bytes = static_cast<double>(stat->virtual_bytes);
  }
  sample.open_fds = CountOpenDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit is what the process can open now; getrlimit failing leaves max_fds empty.
    sample.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return sample;
}

void AppendProcessMetrics(std::string& out, const ProcessSample& sample) {
  AppendFamily(out, "process_cpu_seconds_total", "counter",
               "Total user and system CPU time spent in seconds.", sample.cpu_seconds);
  AppendFamily(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
               sample.max_fds);
  AppendFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.",
               sample.open_fds);
  AppendFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
               sample.resident_bytes);
  AppendFamily(out, "process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.",
               sample.start_time_seconds);
  AppendFamily(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
               sample.virtual_bytes);
}

}  // namespace kelvor::metrics
