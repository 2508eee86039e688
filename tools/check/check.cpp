#include "check/check.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "check/check_report.h"
#include "check/check_verdict.h"
#include "common/errors.h"
#include "site/plugin_library.h"

namespace kelvor::check {

using common::RunnerError;
using site::InstalledPluginPath;
using site::PluginLibrary;

namespace {

using probe::Clock;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int ReportUnknown(const CheckOptions& options, const std::string& plugin, const Unknown& unknown,
                  std::ostream& out) {
  if (options.json) {
    PrintJsonUnknown(options, plugin, unknown, out);
  } else {
    PrintTextUnknown(options, plugin, unknown, out);
  }
  return static_cast<int>(CheckStatus::kUnknown);
}

probe::LibraryTimeouts CheckTimeouts(const CheckOptions& options) {
  probe::LibraryTimeouts timeouts = probe::DefaultTimeouts();
  const auto wanted = std::chrono::duration_cast<probe::Clock::duration>(
      std::chrono::duration<double>(options.timeout_seconds));
  if (wanted != timeouts.response || wanted != timeouts.byte) {
    timeouts.response = timeouts.byte = wanted;
    timeouts.whose = "the check's";
  }
  return timeouts;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work` on a thread of its own and waits for it until `deadline`.
// Empty when it has not finished by then: the thread is left running, and
// the caller ends the process with EndNow rather than return past what the
// thread uses. A thread that finished is joined, so that nothing of it
// (its thread-local objects) outlives the plug-in's library.
template <typename T>
std::optional<T> WithinDeadline(Clock::time_point deadline, std::function<T()> work) {
  std::packaged_task<T()> task(std::move(work));
  std::future<T> result = task.get_future();
  std::thread thread(std::move(task));
  if (result.wait_until(deadline) != std::future_status::ready) {
    thread.detach();
    return std::nullopt;
  }
  thread.join();
  return result.get();  // what the work threw is thrown here
}

// Writes `report` through `to`, the buffer `out` had before any thread of
// the check changed std::cout's, and ends the process at once: no
// destructor runs, and no library is unloaded, under a thread still at work.
[[noreturn]] void EndNow(std::streambuf* to, const std::string& report, int status) {
  to->sputn(report.data(), static_cast<std::streamsize>(report.size()));
  to->pubsync();
  std::fflush(nullptr);
  ::_exit(status);
}

// Prints the report and returns the exit status.
int PrintReport(const Findings& f, std::ostream& out) {
  const Verdict verdict = Judge(f);
  if (f.options.json) {
    PrintJsonReport(f, verdict, out);
  } else {
    PrintTextReport(f, verdict, out);
  }
  return static_cast<int>(verdict.status);
}

int RunCheckOrThrow(const CheckOptions& options, const std::string& plugin, std::ostream& out) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(options.deadline_seconds));
  std::streambuf* const report_to = out.rdbuf();
  // Read first: a file it refuses is the engineer's to mend before the
  // equipment is asked anything.
  std::shared_ptr<const names::RegisterNames> names;
  if (!options.names.empty()) {
    try {
      names = names::ReadRegisterNames(options.names);
    } catch (const RunnerError& e) {
      return ReportUnknown(options, plugin, {"the register names file is refused: " + std::string(e.what()), {}},
                           out);
    }
  }
  std::unique_ptr<PluginLibrary> library;
  try {
    library = std::make_unique<PluginLibrary>(plugin);
  } catch (const RunnerError& e) {
    return ReportUnknown(options, plugin,
                         {"cannot load the plug-in " + plugin + ": give its path with --plugin "
                          "PATH (a build's is BUILD/plugin/kelvor_3.so)",
                          LinesOf(e.what())},
                         out);
  }
  // A name is looked up on a thread too: a resolver that does not answer
  // must not hold the check past its deadline.
  std::optional<Resolution> resolution;
  try {
    const std::string host = options.host;
    const std::uint16_t port = options.port;
    resolution = WithinDeadline<Resolution>(
        deadline, [host, port] { return ResolveEquipment(host, port); });
  } catch (const std::exception& e) {
    return ReportUnknown(options, plugin, {"cannot resolve '" + options.host + "': " + e.what(),
                                           {}},
                         out);
  }
  if (!resolution) {
    std::ostringstream report;
    ReportUnknown(options, plugin,
                  {"the check stopped at its deadline of " +
                       Fixed(options.deadline_seconds, 1) + " s: '" + options.host +
                       "' did not resolve in that time: check the name and the resolver, or "
                       "give the unit's IPv4 address",
                   {}},
                  report);
    EndNow(report_to, report.str(), static_cast<int>(CheckStatus::kUnknown));
  }
  if (!resolution->equipment) {
    return ReportUnknown(options, plugin,
                         {"cannot resolve '" + options.host + "': " + resolution->error +
                              ": check the name, or give the unit's IPv4 address",
                          {}},
                         out);
  }
  Findings f{options, plugin, std::move(*resolution->equipment), {}, std::nullopt, {}, {},
             std::move(names)};

  // The map read goes first, though reported second: when it finds the
  // equipment too slow to read whole in reasonable time, a round through
  // the plug-in (which cannot be cut short) would be as slow, and is not run.
  f.read = ReadMap(f.equipment, options.unit, CheckTimeouts(options), deadline);
  if (f.read.stopped_at_deadline) {
    f.round_not_run = "the check reached its deadline during the map read";
  } else if (f.read.stopped_slow) {
    f.round_not_run = "the equipment answers too slowly (see the map read)";
  } else if (f.equipment.ipv6()) {
    f.round_not_run = "the plug-in connects to IPv4 addresses only, and " +
                      f.equipment.address + " is an IPv6 address";
  } else if (Clock::now() >= deadline) {
    f.round_unfinished = RoundProgress{};
    f.round_unfinished->begun = false;
  } else {
    const PluginLibrary& loaded = *library;
    const std::string address = f.equipment.address;
    const std::uint16_t port = f.equipment.port;
    const Clock::time_point round_start = Clock::now();
    try {
      f.round = WithinDeadline<PluginRound>(
          deadline, [&loaded, address, port] { return RunPluginRound(loaded, address, port); });
    } catch (const std::exception& e) {
      return ReportUnknown(options, plugin, {"the plug-in " + plugin + " cannot run a round: " +
                                                 LinesOf(e.what()).front(),
                                             LinesOf(e.what())},
                           out);
    }
    if (!f.round) {
      f.round_unfinished = ProgressOfRound(address, port, SecondsSince(round_start));
      std::ostringstream report;
      const int status = PrintReport(f, report);
      EndNow(report_to, report.str(), status);
    }
  }
  return PrintReport(f, out);
}

}  // namespace

int RunCheck(const CheckOptions& options, std::ostream& out) {
  const std::string plugin = options.plugin.empty() ? InstalledPluginPath() : options.plugin;
  try {
    return RunCheckOrThrow(options, plugin, out);
  } catch (const std::exception& e) {
    return ReportUnknown(options, plugin, {std::string("the check failed: ") + e.what(), {}},
                         out);
  }
}

bool CheckWantsJson(int argc, const char* const* argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json" || arg.substr(0, 7) == "--json=") return true;
  }
  return false;
}

int ReportCheckUsageError(const std::string& what, bool json, std::ostream& out) {
  const std::string context = "check: ";
  const std::string summary = (what.compare(0, context.size(), context) == 0 ? "" : context) +
                              what + " (see zkm-host check --help)";
  if (json) {
    PrintJsonUsageError(summary, out);
  } else {
    out << "KELVOR UNKNOWN - " << summary << "\n";
  }
  return static_cast<int>(CheckStatus::kUnknown);
}

}  // namespace kelvor::check
