/*
 * Builds the pieces the status pages share: state words and badges, the cause of a device that is
 * down, times and spans, JSON string quoting, and a page's head with its inline style. Each piece
 * either returns a string or appends to the caller's buffer, and the site and device pages put
 * them together. Times arrive as Unix seconds in a double and are written in UTC, while spans go
 * through SpanText. A badge's class comes from DeviceStateLabel, so the state rules in kStyle
 * apply only while those labels are polling, failing, left_out and starting.
 */
#include "status/page_parts.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "console/span_text.h"
#include "http/home_page.h"

namespace kelvor::status {

using metrics::DeviceSample;
using metrics::DeviceState;
using metrics::DeviceStateLabel;
using metrics::DownCauseWords;
using console::SpanText;

namespace {

// Colour backs the words up, never stands for them: a state is always
// written out. Tables scroll sideways on a narrow screen rather than
// squeeze their columns.
constexpr char kStyle[] =
    "body { font-family: system-ui, sans-serif; margin: 1.5em; color: #1b1b1b; "
    "background: #fff; line-height: 1.4; }\n"
    "h1 { font-size: 1.5em; margin: 0 0 0.2em; }\n"
    "h2 { font-size: 1.15em; margin: 1.4em 0 0.4em; }\n"
    "h3 { font-size: 1em; margin: 1.2em 0 0.3em; }\n"
    ".made { color: #555; margin: 0 0 1em; }\n"
    "dl { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; margin: 0; }\n"
    "dt { font-weight: 600; }\n"
    "dd { margin: 0; overflow-wrap: anywhere; }\n"
    "nav { margin-top: 0.6em; }\nnav a { margin-right: 1em; }\n"
    ".scroll { overflow-x: auto; -webkit-overflow-scrolling: touch; max-width: 100%; }\n"
    "table { border-collapse: collapse; white-space: nowrap; font-variant-numeric: "
    "tabular-nums; font-size: 0.92em; }\n"
    "th, td { padding: 0.25em 0.5em; border-bottom: 1px solid #ddd; text-align: left; }\n"
    "th { background: #f3f3f3; position: sticky; top: 0; }\n"
    "td.num { text-align: right; }\n"
    "td.c-cause { white-space: normal; min-width: 10em; max-width: 18em; }\n"
    ".state { display: inline-block; padding: 0 0.5em; border-radius: 0.3em; "
    "font-weight: 600; border: 1px solid; }\n"
    ".state.polling { background: #dcf5e3; color: #0b5a1f; border-color: #7cc58f; }\n"
    ".state.failing { background: #fde2e2; color: #8c1111; border-color: #e08a8a; }\n"
    ".state.left_out { background: #eeeeee; color: #3d3d3d; border-color: #999; "
    "border-style: dashed; }\n"
    ".state.starting { background: #e2ebfd; color: #1a3f8c; border-color: #8aa6e0; }\n"
    "@media (max-width: 40em) { body { margin: 0.6em; } dl { grid-template-columns: auto; } "
    "dd { margin-bottom: 0.4em; } }\n";

}  // namespace

const char* StateWords(DeviceState state) {
  switch (state) {
    case DeviceState::kStarting: return "starting";
    case DeviceState::kPolling: return "polling";
    case DeviceState::kFailing: return "failing";
    case DeviceState::kLeftOut: return "left out";
  }
  // Reached only for a value that is none of the four enumerators, which then reads as starting.
  return "starting";
}

std::string CauseText(const DeviceSample& m) {
  std::string text = m.flapping ? "flapping between up and down" : "";
  // A device that is starting or polling gets at most the flapping words; only a down device adds
  // its cause. Failing and flapping with detail "timeout" gives "flapping between up and down; ",
  // then the cause words, then ": timeout".
  if (m.state != DeviceState::kFailing && m.state != DeviceState::kLeftOut) return text;
  if (!text.empty()) text += "; ";
  text += DownCauseWords(m.cause);
  if (!m.detail.empty()) text += ": " + m.detail;
  return text;
}

std::string SpanSeconds(double seconds) {
  // SpanText takes a steady_clock duration. The cast from double seconds truncates toward zero to
  // the clock's tick.
  return SpanText(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

std::string AgeText(double seconds) { return SpanSeconds(seconds) + " ago"; }

namespace {

std::string Utc(double unix_seconds, const char* format) {
  // floor rather than a plain cast, so a fraction always rounds down: -0.5 goes to -1, just as
  // 12.7 goes to 12.
  const std::time_t t = static_cast<std::time_t>(std::floor(unix_seconds));
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

}  // namespace

std::string UtcText(double unix_seconds) { return Utc(unix_seconds, "%Y-%m-%d %H:%M:%S UTC"); }

std::string IsoText(double unix_seconds) { return Utc(unix_seconds, "%Y-%m-%dT%H:%M:%SZ"); }

std::string TimeElement(std::optional<double> unix_seconds, double now) {
  if (!unix_seconds) return "never";
  // The datetime attribute carries the machine-readable instant, the title shows the full UTC time
  // on hover, and the text gives the age: with now 1000 and a success at 988 it reads "12 s ago".
  return "<time datetime=\"" + IsoText(*unix_seconds) + "\" title=\"" + UtcText(*unix_seconds) +
         "\">" + AgeText(now - *unix_seconds) + "</time>";
}

std::string SecondsText(std::optional<double> seconds) {
  if (!seconds) return "\xE2\x80\x93";  // an en dash
  char text[32];
  // Three decimals, so 0.0523 becomes "0.052 s".
  std::snprintf(text, sizeof text, "%.3f s", *seconds);
  return text;
}

std::string StateBadge(DeviceState state) {
  return std::string("<span class=\"state ") + DeviceStateLabel(state) + "\">" +
         StateWords(state) + "</span>";
}

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendPageHead(std::string& out, const std::string& title) {
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += http::EscapeHtml(title);
  out += "</title>\n<style>\n";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n";
}

}  // namespace kelvor::status
