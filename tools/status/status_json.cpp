// /status.json: the site page's data for scripts, written by hand so that a
// thousand devices cost one pass and no tree of values; /device/N.json, one
// device's object of it.
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "record/record_fields.h"
#include "status/page_parts.h"
#include "status/status_pages.h"

namespace kelvor::status {

using history::HistoryCounts;
using metrics::DeviceSample;
using metrics::DeviceState;
using metrics::DeviceStateLabel;
using metrics::DeviceStatus;
using metrics::DownCauseLabel;
using metrics::MedianRoundSeconds;
using metrics::SiteStatus;
using metrics::kAllDeviceStates;

namespace {

// Seconds to the millisecond; null when there is none.
void AppendSeconds(std::string& out, std::optional<double> seconds) {
  // An absent time or span is written as JSON null, never as 0, so a reader can tell "never" from
  // "at zero".
  if (!seconds) {
    out += "null";
    return;
  }
  char text[40];
  // "%.3f" rounds to the millisecond, so 1.23456 is written as 1.235.
  std::snprintf(text, sizeof text, "%.3f", *seconds);
  out += text;
}

// `"name": ` after a comma, unless first in its object.
std::string& Key(std::string& out, const char* name, bool first = false) {
  // Every key but the first in its object is preceded by ", ". Callers pass first=true exactly
  // once per object they open.
  if (!first) out += ", ";
  out += '"';
  out += name;
  out += "\": ";
  return out;
}

void AppendReload(std::string& out, const SiteStatus& s) {
  // "reload" is never first in the runner object, so its key always gets the leading comma.
  Key(out, "reload") += "{";
  Key(out, "successful", true) += s.reload_successful ? "true" : "false";
  auto at = [&s](std::optional<std::int64_t> t) {
    return t ? std::optional<double>(static_cast<double>(*t)) : std::nullopt;
  };
  AppendSeconds(Key(out, "time"), at(s.reload_seconds));
  // The age is measured against the snapshot's time, not the current clock. With taken 1000.5 and
  // reload 990 it is 10.500, and it is null if no reload time exists.
  AppendSeconds(Key(out, "age_seconds"), s.reload_seconds ? std::optional<double>(
                                                                s.taken_seconds - *s.reload_seconds)
                                                          : std::nullopt);
  AppendSeconds(Key(out, "last_success"), at(s.reload_success_seconds));
  out += "}";
}

void AppendRunner(std::string& out, const RunnerFacts& facts, const SiteStatus& s) {
  out += "{";
  AppendJsonString(Key(out, "version", true), facts.version);
  AppendJsonString(Key(out, "site_file"), facts.site_file);
  AppendSeconds(Key(out, "time"), s.taken_seconds);
  AppendSeconds(Key(out, "started"), facts.started_seconds);
  AppendSeconds(Key(out, "uptime_seconds"), s.taken_seconds - facts.started_seconds);
  // The counts are indexed by each state's enum value, so every state's value must be below the
  // number of entries in kAllDeviceStates.
  std::array<std::size_t, std::size(kAllDeviceStates)> counts{};
  for (const DeviceStatus& d : s.devices) ++counts[static_cast<std::size_t>(d.sample.state)];
  Key(out, "devices") += "{";
  Key(out, "total", true) += std::to_string(s.devices.size());
  for (const DeviceState state : kAllDeviceStates) {
    // One key per state, in kAllDeviceStates order, each with its count, zero included. The page
    // script reads these as r.devices[state].
    Key(out, DeviceStateLabel(state)) += std::to_string(counts[static_cast<std::size_t>(state)]);
  }
  out += "}";
  AppendReload(out, s);
  Key(out, "history");
  // With no history store the whole "history" member is null, not an empty object.
  if (!s.history) {
    out += "null";
  } else {
    const HistoryCounts& c = *s.history;
    AppendJsonString(Key(out += "{", "path", true), facts.history_file);
    // "storing" is true only while storing and no write is failing. A store whose writes fail
    // reports false here and true in writes_failing.
    Key(out, "storing") += c.storing && !c.writes_failing ? "true" : "false";
    Key(out, "writes_failing") += c.writes_failing ? "true" : "false";
    Key(out, "stored") += std::to_string(c.stored);
    // "lost" sums the dropped and lost counters into one figure.
    Key(out, "lost") += std::to_string(c.dropped + c.lost);
    Key(out, "refused") += std::to_string(c.refused);
    out += "}";
  }
  out += "}";
}

void AppendDevice(std::string& out, const DeviceStatus& d, const SiteStatus& s) {
  const DeviceSample& m = d.sample;
  // Only failing and left-out devices count as down. For any other state cause, cause_detail and
  // register are written as null even if the sample still holds them.
  const bool down = m.state == DeviceState::kFailing || m.state == DeviceState::kLeftOut;
  out += "{";
  Key(out, "number", true) += std::to_string(d.labels.number);
  AppendJsonString(Key(out, "name"), d.labels.name);
  Key(out, "data_id") += std::to_string(d.labels.data_id);
  AppendJsonString(Key(out, "address"), d.labels.address);
  AppendJsonString(Key(out, "state"), DeviceStateLabel(m.state));
  Key(out, "cause");
  if (down) {
    AppendJsonString(out, DownCauseLabel(m.cause));
  } else {
    out += "null";
  }
  Key(out, "cause_detail");
  if (down && !m.detail.empty()) {
    AppendJsonString(out, m.detail);
  } else {
    out += "null";
  }
  Key(out, "register") +=
      down && m.detail_register ? std::to_string(*m.detail_register) : std::string("null");
  Key(out, "flapping") += m.flapping ? "true" : "false";
  Key(out, "state_changes") += std::to_string(m.state_changes);
  AppendSeconds(Key(out, "last_success"), m.last_success_seconds);
  AppendSeconds(Key(out, "last_success_age_seconds"),
                m.last_success_seconds
                    ? std::optional<double>(s.taken_seconds - *m.last_success_seconds)
                    : std::nullopt);
  // Until the first round, the last round's time is null rather than the field's initial value.
  AppendSeconds(Key(out, "last_round_seconds"),
                m.rounds > 0 ? std::optional<double>(m.last_round_seconds) : std::nullopt);
  AppendSeconds(Key(out, "median_round_seconds"), MedianRoundSeconds(m));
  AppendSeconds(Key(out, "interval_seconds"), d.interval_seconds);
  Key(out, "calls") += std::to_string(m.calls);
  Key(out, "rounds") += std::to_string(m.rounds);
  Key(out, "calls_without_record") += std::to_string(m.silent_calls);
  Key(out, "restored") += std::to_string(m.restored);
  // The record time is read from the record's stamp only when a record exists; otherwise it is
  // null.
  const auto stamp = m.has_record ? RecordStampSeconds(m.record.data()) : std::nullopt;
  AppendSeconds(Key(out, "record_time"),
                stamp ? std::optional<double>(static_cast<double>(*stamp)) : std::nullopt);
  Key(out, "history");
  // These words match the site-level rule. Not storing gives "stopped", storing with failing
  // writes gives "not storing", and otherwise it is "storing".
  if (s.history) {
    AppendJsonString(out, !s.history->storing        ? "stopped"
                      : s.history->writes_failing ? "not storing"
                                                  : "storing");
  } else {
    out += "null";
  }
  Key(out, "named_values");
  // Named values need both a name table and a record to scale from, otherwise null.
  if (m.names && m.has_record) {
    out += "[";
    for (const names::NamedValue& v : m.names->values) {
      // Comparing addresses with the first element picks the separator without a counter.
      out += &v == &m.names->values.front() ? "{" : ", {";
      AppendJsonString(Key(out, "name", true), v.name);
      const double value = names::ScaledValue(m.record.data(), v);
      // A non-finite scaled value becomes null, since JSON has no NaN or infinity.
      Key(out, "value") += std::isfinite(value) ? names::ValueText(value) : std::string("null");
      AppendJsonString(Key(out, "unit"), v.unit);
      Key(out, "register") += std::to_string(v.reg);
      Key(out, "raw") += std::to_string(names::RawValue(m.record.data(), v));
      out += "}";
    }
    out += "]";
  } else {
    out += "null";
  }
  out += "}";
}

}  // namespace

std::string DeviceJson(const SiteStatus& one) {
  std::string out;
  // An empty snapshot gives only a newline. The route checks for emptiness before calling.
  if (!one.devices.empty()) AppendDevice(out, one.devices.front(), one);
  out += "\n";
  return out;
}

std::string StatusJson(const RunnerFacts& facts, const SiteStatus& s) {
  std::string out;
  // The size estimate is 512 bytes plus 480 per device, so 1000 devices reserve 480512 bytes and
  // usually need one allocation.
  out.reserve(512 + s.devices.size() * 480);
  out += "{\"runner\": ";
  AppendRunner(out, facts, s);
  out += ",\n\"devices\": [";
  for (std::size_t i = 0; i < s.devices.size(); ++i) {
    // Each device object starts on its own line, with commas only between objects.
    out += i == 0 ? "\n" : ",\n";
    AppendDevice(out, s.devices[i], s);
  }
  out += "\n]}\n";
  return out;
}

}  // namespace kelvor::status
