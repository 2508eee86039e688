/*
 * Builds the help text's closing sections (signals, files, metrics, exit status and see also) from
 * fixed tables of pairs. Each pair is a left-column label and its description, and each is
 * formatted with HelpEntry under the caller's layout. The tables are function-local statics, built
 * on first use and then returned by reference. HelpSections joins the sections in a fixed order.
 */
#include "runner/help_sections.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace zkm_host {

using kelvor::common::kExitConfiguration;

namespace {

using kelvor::common::HelpEntry;
using kelvor::common::HelpLayout;
using Entries = std::vector<std::pair<std::string_view, std::string>>;

// The help says 78 for the configuration errors, which systemd is told not
// to restart on.
static_assert(kExitConfiguration == 78, "the exit status section names 78");

// Each section starts with a blank line and the heading with a colon, followed by its entries in
// table order.
std::string Section(std::string_view heading, const Entries& entries, const HelpLayout& layout) {
  std::string text = "\n" + std::string(heading) + ":\n";
  for (const auto& [column, help] : entries) text += HelpEntry(column, help, layout);
  return text;
}

// The table is built on the first call and reused afterwards; the reference returned stays valid
// for the whole program.
const Entries& Signals() {
  static const Entries entries = {
      {"SIGHUP",
       "read the site file and the --web-config file again: devices added, removed or changed "
       "are set up or stopped, the others poll on; a file that cannot be used changes nothing"},
      {"SIGINT, SIGTERM",
       "stop: no new round starts, the rounds under way get 10 seconds to finish; a second "
       "signal leaves at once (status 130)"},
  };
  return entries;
}

// The service's paths (packaging/zkm-host@.service) and the run's own.
const Entries& Files() {
  static const Entries entries = {
      {"/etc/kelvor_3/NAME/site.json",
       "the site configuration of the service zkm-host@NAME (--config); its folder is the site "
       "folder"},
      {"SITE/ini/",
       "the signal files the plug-in reads, in the site folder (--site, default the folder of "
       "--config)"},
      {"/etc/kelvor_3/NAME/zkm-host.env",
       "the service's further options: ZKM_HOST_ARGS=\"--metrics 127.0.0.1:9900 ...\""},
      {"/etc/kelvor_3/NAME/web-config.yml", "TLS and basic auth of the metrics (--web-config)"},
      {"/var/lib/kelvor_3/NAME/history.sqlite", "the service's device history (--history)"},
      {"/usr/share/kelvor_3/", "an example site and zkm-host.env, the alerting rules"},
  };
  return entries;
}

const Entries& Metrics() {
  static const Entries entries = {
      {"/metrics",
       "per device kelvor_device_up, kelvor_device_state, kelvor_rounds_completed_total, "
       "kelvor_register (the last record's values, with --metrics-registers all), kelvor_value "
       "(the values a register names file names, unless --metrics-registers none) and more; kelvor_history_storing, "
       "kelvor_build_info, process_*"},
      {"/-/healthy", "200 while the runner runs"},
      {"/-/ready", "200 once every device is set up, 503 before"},
      {"/", "the status page: each device's state and cause; /device/N one device, "
       "/status.json the same for scripts"},
  };
  return entries;
}

// The 78 row must match kExitConfiguration, which the static_assert above checks at compile time.
const Entries& ExitStatus() {
  static const Entries entries = {
      {"0", "the run ended: its rounds done, or stopped by a signal"},
      {"1",
       "the plug-in cannot be loaded, a file cannot be written, the metrics port is taken "
       "(check exits as a monitoring check: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN)"},
      {"2", "a bad command line"},
      {"78",
       "a configuration error: the site file, its signal files, the site folder, the "
       "--web-config file or a damaged --history file; fix the file named, then start again"},
      {"130", "a second stop signal"},
  };
  return entries;
}

}  // namespace

// The "See also" entries pass an empty description, so only their left column carries text.
std::string HelpSections(const HelpLayout& layout) {
  return Section("Signals", Signals(), layout) + Section("Files", Files(), layout) +
         Section("Metrics (with --metrics ADDR:PORT)", Metrics(), layout) +
         Section("Exit status", ExitStatus(), layout) +
         Section("See also",
                 {{"kelvor-sim(1), systemd.service(5)", ""},
                  {"/usr/share/doc/kelvor3-tools/README.service", ""}},
                 layout);
}

}  // namespace zkm_host
