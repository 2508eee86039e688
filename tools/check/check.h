// `zkm-host check`: the commissioning check of one piece of equipment, and
// a check a monitoring system (Nagios, Icinga) runs as it runs any other.
//
// A polling round through the plug-in, as a host runs it, says whether the
// device works; the plug-in itself fails silently. So the check also reads
// the whole register map itself, request by request in map order, checking
// every field of every reply, and says where and why it stops: the first
// failing register with its cause, how much read fine before it, how long
// each request took and which requests were slower than the library's
// response timeout.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kelvor::check {

// The Monitoring Plugins' statuses, which are also the check's exit status.
enum class CheckStatus { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

inline constexpr double kDefaultDeadlineSeconds = 50;

struct CheckOptions {
  std::string plugin;  // empty: the plug-in beside a build's zkm-host, else the installed one
  std::string host;    // a name, an IPv4 or an IPv6 address
  std::uint16_t port = 502;
  int unit = 1;                 // of the check's own reads
  double timeout_seconds = 0.5;  // of the check's own reads
  // Of the whole check: under the 60 s Nagios and Icinga give a check.
  double deadline_seconds = kDefaultDeadlineSeconds;
  bool json = false;
  bool values = false;
  std::string names;  // with values: a register names file; empty: none
};

// ADDRESS[:PORT] as the check takes it: "192.168.1.20", "ahu-3:1502",
// "[fe80::1]:502", "::1" (an IPv6 address alone, port 502). Sets
// options.host and options.port; throws UsageError.
void ReadEquipmentAddress(const std::string& text, CheckOptions& options);

// Prints the report to `out` (the first line a monitoring system shows,
// then the details; or one JSON object) and returns the exit status.
//
// The check ends by its deadline whatever the equipment does. The plug-in's
// round cannot be cut short, so it runs on a thread of its own; when it is
// still under way at the deadline, the report says how far it came and the
// process ends there (_exit, after flushing `out`), leaving it behind.
int RunCheck(const CheckOptions& options, std::ostream& out);

// A wrong command line of check, said as a monitoring system shows it:
// the UNKNOWN line on `out`, or the UNKNOWN JSON object when `json`;
// returns 3.
int ReportCheckUsageError(const std::string& what, bool json, std::ostream& out);

// Whether a check's command line (the arguments after "check") asks for
// JSON, whether or not the rest of it is right.
bool CheckWantsJson(int argc, const char* const* argv);

}  // namespace kelvor::check
