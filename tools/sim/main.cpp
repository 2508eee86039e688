// kelvor-sim: the equipment simulator as a program, for scripts and the
// runner. See kUsage for the command line.
#include <signal.h>  // sigwait, pthread_sigmask

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/command_line.h"
#include "common/descriptor_limit.h"
#include "modbus/kelvor_3_data.h"
#include "modbus/record_fields.h"
#include "sim/simulator.h"

namespace {

constexpr char kUsage[] = R"(Usage: kelvor-sim [OPTION]...
Serve the kelvor holding registers 836..1619 over Modbus TCP until SIGINT or
SIGTERM. Register R in generation G holds (R * 40503 + G * 257) mod 65536.
Requests for any unit id are answered.

Options (a value may also be given as --option=VALUE):
  --address A         listen on IPv4 address A (default 127.0.0.1;
                      0.0.0.0 for every address)
  --port P            listen on TCP port P (default 1502; 0 picks a free port)
  --ports FIRST-LAST  simulate one unit per port, FIRST to LAST (at most
                      1000), each with its own listening socket; the unit
                      on port FIRST+i serves generation G+i, so every unit
                      has its own values
  --generation G      serve generation G (default 0)
  --serve-record FILE[:N]
                      serve the register values of record N (from 1; default
                      the last) of a record file that `zkm-host --record-out`
                      wrote, instead of the pattern: a site's data polled
                      again at the desk
  --vary              serve each new connection the current generation, then
                      advance it by 1, so every polling round sees new values
  --refuse            close the listening socket so connections are refused;
                      the port is still reserved and reported
  --close-after N     hang up when request N+1 arrives on a connection
                      (0: before the first answer)
  --exception-at REG  answer requests starting at REG with a Modbus exception
  --exception-code C  the exception code for --exception-at, 1..11
                      (default 4, server device failure)
  --delay-at REG      answer requests starting at REG only after --delay-ms
  --delay-ms MS       the delay for --delay-at, in milliseconds
  --malformed-at REG  answer requests starting at REG with a frame whose byte
                      count does not match the quantity asked for
  The options below change one field of the answer to a read starting at
  REG and leave the rest of the frame as it should be; each needs its pair.
  --mbap-length-at REG, --mbap-length N
                      put N (0..65535) in the MBAP length field
  --unit-at REG, --reply-unit U
                      answer as unit U (0..255) instead of the unit asked
  --byte-count-at REG, --byte-count-offset N
                      put a byte count off by N (-255..255) in front of the
                      data; the data and the MBAP length stay true
  --dribble-at REG[-LAST], --dribble-ms MS
                      send the answer one byte at a time, each byte after a
                      pause of MS milliseconds; with LAST, to every read
                      starting at REG to LAST
  --log FILE          write one line per request to FILE ('-': stdout):
                        unit=U function=F start=S count=N
  --quiet             do not report connections and stop on stderr
  -h, --help          show this help and exit

Once listening it prints exactly one line to stdout, then flushes:
  kelvor-sim listening on ADDRESS:PORT
or, with --ports:
  kelvor-sim listening on ADDRESS:FIRST-LAST (N units)

Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot listen or open the
log or the record file, 2 for a bad command line.
)";

using kelvor::tools::Argument;
using kelvor::tools::OptionReader;
using kelvor::tools::ParseUnsigned;
using kelvor::tools::UsageError;

constexpr int kMaxUnits = 1000;

struct Config {
  kelvor::sim::Options options;
  kelvor::sim::Faults faults;
  int first_port = 0, last_port = 0;  // --ports; 0: one unit on options.port
  std::string record_path;            // --serve-record
  std::optional<std::uint64_t> record_number;  // from 1; empty: the last
  std::string log_path;
  bool quiet = false;
  bool help = false;
};

int ParseRegister(std::string_view option, std::string_view text) {
  return static_cast<int>(ParseUnsigned(option, text, 0, 65535, "a register number"));
}

int ParseMilliseconds(std::string_view option, std::string_view text) {
  return static_cast<int>(ParseUnsigned(option, text, 0, std::numeric_limits<int>::max(),
                                        "a number of milliseconds"));
}

// Options that only work in pairs, each name's register and its value; the
// first in the list is said first.
struct Pair {
  const char* at;
  const char* value;
};
constexpr Pair kPairs[] = {{"--delay-at", "--delay-ms"},
                           {"--mbap-length-at", "--mbap-length"},
                           {"--unit-at", "--reply-unit"},
                           {"--byte-count-at", "--byte-count-offset"},
                           {"--dribble-at", "--dribble-ms"}};

// Half a fault would quietly do nothing; say so instead.
void CheckPairs(const Config& config, const OptionReader& reader) {
  if (reader.Given("--exception-code") && config.faults.exception_at_register < 0) {
    throw UsageError("--exception-code needs --exception-at");
  }
  for (const Pair& p : kPairs) {
    if (reader.Given(p.at) != reader.Given(p.value)) {
      throw UsageError(reader.Given(p.at) ? std::string(p.at) + " needs " + p.value
                                          : std::string(p.value) + " needs " + p.at);
    }
  }
}

// Takes one option into `config`.
void ReadOption(const Argument& arg, Config& config) {
  const std::string_view name = arg.name;
  const std::string_view value = arg.value;
  kelvor::sim::Faults& faults = config.faults;
  if (arg.Is("-h") || arg.Is("--help")) {
    config.help = true;
  } else if (arg.Is("--address")) {
    const std::string text(value);
    if (!kelvor::tools::IsIpv4Address(text)) {
      throw UsageError("--address: '" + text + "' is not an IPv4 address");
    }
    config.options.address = text;
  } else if (arg.Is("--port")) {
    config.options.port = static_cast<int>(ParseUnsigned(name, value, 0, 65535, "a port number"));
  } else if (arg.Is("--ports")) {
    const std::string text(value);
    const auto dash = text.find('-');
    if (dash == std::string::npos) throw UsageError("--ports: '" + text + "' is not FIRST-LAST");
    config.first_port = static_cast<int>(
        ParseUnsigned(name, std::string_view(text).substr(0, dash), 1, 65535, "a port number"));
    config.last_port = static_cast<int>(
        ParseUnsigned(name, std::string_view(text).substr(dash + 1), 1, 65535, "a port number"));
    if (config.last_port < config.first_port ||
        config.last_port - config.first_port + 1 > kMaxUnits) {
      throw UsageError("--ports: '" + text + "' is not a range of 1 to " +
                       std::to_string(kMaxUnits) + " ports, FIRST-LAST");
    }
  } else if (arg.Is("--serve-record")) {
    std::string text(value);
    // FILE:N, where a file name may itself hold a colon.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos && colon + 1 < text.size() &&
        text.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      config.record_number = ParseUnsigned(name, std::string_view(text).substr(colon + 1), 1,
                                           std::numeric_limits<std::uint32_t>::max(),
                                           "a record number");
      text.resize(colon);
    }
    if (text.empty()) throw UsageError("--serve-record: needs a record file");
    config.record_path = text;
  } else if (arg.Is("--generation")) {
    config.options.generation = static_cast<std::uint32_t>(ParseUnsigned(
        name, value, 0, std::numeric_limits<std::uint32_t>::max(), "a generation number"));
  } else if (arg.Is("--vary")) {
    config.options.vary = true;
  } else if (arg.Is("--refuse")) {
    faults.refuse_connections = true;
  } else if (arg.Is("--close-after")) {
    faults.close_after_requests = static_cast<int>(ParseUnsigned(
        name, value, 0, std::numeric_limits<int>::max(), "a number of requests"));
  } else if (arg.Is("--exception-at")) {
    faults.exception_at_register = ParseRegister(name, value);
  } else if (arg.Is("--exception-code")) {
    faults.exception_code =
        static_cast<int>(ParseUnsigned(name, value, 1, 11, "a Modbus exception code"));
  } else if (arg.Is("--delay-at")) {
    faults.delay_at_register = ParseRegister(name, value);
  } else if (arg.Is("--delay-ms")) {
    faults.delay_ms = ParseMilliseconds(name, value);
  } else if (arg.Is("--malformed-at")) {
    faults.malformed_at_register = ParseRegister(name, value);
  } else if (arg.Is("--mbap-length-at")) {
    faults.mbap_length_at_register = ParseRegister(name, value);
  } else if (arg.Is("--mbap-length")) {
    faults.mbap_length = static_cast<int>(ParseUnsigned(name, value, 0, 65535, "an MBAP length"));
  } else if (arg.Is("--unit-at")) {
    faults.unit_at_register = ParseRegister(name, value);
  } else if (arg.Is("--reply-unit")) {
    faults.reply_unit = static_cast<int>(ParseUnsigned(name, value, 0, 255, "a unit id"));
  } else if (arg.Is("--byte-count-at")) {
    faults.byte_count_at_register = ParseRegister(name, value);
  } else if (arg.Is("--byte-count-offset")) {
    faults.byte_count_offset =
        kelvor::tools::ParseSigned(name, value, 255, "a byte count offset");
  } else if (arg.Is("--dribble-at")) {
    const auto dash = value.find('-');
    faults.dribble_at_register = ParseRegister(name, value.substr(0, dash));
    if (dash != std::string_view::npos) {
      faults.dribble_through_register = ParseRegister(name, value.substr(dash + 1));
      if (faults.dribble_through_register < faults.dribble_at_register) {
        throw UsageError("--dribble-at: '" + std::string(value) + "' is not a range REG-LAST");
      }
    }
  } else if (arg.Is("--dribble-ms")) {
    faults.dribble_ms = ParseMilliseconds(name, value);
  } else if (arg.Is("--log")) {
    config.log_path = std::string(value);
    if (config.log_path.empty()) throw UsageError("--log: needs a file name or '-'");
  } else if (arg.Is("--quiet")) {
    config.quiet = true;
  } else {
    throw arg.Rejected();
  }
}

Config ParseCommandLine(int argc, char** argv) {
  OptionReader reader(argc, argv, 1,
                      {{"-h", false},
                       {"--help", false},
                       {"--address", true},
                       {"--port", true},
                       {"--ports", true},
                       {"--serve-record", true},
                       {"--generation", true},
                       {"--vary", false},
                       {"--refuse", false},
                       {"--close-after", true},
                       {"--exception-at", true},
                       {"--exception-code", true},
                       {"--delay-at", true},
                       {"--delay-ms", true},
                       {"--malformed-at", true},
                       {"--mbap-length-at", true},
                       {"--mbap-length", true},
                       {"--unit-at", true},
                       {"--reply-unit", true},
                       {"--byte-count-at", true},
                       {"--byte-count-offset", true},
                       {"--dribble-at", true},
                       {"--dribble-ms", true},
                       {"--log", true},
                       {"--quiet", false}});
  Config config;
  config.options.port = 1502;
  while (const std::optional<Argument> arg = reader.Next()) ReadOption(*arg, config);
  CheckPairs(config, reader);
  if (config.first_port != 0 && config.options.vary) {
    throw UsageError("--ports and --vary cannot be combined: each unit has its own generation");
  }
  return config;
}

// The register values of one record of a record file (records of 1579
// bytes: header, the registers 836..1619 two bytes each, low byte first as
// the plug-in placed them, time stamp). Throws std::runtime_error naming the
// file and the record.
std::shared_ptr<const kelvor::sim::RegisterValues> ReadRecordValues(
    const std::string& path, std::optional<std::uint64_t> number) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("--serve-record: cannot open " + path + ": " + std::strerror(errno));
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("--serve-record: cannot read " + path);
  const std::size_t records = bytes.size() / kRecordSize;
  if (records == 0 || bytes.size() % kRecordSize != 0) {
    throw std::runtime_error("--serve-record: " + path + " holds " + std::to_string(bytes.size()) +
                             " bytes, not whole records of " + std::to_string(kRecordSize) +
                             " bytes (a file that zkm-host --record-out wrote)");
  }
  const std::uint64_t n = number.value_or(records);
  if (n > records) {
    throw std::runtime_error("--serve-record: " + path + " holds " + std::to_string(records) +
                             " record(s), there is no record " + std::to_string(n));
  }
  const auto* record =
      reinterpret_cast<const unsigned char*>(bytes.data()) + (n - 1) * kRecordSize;
  auto values = std::make_shared<kelvor::sim::RegisterValues>(kelvor::sim::kRegisterCount);
  for (std::size_t i = 0; i < values->size(); ++i) {
    (*values)[i] = RecordRegister(record, static_cast<std::uint16_t>(kFirstRegister + i));
  }
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  try {
    config = ParseCommandLine(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kelvor-sim: %s\nTry 'kelvor-sim --help' for more information.\n",
                 e.what());
    return 2;
  }
  if (config.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // A reader of our stdout (or log pipe) that goes away must show up as a
  // failed write, not kill the server.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts so every server thread inherits the
  // mask and only sigwait() below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::FILE* log = nullptr;
  if (config.log_path == "-") {
    log = stdout;
  } else if (!config.log_path.empty()) {
    log = std::fopen(config.log_path.c_str(), "w");
    if (log == nullptr) {
      std::fprintf(stderr, "kelvor-sim: --log: cannot open '%s': %s\n", config.log_path.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  // Also held until the "listening" line is out, so with --log - no request
  // line can come before it.
  std::mutex output_mu;
  std::unique_lock<std::mutex> startup(output_mu);
  config.options.record_requests = false;  // would grow for as long as we run
  if (log != nullptr) {
    config.options.on_request = [log, &output_mu](const kelvor::sim::Request& r) {
      std::lock_guard<std::mutex> lock(output_mu);
      std::fprintf(log, "unit=%u function=%u start=%u count=%u\n", unsigned{r.unit},
                   unsigned{r.function}, unsigned{r.start}, unsigned{r.count});
      std::fflush(log);
    };
  }
  if (!config.quiet) {
    config.options.on_event = [](const std::string& text) {
      std::fprintf(stderr, "kelvor-sim: %s\n", text.c_str());
    };
  }

  int status = 0;
  // One simulator per unit; a list, since a Simulator cannot move.
  std::list<kelvor::sim::Simulator> units;
  try {
    if (!config.record_path.empty()) {
      config.options.values = ReadRecordValues(config.record_path, config.record_number);
    }
    if (config.first_port == 0) {
      units.emplace_back(config.options);
    } else {
      // A thousand units want a thousand listening sockets and as many
      // connections.
      kelvor::tools::RaiseDescriptorLimit();
      for (int port = config.first_port; port <= config.last_port; ++port) {
        kelvor::sim::Options unit = config.options;
        unit.port = port;
        unit.generation = config.options.generation +
                          static_cast<std::uint32_t>(port - config.first_port);
        units.emplace_back(unit);
      }
    }
    for (auto& unit : units) unit.set_faults(config.faults);
  } catch (const std::exception& e) {
    // Let any server thread waiting in on_request finish before the
    // simulators join it.
    startup.unlock();
    units.clear();
    std::fprintf(stderr, "kelvor-sim: %s\n", e.what());
    status = 1;
  }
  if (!units.empty()) {
    const kelvor::sim::Simulator& first = units.front();
    if (config.first_port == 0) {
      std::printf("kelvor-sim listening on %s:%d\n", first.address().c_str(), first.port());
    } else {
      std::printf("kelvor-sim listening on %s:%d-%d (%zu units)\n", first.address().c_str(),
                  config.first_port, config.last_port, units.size());
    }
    std::fflush(stdout);
    startup.unlock();

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    if (!config.quiet) {
      std::fprintf(stderr, "kelvor-sim: got %s, stopping\n",
                   signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    }
    units.clear();
  }
  if (log != nullptr && log != stdout) std::fclose(log);
  return status;
}
