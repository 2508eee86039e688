/*
 * Writes the check's text report, and works out the latency figures that the JSON report also
 * uses. The first line follows the Monitoring Plugins form: status, equipment and summary, then
 * performance data after "|". Next come the header and the plug-in round. After them, the
 * connection, each slow request and the map read are printed only once a connection exists.
 * Latency, causes, the deadline and the optional values come after that. A verdict line ends the
 * report. PrintTextUnknown is the short form for a check that could not get as far as findings.
 */
#include "check/check_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/plural.h"
#include "decode/record_format.h"
#include "record/kelvor_3_data.h"

namespace kelvor::check {

using common::Plural;
using decode::PrintNamedValues;
using decode::PrintRecordUnits;

namespace {

using probe::Seconds;

// The value at rank ceil(p * n) of the sorted sample (nearest rank).
double Percentile(const std::vector<double>& sorted, double p) {
  // With n = 10, p = 0.5 gives rank 5, so sorted[4]; p = 0.99 gives ceil(9.9) = 10, so sorted[9],
  // the maximum. The lower bound of 1 keeps rank 0 from indexing before the start. LatencyOf calls
  // this only on a non-empty sample.
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * sorted.size()));
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

// One figure of the performance data, as the Monitoring Plugins
// guidelines write it: 'label'=value[UOM];[warn];[crit];[min];[max].
std::string Figure(const char* label, std::optional<double> seconds, const std::string& warn) {
  // A missing value is written as "U". For example, Figure("round_time", 0.0123, "") gives
  // 'round_time'=0.012300s;;;0.
  return std::string("'") + label + "'=" + (seconds ? Fixed(*seconds, 6) + "s" : "U") + ";" +
         warn + ";;0";
}

// slowest_request carries the library's response timeout as its warning threshold, in seconds to
// three decimals. values_read has the map's size as its maximum.
std::string PerformanceData(const Findings& f) {
  const Latency latency = LatencyOf(f.read);
  std::optional<double> round, slowest, p99;
  if (f.round) round = f.round->milliseconds / 1000;
  if (latency.answered > 0) {
    slowest = latency.maximum / 1000;
    p99 = latency.p99 / 1000;
  }
  const std::string library =
      Fixed(std::chrono::duration<double>(f.read.library.response).count(), 3);
  return Figure("round_time", round, "") + " " + Figure("slowest_request", slowest, library) +
         " 'values_read'=" + std::to_string(f.read.values_read) + ";;;0;" +
         std::to_string(kRegisterMap.size()) + " " + Figure("request_p99", p99, "");
}

std::string HeaderLine(const Findings& f) {
  std::string line = "zkm-host check: equipment " + f.equipment.Text();
  // The unit and the timeout are mentioned only when they differ from what the plug-in itself
  // uses, so the usual header stays short.
  if (f.options.unit != 1) {
    line += ", unit " + std::to_string(f.options.unit) + " (the plug-in reads unit 1)";
  }
  if (f.read.timeouts.response != f.read.library.response) {
    line += ", timeout " + Seconds(f.read.timeouts.response) + " (the plug-in's library: " +
            Seconds(f.read.library.response) + ")";
  }
  return line + ", plug-in " + f.plugin + "\n";
}

void PrintRound(const Findings& f, std::ostream& out) {
  // An unfinished round has to be tested first, because f.round is empty then too. Otherwise the
  // next branch would print "not run" with an empty reason.
  if (f.round_unfinished) {
    out << "plug-in round: unfinished at the check's deadline, after "
        << Fixed(f.round_unfinished->seconds, 1) << " s" << RoundReached(*f.round_unfinished)
        << "\n";
  } else if (!f.round) {
    out << "plug-in round: not run: " << f.round_not_run << "\n";
  } else if (f.round->completed) {
    out << "plug-in round: completed in " << Fixed(f.round->milliseconds, 1) << " ms, record "
        << kKelvor3DataId << " published\n";
  } else {
    out << "plug-in round: no record published after " << Fixed(f.round->milliseconds, 1)
        << " ms (the plug-in says nothing about why; see the map read)\n";
  }
}

void PrintMapRead(const Findings& f, std::ostream& out) {
  const MapRead& read = f.read;
  const std::size_t size = kRegisterMap.size();
  if (read.stopped_at_deadline) {
    // The value number counts the one being read when the deadline came: 12 values read means
    // value 13.
    out << "map read: stopped at the check's deadline at register "
        << RegisterText(*read.stopped_at) << " (value " << read.values_read + 1 << " of " << size
        << ") after " << Seconds(read.elapsed) << ": " << read.values_read << " values ("
        << read.registers_read << " registers) read well-formed until then, and "
        << read.partial_bytes << " of the " << ReplySize(*read.stopped_at)
        << " bytes of the next reply";
    if (const double whole = EstimatedMapSeconds(read); whole > 0) {
      out << "; at this pace the whole map would take " << About(whole);
    }
    out << "\n";
  } else if (read.stopped_slow) {
    // The last slow request is the one after which the read gave up. The estimate is converted to
    // minutes: 540 s prints as 9.0 min.
    out << "map read: stopped after register " << RegisterText(*read.slow.back().entry)
        << " (value " << read.values_read << " of " << size << "): " << read.slow.size()
        << " requests took over " << Seconds(read.library.response)
        << " each; at this pace the whole map would take about "
        << Fixed(EstimatedMapSeconds(read) / 60, 1) << " min; " << read.values_read
        << " values (" << read.registers_read << " registers) read well-formed until then\n";
  } else if (read.failed_at == nullptr) {
    out << "map read: all " << read.values_read << " values (" << read.registers_read
        << " registers, " << kRegisterMap.front().start << ".."
        << kRegisterMap.back().start + kRegisterMap.back().count - 1u << ") read";
    if (!read.slow.empty()) {
      out << "; the requests took " << Seconds(read.elapsed)
          << " in all, and a polling round waits as long";
    }
    out << "\n";
  } else {
    out << "map read: failed at register " << RegisterText(*read.failed_at) << " (value "
        << read.values_read + 1 << " of " << size << "): " << read.failure.failure << "; "
        << Plural(read.values_read, "value", "values") << " ("
        << Plural(read.registers_read, "register", "registers") << ") read fine before it\n";
  }
}

// When the check's deadline came, for the report's deadline line.
const char* WhenDeadline(const Findings& f) {
  // begun is false when RunCheckOrThrow found the deadline already passed after the map read,
  // before starting the round.
  if (f.round_unfinished) {
    return f.round_unfinished->begun ? "during the plug-in's round, which cannot be cut short: "
                                       "the check ended with it under way"
                                     : "as the map read ended, before the plug-in's round";
  }
  return f.read.connected ? "during the map read" : "while connecting";
}

void PrintValues(const Findings& f, std::ostream& out) {
  if (!f.round || !f.round->completed) {
    out << "values: none: the plug-in's round published no record\n";
    return;
  }
  // The values shown are only those of a completed round's record. The named values come first
  // when a names file was read, then every record unit.
  out << "values: the record " << kKelvor3DataId
      << " the plug-in's round published; 32-bit values are shown as first register + 65536 x "
         "second\n";
  if (f.names) PrintNamedValues(*f.names, f.round->record.data(), "  ", out);
  PrintRecordUnits(f.round->record.data(), "  ", out);
}

}  // namespace

// Sorts a copy, so the read's latencies keep the order of the requests. With no answers, the
// fields other than answered keep their defaults.
Latency LatencyOf(const MapRead& read) {
  Latency l;
  l.answered = read.latencies_ms.size();
  if (l.answered == 0) return l;
  std::vector<double> sorted = read.latencies_ms;
  std::sort(sorted.begin(), sorted.end());
  l.median = Percentile(sorted, 0.5);
  l.p99 = Percentile(sorted, 0.99);
  l.maximum = sorted.back();
  return l;
}

void PrintTextReport(const Findings& f, const Verdict& v, std::ostream& out) {
  out << "KELVOR " << StatusName(v.status) << " - " << f.equipment.Text() << ": " << v.summary
      << " | " << PerformanceData(f) << "\n";
  out << HeaderLine(f);
  PrintRound(f, out);
  const MapRead& read = f.read;
  // Without a connection, no slow request or map read exists to print. The wording tells apart a
  // deadline that came while connecting from a connection that failed.
  if (!read.connected && read.stopped_at_deadline) {
    out << "connection: not made: " << v.cause << "; no register read\n";
  } else if (!read.connected) {
    out << "connection: failed: " << v.cause << "; no register read\n";
  } else {
    out << "connection: " << Fixed(read.connect_ms, 2) << " ms\n";
    for (const SlowRequest& slow : read.slow) {
      out << "slow request: register " << RegisterText(*slow.entry) << " (value " << slow.value
          << " of " << kRegisterMap.size() << ") took " << Seconds(slow.took) << ": "
          << SlowRequestText(slow, read) << "\n";
    }
    PrintMapRead(f, out);
  }
  if (const Latency l = LatencyOf(read); l.answered > 0) {
    out << "latency per request (" << l.answered << " answered): median " << Fixed(l.median, 3)
        << " ms, 99th percentile " << Fixed(l.p99, 3) << " ms, maximum " << Fixed(l.maximum, 3)
        << " ms\n";
  }
  for (const std::string& cause : v.causes) out << "cause: " << cause << "\n";
  // The deadline line appears only when the deadline actually stopped part of the check.
  if (StoppedAtDeadline(f)) {
    out << "deadline: " << Fixed(f.options.deadline_seconds, 1) << " s (--deadline), reached "
        << WhenDeadline(f) << "\n";
  }
  if (f.options.values) PrintValues(f, out);
  out << "verdict: " << StatusName(v.status) << ": " << v.why << "\n";
}

void PrintTextUnknown(const CheckOptions& options, const std::string& plugin,
                      const Unknown& unknown, std::ostream& out) {
  // The summary is printed both as the first line, which a monitoring system shows, and in the
  // verdict line at the end. The host and port are shown as given, since nothing was resolved.
  out << "KELVOR UNKNOWN - " << unknown.summary << "\n";
  out << "zkm-host check: equipment " << options.host << ":" << options.port << ", plug-in "
      << plugin << "\n";
  for (const std::string& line : unknown.detail) out << line << "\n";
  out << "verdict: UNKNOWN: " << unknown.summary << "\n";
}

}  // namespace kelvor::check
