// /device/N: one device's labels and state, and its last record: the values
// its register names file names, then each unit block, each value as
// zkm-host decode shows it (register, bits, value).
#include <string>

#include "http/home_page.h"
#include "record/record_fields.h"
#include "record/register_map.h"
#include "status/page_parts.h"
#include "status/status_pages.h"

namespace kelvor::status {

using metrics::DeviceSample;
using metrics::DeviceState;
using metrics::DeviceStatus;
using metrics::MedianRoundSeconds;

namespace {

using http::EscapeHtml;

// Writes the device's labels and counters as a definition list. Each item goes through the `item`
// lambda, which inserts `value` as it stands, so callers escape free text (name, address, cause),
// while helpers that return markup (StateBadge, TimeElement) go in unescaped.
void AppendFacts(std::string& out, const DeviceStatus& d, double now) {
  const DeviceSample& m = d.sample;
  const bool down = m.state == DeviceState::kFailing || m.state == DeviceState::kLeftOut;
  auto item = [&out](const char* name, const std::string& value) {
    out += "<dt>";
    out += name;
    out += "</dt><dd>" + value + "</dd>\n";
  };
  out += "<dl>\n";
  item("Name", d.labels.name.empty() ? "none" : EscapeHtml(d.labels.name));
  item("Address", EscapeHtml(d.labels.address));
  item("Data id", std::to_string(d.labels.data_id));
  item("State", StateBadge(m.state));
  // CauseText is empty for a device that is up and steady, so this row is written only when it has
  // words: while the device is down (failing or left out) or while it flaps.
  if (down || m.flapping) item("Cause", EscapeHtml(CauseText(m)));
  item("Last success", TimeElement(m.last_success_seconds, now));
  // Before the first round, last_round_seconds holds no measurement, so nullopt makes SecondsText
  // print its placeholder rather than a zero time.
  item("Last round",
       SecondsText(m.rounds > 0 ? std::optional<double>(m.last_round_seconds) : std::nullopt));
  item("Median round", SecondsText(MedianRoundSeconds(m)));
  item("Interval", SecondsText(d.interval_seconds));
  item("Calls", std::to_string(m.calls) + " (" + std::to_string(m.rounds) + " with a record, " +
                    std::to_string(m.silent_calls) + " without)");
  item("Restored", std::to_string(m.restored) + " from the history");
  item("Changes", std::to_string(m.state_changes) + " between up and down");
  out += "</dl>\n";
}

// Writes one unit's registers as a table. `unit` is zero-based and owns kRegisterMap entries from
// unit × ValuesPerUnit() up to the next unit's first. The heading runs from the first entry's
// start to the last register of the last entry: head.start 1000 and a last entry at 1098 with
// count 2 read 1000..1099.
void AppendUnit(std::string& out, const unsigned char* record, std::size_t unit) {
  const std::size_t first = unit * ValuesPerUnit();
  const RegisterEntry& head = kRegisterMap[first];
  const RegisterEntry& tail = kRegisterMap[first + ValuesPerUnit() - 1];
  const std::string number = std::to_string(unit + 1);
  out += "<h3 id=\"unit-" + number + "\">Unit " + number + ": registers " +
         std::to_string(head.start) + ".." + std::to_string(tail.start + tail.count - 1) +
         "</h3>\n<div class=\"scroll\"><table class=\"values\">\n<thead><tr><th>Register</th>"
         "<th>Bits</th><th>Value</th></tr></thead>\n<tbody>\n";
  for (std::size_t i = first; i < first + ValuesPerUnit(); ++i) {
    const RegisterEntry& e = kRegisterMap[i];
    // Bits is 16 per register, so a one-register entry shows 16 and a two-register entry shows 32.
    out += "<tr><td class=\"num\">" + std::to_string(e.start) + "</td><td class=\"num\">" +
           std::to_string(16 * e.count) + "</td><td class=\"num\">" +
           std::to_string(RecordValue(record, e)) + "</td></tr>\n";
  }
  out += "</tbody>\n</table></div>\n";
}

// The values the register names file names, first: what an operator looks
// for, by name and with its unit.
void AppendNamedValues(std::string& out, const names::RegisterNames& names,
                       const unsigned char* record) {
  out += "<h3 id=\"named\">Named values</h3>\n<p>As the register names file " +
         EscapeHtml(names.file) +
         " names them: raw x scale + offset.</p>\n<div class=\"scroll\"><table "
         "class=\"values named\">\n<thead><tr><th>Name</th><th>Value</th><th>Register</th>"
         "<th>Raw</th></tr></thead>\n<tbody>\n";
  for (const names::NamedValue& v : names.values) {
    // The shown value is the scaled one with its unit appended before escaping. The Raw column
    // keeps the unscaled number, so scale and offset can be checked against it.
    std::string value = names::ValueText(names::ScaledValue(record, v));
    if (!v.unit.empty()) value += " " + v.unit;
    out += "<tr><td";
    // The description becomes a hover title only when present. It is escaped because it lands
    // inside a double-quoted attribute.
    if (!v.description.empty()) out += " title=\"" + EscapeHtml(v.description) + "\"";
    out += ">" + EscapeHtml(v.name) + "</td><td class=\"num\">" + EscapeHtml(value) +
           "</td><td class=\"num\">" + std::to_string(v.reg) + "</td><td class=\"num\">" +
           std::to_string(names::RawValue(record, v)) + "</td></tr>\n";
  }
  out += "</tbody>\n</table></div>\n";
}

void AppendRecord(std::string& out, const DeviceSample& m) {
  out += "<h2>Last record</h2>\n";
  // Without a record, m.record must not be read, so the page explains the gap and stops here.
  if (!m.has_record) {
    out += "<p>No record yet: the device has completed no round in this run, and the history "
           "had none to restore.</p>\n";
    return;
  }
  const unsigned char* record = m.record.data();
  out += "<p>Time stamp " + EscapeHtml(RecordTime(record)) +
         " (the host's local time), data id " + std::to_string(RecordDataId(record)) +
         ". 32-bit values are shown as first register + 65536 x second.</p>\n<nav>";
  // The same m.names test guards this link and the named table below, so the link never points at
  // an absent anchor. The unit links use the 1-based numbers that AppendUnit puts in its ids.
  if (m.names) out += "<a href=\"#named\">named values</a> ";
  for (std::size_t unit = 0; unit < kUnitCount; ++unit) {
    const std::string number = std::to_string(unit + 1);
    out += "<a href=\"#unit-" + number + "\">unit " + number + "</a> ";
  }
  out += "</nav>\n";
  if (m.names) AppendNamedValues(out, *m.names, record);
  for (std::size_t unit = 0; unit < kUnitCount; ++unit) AppendUnit(out, record, unit);
}

}  // namespace

std::string DevicePage(const RunnerFacts& facts, const DeviceStatus& d, double now) {
  // `who` stays unescaped here because each use escapes it: AppendPageHead for the title, and
  // EscapeHtml for the h1.
  const std::string who =
      "Device " + std::to_string(d.labels.number) +
      (d.labels.name.empty() ? std::string() : " (" + d.labels.name + ")");
  std::string out;
  // Every unit table is appended into this one string, so reserving 64 KiB up front limits
  // reallocations as it grows.
  out.reserve(64 * 1024);
  AppendPageHead(out, who + ": zkm-host");
  out += "<h1>" + EscapeHtml(who) + "</h1>\n<p class=\"made\">Made by the runner (version " +
         EscapeHtml(facts.version) + ") at <time datetime=\"" + IsoText(now) + "\">" +
         UtcText(now) + "</time>; reload the page to see it now. <a href=\"/\">All "
         "devices</a></p>\n";
  AppendFacts(out, d, now);
  AppendRecord(out, d.sample);
  out += "</body>\n</html>\n";
  return out;
}

std::string MissingDevicePage(const RunnerFacts& facts, const std::string& path) {
  std::string out;
  AppendPageHead(out, "No such device: zkm-host");
  // The site file and the asked path are both escaped before they are echoed into the page.
  out += "<h1>No such device</h1>\n<p>This runner (site file " + EscapeHtml(facts.site_file) +
         ") polls no device at " + EscapeHtml(path) +
         ": a device's page is /device/ and its number in the site file. <a href=\"/\">The "
         "devices it polls</a></p>\n</body>\n</html>\n";
  return out;
}

}  // namespace kelvor::status
