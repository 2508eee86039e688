// The site page: the runner, then a row per device, each cell the script
// updates in place marked by its class (c-state, c-cause, ...).
#include <array>
#include <cstddef>
#include <string>

#include "common/plural.h"
#include "http/home_page.h"
#include "status/page_parts.h"
#include "status/status_pages.h"

namespace kelvor::status {

using common::Plural;
using history::HistoryCounts;
using metrics::DeviceSample;
using metrics::DeviceState;
using metrics::DeviceStateLabel;
using metrics::DeviceStatus;
using metrics::MedianRoundSeconds;
using metrics::SiteStatus;
using metrics::kAllDeviceStates;

namespace {

using http::EscapeHtml;

// "succeeded, 2 min ago"; a failure says what the devices poll on.
std::string ReloadText(const SiteStatus& s) {
  // Without a reload time there is no outcome to report yet. Every age here counts back from
  // taken_seconds, the moment of the snapshot, so it agrees with the time the page states.
  if (!s.reload_seconds) return "the site file is being read";
  if (s.reload_successful) return "succeeded, " + AgeText(s.taken_seconds - *s.reload_seconds);
  std::string text = "failed, " + AgeText(s.taken_seconds - *s.reload_seconds) +
                     " (the runner's log says why)";
  // After a failure, the last successful read is added when there was one, since it is what the
  // devices still poll on.
  if (s.reload_success_seconds) {
    text += "; the devices poll on as read " +
            AgeText(s.taken_seconds - static_cast<double>(*s.reload_success_seconds));
  }
  return text;
}

std::string HistoryText(const std::string& file, const HistoryCounts& c) {
  // Stopped is checked before failing writes, so a stopped history reads stopped whatever its
  // writes did. The lost figure adds dropped and lost: 2 dropped and 3 lost show as "5 lost".
  return file + ": " +
         (!c.storing ? std::string("stopped, nothing is stored (the runner's log says why)")
          : c.writes_failing
              ? std::string("not storing: writes fail (a full disk or an I/O error), entries "
                            "are lost until one is written (the runner's log says why)")
              : std::string("storing")) +
         "; " + std::to_string(c.stored) + " stored, " + std::to_string(c.dropped + c.lost) +
         " lost, " + std::to_string(c.refused) + " refused";
}

// The history's part in one device: whether its entries are stored, and the
// records restored from it.
std::string DeviceHistoryText(const std::optional<HistoryCounts>& history,
                              const DeviceSample& sample) {
  // No history in this run: the cell gets the same placeholder that SecondsText writes for a
  // missing time.
  if (!history) return "\xE2\x80\x93";
  std::string text = !history->storing        ? "stopped"
                     : history->writes_failing ? "not storing"
                                               : "storing";
  // The restored count is added only when at least one record came from the history.
  if (sample.restored > 0) text += ", " + std::to_string(sample.restored) + " restored";
  return text;
}

// "2 h 5 min (since 2026-12-13 14:45:20 UTC)".
std::string UptimeText(const RunnerFacts& facts, const SiteStatus& s) {
  // Uptime is measured to the snapshot time, not to the clock at render, and the start is shown in
  // UTC beside it.
  return SpanSeconds(s.taken_seconds - facts.started_seconds) + " (since " +
         UtcText(facts.started_seconds) + ")";
}

void AppendCounts(std::string& out, const SiteStatus& s) {
  // One counter per state, indexed by the state's integer value, so each DeviceState must convert
  // to an index below the size of kAllDeviceStates.
  std::array<std::size_t, std::size(kAllDeviceStates)> counts{};
  for (const DeviceStatus& d : s.devices) ++counts[static_cast<std::size_t>(d.sample.state)];
  out += "<dt>Devices</dt><dd id=\"counts\">" + std::to_string(s.devices.size()) + ": ";
  // A fixed order, so the line always lists all four states, zeros included. Each span gets an id
  // of n- followed by its label, and the whole dd has the id counts.
  for (const DeviceState state : {DeviceState::kPolling, DeviceState::kFailing,
                                  DeviceState::kLeftOut, DeviceState::kStarting}) {
    out += std::string("<span class=\"state ") + DeviceStateLabel(state) + "\" id=\"n-" +
           DeviceStateLabel(state) + "\">" +
           std::to_string(counts[static_cast<std::size_t>(state)]) + " " + StateWords(state) +
           "</span> ";
  }
  out += "</dd>\n";
}

void AppendRunner(std::string& out, const RunnerFacts& facts, const SiteStatus& s) {
  // The ids uptime, reload and history mark the cells whose text comes from the snapshot.
  // ReloadText and HistoryText are escaped whole because the history file name sits inside the
  // latter.
  out += "<h2>Runner</h2>\n<dl>\n<dt>Site file</dt><dd>" + EscapeHtml(facts.site_file) +
         "</dd>\n<dt>Up</dt><dd id=\"uptime\">" + UptimeText(facts, s) + "</dd>\n";
  AppendCounts(out, s);
  out += "<dt>Last reload</dt><dd id=\"reload\">" + EscapeHtml(ReloadText(s)) + "</dd>\n";
  if (s.history) {
    out += "<dt>History</dt><dd id=\"history\">" +
           EscapeHtml(HistoryText(facts.history_file, *s.history)) + "</dd>\n";
  }
  out += "</dl>\n<nav><a href=\"/metrics\">/metrics</a> <a href=\"/status.json\">/status.json</a> "
         "<a href=\"/-/healthy\">/-/healthy</a> <a href=\"/-/ready\">/-/ready</a></nav>\n";
}

void AppendRow(std::string& out, const DeviceStatus& d, const SiteStatus& s) {
  const DeviceSample& m = d.sample;
  const std::string number = std::to_string(d.labels.number);
  // The row id is d followed by the device number, and the first cell links to /device/N, the page
  // DevicePage builds. Name and address are escaped, and an empty name leaves an empty cell. Calls
  // counts every call, while Records counts only the rounds that brought a record.
  out += "<tr id=\"d" + number + "\"><td><a href=\"/device/" + number + "\">" + number +
         "</a></td><td>" + EscapeHtml(d.labels.name) + "</td><td>" +
         EscapeHtml(d.labels.address) + "</td><td class=\"c-state\">" + StateBadge(m.state) +
         "</td><td class=\"c-cause\">" + EscapeHtml(CauseText(m)) +
         "</td><td class=\"c-success\">" + TimeElement(m.last_success_seconds, s.taken_seconds) +
         "</td><td class=\"c-last num\">" +
         SecondsText(m.rounds > 0 ? std::optional<double>(m.last_round_seconds) : std::nullopt) +
         "</td><td class=\"c-median num\">" + SecondsText(MedianRoundSeconds(m)) +
         "</td><td class=\"c-calls num\">" + std::to_string(m.calls) +
         "</td><td class=\"c-rounds num\">" + std::to_string(m.rounds) +
         "</td><td class=\"c-history\">" + DeviceHistoryText(s.history, m) + "</td></tr>\n";
}

}  // namespace

std::string SitePage(const RunnerFacts& facts, const SiteStatus& s) {
  std::string out;
  // Reserves 4 KiB for the frame plus 700 bytes per device row: 10 devices reserve 11096 bytes.
  out.reserve(4096 + s.devices.size() * 700);
  AppendPageHead(out, "zkm-host: " + Plural(s.devices.size(), "device", "devices"));
  out += "<h1>zkm-host</h1>\n<p class=\"made\">Version " + EscapeHtml(facts.version) +
         " of the runner made this page at <time datetime=\"" + IsoText(s.taken_seconds) + "\">" +
         UtcText(s.taken_seconds) +
         "</time>. <span id=\"live\">This is the state at that time: reload the page to see it "
         "now.</span></p>\n";
  AppendRunner(out, facts, s);
  out += "<h2>Devices</h2>\n<div class=\"scroll\">\n<table id=\"devices\">\n<thead><tr>"
         "<th>Device</th><th>Name</th><th>Address</th><th>State</th><th>Cause</th>"
         "<th>Last success</th><th>Last round</th><th>Median round</th><th>Calls</th>"
         "<th>Records</th><th>History</th></tr></thead>\n<tbody>\n";
  for (const DeviceStatus& d : s.devices) AppendRow(out, d, s);
  // The script is inlined after the table, so the rows and cells it updates already exist when the
  // browser runs it.
  out += "</tbody>\n</table>\n</div>\n<script>";
  out += SiteScript();
  out += "</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace kelvor::status
