// The command line of zkm-host: every command's options, read and listed in
// the help from one table each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "check/check.h"
#include "common/command_line.h"
#include "console/log_level.h"
#include "history/history_command.h"
#include "history/history_store.h"
#include "http/hash_password.h"
#include "http/metrics_server.h"
#include "metrics/metrics.h"

namespace zkm_host {

// The version: the top entry of packaging/changelog, which the build reads.
extern const char kVersion[];

// A command line that cannot be run; main prints it with a pointer to --help.
using kelvor::common::UsageError;

struct RunOptions {
  std::string plugin;
  std::string config;
  std::string site;                     // empty: the folder of the configuration file
  // --rounds: polling calls per device; empty: until SIGINT or SIGTERM.
  std::optional<std::uint64_t> calls;
  double interval_seconds = 1.0;
  // Each device's calls on a beat of its own within the interval; off
  // (--spread off): every device's calls start together.
  bool spread = true;
  // A device whose call published nothing has its address looked at, to
  // tell why; off (--diagnose off): its cause stays unknown.
  bool diagnose = true;
  // The least level of the lines written (--log-level).
  kelvor::console::LogLevel log_level = kelvor::console::LogLevel::kInfo;
  std::string record_out;  // empty: records are not written
  std::string history;     // empty: no history is kept or restored
  std::uint64_t history_max_mb = kelvor::history::kDefaultHistoryMaxBytes >> 20;  // 0: no bound
  bool history_ignore_damage = false;  // poll without a history it cannot read
  // Both or neither: the address every device is polled at.
  std::optional<std::string> ip;
  std::optional<std::uint16_t> port;
  // Where to serve the metrics, when given: an IPv4 address or a bracketed
  // IPv6 one, and a TCP port (0: any free port).
  std::optional<std::pair<std::string, std::uint16_t>> metrics;
  // Connections the metrics server holds at once; one more is answered 503.
  std::size_t metrics_max_connections = kelvor::http::kDefaultMaxConnections;
  // Which of the devices' values are on /metrics (--metrics-registers
  // all|named|none); a device's site entry may say otherwise.
  kelvor::metrics::RegisterSeries metrics_registers = kelvor::metrics::RegisterSeries::kAll;
  // The register names file of the devices whose entry names none
  // (--register-names); empty: none.
  std::string register_names;
  // The web configuration file (TLS, basic auth) of the metrics server;
  // empty: plain HTTP, open to anyone who reaches the port.
  std::string web_config;
};

struct DecodeOptions {
  std::string file;
  bool json = false;
  std::string names;  // a register names file; empty: none
};

struct Command {
  enum class Kind { kRun, kDecode, kCheck, kHistory, kHashPassword, kHelp, kVersion } kind =
      Kind::kRun;
  RunOptions run;
  DecodeOptions decode;
  kelvor::check::CheckOptions check;
  kelvor::history::HistoryCommandOptions history;
  kelvor::http::HashPasswordOptions hash_password;
  std::string help;  // kHelp: what to print, the whole help or a command's
};

// Every command of zkm-host, told by its first word (none: run). Throws
// UsageError naming the offending argument.
Command ParseCommandLine(int argc, const char* const* argv);

// zkm-host --help, and each command's --help.
std::string Usage();
std::string HistoryUsage();
std::string DecodeUsage();
std::string CheckUsage();
std::string HashPasswordUsage();

}  // namespace zkm_host
