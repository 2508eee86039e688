// Small helpers shared by the benchmark programs.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/command_line.h"
#include "common/null_buffer.h"

namespace bench {

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Keeps client and server threads on one CPU: on small virtual machines a
// wake-up on the other CPU costs tens of microseconds and swamps a loopback
// exchange. Threads started afterwards inherit the mask.
inline bool PinToCpu0() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double micros() const {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// For a command line a benchmark cannot run: what is wrong and the usage
// line (USAGE starts with the program's name), on stderr. Returns the exit
// status, 2.
inline int UsageFailure(const char* usage, const std::exception& e) {
  const std::string_view program(usage, std::string_view(usage).find(' '));
  std::fprintf(stderr, "%.*s: %s\nusage: %s\n", static_cast<int>(program.size()),
               program.data(), e.what(), usage);
  return 2;
}

// Reads a benchmark's command line against `flags`: each flag of the table
// and each operand goes to `take`, which throws arg.Rejected() for what it
// does not take; a flag not in the table is refused here. False, after
// UsageFailure, for a command line the benchmark cannot run.
template <typename Take>
bool ReadCommandLine(int argc, char** argv, const char* usage,
                     std::vector<kelvor::common::OptionSpec> flags, Take take) {
  try {
    kelvor::common::OptionReader reader(argc, argv, 1, std::move(flags));
    while (const std::optional<kelvor::common::Argument> arg = reader.Next()) {
      if (arg->kind == kelvor::common::Argument::Kind::kUnknownOption) throw arg->Rejected();
      take(*arg);
    }
    return true;
  } catch (const kelvor::common::UsageError& e) {
    UsageFailure(usage, e);
    return false;
  }
}

}  // namespace bench
