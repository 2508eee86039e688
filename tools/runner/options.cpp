#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string_view>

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

std::uint64_t ParseUnsigned(std::string_view option, std::string_view text, std::uint64_t min,
                            std::uint64_t max, const char* what) {
  std::uint64_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || end != last || value < min || value > max) {
    throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not " + what + " (" +
                     std::to_string(min) + ".." + std::to_string(max) + ")");
  }
  return value;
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

// ADDR:PORT, ADDR an IPv4 address or an IPv6 one in brackets ([::1]:9900).
std::pair<std::string, std::uint16_t> ParseListenAddress(std::string_view option,
                                                        std::string_view text) {
  const auto colon = text.rfind(':');
  std::string host(text.substr(0, colon == std::string_view::npos ? 0 : colon));
  bool valid = colon != std::string_view::npos;
  if (valid && host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr parsed{};
    valid = inet_pton(AF_INET6, host.c_str(), &parsed) == 1;
  } else {
    valid = valid && IsIpv4Address(host);
  }
  if (!valid) {
    throw UsageError(std::string(option) + ": '" + std::string(text) +
                     "' is not ADDRESS:PORT with an IPv4 address or a bracketed IPv6 one, "
                     "such as 127.0.0.1:9900");
  }
  const auto port = ParseUnsigned(option, text.substr(colon + 1), 0, 65535, "a TCP port");
  return {host, static_cast<std::uint16_t>(port)};
}

}  // namespace

bool IsIpv4Address(const std::string& text) {
  in_addr parsed{};
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

Command ParseCommandLine(int argc, const char* const* argv) {
  Command command;
  int i = 1;
  if (argc > 1 && std::string_view(argv[1]) == "decode") {
    command.kind = Command::Kind::kDecode;
    i = 2;
  } else if (argc > 1 && std::string_view(argv[1]) == "check") {
    command.kind = Command::Kind::kCheck;
    i = 2;
  }
  std::set<std::string, std::less<>> seen;

  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view name = arg;
    std::string_view inline_value;
    bool has_inline_value = false;
    if (arg.substr(0, 2) == "--") {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
        has_inline_value = true;
      }
    }
    auto value = [&]() -> std::string_view {
      if (has_inline_value) return inline_value;
      if (i + 1 >= argc) throw UsageError(std::string(name) + ": needs a value");
      return argv[++i];
    };
    auto no_value = [&] {
      if (has_inline_value) throw UsageError(std::string(name) + ": takes no value");
    };
    if (arg.substr(0, 1) == "-" && arg != "-" && !seen.emplace(name).second) {
      throw UsageError(std::string(name) + ": given twice");
    }

    if (name == "-h" || name == "--help") {
      no_value();
      command.kind = Command::Kind::kHelp;
      return command;
    }
    if (name == "--version" && command.kind == Command::Kind::kRun) {
      no_value();
      command.kind = Command::Kind::kVersion;
      return command;
    }
    if (command.kind == Command::Kind::kDecode) {
      if (name == "--json") {
        no_value();
        command.decode.json = true;
      } else if (arg.substr(0, 1) == "-" && arg != "-") {
        throw UsageError("decode: unrecognized option '" + std::string(arg) + "'");
      } else if (command.decode.file.empty()) {
        command.decode.file = std::string(arg);
      } else {
        throw UsageError("decode: unexpected argument '" + std::string(arg) + "'");
      }
      continue;
    }

    if (command.kind == Command::Kind::kCheck) {
      CheckOptions& check = command.check;
      if (name == "--plugin") {
        check.plugin = std::string(value());
      } else if (name == "--ip") {
        check.ip = std::string(value());
        if (!IsIpv4Address(check.ip)) {
          throw UsageError("--ip: '" + check.ip + "' is not an IPv4 address such as 192.168.1.20");
        }
      } else if (name == "--port") {
        check.port =
            static_cast<std::uint16_t>(ParseUnsigned(name, value(), 1, 65535, "a TCP port"));
      } else if (arg.substr(0, 1) == "-") {
        throw UsageError("check: unrecognized option '" + std::string(arg) + "'");
      } else {
        throw UsageError("check: unexpected argument '" + std::string(arg) + "'");
      }
      continue;
    }

    RunOptions& run = command.run;
    if (name == "--plugin") {
      run.plugin = std::string(value());
    } else if (name == "--config") {
      run.config = std::string(value());
    } else if (name == "--site") {
      run.site = std::string(value());
    } else if (name == "--rounds") {
      run.rounds = ParseUnsigned(name, value(), 0, 1'000'000'000, "a number of rounds");
    } else if (name == "--interval") {
      run.interval_seconds = ParseSeconds(name, value());
    } else if (name == "--record-out") {
      run.record_out = std::string(value());
    } else if (name == "--history") {
      run.history = std::string(value());
    } else if (name == "--history-max-mb") {
      run.history_max_mb = ParseUnsigned(name, value(), 0, 1'000'000, "a size in MB");
    } else if (name == "--history-ignore-damage") {
      no_value();
      run.history_ignore_damage = true;
    } else if (name == "--ip") {
      run.ip = std::string(value());
      if (!IsIpv4Address(*run.ip)) {
        throw UsageError("--ip: '" + *run.ip + "' is not an IPv4 address such as 192.168.1.20");
      }
    } else if (name == "--port") {
      run.port = static_cast<std::uint16_t>(ParseUnsigned(name, value(), 1, 65535, "a TCP port"));
    } else if (name == "--metrics") {
      run.metrics = ParseListenAddress(name, value());
    } else if (name == "--metrics-max-connections") {
      run.metrics_max_connections = static_cast<std::size_t>(
          ParseUnsigned(name, value(), 1, 100'000, "a number of connections"));
    } else if (name == "--web-config") {
      run.web_config = std::string(value());
      if (run.web_config.empty()) throw UsageError("--web-config: needs a file name");
    } else if (arg.substr(0, 1) == "-") {
      throw UsageError("unrecognized option '" + std::string(arg) + "'");
    } else {
      throw UsageError("unexpected argument '" + std::string(arg) + "'");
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
  const RunOptions& run = command.run;
  if (run.config.empty()) throw UsageError("--config FILE is required");
  if (run.ip.has_value() != run.port.has_value()) {
    throw UsageError(run.ip ? "--ip needs --port" : "--port needs --ip");
  }
  if (!run.metrics) {
    if (seen.count("--metrics-max-connections")) {
      throw UsageError("--metrics-max-connections needs --metrics");
    }
    if (seen.count("--web-config")) throw UsageError("--web-config needs --metrics");
  }
  if (run.history.empty()) {
    if (seen.count("--history-max-mb")) throw UsageError("--history-max-mb needs --history");
    if (seen.count("--history-ignore-damage")) {
      throw UsageError("--history-ignore-damage needs --history");
    }
  }
  return command;
}

}  // namespace zkm_host
