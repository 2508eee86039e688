// The site page's one script, and the policy that lets it run and nothing
// else. It fetches /status.json every few seconds and writes each cell the
// server wrote, in the same words, so that the page stays as it is between
// updates and without a reload; a device added or removed by a reload of
// the site loads the page again. The words it writes a cause in and the
// units it writes a span in are filled in from the server's own tables, so
// that a cause added or reworded there reaches the script as it is.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/span_text.h"
#include "http/home_page.h"
#include "metrics/down_cause.h"
#include "status/page_parts.h"
#include "status/status_pages.h"

namespace kelvor::status {

namespace {

// The script, each @NAME@ in it one of the tables filled in.
constexpr char kScript[] = R"js(
"use strict";
(function () {
  var STATES = {polling: "polling", failing: "failing", left_out: "left out",
                starting: "starting"};
  var CAUSES = @CAUSES@;
  var EVERY = 5000;
  function byId(id) { return document.getElementById(id); }
  function span(s) {
    if (s < @TENTHS_BELOW@) return (s < 0 ? 0 : s).toFixed(1) + " s";
    var whole = Math.floor(s + 0.5);
    var units = @SPAN_UNITS@;
    for (var i = 0; i + 1 < units.length; ++i) {
      if (whole < units[i][0]) continue;
      var small = Math.floor(whole % units[i][0] / units[i + 1][0]);
      return Math.floor(whole / units[i][0]) + " " + units[i][1] +
             (small > 0 ? " " + small + " " + units[i + 1][1] : "");
    }
    return whole + " s";
  }
  function iso(t) { return new Date(Math.floor(t) * 1000).toISOString().slice(0, 19) + "Z"; }
  function utc(t) { return iso(t).slice(0, 19).replace("T", " ") + " UTC"; }
  function set(node, text) { if (node && node.textContent !== text) node.textContent = text; }
  function seconds(s) { return s === null ? "\u2013" : s.toFixed(3) + " s"; }
  function when(cell, t, age) {
    if (t === null) { set(cell, "never"); return; }
    var time = cell.querySelector("time");
    if (!time) {
      time = document.createElement("time");
      cell.textContent = "";
      cell.appendChild(time);
    }
    time.setAttribute("datetime", iso(t));
    time.title = utc(t);
    set(time, span(age) + " ago");
  }
  function cause(d) {
    var text = d.flapping ? "flapping between up and down" : "";
    if (d.cause === null) return text;
    if (text !== "") text += "; ";
    text += CAUSES[d.cause];
    if (d.cause_detail !== null) text += ": " + d.cause_detail;
    return text;
  }
  function row(d) {
    var tr = byId("d" + d.number);
    if (!tr) return false;
    var badge = tr.querySelector(".c-state span");
    badge.className = "state " + d.state;
    set(badge, STATES[d.state]);
    set(tr.querySelector(".c-cause"), cause(d));
    when(tr.querySelector(".c-success"), d.last_success, d.last_success_age_seconds);
    set(tr.querySelector(".c-last"), seconds(d.last_round_seconds));
    set(tr.querySelector(".c-median"), seconds(d.median_round_seconds));
    set(tr.querySelector(".c-calls"), String(d.calls));
    set(tr.querySelector(".c-rounds"), String(d.rounds));
    set(tr.querySelector(".c-history"), d.history === null ? "\u2013" :
        d.history + (d.restored > 0 ? ", " + d.restored + " restored" : ""));
    return true;
  }
  function reload(r, now) {
    if (r.time === null) return "the site file is being read";
    if (r.successful) return "succeeded, " + span(r.age_seconds) + " ago";
    var text = "failed, " + span(r.age_seconds) + " ago (the runner's log says why)";
    if (r.last_success !== null) {
      text += "; the devices poll on as read " + span(now - r.last_success) + " ago";
    }
    return text;
  }
  function runner(r) {
    set(byId("uptime"), span(r.uptime_seconds) + " (since " + utc(r.started) + ")");
    for (var state in STATES) {
      set(byId("n-" + state), r.devices[state] + " " + STATES[state]);
    }
    var counts = byId("counts");
    if (counts && counts.firstChild) counts.firstChild.nodeValue = r.devices.total + ": ";
    set(byId("reload"), reload(r.reload, r.time));
    var h = r.history;
    if (h !== null) {
      set(byId("history"), h.path + ": " +
          (h.storing ? "storing"
           : h.writes_failing
             ? "not storing: writes fail (a full disk or an I/O error), entries are lost " +
               "until one is written (the runner's log says why)"
             : "stopped, nothing is stored (the runner's log says why)") +
          "; " + h.stored + " stored, " + h.lost + " lost, " + h.refused + " refused");
    }
  }
  function update(s) {
    var rows = document.querySelectorAll("#devices tbody tr");
    if (rows.length !== s.devices.length) { location.reload(); return; }
    for (var i = 0; i < s.devices.length; ++i) {
      if (!row(s.devices[i])) { location.reload(); return; }
    }
    runner(s.runner);
    set(byId("live"), "Updated in place every " + EVERY / 1000 + " s, last at " +
        utc(s.runner.time) + ".");
    document.body.setAttribute("data-updated", iso(s.runner.time));
  }
  function failed(why) {
    set(byId("live"), "The update at " + utc(Date.now() / 1000) + " failed (" + why +
        "): the figures are those of the time above, or of the last update.");
  }
  function tick() {
    fetch("/status.json", {cache: "no-store", credentials: "same-origin"})
      .then(function (r) {
        if (!r.ok) throw new Error("/status.json answered " + r.status);
        return r.json();
      })
      .then(update)
      .catch(function (e) { failed(e.message); })
      .then(function () { setTimeout(tick, EVERY); });
  }
  tick();
})();
)js";

// `text` as a string in the script: quoted and escaped as JSON, and "<" as
// well, so that no text can end the <script> element it is in.
std::string ScriptString(const std::string& text) {
  std::string json;
  AppendJsonString(json, text);
  std::string out;
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// {"refused": "refused: nothing listens at the address", ...}, a cause a
// line.
std::string CauseTable() {
  std::string out = "{";
  for (const metrics::DownCauseNames& n : metrics::kDownCauseNames) {
    out += out.size() > 1 ? ",\n    " : "\n    ";
    out += ScriptString(n.label) + ": " + ScriptString(n.words);
  }
  return out + "\n  }";
}

// [[86400, "d"], [3600, "h"], [60, "min"], [1, "s"]].
std::string SpanUnits() {
  std::string out = "[";
  for (const console::SpanUnit& unit : console::kSpanUnits) {
    if (out.size() > 1) out += ", ";
    out += "[" + std::to_string(unit.seconds) + ", " + ScriptString(unit.name) + "]";
  }
  return out + "]";
}

// The fewest digits that read back as `value`: "9.95".
std::string Number(double value) {
  char text[32];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

void Fill(std::string& script, const std::string& name, const std::string& with) {
  script.replace(script.find(name), name.size(), with);
}

std::string MakeScript() {
  std::string script = kScript;
  Fill(script, "@CAUSES@", CauseTable());
  Fill(script, "@TENTHS_BELOW@", Number(console::kSpanTenthsBelow));
  Fill(script, "@SPAN_UNITS@", SpanUnits());
  return script;
}

}  // namespace

const std::string& SiteScript() {
  static const std::string script = MakeScript();
  return script;
}

const std::string& PagePolicy() {
  static const std::string policy = "default-src 'none'; style-src 'unsafe-inline'; script-src " +
                                    http::ScriptHashSource(SiteScript()) +
                                    "; connect-src 'self'; frame-ancestors 'none'; "
                                    "base-uri 'none'; form-action 'none'";
  return policy;
}

}  // namespace kelvor::status
