// What the status pages share: the words for states and causes, times and
// spans as the pages write them, and the frame of a page.
#pragma once

#include <optional>
#include <string>

#include "metrics/metrics.h"

namespace kelvor::status {

// "polling", "failing", "left out", "starting".
const char* StateWords(metrics::DeviceState state);
// The cause of a device that is down, in words, and what the runner found
// ("exception: the read got a Modbus exception: 127.0.0.1:1502 answered
// register 1000 with ..."); "flapping between up and down" first while it
// flaps; empty for a device up and steady. Not escaped.
std::string CauseText(const metrics::DeviceSample& sample);

// "0.4 s", "12 s", "2 min 15 s".
std::string SpanSeconds(double seconds);
// "12 s ago", "2 min 15 s ago".
std::string AgeText(double seconds);
// "2026-12-13 16:50:20 UTC".
std::string UtcText(double unix_seconds);
// "2026-12-13T16:50:20Z".
std::string IsoText(double unix_seconds);
// `<time datetime="ISO" title="UTC">12 s ago</time>` for a moment `now` -
// `unix_seconds` ago; "never" without one.
std::string TimeElement(std::optional<double> unix_seconds, double now);
// "0.052 s"; a dash without one.
std::string SecondsText(std::optional<double> seconds);
// `<span class="state S">words</span>`.
std::string StateBadge(metrics::DeviceState state);

// `text` as a JSON string, quoted, for /status.json and the page's script.
void AppendJsonString(std::string& out, const std::string& text);

// The page's start, its <head> with `title` and the style, up to <body>.
void AppendPageHead(std::string& out, const std::string& title);

}  // namespace kelvor::status
