// Debian's chromium, headless, as a child process the test owns: it loads a
// page as a person's browser would, runs its script, and tells what it made
// of the page (the DOM after the script ran, or a screenshot) and every
// request the page made (its net log). A fresh profile for each visit, so
// nothing is cached between visits and nothing is left behind.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace kelvor::testing {

inline constexpr char kChromium[] = "/usr/bin/chromium";

// A request the net log shows: its URL and the network isolation key it was
// made under, "http://127.0.0.1 http://127.0.0.1" for a page served there
// and whatever it loads, wherever from; "null null" for the browser's own
// (its update and time checks, which no flag turns off for good).
struct BrowserRequest {
  std::string url;
  std::string isolation;
};

// What one visit gave.
struct BrowserVisit {
  int status = -1;  // chromium's exit status; -1 when it hung and was killed
  std::string dom;  // with --dump-dom: the document as serialized after the script
  std::vector<BrowserRequest> requests;  // every request started, in order
  bool net_log_read = false;             // the net log was there and parsed
  double seconds = 0;                    // from the start of chromium to its exit
  std::string err;                       // chromium's standard error, for a failure's message
};

class HeadlessBrowser {
 public:
  static bool Installed() { return ::access(kChromium, X_OK) == 0; }

  // The document at `url` once its scripts had `virtual_ms` of virtual time
  // (a page's timers run in it at once; its fetches are waited for).
  BrowserVisit DumpDom(const std::string& url, int virtual_ms) {
    return Visit(url, {"--dump-dom", "--virtual-time-budget=" + std::to_string(virtual_ms)});
  }

  // A screenshot of `url` at 1280 x 900, written to `png`.
  BrowserVisit Screenshot(const std::string& url, const std::string& png, int virtual_ms) {
    return Visit(url, {"--screenshot=" + png, "--window-size=1280,900",
                       "--hide-scrollbars", "--virtual-time-budget=" + std::to_string(virtual_ms)});
  }

 private:
  BrowserVisit Visit(const std::string& url, std::vector<std::string> what) {
    const std::string name = "visit" + std::to_string(++visits_);
    std::vector<std::string> args{kChromium,
                                  "--headless",
                                  "--no-sandbox",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + dir_ / (name + "/profile"),
                                  "--log-net-log=" + dir_ / (name + ".netlog.json")};
    args.insert(args.end(), what.begin(), what.end());
    args.push_back(url);
    dir_.Write(name + "/.keep", "");
    BrowserVisit visit;
    const auto start = std::chrono::steady_clock::now();
    {
      ChildProcess chromium(args, {false, dir_ / (name + ".out")}, dir_ / (name + ".err"));
      visit.status = chromium.Wait(std::chrono::seconds(180));
    }
    visit.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    visit.dom = ReadFile(dir_ / (name + ".out"));
    visit.err = ReadFile(dir_ / (name + ".err"));
    ReadNetLog(dir_ / (name + ".netlog.json"), visit);
    return visit;
  }

  // Each URL_REQUEST_START_JOB event: a request about to go out.
  static void ReadNetLog(const std::string& path, BrowserVisit& visit) {
    std::ifstream in(path);
    Json::Value log;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &log, &errors)) return;
    const Json::Value type = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"];
    if (!type.isInt()) return;
    for (const Json::Value& event : log["events"]) {
      if (event["type"] != type) continue;
      visit.requests.push_back({event["params"]["url"].asString(),
                                event["params"]["network_isolation_key"].asString()});
    }
    visit.net_log_read = true;
  }

  ScratchDir dir_;
  int visits_ = 0;
};

}  // namespace kelvor::testing
