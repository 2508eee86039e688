// The check's report as one JSON object, for a monitoring system that reads
// fields rather than lines.
#include <json/writer.h>

#include "check/check_report.h"
#include "decode/record_format.h"
#include "record/kelvor_3_data.h"

namespace kelvor::check {

using decode::NamedValuesJson;
using decode::RecordUnitsJson;

namespace {

// Turns a clock duration into a double count of seconds; every time in the JSON is in seconds.
// This includes the per-request times, the map read's elapsed time and both timeouts.
double InSeconds(probe::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An empty address becomes JSON null rather than an empty string. PrintJsonUnknown relies on this:
// it passes "" because no address was resolved, and puts the host as given into "name".
Json::Value EquipmentJson(const std::string& name, const std::string& address,
                          std::uint16_t port, int unit) {
  Json::Value e(Json::objectValue);
  e["name"] = name;
  e["address"] = address.empty() ? Json::Value() : Json::Value(address);
  e["port"] = port;
  e["unit"] = unit;
  return e;
}

// Builds "round" from two sources. First it describes the round as it ended, or as not run with
// the reason stored by RunCheckOrThrow. Then, when the deadline came first, round_unfinished
// overwrites result, why and seconds. That happens in two cases: when the deadline passed before
// the round began, so begun is false and the result stays "not_run", and when the round's thread
// had not finished.
Json::Value RoundJson(const Findings& f) {
  Json::Value round(Json::objectValue);
  if (!f.round) {
    round["result"] = "not_run";
    round["why"] = f.round_not_run;
    round["seconds"] = Json::Value();
  } else {
    round["result"] = f.round->completed ? "completed" : "no_record";
    // The round's time is kept in milliseconds; 1500 ms is written as 1.5.
    round["seconds"] = f.round->milliseconds / 1000;
  }
  if (f.round_unfinished) {
    const RoundProgress& p = *f.round_unfinished;
    // A register can be named only when the connection was found and values_answered still indexes
    // into the map. With every value answered, the index would be past the end, so the field is
    // null instead.
    const bool known = p.connection_found && p.values_answered < kRegisterMap.size();
    round["result"] = p.begun ? "unfinished" : "not_run";
    round["why"] = "the check's deadline came with the round under way";
    round["seconds"] = p.seconds;
    round["connection_found"] = p.connection_found;
    round["values_answered"] = static_cast<Json::UInt64>(p.values_answered);
    round["reply_bytes"] = static_cast<Json::UInt64>(p.reply_bytes);
    round["register_reached"] =
        known ? Json::Value(kRegisterMap[p.values_answered].start) : Json::Value();
    const double whole = p.EstimatedSeconds();
    // A non-positive estimate means none could be made, and is written as null.
    round["estimated_seconds"] = whole > 0 ? Json::Value(whole) : Json::Value();
  }
  return round;
}

Json::Value MapReadJson(const MapRead& read) {
  Json::Value map(Json::objectValue);
  // The order of the tests decides the result when several hold. A read that stopped at the
  // deadline while still unconnected reports "stopped_at_deadline", not "not_connected". "whole"
  // remains only when nothing stopped or failed the read.
  map["result"] = read.stopped_at_deadline ? "stopped_at_deadline"
                  : !read.connected ? "not_connected"
                  : read.stopped_slow ? "stopped_slow"
                  : read.failed_at != nullptr ? "failed" : "whole";
  map["values_read"] = static_cast<Json::UInt64>(read.values_read);
  map["registers_read"] = static_cast<Json::UInt64>(read.registers_read);
  map["values_in_map"] = static_cast<Json::UInt64>(kRegisterMap.size());
  map["seconds"] = InSeconds(read.elapsed);
  if (read.stopped_at_deadline) {
    // stopped_at can be null, so register_reached is null then.
    map["register_reached"] =
        read.stopped_at ? Json::Value(read.stopped_at->start) : Json::Value();
    const double whole = EstimatedMapSeconds(read);
    map["estimated_seconds"] = whole > 0 ? Json::Value(whole) : Json::Value();
  }
  return map;
}

// One object per slow request, in the order the read met them. "cause" is the same text the text
// report prints on its slow-request line.
Json::Value SlowJson(const MapRead& read) {
  Json::Value slow(Json::arrayValue);
  for (const SlowRequest& s : read.slow) {
    Json::Value r(Json::objectValue);
    r["register"] = s.entry->start;
    r["registers"] = RegisterText(*s.entry);
    r["value"] = static_cast<Json::UInt64>(s.value);
    r["seconds"] = InSeconds(s.took);
    r["first_byte_seconds"] = InSeconds(s.first_byte);
    r["longest_gap_seconds"] = InSeconds(s.longest_gap);
    r["library_gives_up"] = s.library_gives_up;
    r["cause"] = SlowRequestText(s, read);
    slow.append(r);
  }
  return slow;
}

// The latencies are kept in milliseconds and written in seconds. With no request answered,
// LatencyOf leaves the figures unset, so they are written as null.
Json::Value LatencyJson(const MapRead& read) {
  const Latency l = LatencyOf(read);
  Json::Value latency(Json::objectValue);
  latency["answered"] = static_cast<Json::UInt64>(l.answered);
  latency["median_seconds"] = l.answered > 0 ? Json::Value(l.median / 1000) : Json::Value();
  latency["p99_seconds"] = l.answered > 0 ? Json::Value(l.p99 / 1000) : Json::Value();
  latency["max_seconds"] = l.answered > 0 ? Json::Value(l.maximum / 1000) : Json::Value();
  return latency;
}

void Write(const Json::Value& report, std::ostream& out) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  // jsoncpp's precision counts significant digits, so 0.0123456789 is written as 0.0123457.
  builder["precision"] = 6;
  out << Json::writeString(builder, report) << "\n";
}

}  // namespace

// The full report. Its top-level keys verdict, exit_status, summary, equipment, plugin match those
// of the UNKNOWN objects below, so a reader can take those from any of them.
void PrintJsonReport(const Findings& f, const Verdict& v, std::ostream& out) {
  Json::Value report(Json::objectValue);
  report["verdict"] = StatusName(v.status);
  report["exit_status"] = static_cast<int>(v.status);
  report["summary"] = f.equipment.Text() + ": " + v.summary;
  report["equipment"] =
      EquipmentJson(f.equipment.name, f.equipment.address, f.equipment.port, f.options.unit);
  report["plugin"] = f.plugin;
  report["round"] = RoundJson(f);
  Json::Value connection(Json::objectValue);
  // cause and fault are added only when no connection was made, because then no register was read
  // that could carry them.
  connection["result"] = f.read.connected             ? "connected"
                         : f.read.stopped_at_deadline ? "stopped_at_deadline"
                                                      : "failed";
  connection["seconds"] = f.read.connected ? Json::Value(f.read.connect_ms / 1000) : Json::Value();
  if (!f.read.connected) {
    connection["cause"] = v.cause;
    connection["fault"] = v.fault;
  }
  report["connection"] = connection;
  report["map_read"] = MapReadJson(f.read);
  Json::Value failing;
  // "failing" stays null unless the verdict names a failing register or a fault. The register
  // fields inside it are null when there is only a fault.
  if (v.failing != nullptr || !v.fault.empty()) {
    failing = Json::Value(Json::objectValue);
    failing["register"] = v.failing ? Json::Value(v.failing->start) : Json::Value();
    failing["registers"] = v.failing ? Json::Value(RegisterText(*v.failing)) : Json::Value();
    failing["value"] = static_cast<Json::UInt64>(v.failing_value);
    failing["cause"] = v.cause;
    failing["fault"] = v.fault;
  }
  report["failing"] = failing;
  report["slow_requests"] = SlowJson(f.read);
  report["latency"] = LatencyJson(f.read);
  report["timeouts"]["check_seconds"] = InSeconds(f.read.timeouts.response);
  report["timeouts"]["library_seconds"] = InSeconds(f.read.library.response);
  report["deadline"]["seconds"] = f.options.deadline_seconds;
  report["deadline"]["reached"] = StoppedAtDeadline(f);
  // Says which stage the deadline cut short. An unfinished round wins. Otherwise the field is null
  // unless the map read stopped at the deadline, and then it is "map_read" or "connecting"
  // depending on whether the connection was made.
  report["deadline"]["during"] = f.round_unfinished ? Json::Value("round")
                                 : !f.read.stopped_at_deadline ? Json::Value()
                                 : f.read.connected ? Json::Value("map_read")
                                                    : Json::Value("connecting");
  report["causes"] = Json::Value(Json::arrayValue);
  for (const std::string& cause : v.causes) report["causes"].append(cause);
  // The values appear only with options.values, and hold data only when the round completed.
  // named_values appears only when a register names file was read.
  if (f.options.values) {
    const bool published = f.round && f.round->completed;
    report["values"] = published ? RecordUnitsJson(f.round->record.data()) : Json::Value();
    if (f.names) {
      report["named_values"] =
          published ? NamedValuesJson(*f.names, f.round->record.data()) : Json::Value();
    }
    report["values_from"] = published ? "the record the plug-in's round published"
                                      : "none: the plug-in's round published no record";
  }
  Write(report, out);
}

// The UNKNOWN object written when no findings exist. "detail" carries the extra lines, such as the
// plug-in loader's message split into lines.
void PrintJsonUnknown(const CheckOptions& options, const std::string& plugin,
                      const Unknown& unknown, std::ostream& out) {
  Json::Value report(Json::objectValue);
  report["verdict"] = "UNKNOWN";
  report["exit_status"] = static_cast<int>(CheckStatus::kUnknown);
  report["summary"] = unknown.summary;
  report["equipment"] = EquipmentJson(options.host, "", options.port, options.unit);
  report["plugin"] = plugin;
  report["detail"] = Json::Value(Json::arrayValue);
  for (const std::string& line : unknown.detail) report["detail"].append(line);
  Write(report, out);
}

void PrintJsonUsageError(const std::string& summary, std::ostream& out) {
  Json::Value report(Json::objectValue);
  report["verdict"] = "UNKNOWN";
  report["exit_status"] = static_cast<int>(CheckStatus::kUnknown);
  report["summary"] = summary;
  Json::Value equipment(Json::objectValue);
  // Every equipment field is null, because the command line was not understood well enough to fill
  // any of them.
  for (const char* field : {"name", "address", "port", "unit"}) equipment[field] = Json::Value();
  report["equipment"] = equipment;
  report["plugin"] = Json::Value();
  report["detail"] = Json::Value(Json::arrayValue);
  Write(report, out);
}

}  // namespace kelvor::check
