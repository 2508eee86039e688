#include "check/check.h"

#include <chrono>
#include <memory>
#include <sstream>

#include "check/check_report.h"
#include "check/check_verdict.h"
#include "common/errors.h"
#include "site/plugin_library.h"

namespace zkm_host {

namespace {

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

}  // namespace

int RunCheck(const CheckOptions& options, std::ostream& out) {
  const std::string plugin = options.plugin.empty() ? InstalledPluginPath() : options.plugin;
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
  Resolution resolved = ResolveEquipment(options.host, options.port);
  if (!resolved.equipment) {
    return ReportUnknown(options, plugin,
                         {"cannot resolve '" + options.host + "': " + resolved.error +
                              ": check the name, or give the unit's IPv4 address",
                          {}},
                         out);
  }
  Findings f{options, plugin, std::move(*resolved.equipment), {}, std::nullopt, {}};

  // The map read goes first, though reported second: when it finds the
  // equipment too slow to read whole in reasonable time, a round through
  // the plug-in (which cannot be cut short) would be as slow, and is not run.
  f.read = ReadMap(f.equipment, options.unit, CheckTimeouts(options));
  if (f.read.stopped_slow) {
    f.round_not_run = "the equipment answers too slowly (see the map read)";
  } else if (f.equipment.ipv6()) {
    f.round_not_run = "the plug-in connects to IPv4 addresses only, and " +
                      f.equipment.address + " is an IPv6 address";
  } else {
    try {
      f.round = RunPluginRound(*library, f.equipment.address, f.equipment.port);
    } catch (const RunnerError& e) {
      return ReportUnknown(options, plugin, {"the plug-in " + plugin + " cannot run a round: " +
                                                 LinesOf(e.what()).front(),
                                             LinesOf(e.what())},
                           out);
    }
  }
  const Verdict verdict = Judge(f);
  if (options.json) {
    PrintJsonReport(f, verdict, out);
  } else {
    PrintTextReport(f, verdict, out);
  }
  return static_cast<int>(verdict.status);
}

int ReportCheckUsageError(const std::string& what, std::ostream& out) {
  const std::string context = "check: ";
  out << "KELVOR UNKNOWN - " << (what.compare(0, context.size(), context) == 0 ? "" : context)
      << what << " (see zkm-host check --help)\n";
  return static_cast<int>(CheckStatus::kUnknown);
}

}  // namespace zkm_host
