// kelvor-sim: the equipment simulator as a program, for scripts and the
// runner. See Usage() for the command line.
#include <signal.h>  // sigwait, pthread_sigmask

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/build_info.h"
#include "common/command_line.h"
#include "common/descriptor_limit.h"
#include "common/record_file.h"
#include "record/kelvor_3_data.h"
#include "record/record_fields.h"
#include "sim/simulator.h"

namespace {

using kelvor::common::Argument;
using kelvor::common::ParseUnsigned;
using kelvor::sim::Faults;
using kelvor::common::UsageError;

// Caps the size of a --ports range. For example, 5020-6019 is 1000 ports and is accepted, while
// 5020-6020 is 1001 ports and SetPorts refuses it.
constexpr int kMaxUnits = 1000;

// The option setters in Table() fill this in, one argument at a time. ParseCommandLine then checks
// the rules that span options. The constructor starts options.port at kProgramPort, so the parsed
// default matches the default that --port's help quotes.
struct Config {
  Config() { options.port = kelvor::sim::kProgramPort; }

  kelvor::sim::Options options;
  Faults faults;
  // SetPorts never stores 0, because it parses each end with a minimum of 1. That makes first_port
  // == 0 a reliable sign of single-unit mode in StartUnits and Serve.
  int first_port = 0, last_port = 0;  // --ports; 0: one unit on options.port
  std::string record_path;            // --serve-record
  // SetRecord parses this with a minimum of 1 and a maximum of the largest uint32.
  // ReadRecordValues turns an empty value into the number of the file's last record.
  std::optional<std::uint64_t> record_number;  // from 1; empty: the last
  std::string log_path;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

using Row = kelvor::common::Option<Config>;

const kelvor::common::HelpLayout kLayout{78, ", "};

// The help names the default exception: 4, server device failure.
static_assert(Faults{}.exception_code == 4, "the help names exception 4");

const char kHead[] = R"(Usage: kelvor-sim [OPTION]...
Serve the kelvor holding registers 836..1619 over Modbus TCP until SIGINT or
SIGTERM. Register R in generation G holds (R * 40503 + G * 257) mod 65536.
Requests for any unit id are answered.

Options (a value may also be given as --option=VALUE):
)";

// The statuses listed here are the ones the code returns. main returns 2 on a UsageError and 1
// when the log will not open. Serve returns 1 when StartUnits throws and 0 after sigwait.
const char kTail[] = R"(
Once listening it prints exactly one line to stdout, then flushes:
  kelvor-sim listening on ADDRESS:PORT
or, with --ports:
  kelvor-sim listening on ADDRESS:FIRST-LAST (N units)

Exit status: 0 after SIGINT or SIGTERM, 1 when it cannot listen or open the
log or the record file, 2 for a bad command line.
)";

// Sets a field of the faults to the option's value, a number in [min, max].
Row::Set FaultNumber(int Faults::*field, std::uint64_t min, std::uint64_t max, const char* what) {
  // The lambda captures field, min, max and what by value, because the returned setter outlives
  // this call. The cast to int holds for every caller: the largest max passed is the int maximum.
  return [=](Config& c, const Argument& a) {
    c.faults.*field = static_cast<int>(ParseUnsigned(a.name, a.value, min, max, what));
  };
}

Row::Set Register(int Faults::*field) {
  return FaultNumber(field, 0, 65535, "a register number");
}

Row::Set Milliseconds(int Faults::*field) {
  return FaultNumber(field, 0, std::numeric_limits<int>::max(), "a number of milliseconds");
}

// Only the first dash splits the value. For example, "5020-5029" gives first 5020 and last 5029,
// which is 10 units. "5020" has no dash and is refused. "5029-5020" is reversed and is also
// refused.
void SetPorts(Config& c, const Argument& a) {
  const std::string_view text = a.value;
  const auto dash = text.find('-');
  if (dash == std::string::npos) {
    throw UsageError("--ports: '" + std::string(text) + "' is not FIRST-LAST");
  }
  c.first_port =
      static_cast<int>(ParseUnsigned(a.name, text.substr(0, dash), 1, 65535, "a port number"));
  c.last_port =
      static_cast<int>(ParseUnsigned(a.name, text.substr(dash + 1), 1, 65535, "a port number"));
  if (c.last_port < c.first_port || c.last_port - c.first_port + 1 > kMaxUnits) {
    throw UsageError("--ports: '" + std::string(text) + "' is not a range of 1 to " +
                     std::to_string(kMaxUnits) + " ports, FIRST-LAST");
  }
}

// Only a non-empty, all-digit tail after the last colon counts as N. "data.rec:3" becomes path
// data.rec and record 3. "a:b.rec" and "data.rec:" keep the whole text as the path. ":3" leaves an
// empty path, which is refused below.
void SetRecord(Config& c, const Argument& a) {
  std::string text(a.value);
  // FILE:N, where a file name may itself hold a colon.
  const auto colon = text.rfind(':');
  if (colon != std::string::npos && colon + 1 < text.size() &&
      text.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    c.record_number = ParseUnsigned(a.name, std::string_view(text).substr(colon + 1), 1,
                                    std::numeric_limits<std::uint32_t>::max(), "a record number");
    text.resize(colon);
  }
  if (text.empty()) throw UsageError("--serve-record: needs a record file");
  c.record_path = text;
}

// If there is no dash, substr(0, npos) is the whole value, so only dribble_at_register is set.
// dribble_through_register then keeps its value from Faults. "900-910" covers reads that start
// anywhere from 900 to 910.
void SetDribble(Config& c, const Argument& a) {
  const std::string_view value = a.value;
  const auto dash = value.find('-');
  Faults& faults = c.faults;
  faults.dribble_at_register = static_cast<int>(
      ParseUnsigned(a.name, value.substr(0, dash), 0, 65535, "a register number"));
  if (dash == std::string_view::npos) return;
  faults.dribble_through_register = static_cast<int>(
      ParseUnsigned(a.name, value.substr(dash + 1), 0, 65535, "a register number"));
  if (faults.dribble_through_register < faults.dribble_at_register) {
    throw UsageError("--dribble-at: '" + std::string(value) + "' is not a range REG-LAST");
  }
}

// UP may be 0, but DOWN must be at least 1. Both are capped at kMost.
void SetFlap(Config& c, const Argument& a) {
  const std::string_view value = a.value;
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) {
    throw UsageError("--flap: '" + std::string(value) + "' is not UP:DOWN");
  }
  constexpr std::uint64_t kMost = 1000000;
  c.faults.flap_up = static_cast<int>(
      ParseUnsigned(a.name, value.substr(0, colon), 0, kMost, "a number of connections"));
  c.faults.flap_down = static_cast<int>(
      ParseUnsigned(a.name, value.substr(colon + 1), 1, kMost, "a number of connections"));
}

// Where and what the simulator serves.
std::vector<Row> ServingRows() {
  // Built only so the help text can quote the default address and generation.
  const kelvor::sim::Options defaults;
  return {
      {"--address", "A",
       "listen on IPv4 address A (default " + defaults.address + ";\n0.0.0.0 for every address)",
       [](Config& c, const Argument& a) {
         const std::string text(a.value);
         if (!kelvor::common::IsIpv4Address(text)) {
           throw UsageError("--address: '" + text + "' is not an IPv4 address");
         }
         c.options.address = text;
       }},
      {"--port", "P",
       "listen on TCP port P (default " + std::to_string(kelvor::sim::kProgramPort) +
           "; 0 picks a free port)",
       [](Config& c, const Argument& a) {
         // Unlike --ports, which starts at 1, this accepts 0 as a port.
         c.options.port =
             static_cast<int>(ParseUnsigned(a.name, a.value, 0, 65535, "a port number"));
       }},
      {"--ports", "FIRST-LAST",
       "simulate one unit per port, FIRST to LAST (at most " + std::to_string(kMaxUnits) +
           "), each with its own listening socket; the unit\non port FIRST+i serves generation "
           "G+i, so every unit\nhas its own values",
       SetPorts},
      {"--generation", "G",
       "serve generation G (default " + std::to_string(defaults.generation) + ")",
       [](Config& c, const Argument& a) {
         // The full uint32 range is accepted. In --ports mode StartUnits adds the unit index to
         // this, and that unsigned sum wraps past the maximum.
         c.options.generation = static_cast<std::uint32_t>(ParseUnsigned(
             a.name, a.value, 0, std::numeric_limits<std::uint32_t>::max(), "a generation number"));
       }},
      {"--serve-record", "FILE[:N]",
       "serve the register values of record N (from 1; default the last) of a record file that "
       "`zkm-host --record-out` wrote, instead of the pattern: a site's data polled again at "
       "the desk",
       SetRecord},
      {"--vary", "",
       "serve each new connection the current generation, then advance it by 1, so every "
       "polling round sees new values",
       [](Config& c, const Argument&) { c.options.vary = true; }},
  };
}

// Faults of the connection and of whole answers.
std::vector<Row> FaultRows() {
  return {
      {"--refuse", "",
       "close the listening socket so connections are refused; the port is still reserved and "
       "reported",
       [](Config& c, const Argument&) { c.faults.refuse_connections = true; }},
      {"--flap", "UP:DOWN",
       "a link that flaps: of each UP + DOWN connections, serve UP, then close DOWN at once, "
       "before any answer (1:1 drops every other one)",
       SetFlap},
      {"--close-after", "N",
       "hang up when request N+1 arrives on a connection\n(0: before the first answer)",
       FaultNumber(&Faults::close_after_requests, 0, std::numeric_limits<int>::max(),
                   "a number of requests")},
      {"--exception-at", "REG", "answer requests starting at REG with a Modbus exception",
       Register(&Faults::exception_at_register)},
      Row{"--exception-code", "C",
          "the exception code for --exception-at, 1..11\n(default " +
              std::to_string(Faults{}.exception_code) + ", server device failure)",
          FaultNumber(&Faults::exception_code, 1, 11, "a Modbus exception code")}
          .Needs("--exception-at"),
      Row{"--delay-at", "REG", "answer requests starting at REG only after --delay-ms",
          Register(&Faults::delay_at_register)}
          .Needs("--delay-ms"),
      Row{"--delay-ms", "MS", "the delay for --delay-at, in milliseconds",
          Milliseconds(&Faults::delay_ms)}
          .Needs("--delay-at"),
      {"--malformed-at", "REG",
       "answer requests starting at REG with a frame whose byte count does not match the "
       "quantity asked for",
       Register(&Faults::malformed_at_register)},
  };
}

// Faults of one field of an answer, each a pair: the register and the value.
std::vector<Row> FieldRows() {
  return {
      Row::Note("The options below change one field of the answer to a read starting at\nREG and "
                "leave the rest of the frame as it should be; each needs its pair."),
      Row{"--mbap-length-at", "REG", "put N (0..65535) in the MBAP length field",
          Register(&Faults::mbap_length_at_register)}
          .Needs("--mbap-length"),
      Row{"--mbap-length", "N", "", FaultNumber(&Faults::mbap_length, 0, 65535, "an MBAP length")}
          .Joined()
          .Needs("--mbap-length-at"),
      Row{"--unit-at", "REG", "answer as unit U (0..255) instead of the unit asked",
          Register(&Faults::unit_at_register)}
          .Needs("--reply-unit"),
      Row{"--reply-unit", "U", "", FaultNumber(&Faults::reply_unit, 0, 255, "a unit id")}
          .Joined()
          .Needs("--unit-at"),
      Row{"--byte-count-at", "REG",
          "put a byte count off by N (-255..255) in front of the data; the data and the MBAP "
          "length stay true",
          Register(&Faults::byte_count_at_register)}
          .Needs("--byte-count-offset"),
      Row{"--byte-count-offset", "N", "",
          [](Config& c, const Argument& a) {
            // The range is -255..255. FaultedReply adds this offset to the byte count modulo 256.
            // For example, a count of 20 with an offset of -30 is sent as 246.
            c.faults.byte_count_offset =
                kelvor::common::ParseSigned(a.name, a.value, 255, "a byte count offset");
          }}
          .Joined()
          .Needs("--byte-count-at"),
      Row{"--dribble-at", "REG[-LAST]",
          "send the answer one byte at a time, each byte after a pause of MS milliseconds; with "
          "LAST, to every read starting at REG to LAST",
          SetDribble}
          .Needs("--dribble-ms"),
      Row{"--dribble-ms", "MS", "", Milliseconds(&Faults::dribble_ms)}
          .Joined()
          .Needs("--dribble-at"),
      Row{"--dribble-from", "N",
          "dribble only on connections from the Nth accepted on (default 1): a client's first "
          "connection answered well, its later ones slowly",
          FaultNumber(&Faults::dribble_from_connection, 1, std::numeric_limits<int>::max(),
                      "a connection number")}
          .Needs("--dribble-at"),
  };
}

// What the program says.
std::vector<Row> OutputRows() {
  // -h and --help share this one setter, so both set the same flag.
  const Row::Set help = [](Config& c, const Argument&) { c.help = true; };
  return {
      {"--log", "FILE",
       "write one line per request to FILE ('-': stdout):\n  unit=U function=F start=S count=N",
       [](Config& c, const Argument& a) {
         c.log_path = std::string(a.value);
         if (c.log_path.empty()) throw UsageError("--log: needs a file name or '-'");
       }},
      {"--quiet", "", "do not report connections and stop on stderr",
       [](Config& c, const Argument&) { c.quiet = true; }},
      {"-h", "", "show this help and exit", help},
      Row{"--help", "", "", help}.Joined(),
      Row{"--version", "",
          "show the version, the source revision and the libmodbus in use, and exit",
          [](Config& c, const Argument&) { c.version = true; }}
          .Stops(),
  };
}

const kelvor::common::OptionTable<Config>& Table() {
  // The function-local static builds the table once, on the first call, and C++ makes that first
  // initialisation thread-safe. Usage and ParseCommandLine therefore share one table.
  static const kelvor::common::OptionTable<Config> table = [] {
    std::vector<Row> rows;
    // The groups are appended in this order, which is also the order in which they are passed to
    // the table.
    for (const std::vector<Row>& group : {ServingRows(), FaultRows(), FieldRows(), OutputRows()}) {
      rows.insert(rows.end(), group.begin(), group.end());
    }
    return kelvor::common::OptionTable<Config>(std::move(rows));
  }();
  return table;
}

std::string Usage() { return kHead + Table().Help(kLayout) + kTail; }

// Table().Read is given 1 as its starting index.
Config ParseCommandLine(int argc, char** argv) {
  Config config;
  Table().Read(argc, argv, 1, config);
  // --vary advances one shared generation per connection. That contradicts the fixed generation
  // G+i that StartUnits gives each unit, so the two options are refused together.
  if (config.first_port != 0 && config.options.vary) {
    throw UsageError("--ports and --vary cannot be combined: each unit has its own generation");
  }
  return config;
}

// The register values of one record of a record file (records of 1579
// bytes: header, the registers 836..1619 two bytes each, low byte first as
// the plug-in placed them, time stamp). Throws std::runtime_error naming the
// file and the record; a FIFO, a device or a folder is refused.
std::shared_ptr<const kelvor::sim::RegisterValues> ReadRecordValues(
    const std::string& path, std::optional<std::uint64_t> number) {
  using kelvor::common::RecordFile;
  using kelvor::common::RecordFileError;
  // Held in an optional so the constructor's RecordFileError can be rethrown with the option's
  // name, while the file stays usable after the try block.
  std::optional<RecordFile> file;
  try {
    file.emplace(path);
  } catch (const RecordFileError& e) {
    throw std::runtime_error(std::string("--serve-record: ") + e.what());
  }
  const std::uint64_t records = file->records();
  // An empty file, or one with a trailing partial record, is refused before any record is read.
  if (records == 0 || !file->whole()) {
    throw std::runtime_error("--serve-record: " + path + " holds " + std::to_string(file->size()) +
                             " bytes, not whole records of " + std::to_string(kRecordSize) +
                             " bytes (a file that zkm-host --record-out wrote)");
  }
  // For example, with 5 records and no N, record 5 is read at index 4. An N of 6 is refused.
  const std::uint64_t n = number.value_or(records);
  if (n > records) {
    throw std::runtime_error("--serve-record: " + path + " holds " + std::to_string(records) +
                             " record(s), there is no record " + std::to_string(n));
  }
  auto values = std::make_shared<kelvor::sim::RegisterValues>(kelvor::sim::kRegisterCount);
  // The callback fills all kRegisterCount values by asking RecordRegister for register
  // kFirstRegister + i.
  const bool read = file->Read(n - 1, 1, [&values](std::uint64_t, const unsigned char* record) {
    for (std::size_t i = 0; i < values->size(); ++i) {
      (*values)[i] = RecordRegister(record, static_cast<std::uint16_t>(kFirstRegister + i));
    }
  });
  if (!read) throw std::runtime_error("--serve-record: cannot read " + path);
  return values;
}

// A log that is standard output stays open.
struct CloseLog {
  void operator()(std::FILE* file) const {
    if (file != stdout) std::fclose(file);
  }
};
using LogFile = std::unique_ptr<std::FILE, CloseLog>;

// One simulator per unit, with the config's faults; a list, since a
// Simulator cannot move. Throws what the simulators and the record file
// throw.
void StartUnits(Config& config, std::list<kelvor::sim::Simulator>& units) {
  // The values are read once. Every per-unit copy of config.options copies the shared_ptr, so all
  // units share one block of values.
  if (!config.record_path.empty()) {
    config.options.values = ReadRecordValues(config.record_path, config.record_number);
  }
  // Single-unit mode serves on options.port, which may be 0.
  if (config.first_port == 0) {
    units.emplace_back(config.options);
  } else {
    // A thousand units want a thousand listening sockets and as many
    // connections.
    kelvor::common::RaiseDescriptorLimit();
    for (int port = config.first_port; port <= config.last_port; ++port) {
      kelvor::sim::Options unit = config.options;
      unit.port = port;
      // For example, --ports 5020-5022 with --generation 7 serves generations 7, 8 and 9 on ports
      // 5020, 5021 and 5022.
      unit.generation =
          config.options.generation + static_cast<std::uint32_t>(port - config.first_port);
      units.emplace_back(unit);
    }
  }
  // Every unit gets the same faults. They are set only after the whole list is built.
  for (auto& unit : units) unit.set_faults(config.faults);
}

// Serves until a stop signal; the exit status.
int Serve(Config& config, std::FILE* log, const sigset_t& stop_signals) {
  // Also held until the "listening" line is out, so with --log - no request
  // line can come before it.
  std::mutex output_mu;
  // Locked before any simulator starts, so an on_request callback that comes early waits here
  // until the listening line has been flushed.
  std::unique_lock<std::mutex> startup(output_mu);
  config.options.record_requests = false;  // would grow for as long as we run
  if (log != nullptr) {
    // The callback holds a reference to output_mu. units is declared after output_mu, so it is
    // destroyed first, and the simulators end before the mutex does.
    config.options.on_request = [log, &output_mu](const kelvor::sim::Request& r) {
      std::lock_guard<std::mutex> lock(output_mu);
      std::fprintf(log, "unit=%u function=%u start=%u count=%u\n", unsigned{r.unit},
                   unsigned{r.function}, unsigned{r.start}, unsigned{r.count});
      // Flushed after every line so a reader of a file or pipe sees each request as it happens.
      std::fflush(log);
    };
  }
  if (!config.quiet) {
    config.options.on_event = [](const std::string& text) {
      std::fprintf(stderr, "kelvor-sim: %s\n", text.c_str());
    };
  }
  std::list<kelvor::sim::Simulator> units;
  try {
    StartUnits(config, units);
  } catch (const std::exception& e) {
    // Let any server thread waiting in on_request finish before the
    // simulators join it.
    startup.unlock();
    units.clear();
    std::fprintf(stderr, "kelvor-sim: %s\n", e.what());
    return 1;
  }
  // units is never empty here. StartUnits adds one unit when first_port is 0, and otherwise adds a
  // range of at least one port.
  const kelvor::sim::Simulator& first = units.front();
  if (config.first_port == 0) {
    std::printf("kelvor-sim listening on %s:%d\n", first.address().c_str(), first.port());
  } else {
    // The range comes from the config, while the address comes from the first unit's own report.
    std::printf("kelvor-sim listening on %s:%d-%d (%zu units)\n", first.address().c_str(),
                config.first_port, config.last_port, units.size());
  }
  // The flush comes before the unlock. With --log -, that keeps every request line behind the
  // listening line on stdout.
  std::fflush(stdout);
  startup.unlock();

  int signal_number = 0;
  // sigwait returns an error number on failure, so the loop waits again until a stop signal is
  // actually taken.
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  if (!config.quiet) {
    // The set holds only SIGINT and SIGTERM, so any number other than SIGINT is SIGTERM.
    std::fprintf(stderr, "kelvor-sim: got %s, stopping\n",
                 signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  }
  // On return the list destroys every simulator, and only after that is output_mu destroyed.
  return 0;
}

}  // namespace

// The order matters here. The command line is parsed first, and help or version exits before any
// signal setup, log or socket. The signal mask is set before Serve starts any thread.
int main(int argc, char** argv) {
  Config config;
  try {
    config = ParseCommandLine(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kelvor-sim: %s\nTry 'kelvor-sim --help' for more information.\n",
                 e.what());
    return 2;
  }
  // Help is checked before version, so when both flags are set the help is printed.
  if (config.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (config.version) {
    const std::string text =
        kelvor::common::VersionText("kelvor-sim", kelvor::common::GetModbusBuildInfo());
    std::fputs(text.c_str(), stdout);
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
  // Blocked with pthread_sigmask in this thread. Threads started later inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // A log of '-' borrows stdout, and CloseLog leaves stdout open. A named file is closed when main
  // returns, after Serve has finished with it.
  LogFile log;
  if (config.log_path == "-") {
    log.reset(stdout);
  } else if (!config.log_path.empty()) {
    // Mode "w" truncates an existing log file.
    log.reset(std::fopen(config.log_path.c_str(), "w"));
    if (log == nullptr) {
      std::fprintf(stderr, "kelvor-sim: --log: cannot open '%s': %s\n", config.log_path.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  // The raw pointer stays valid for all of Serve, because log lives until main returns.
  return Serve(config, log.get(), stop_signals);
}
