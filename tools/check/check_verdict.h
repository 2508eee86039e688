// What the check found, and the verdict it comes to: the status, why, the
// first failing register with its cause, and what else explains it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/equipment_address.h"
#include "check/map_read.h"
#include "check/plugin_round.h"

#include <memory>

#include "names/register_names.h"

namespace kelvor::check {

struct Findings {
  CheckOptions options;
  std::string plugin;
  Equipment equipment;
  MapRead read;
  std::optional<PluginRound> round;  // empty: not run, or unfinished
  std::string round_not_run;         // why, when it was not run
  // Set when the round was still under way at the check's deadline.
  std::optional<RoundProgress> round_unfinished;
  // --names: what the register names file names; null without it.
  std::shared_ptr<const names::RegisterNames> names;
};

// The check's deadline was reached, and what it cut short.
bool StoppedAtDeadline(const Findings& findings);

// "about 12 s", "about 35 min", "about 3.2 h".
std::string About(double seconds);

// ": it had reached register 841 (value 5 of 564), 4 values answered; at
// this pace the round would take about 35 min", or why that is not known.
std::string RoundReached(const RoundProgress& progress);

struct Verdict {
  CheckStatus status = CheckStatus::kUnknown;
  std::string why;      // after "verdict: STATUS: "
  std::string summary;  // the first line's, after the equipment: `why`, or a shorter form
  // The first failing register, its place in the map, cause and kind
  // ("exception", "malformed", "no_reply", "library_timeout", ...).
  const RegisterEntry* failing = nullptr;
  std::size_t failing_value = 0;
  std::string cause, fault;
  std::vector<std::string> causes;  // what else explains the verdict
};

// `value` with `decimals` decimals: "0.500".
std::string Fixed(double value, int decimals);

// "OK", "WARNING", "CRITICAL", "UNKNOWN".
const char* StatusName(CheckStatus status);

// Why the connection failed, as an engineer looks for it; sets `fault`.
std::string ConnectCause(const probe::ConnectResult& c, const probe::LibraryTimeouts& t,
                         std::string& fault);

// "exception", "malformed", ...
const char* FaultName(probe::ReadFault fault);

// What a slow request says: how its reply came, and whether the plug-in's
// library waits for it.
std::string SlowRequestText(const SlowRequest& slow, const MapRead& read);

// The whole map at the pace of the requests so far, in seconds.
double EstimatedMapSeconds(const MapRead& read);

Verdict Judge(const Findings& findings);

}  // namespace kelvor::check
