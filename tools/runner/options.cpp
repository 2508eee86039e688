/*
 * Turns zkm-host's command line into a Command and builds every help text from the same option
 * tables. ParseCommandLine picks a table by the first word (decode, check, hash-password, history,
 * history import, else the run table), lets that table's Read apply each row's setter to the
 * Command, and then checks what only the whole line can show. Each table is a function-local
 * static built on first use, and each usage function prints its table's own Help, so an option's
 * parsing and its help text come from one Row. Setters throw UsageError naming the option; the -h
 * and --help rows switch the kind to kHelp instead.
 */
#include "runner/options.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address.h"
#include "runner/help_sections.h"

namespace zkm_host {

using kelvor::check::ReadEquipmentAddress;
using kelvor::history::CheckHistoryFilter;
using kelvor::history::HistoryCommandOptions;
using kelvor::history::ReadHistoryTime;
using kelvor::history::kDefaultHistoryMaxBytes;
using kelvor::http::kDefaultBcryptCost;
using kelvor::http::kDefaultMaxConnections;
using kelvor::http::kMaxBcryptCost;
using kelvor::http::kMinBcryptCost;
using kelvor::console::LogLevel;
using kelvor::console::LogLevelNamed;

// KELVOR_VERSION is a macro that the build must define; nothing in this file defines it.
const char kVersion[] = KELVOR_VERSION;

namespace {

using kelvor::common::Argument;
using kelvor::common::HelpEntry;
using kelvor::common::OptionNames;
using kelvor::common::OptionReader;
using kelvor::common::ParseUnsigned;
using Row = kelvor::common::Option<Command>;
using Table = kelvor::common::OptionTable<Command>;

// The help column is wrapped a little short of 80 columns; "--ip ADDR
// --port PORT" is one entry.
const kelvor::common::HelpLayout kLayout{76, " "};

// "about 11 hours" in the help of --history-max-mb is for 64 MB.
static_assert(kDefaultHistoryMaxBytes == 64ull << 20, "the help's hours need counting again");

// Ends in a blank line, so the run table's help that Usage appends after it is set apart from the
// description.
const char kHead[] = R"(Usage: zkm-host [--plugin PATH] --config FILE [OPTION]...
       zkm-host decode FILE [--json] [--names NAMES]
       zkm-host history FILE [--device N] [--since TIME] [--until TIME] [--out RECORDS]
       zkm-host history import OLD NEW
       zkm-host check [OPTION]... ADDRESS[:PORT]
       zkm-host hash-password [--cost N]
       zkm-host --help | --version

Loads a device plug-in (kelvor_3.so) as a host does, creates the devices of a
site configuration through it, and polls them, printing every record they
publish.

)";

// Used both by the history entries of zkm-host --help and by zkm-host history --help, so the two
// texts cannot drift apart.
const char kImportHelp[] =
    "convert a history in the old ZKMH format into a new database NEW, skipping and reporting "
    "damaged entries";

// Starts with a newline, so it stands apart from the hash-password entry that Usage puts before
// it, and HelpSections follows it.
const char kTail[] = R"(
A value may also be given as --option=VALUE. Each command takes --help.
)";

// Reads a number of seconds from 0 to 86400; "0.5" gives 0.5, while "-1", "1e3", ".", "0x10" and
// "86401" are all refused with the same message.
double ParseSeconds(std::string_view option, std::string_view text) {
  const std::string copy(text);
  // Only plain decimal forms: strtod would also take hex, "inf" and "nan".
  const bool plain = !copy.empty() && copy.find_first_not_of("0123456789.") == std::string::npos &&
                     copy.find_first_of("0123456789") != std::string::npos;
  char* end = nullptr;
  // When the text is not plain, strtod is skipped and end stays null; the !plain test comes first
  // in the condition below, so the null end is never read.
  const double value = plain ? std::strtod(copy.c_str(), &end) : -1;
  constexpr double kMaxSeconds = 86400;
  if (!plain || *end != '\0' || !std::isfinite(value) || value > kMaxSeconds) {
    throw UsageError(std::string(option) + ": '" + copy +
                     "' is not a number of seconds (0 to 86400, e.g. 0.5)");
  }
  return value;
}

// A number of seconds that must be more than 0; `example` is one to give.
double ParsePositiveSeconds(const Argument& arg, const char* example) {
  // ParseSeconds already accepts 0, so "0" and "0.0" get through it and are refused only by the
  // test below.
  const double value = ParseSeconds(arg.name, arg.value);
  if (value <= 0) {
    throw UsageError(std::string(arg.name) + ": needs more than 0 seconds, e.g. " + example);
  }
  return value;
}

// The text is copied before it is checked, so the returned address does not point into the
// argument.
std::string Ipv4Address(const Argument& arg) {
  std::string ip(arg.value);
  if (!kelvor::common::IsIpv4Address(ip)) {
    throw UsageError(std::string(arg.name) + ": '" + ip +
                     "' is not an IPv4 address such as 192.168.1.20");
  }
  return ip;
}

std::uint16_t TcpPort(const Argument& arg) {
  // The range starts at 1, so port 0 is refused here, and the cast to 16 bits cannot truncate.
  return static_cast<std::uint16_t>(ParseUnsigned(arg.name, arg.value, 1, 65535, "a TCP port"));
}

// -h and --help of a command: `usage` is what they print.
std::vector<Row> HelpRows(std::string (*usage)()) {
  // One setter serves both rows; the usage text is built only when help is actually asked for,
  // through the function pointer, not when the table is made.
  const Row::Set help = [usage](Command& c, const Argument&) {
    c.kind = Command::Kind::kHelp;
    c.help = usage();
  };
  // Both rows have empty placeholder and help text and are marked Unlisted, so they need no help
  // entry of their own.
  return {Row{"-h", "", "", help}.Unlisted().Stops(),
          Row{"--help", "", "", help}.Unlisted().Stops()};
}

// Takes rows by value and appends to that copy; callers pass temporaries, so nothing of theirs is
// changed.
std::vector<Row> Join(std::vector<Row> rows, const std::vector<Row>& more) {
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

// The site, the plug-in and the beat of the polling.
std::vector<Row> PollingRows() {
  return {
      {"--plugin", "PATH",
       "the plug-in library to load with dlopen (default: the installed plug-in, "
       KELVOR_PLUGIN_FROM_BINDIR "\nfrom the folder of zkm-host; a build tree's zkm-host "
       "loads BUILD/plugin/kelvor_3.so)",
       [](Command& c, const Argument& a) { c.run.plugin = std::string(a.value); }},
      {"--config", "FILE", R"(the site configuration (JSON): {"devices": [...]})",
       [](Command& c, const Argument& a) { c.run.config = std::string(a.value); }},
      {"--site", "DIR",
       "the folder the plug-in runs in; its signal files are read from DIR/ini/ (default: the "
       "folder of FILE)",
       [](Command& c, const Argument& a) { c.run.site = std::string(a.value); }},
      {"--rounds", "N",
       "stop after N polling calls per device (default: run until SIGINT or SIGTERM; 0 only "
       "sets up and restores)",
       [](Command& c, const Argument& a) {
         // 0 is allowed: per the help text, the devices are then only set up and restored, with no
         // polling calls.
         c.run.calls = ParseUnsigned(a.name, a.value, 0, 1'000'000'000, "a number of rounds");
       }},
      {"--interval", "SECONDS",
       "time from the start of one polling call to the start of the next, per device; "
       "fractions allowed, 0 polls back to back (default 1)",
       [](Command& c, const Argument& a) {
         // ParseSeconds, not ParsePositiveSeconds: 0 is a valid interval and means polling back to
         // back.
         c.run.interval_seconds = ParseSeconds(a.name, a.value);
       }},
      {"--spread", "on|off",
       "on (the default): each device starts its calls at a place of its own within the "
       "interval, fixed by its number and address, so the site's rounds are spread over it; "
       "off: every device's calls start together",
       [](Command& c, const Argument& a) {
         // Only the exact lowercase words are taken; "On" or "1" is refused, and the spread field
         // is set only after the check passes.
         if (a.value != "on" && a.value != "off") {
           throw UsageError("--spread: '" + std::string(a.value) + "' is not on or off");
         }
         c.run.spread = a.value == "on";
       }},
      {"--diagnose", "on|off",
       "on (the default): when a device's call publishes nothing, the runner connects to its "
       "address and reads its first register itself, between the device's calls (at most "
       "once a minute while it stays down), to tell why; off: the cause is not looked for",
       [](Command& c, const Argument& a) {
         if (a.value != "on" && a.value != "off") {
           throw UsageError("--diagnose: '" + std::string(a.value) + "' is not on or off");
         }
         c.run.diagnose = a.value == "on";
       }},
      {"--log-level", "LEVEL",
       "error, warning, notice or info (the default): the least a line must be to be "
       "written; notice leaves out what is said every round and keeps every change (a device "
       "down, up again or flapping, a reload), warning keeps only what went wrong",
       [](Command& c, const Argument& a) {
         // LogLevelNamed returns an empty optional for a name it does not know, which is turned
         // into a usage error that lists the accepted names.
         const std::optional<LogLevel> level = LogLevelNamed(a.value);
         if (!level) {
           throw UsageError("--log-level: '" + std::string(a.value) +
                            "' is not error, warning, notice or info");
         }
         c.run.log_level = *level;
       }},
  };
}

// What a run writes: the records and the history.
std::vector<Row> FileRows() {
  // The default in bytes, shifted right by 20 to get MB: 64ull << 20 is 67108864, which gives
  // "64"; the static_assert above ties the "about 11 hours" text to that value.
  const std::string max_mb = std::to_string(kDefaultHistoryMaxBytes >> 20);
  return {
      {"--record-out", "FILE", "append every published record, raw (1579 bytes each)",
       [](Command& c, const Argument& a) { c.run.record_out = std::string(a.value); }},
      {"--history", "FILE",
       "keep the device history in FILE, an SQLite database; at start each device's last "
       "history record is\nrestored first",
       [](Command& c, const Argument& a) { c.run.history = std::string(a.value); }},
      {"--history-max-mb", "N",
       "keep the history within about N MB (default " + max_mb +
           ": about 11 hours of one device polled every second); past it the oldest entries "
           "go, never a device's last one;\n0: no bound",
       [](Command& c, const Argument& a) {
         // 0 is allowed and means no bound; the upper limit of 1,000,000 MB only bounds what the
         // parser accepts.
         c.run.history_max_mb = ParseUnsigned(a.name, a.value, 0, 1'000'000, "a size in MB");
       }},
      {"--history-ignore-damage", "",
       "when the --history file cannot be read, poll without\na history (the file is left as "
       "it is) instead of refusing to start",
       [](Command& c, const Argument&) { c.run.history_ignore_damage = true; }},
  };
}

// Where the devices are polled and the metrics served.
std::vector<Row> NetworkRows() {
  return {
      {"--ip", "ADDR",
       "poll every device at this IPv4 address and TCP port instead of the ones in the "
       "configuration",
       [](Command& c, const Argument& a) { c.run.ip = Ipv4Address(a); }},
      Row{"--port", "PORT", "", [](Command& c, const Argument& a) { c.run.port = TcpPort(a); }}
          .Joined(),
      {"--metrics", "ADDR:PORT",
       "serve Prometheus metrics at http://ADDR:PORT/metrics while polling (port 0: any free "
       "port, printed); 0.0.0.0 makes them reachable from the network",
       [](Command& c, const Argument& a) {
         // ParseListenAddress parses the whole ADDR:PORT text and reports errors under the
         // option's name.
         c.run.metrics = kelvor::common::ParseListenAddress(a.name, a.value);
       }},
      {"--metrics-max-connections", "N",
       "hold at most N metrics connections at once (default " +
           std::to_string(kDefaultMaxConnections) +
           "); one more closes the one longest without a finished request, or is answered 503 "
           "while every one is being answered",
       [](Command& c, const Argument& a) {
         // At least 1, so the metrics server always has room for at least one connection; the
         // parsed value is within range of size_t before the cast.
         c.run.metrics_max_connections = static_cast<std::size_t>(
             ParseUnsigned(a.name, a.value, 1, 100'000, "a number of connections"));
       }},
      {"--metrics-registers", "all|named|none",
       "all (the default): the 564 kelvor_register series of each device's last record are on "
       "/metrics, and its named values (kelvor_value); named: the named values alone; none: "
       "neither, and the page is about 4 % of its size; a device's \"metrics_registers\" in "
       "the site file overrides it",
       [](Command& c, const Argument& a) {
         // RegisterSeriesNamed returns nothing for a word other than all, named or none, and that
         // case becomes the usage error below.
         const auto series = kelvor::metrics::RegisterSeriesNamed(std::string(a.value));
         if (!series) {
           throw UsageError("--metrics-registers: '" + std::string(a.value) +
                            "' is not all, named or none");
         }
         c.run.metrics_registers = *series;
       }},
      {"--register-names", "FILE",
       "the register names file (YAML) of the devices whose entry in the site file names "
       "none (\"register_names\"): a name, a unit and a scale for registers of the map, shown "
       "as kelvor_value on /metrics and first on the device pages",
       [](Command& c, const Argument& a) {
         c.run.register_names = std::string(a.value);
         // An empty value, as "--register-names=" gives, is refused here rather than left to fail
         // later when the file is opened.
         if (c.run.register_names.empty()) throw UsageError("--register-names: needs a file name");
       }},
      {"--web-config", "FILE",
       "TLS and basic auth for the metrics, as set in FILE,\na Prometheus exporter web "
       "configuration (YAML: tls_server_config, basic_auth_users)",
       [](Command& c, const Argument& a) {
         c.run.web_config = std::string(a.value);
         // Same empty-value test as --register-names, for the --option= form.
         if (c.run.web_config.empty()) throw UsageError("--web-config: needs a file name");
       }},
  };
}

const Table& RunTable() {
  // Built once, the first time any caller asks for it, by Usage or by ParseCommandLine; the help
  // and the parser share this one table.
  static const Table table = [] {
    std::vector<Row> rows = HelpRows(Usage);
    rows.push_back(Row{"--version", "", "",
                       [](Command& c, const Argument&) { c.kind = Command::Kind::kVersion; }}
                       .Unlisted()
                       .Stops());
    // The groups are added in help order, so --help lists the polling options, then the file
    // options, then the network options.
    for (const std::vector<Row>& group : {PollingRows(), FileRows(), NetworkRows()}) {
      rows.insert(rows.end(), group.begin(), group.end());
    }
    return Table(std::move(rows), {}, OptionReader::Repeats::kRefused);
  }();
  return table;
}

// The positional argument is the record file; it is named "decode: " in error messages.
const Table& DecodeTable() {
  static const Table table(
      Join(HelpRows(DecodeUsage),
           {{"--json", "", "print the records as JSON instead",
             [](Command& c, const Argument&) { c.decode.json = true; }},
            {"--names", "NAMES",
             "a register names file (YAML, as --register-names takes it): print each record's "
             "named values, scaled and with their units, before its units",
             [](Command& c, const Argument& a) {
               c.decode.names = std::string(a.value);
               if (c.decode.names.empty()) throw UsageError("decode: --names: needs a file name");
             }}}),
      {[](Command& c, const Argument& a) {
         // A second positional argument is refused, so "decode a b" fails instead of silently
         // keeping b.
         if (!c.decode.file.empty()) throw a.Rejected("decode: ");
         c.decode.file = std::string(a.text);
       },
       true, "decode: "},
      OptionReader::Repeats::kRefused);
  return table;
}

// Shared by --ip and the positional address: whichever of the two comes second finds host already
// filled and throws this message.
const char kEquipmentTwice[] = "check: give the equipment once: ADDRESS[:PORT] or --ip ADDR";

// One piece of equipment, as an engineer or a monitoring system names it.
std::vector<Row> CheckRows() {
  return {
      {"--plugin", "PATH",
       "the plug-in to run a round with (default: the plug-in beside a build's zkm-host, "
       "BUILD/plugin/kelvor_3.so, else the installed one, " KELVOR_PLUGIN_FROM_BINDIR
       " from the folder of zkm-host)",
       [](Command& c, const Argument& a) { c.check.plugin = std::string(a.value); }},
      {"--ip", "ADDR", "the equipment's IPv4 address, instead of ADDRESS",
       [](Command& c, const Argument& a) {
         // host is set both by --ip and by the positional address, so this test catches "ADDRESS
         // --ip ADDR" in that order.
         if (!c.check.host.empty()) throw UsageError(kEquipmentTwice);
         c.check.host = Ipv4Address(a);
       }},
      Row{"--port", "PORT", "its port (default 502)",
          [](Command& c, const Argument& a) { c.check.port = TcpPort(a); }}
          .Needs("--ip"),
      {"--unit", "N",
       "the unit id of the check's own reads, 0..255 (default 1, the one the plug-in always "
       "asks for)",
       [](Command& c, const Argument& a) {
         // The range is 0 to 255, so the cast to int keeps the value as given.
         c.check.unit = static_cast<int>(ParseUnsigned(a.name, a.value, 0, 255, "a unit id"));
       }},
      {"--timeout", "SECONDS",
       "how long the check's own reads wait for a reply to begin and between its bytes "
       "(default 0.5, the Modbus library's, which the plug-in's round keeps); a longer one "
       "shows the replies the plug-in gives up on",
       [](Command& c, const Argument& a) {
         // A timeout of 0 would wait for nothing, so it must be more than 0; "0.5" is the example
         // shown in the error.
         c.check.timeout_seconds = ParsePositiveSeconds(a, "0.5");
       }},
      {"--deadline", "SECONDS",
       "the most the whole check takes (default 50, under the 60 s Nagios and Icinga give a "
       "check); at the deadline it reports what it saw so far, how far the map read or the "
       "plug-in's round came and at what pace, and ends",
       [](Command& c, const Argument& a) {
         // Also more than 0 and at most 86400, as ParseSeconds already enforces.
         c.check.deadline_seconds = ParsePositiveSeconds(a, "50");
       }},
      {"--values", "",
       "also print the values of the record the plug-in's round published, by unit block, "
       "as decode shows a record",
       [](Command& c, const Argument&) { c.check.values = true; }},
      Row{"--names", "FILE",
          "with --values, print first the values a register names file (YAML, as "
          "--register-names takes it) names, scaled and with their units: a way to check the "
          "names against a running unit",
          [](Command& c, const Argument& a) {
            // An empty value is refused; --names is accepted only alongside --values, as set by
            // Needs.
            c.check.names = std::string(a.value);
            if (c.check.names.empty()) throw UsageError("check: --names: needs a file name");
          }}
          .Needs("--values"),
      {"--json", "", "print the whole report as one JSON object instead",
       [](Command& c, const Argument&) { c.check.json = true; }},
  };
}

// Reads at most one equipment address; the check that one was given at all is made in
// ParseCommandLine after Read returns.
const Table& CheckTable() {
  static const Table table(
      Join(HelpRows(CheckUsage), CheckRows()),
      {[](Command& c, const Argument& a) {
         // The mirror image of the --ip test: "--ip ADDR ADDRESS" fails here because --ip has
         // already filled host.
         if (!c.check.host.empty()) throw UsageError(kEquipmentTwice);
         ReadEquipmentAddress(std::string(a.text), c.check);
       },
       false, "check: "},
      OptionReader::Repeats::kRefused);
  return table;
}

const Table& HashPasswordTable() {
  static const Table table(
      Join(HelpRows(HashPasswordUsage),
           {Row{"--cost", "N",
                "the bcrypt cost: each step doubles the time of a check (" +
                    std::to_string(kMinBcryptCost) + " to " + std::to_string(kMaxBcryptCost) +
                    ", the server's limit; default " + std::to_string(kDefaultBcryptCost) + ")",
                [](Command& c, const Argument& a) {
                  // The bounds come from the HTTP side, so a cost the server would refuse cannot
                  // be asked for; the cast to int cannot overflow within them.
                  c.hash_password.cost = static_cast<int>(ParseUnsigned(
                      a.name, a.value, kMinBcryptCost, kMaxBcryptCost, "a bcrypt cost"));
                }}}),
      {{}, false, "hash-password: "}, OptionReader::Repeats::kRefused);
  return table;
}

std::vector<Row> HistoryRows() {
  // One setter for both options: a.Is("--since") picks which end of the filter receives the parsed
  // time, and anything else goes to until.
  const Row::Set time = [](Command& c, const Argument& a) {
    (a.Is("--since") ? c.history.filter.since : c.history.filter.until) =
        ReadHistoryTime(a.name, a.value);
  };
  return {
      {"--device", "N", "only the entries of device N",
       [](Command& c, const Argument& a) {
         // The range runs up to the largest unsigned int, so every device number fits and the cast
         // keeps it.
         c.history.filter.device = static_cast<unsigned int>(ParseUnsigned(
             a.name, a.value, 0, std::numeric_limits<unsigned int>::max(), "a device number"));
       }},
      {"--since", "TIME", "only the entries saved at TIME or after", time},
      {"--until", "TIME", "only the entries saved at TIME or before", time},
      {"--no-restored", "",
       "leave out the entries that a restore at start made (listed with \"restored from entry "
       "N\"): they hold an earlier entry's data under the time of the restart",
       [](Command& c, const Argument&) { c.history.restored = false; }},
      {"--out", "RECORDS",
       "instead of listing the entries, write their records (1579 bytes each) to RECORDS, a "
       "new file or one emptied first, for decode",
       [](Command& c, const Argument& a) { c.history.records = std::string(a.value); }},
  };
}

// A history listing takes one file; the "history: " prefix names the command in errors.
const Table& HistoryTable() {
  static const Table table(Join(HelpRows(HistoryUsage), HistoryRows()),
                           {[](Command& c, const Argument& a) {
                              // A second file is refused here; only the import table accepts more
                              // than one.
                              if (!c.history.files.empty()) throw a.Rejected("history: ");
                              c.history.files.emplace_back(a.text);
                            },
                            false, "history: "},
                           OptionReader::Repeats::kRefused);
  return table;
}

// Only help rows, and every positional argument is kept: the count of exactly two files is checked
// after Read, which lets the error say "OLD NEW".
const Table& HistoryImportTable() {
  static const Table table(
      HelpRows(HistoryUsage),
      {[](Command& c, const Argument& a) { c.history.files.emplace_back(a.text); }, false,
       "history: "},
      OptionReader::Repeats::kRefused);
  return table;
}

// The two entries of zkm-host --help for the history commands.
std::string HistorySection() {
  // The help text gives the TIME formats that ReadHistoryTime is meant to take, so the two have to
  // be changed together.
  return HelpEntry("history FILE [--device N] [--since TIME] [--until TIME] [--out RECORDS]",
                   "list a device history (--history FILE): id, device, data id, the record's "
                   "time stamp and when it was saved, and the entry a restore copied; "
                   "--no-restored leaves the restores out; --out writes the entries' records (1579 "
                   "bytes each) to RECORDS for decode. TIME is when the entry was saved: "
                   "\"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DD\" in local time, or epoch seconds",
                   kLayout) +
         HelpEntry("history import OLD NEW", kImportHelp, kLayout);
}

// What one option needs besides itself, once the whole line is read.
void CheckRunOptions(const RunOptions& run, const OptionNames& given) {
  // Checked after the whole line is read, since the options may come in any order; --config is the
  // one option a run cannot do without.
  if (run.config.empty()) throw UsageError("--config FILE is required");
  if (run.ip.has_value() != run.port.has_value()) {
    throw UsageError(run.ip ? "--ip needs --port" : "--port needs --ip");
  }
  // Presence is tested through the given names, not the values, so the option is refused even when
  // its value matches what the field holds without it.
  if (!run.metrics) {
    if (given.count("--metrics-max-connections") != 0) {
      throw UsageError("--metrics-max-connections needs --metrics");
    }
    if (given.count("--web-config") != 0) throw UsageError("--web-config needs --metrics");
    if (given.count("--metrics-registers") != 0) {
      throw UsageError("--metrics-registers needs --metrics");
    }
    if (given.count("--register-names") != 0) {
      throw UsageError("--register-names needs --metrics");
    }
  }
  // An empty history path means no history is kept, so the options that tune one are refused.
  if (run.history.empty()) {
    if (given.count("--history-max-mb") != 0) {
      throw UsageError("--history-max-mb needs --history");
    }
    if (given.count("--history-ignore-damage") != 0) {
      throw UsageError("--history-ignore-damage needs --history");
    }
  }
}

}  // namespace

// The sections are concatenated in a fixed order: the run options, decode, check, history,
// hash-password, the tail, and HelpSections always last.
std::string Usage() {
  return kHead + RunTable().Help(kLayout) + "\n" +
         HelpEntry("decode FILE",
                   "print a file of raw records (as --record-out writes it) as a table: data "
                   "id, time stamp and the 141 values\nof each unit block with their register "
                   "numbers",
                   kLayout) +
         DecodeTable().Help(kLayout) + "\n\n" +
         HelpEntry("check ADDRESS[:PORT]",
                   "the commissioning check of one piece of equipment:\none polling round "
                   "through the plug-in, then the\nwhole register map read request by request, "
                   "with the first failing register and its cause, connection time and latency "
                   "per request; its first line and exit status (0 OK, 1 WARNING, 2 CRITICAL, "
                   "3 UNKNOWN) are a monitoring check's (see zkm-host check --help)",
                   kLayout) +
         "\n" + HistorySection() + "\n" +
         HelpEntry("hash-password [--cost N]",
                   "print the bcrypt hash of a password read from standard input, for the "
                   "basic_auth_users of a --web-config file (see zkm-host hash-password --help)",
                   kLayout) +
         kTail + HelpSections(kLayout);
}

// The exit statuses written in this text must match what HashPasswordCommand returns.
std::string HashPasswordUsage() {
  return "Usage: zkm-host hash-password [--cost N]\n\n"
         "Prints the bcrypt hash of a password, for the basic_auth_users of a --web-config\n"
         "file. From a terminal the password is asked twice and not shown; otherwise the\n"
         "first line of standard input is the password:\n"
         "  printf '%s\\n' \"$PASSWORD\" | zkm-host hash-password\n\n" +
         HashPasswordTable().Help(kLayout) +
         "\nExit status: 0 when the hash was printed, 1 when the password cannot be read or\n"
         "used (empty, over 72 bytes, or the two differ), 2 for a bad command line.\n";
}

// Mentions history --out because that option writes records in the same format decode reads.
std::string DecodeUsage() {
  return "Usage: zkm-host decode FILE [--json] [--names NAMES]\n\n"
         "Prints a file of raw records (as --record-out and history --out write it) as a\n"
         "table: data id, time stamp and the 141 values of each unit block with their\n"
         "register numbers; with --names, first the values NAMES names, scaled and with\n"
         "their units.\n\n" +
         DecodeTable().Help(kLayout) +
         "\nExit status: 0 when every record was printed, 1 when the file cannot be read\n"
         "or holds no whole number of records, or the names file is refused, 2 for a bad\n"
         "command line.\n";
}

// The Output and Exit status sections describe the monitoring-check contract, which the
// usage-error path in main also follows with status 3.
std::string CheckUsage() {
  return "Usage: zkm-host check [OPTION]... ADDRESS[:PORT]\n"
         "       zkm-host check [OPTION]... --ip ADDR [--port PORT]\n\n"
         "The commissioning check of one piece of equipment, which a monitoring system\n"
         "(Nagios, Icinga) runs as a check too. ADDRESS is a host name, an IPv4 address\n"
         "or an IPv6 address ([::1]:1502, or ::1 alone); PORT is 502 when not given. The\n"
         "name is resolved once and the report names the address used.\n\n"
         "It reads the whole register map itself, request by request, checking every\n"
         "field of every reply, then runs one polling round through the plug-in with the\n"
         "library's timeouts, and says where and why the equipment fails: the first\n"
         "failing register and its cause, connection time, slow requests and latency\n"
         "per request. The plug-in connects to IPv4 addresses only: for an IPv6 address\n"
         "the map is read and no round is run.\n\n"
         "The whole check ends by its deadline (--deadline, 50 s unless given) whatever\n"
         "the equipment does: then it reports what it saw so far, the register the map\n"
         "read or the plug-in's round had reached and how long either would take at\n"
         "that pace. The round cannot be cut short: the check ends with it under way.\n\n" +
         CheckTable().Help(kLayout) +
         "\nOutput, as the Monitoring Plugins guidelines define it: the first line is\n"
         "KELVOR OK, WARNING, CRITICAL or UNKNOWN, a dash and the summary (the first\n"
         "failing register and its cause), then after ' | ' the performance data:\n"
         "round_time (the plug-in's round), slowest_request, values_read (of 564) and\n"
         "request_p99. The detailed report follows, ending with the verdict line.\n\n"
         "Exit status: 0 OK (the round completed and the map read whole), 1 WARNING\n"
         "(the same, but some replies trickled in slowly), 2 CRITICAL (anything else the\n"
         "equipment does wrong, also answers too slow to finish by the deadline), 3\n"
         "UNKNOWN (a bad command line, a plug-in that cannot be loaded, a name that does\n"
         "not resolve, a deadline reached before anything was learnt of the equipment).\n"
         "With --json anywhere on the command line, every outcome is one JSON object,\n"
         "a bad command line's too.\n";
}

// The import entry is added after the table, since the import form takes no options besides help.
std::string HistoryUsage() {
  return "Usage: zkm-host history FILE [OPTION]...\n"
         "       zkm-host history import OLD NEW\n\n"
         "Lists a device history (zkm-host --history FILE), an entry a line: id, device,\n"
         "data id, the record's time stamp and when it was saved; the copy a restore\n"
         "saved ends with \"restored from entry N\", N the entry it copied. The file is\n"
         "checked first (SQLite's integrity check): a damaged one is named with SQLite's\n"
         "findings, nothing is listed, and the exit status is 1.\n\n" +
         HistoryTable().Help(kLayout) +
         "\nTIME is when the entry was saved: \"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DD\" in\n"
         "local time, or epoch seconds.\n\n" +
         HelpEntry("import OLD NEW", kImportHelp, kLayout);
}

// Returns a Command whose kind says which command runs; a help or version request returns at once,
// without any of the checks that follow.
Command ParseCommandLine(int argc, const char* const* argv) {
  // With no arguments, word is empty and the line falls to the run table, which then refuses it
  // for lacking --config.
  const std::string_view word = argc > 1 ? argv[1] : "";
  Command command;
  if (word == "decode") {
    command.kind = Command::Kind::kDecode;
    DecodeTable().Read(argc, argv, 2, command);
    // --help sets the kind to kHelp, so "decode --help" must not fail for want of a file; the test
    // is on the kind, not on argv.
    if (command.kind == Command::Kind::kDecode && command.decode.file.empty()) {
      throw UsageError("decode: needs a record file");
    }
  } else if (word == "check") {
    command.kind = Command::Kind::kCheck;
    CheckTable().Read(argc, argv, 2, command);
    // Same kind test as for decode, so "check --help" prints the help without needing an address.
    if (command.kind == Command::Kind::kCheck && command.check.host.empty()) {
      throw UsageError("check: needs the equipment's ADDRESS[:PORT] (or --ip ADDR)");
    }

  } else if (word == "hash-password") {
    command.kind = Command::Kind::kHashPassword;
    HashPasswordTable().Read(argc, argv, 2, command);
  } else if (word == "history") {
    command.kind = Command::Kind::kHistory;
    // "history import" is told apart by the second word, so the import table starts reading at
    // index 3, past both words.
    const bool import = argc > 2 && std::string_view(argv[2]) == "import";
    if (import) command.history.action = HistoryCommandOptions::Action::kImport;
    (import ? HistoryImportTable() : HistoryTable()).Read(argc, argv, import ? 3 : 2, command);
    // Skipped after --help; otherwise an import must name exactly two files, and a listing needs
    // one.
    if (command.kind == Command::Kind::kHistory) {
      if (import && command.history.files.size() != 2) {
        throw UsageError("history: import takes two files: OLD NEW");
      }
      if (command.history.files.empty()) throw UsageError("history: needs a history file");
      // Run only once both filter times may have been read, since --since and --until can come in
      // either order.
      CheckHistoryFilter(command.history.filter);
    }
  } else {
    // Any first word that is not a subcommand, such as --config or --plugin, is read as a run
    // option starting from argv[1].
    const OptionNames given = RunTable().Read(argc, argv, 1, command);
    // --version also ends here with kind kVersion, so a run's checks apply to kRun alone.
    if (command.kind == Command::Kind::kRun) CheckRunOptions(command.run, given);
  }
  return command;
}

}  // namespace zkm_host
