#include "runner/options.h"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/address.h"

namespace zkm_host {

const char kUsage[] = R"(Usage: zkm-host [--plugin PATH] --config FILE [OPTION]...
       zkm-host decode FILE [--json]
       zkm-host history FILE [--device N] [--since TIME] [--until TIME] [--out RECORDS]
       zkm-host history import OLD NEW
       zkm-host check [--plugin PATH] --ip ADDR --port PORT
       zkm-host --help | --version

Loads a device plug-in (kelvor_3.so) as a host does, creates the devices of a
site configuration through it, and polls them, printing every record they
publish.

  --plugin PATH       the plug-in library to load with dlopen (default: the
                      installed plug-in, )" KELVOR_PLUGIN_FROM_BINDIR R"(
                      from the folder of zkm-host)
  --config FILE       the site configuration (JSON): {"devices": [...]}
  --site DIR          the folder the plug-in runs in; its signal files are
                      read from DIR/ini/ (default: the folder of FILE)
  --rounds N          stop after N polling calls per device (default: run
                      until SIGINT or SIGTERM; 0 only sets up and restores)
  --interval SECONDS  time from the start of one polling call to the start
                      of the next, per device; fractions allowed, 0 polls
                      back to back (default 1)
  --spread on|off     on (the default): each device starts its calls at a
                      place of its own within the interval, fixed by its
                      number and address, so the site's rounds are spread
                      over it; off: every device's calls start together
  --record-out FILE   append every published record, raw (1579 bytes each)
  --history FILE      keep the device history in FILE, an SQLite database;
                      at start each device's last history record is
                      restored first
  --history-max-mb N  keep the history within about N MB (default 64: about
                      11 hours of one device polled every second); past it
                      the oldest entries go, never a device's last one;
                      0: no bound
  --history-ignore-damage
                      when the --history file cannot be read, poll without
                      a history (the file is left as it is) instead of
                      refusing to start
  --ip ADDR --port PORT
                      poll every device at this IPv4 address and TCP port
                      instead of the ones in the configuration
  --metrics ADDR:PORT serve Prometheus metrics at http://ADDR:PORT/metrics
                      while polling (port 0: any free port, printed);
                      0.0.0.0 makes them reachable from the network
  --metrics-max-connections N
                      hold at most N metrics connections at once (default
                      40); one more is answered 503 and closed
  --web-config FILE   TLS and basic auth for the metrics, as set in FILE,
                      a Prometheus exporter web configuration (YAML:
                      tls_server_config, basic_auth_users)

  decode FILE         print a file of raw records (as --record-out writes
                      it) as a table: data id, time stamp and the 141 values
                      of each unit block with their register numbers
  --json              the same as JSON


  check               the commissioning check of one piece of equipment:
                      one polling round through the plug-in, then the
                      whole register map read request by request, with the
                      first failing register and its cause, connection time
                      and latency per request; exit status 0 only when the
                      round completed and the map read whole

)";

const char kVersion[] = KELVOR_VERSION;

const char kUsageTail[] = R"(
A value may also be given as --option=VALUE. SIGINT or SIGTERM stop polling
after the current round; a second one leaves at once.

Exit status: 0 when the run ended (rounds done or stopped by a signal),
1 when the plug-in, the configuration or a file cannot be used, 2 for a bad
command line, 130 after a second stop signal.
)";

namespace {

using kelvor::tools::Argument;
using kelvor::tools::OptionReader;
using kelvor::tools::OptionSpec;
using kelvor::tools::ParseUnsigned;

// The options of each command; -h and --help go with every one.
std::vector<OptionSpec> OptionsOf(Command::Kind kind) {
  std::vector<OptionSpec> options{{"-h", false}, {"--help", false}};
  switch (kind) {
    case Command::Kind::kDecode:
      options.insert(options.end(), {{"--json", false}});
      break;
    case Command::Kind::kCheck:
      options.insert(options.end(), {{"--plugin", true}, {"--ip", true}, {"--port", true}});
      break;
    default:
      options.insert(options.end(), {{"--version", false},
                                     {"--plugin", true},
                                     {"--config", true},
                                     {"--site", true},
                                     {"--rounds", true},
                                     {"--interval", true},
                                     {"--spread", true},
                                     {"--record-out", true},
                                     {"--history", true},
                                     {"--history-max-mb", true},
                                     {"--history-ignore-damage", false},
                                     {"--ip", true},
                                     {"--port", true},
                                     {"--metrics", true},
                                     {"--metrics-max-connections", true},
                                     {"--web-config", true}});
      break;
  }
  return options;
}

double ParseSeconds(std::string_view option, std::string_view text) {
  const std::string copy(text);
  // Only plain decimal forms: strtod would also take hex, "inf" and "nan".
  const bool plain = !copy.empty() && copy.find_first_not_of("0123456789.") == std::string::npos &&
                     copy.find_first_of("0123456789") != std::string::npos;
  char* end = nullptr;
  const double value = plain ? std::strtod(copy.c_str(), &end) : -1;
  constexpr double kMaxSeconds = 86400;
  if (!plain || *end != '\0' || !std::isfinite(value) || value > kMaxSeconds) {
    throw UsageError(std::string(option) + ": '" + copy +
                     "' is not a number of seconds (0 to 86400, e.g. 0.5)");
  }
  return value;
}

std::string Ipv4Address(const Argument& arg) {
  std::string ip(arg.value);
  if (!kelvor::tools::IsIpv4Address(ip)) {
    throw UsageError(std::string(arg.name) + ": '" + ip +
                     "' is not an IPv4 address such as 192.168.1.20");
  }
  return ip;
}

std::uint16_t TcpPort(const Argument& arg) {
  return static_cast<std::uint16_t>(ParseUnsigned(arg.name, arg.value, 1, 65535, "a TCP port"));
}

// "-" is a file name here: standard input.
void ReadDecodeArgument(const Argument& arg, DecodeOptions& decode) {
  if (arg.Is("--json")) {
    decode.json = true;
  } else if (arg.kind != Argument::Kind::kOperand && arg.text != "-") {
    throw arg.Rejected("decode: ");
  } else if (decode.file.empty()) {
    decode.file = std::string(arg.text);
  } else {
    throw UsageError("decode: unexpected argument '" + std::string(arg.text) + "'");
  }
}

void ReadCheckArgument(const Argument& arg, CheckOptions& check) {
  if (arg.Is("--plugin")) {
    check.plugin = std::string(arg.value);
  } else if (arg.Is("--ip")) {
    check.ip = Ipv4Address(arg);
  } else if (arg.Is("--port")) {
    check.port = TcpPort(arg);
  } else {
    throw arg.Rejected("check: ");
  }
}

void ReadRunArgument(const Argument& arg, RunOptions& run) {
  const std::string_view name = arg.name;
  const std::string value(arg.value);
  if (arg.Is("--plugin")) {
    run.plugin = value;
  } else if (arg.Is("--config")) {
    run.config = value;
  } else if (arg.Is("--site")) {
    run.site = value;
  } else if (arg.Is("--rounds")) {
    run.calls = ParseUnsigned(name, value, 0, 1'000'000'000, "a number of rounds");
  } else if (arg.Is("--interval")) {
    run.interval_seconds = ParseSeconds(name, value);
  } else if (arg.Is("--spread")) {
    if (value != "on" && value != "off") {
      throw UsageError("--spread: '" + std::string(value) + "' is not on or off");
    }
    run.spread = value == "on";
  } else if (arg.Is("--record-out")) {
    run.record_out = value;
  } else if (arg.Is("--history")) {
    run.history = value;
  } else if (arg.Is("--history-max-mb")) {
    run.history_max_mb = ParseUnsigned(name, value, 0, 1'000'000, "a size in MB");
  } else if (arg.Is("--history-ignore-damage")) {
    run.history_ignore_damage = true;
  } else if (arg.Is("--ip")) {
    run.ip = Ipv4Address(arg);
  } else if (arg.Is("--port")) {
    run.port = TcpPort(arg);
  } else if (arg.Is("--metrics")) {
    run.metrics = kelvor::tools::ParseListenAddress(name, value);
  } else if (arg.Is("--metrics-max-connections")) {
    run.metrics_max_connections = static_cast<std::size_t>(
        ParseUnsigned(name, value, 1, 100'000, "a number of connections"));
  } else if (arg.Is("--web-config")) {
    run.web_config = value;
    if (run.web_config.empty()) throw UsageError("--web-config: needs a file name");
  } else {
    throw arg.Rejected();
  }
}

// What one option needs besides itself, once the whole line is read.
void CheckRunOptions(const RunOptions& run, const OptionReader& reader) {
  if (run.config.empty()) throw UsageError("--config FILE is required");
  if (run.ip.has_value() != run.port.has_value()) {
    throw UsageError(run.ip ? "--ip needs --port" : "--port needs --ip");
  }
  if (!run.metrics) {
    if (reader.Given("--metrics-max-connections")) {
      throw UsageError("--metrics-max-connections needs --metrics");
    }
    if (reader.Given("--web-config")) throw UsageError("--web-config needs --metrics");
  }
  if (run.history.empty()) {
    if (reader.Given("--history-max-mb")) throw UsageError("--history-max-mb needs --history");
    if (reader.Given("--history-ignore-damage")) {
      throw UsageError("--history-ignore-damage needs --history");
    }
  }
}

}  // namespace

Command ParseCommandLine(int argc, const char* const* argv) {
  Command command;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]) == "decode") {
    command.kind = Command::Kind::kDecode;
    first = 2;
  } else if (argc > 1 && std::string_view(argv[1]) == "check") {
    command.kind = Command::Kind::kCheck;
    first = 2;
  }
  OptionReader reader(argc, argv, first, OptionsOf(command.kind), OptionReader::Repeats::kRefused);
  while (const std::optional<Argument> arg = reader.Next()) {
    if (arg->Is("-h") || arg->Is("--help")) {
      command.kind = Command::Kind::kHelp;
      return command;
    }
    if (arg->Is("--version")) {
      command.kind = Command::Kind::kVersion;
      return command;
    }
    switch (command.kind) {
      case Command::Kind::kDecode: ReadDecodeArgument(*arg, command.decode); break;
      case Command::Kind::kCheck: ReadCheckArgument(*arg, command.check); break;
      default: ReadRunArgument(*arg, command.run); break;
    }
  }

  if (command.kind == Command::Kind::kDecode) {
    if (command.decode.file.empty()) throw UsageError("decode: needs a record file");
    return command;
  }
  if (command.kind == Command::Kind::kCheck) {
    if (command.check.ip.empty() || command.check.port == 0) {
      throw UsageError("check: needs --ip ADDR and --port PORT");
    }
    return command;
  }
  CheckRunOptions(command.run, reader);
  return command;
}

}  // namespace zkm_host
