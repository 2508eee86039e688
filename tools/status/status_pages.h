// The runner's status pages: what a person opens on the metrics port (the
// site at / and /status, one device at /device/N) and what a script reads
// (/status.json). Each page is whole in itself: its style and its one
// script are inline, and its Content-Security-Policy allows nothing else,
// the script by its hash. Without the script, or when its fetch fails, the
// page is complete as the server made it, and says when that was.
#pragma once

#include <string>

#include "http/answer.h"
#include "metrics/metrics.h"
#include "metrics/site_status.h"

namespace kelvor::status {

// What the runner knows of itself for the pages.
struct RunnerFacts {
  std::string version;
  std::string site_file;
  std::string history_file;   // empty: no --history
  double started_seconds = 0;  // when the run started, as Unix time
};

// The pages of a run whose devices `registry` holds; the registry outlives
// the route.
http::PageRoute StatusRoute(const metrics::MetricsRegistry& registry, RunnerFacts facts);

// The site: the runner and a table of its devices, without their values.
std::string SitePage(const RunnerFacts& facts, const metrics::SiteStatus& status);
// One device with its last record by unit block, as zkm-host decode shows it.
std::string DevicePage(const RunnerFacts& facts, const metrics::DeviceStatus& device, double now);
// The answer to /device/N for a number the site does not have.
std::string MissingDevicePage(const RunnerFacts& facts, const std::string& path);
// The site page's data as JSON (documented in docs/running.md).
std::string StatusJson(const RunnerFacts& facts, const metrics::SiteStatus& status);
// One device's object of it (/device/N.json), of a snapshot of that device.
std::string DeviceJson(const metrics::SiteStatus& one);

// The Content-Security-Policy of every page: inline style, the site page's
// script by its hash, fetches to the same origin only.
const std::string& PagePolicy();
// The site page's script, its tables filled in from the server's.
const std::string& SiteScript();

}  // namespace kelvor::status
