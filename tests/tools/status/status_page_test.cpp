// The runner's status pages. In process, over a registry of known devices:
// every route with its status, type and policy, names escaped, the JSON
// read back, a record by unit block, the median of the recent rounds, and
// all of it behind TLS and basic auth. End to end, as a real browser shows
// them (Debian's chromium, headless): a site with a device polling, one
// refused and one left out, the page after its script ran, every request it
// made, a device's record, a screenshot; every cause as the script writes
// it; and what a page of 1,000 devices costs beside one of 3.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "http/home_page.h"
#include "http/metrics_server.h"
#include "http/web_config.h"
#include "metrics/metrics.h"
#include "metrics/site_status.h"
#include "record/kelvor_3_data.h"
#include "record/register_map.h"
#include "status/status_pages.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/site_file.h"
#include "tools/basic_auth_client.h"
#include "tools/headless_browser.h"
#include "tools/http_get.h"
#include "tools/metrics_fixtures.h"
#include "tools/tls_web_config.h"
#include "tools/tool_fixtures.h"

namespace {

using namespace std::chrono_literals;
using kelvor::testing::BrowserVisit;
using kelvor::testing::ChildProcess;
using kelvor::testing::Eventually;
using kelvor::testing::ExpectedValue;
using kelvor::testing::HeadlessBrowser;
using kelvor::testing::HttpGet;
using kelvor::testing::HttpOptions;
using kelvor::testing::HttpResponse;
using kelvor::testing::MetricsRunner;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::metrics::DeviceMetrics;
using kelvor::metrics::DownCause;
using kelvor::metrics::kDownCauseNames;
using kelvor::metrics::MetricsRegistry;
using kelvor::http::MetricsServer;
using kelvor::http::MetricsServerOptions;
using kelvor::status::PagePolicy;
using kelvor::status::RunnerFacts;

constexpr char kName[] = "Supply fan <b>&\"B\"";
constexpr char kShownName[] = "Supply fan &lt;b&gt;&amp;&quot;B&quot;";

std::optional<Json::Value> ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) return std::nullopt;
  return value;
}

// A record whose register R holds what the simulator serves in `generation`.
std::array<unsigned char, kRecordSize> PatternRecord(std::uint32_t generation) {
  std::array<unsigned char, kRecordSize> record{};
  for (unsigned reg = kFirstRegister; reg <= kLastRegister; ++reg) {
    const std::uint16_t word =
        kelvor::sim::PatternValue(static_cast<std::uint16_t>(reg), generation);
    std::memcpy(record.data() + offsetof(kelvor_3_Data_t, unit) + 2 * (reg - kFirstRegister),
                &word, sizeof word);
  }
  return record;
}

// Every value of the record, in the row decode's order: register, bits,
// value; the first one missing from `page`, or none.
std::optional<std::string> MissingValue(const std::string& page, std::uint32_t generation) {
  for (const RegisterEntry& e : kRegisterMap) {
    const std::string row = "<tr><td class=\"num\">" + std::to_string(e.start) +
                            "</td><td class=\"num\">" + std::to_string(16 * e.count) +
                            "</td><td class=\"num\">" +
                            std::to_string(ExpectedValue(e, generation)) + "</td></tr>";
    if (page.find(row) == std::string::npos) return row;
  }
  return std::nullopt;
}

// The contents of the row of device `number` in a site page.
std::string Row(const std::string& page, unsigned number) {
  std::smatch found;
  const std::regex row("<tr id=\"d" + std::to_string(number) + "\">(.*?)</tr>");
  return std::regex_search(page, found, row) ? found[1].str() : std::string();
}

// ---- in process ----

// Device 1 polling with three rounds of a generation-5 record, 2 failing
// (refused), 3 left out; served by a metrics server of this process.
class StatusPages : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceMetrics& one = registry_.Add({1, 7001, "127.0.0.1:1502", kName}, 2s);
    const auto record = PatternRecord(5);
    for (const double took : {0.1, 0.4, 0.2}) {
      one.Stage(record.data());
      one.EndPollingCall(true, std::chrono::duration<double>(took));
    }
    DeviceMetrics& two = registry_.Add({2, 7002, "127.0.0.1:1", ""}, 2s);
    two.EndPollingCall(false, 0.5s);
    two.SetCause(DownCause::kRefused);
    registry_.Add({3, 7003, "127.0.0.1:1502", ""}, 2s).LeaveOut();
    registry_.SetReload(true, 1797000000);
  }

  void Serve(const kelvor::http::WebConfig* web = nullptr) {
    MetricsServerOptions options;
    options.web = web;
    options.version = "9.9";
    server_ = std::make_unique<MetricsServer>("127.0.0.1", 0, options);
    server_->Start([] { return std::string("x 1\n"); },
                   kelvor::status::StatusRoute(registry_, facts_));
    server_->SetReady();
    const std::string endpoint = server_->endpoint();
    port_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  }

  MetricsRegistry registry_;
  RunnerFacts facts_{"9.9", "/srv/site/site.json", "", 1796990000};
  std::unique_ptr<MetricsServer> server_;
  int port_ = 0;
};

// A page that loads nothing from elsewhere, whose policy allows its own
// script by its hash and nothing else.
void CheckWholeInItself(const HttpResponse& r) {
  ASSERT_EQ(r.headers.count("content-security-policy"), 1u);
  const std::string policy = r.headers.at("content-security-policy");
  EXPECT_EQ(policy, PagePolicy());
  for (const char* part : {"default-src 'none'", "connect-src 'self'", "frame-ancestors 'none'",
                           "style-src 'unsafe-inline'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  const std::size_t script = policy.find("script-src ");
  ASSERT_NE(script, std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe", script), std::string::npos) << policy;
  const std::size_t open = r.body.find("<script>");
  if (open != std::string::npos) {
    const std::size_t close = r.body.find("</script>", open);
    ASSERT_NE(close, std::string::npos);
    const std::string text = r.body.substr(open + 8, close - open - 8);
    EXPECT_NE(policy.find(kelvor::http::ScriptHashSource(text)), std::string::npos)
        << "the policy does not name the page's script";
    EXPECT_EQ(r.body.find("<script", close), std::string::npos) << "a second script";
  }
  for (const char* fetch : {"src=", "<link", "url(", "@import", "http:", "https:", "<img"}) {
    EXPECT_EQ(r.body.find(fetch), std::string::npos) << fetch;
  }
  EXPECT_NE(r.body.find("<meta name=\"viewport\""), std::string::npos);
}

TEST_F(StatusPages, EachPathAnswersWithItsPage) {
  // The least and the largest number the site file takes.
  registry_.Add({0, 7100, "127.0.0.1:1502", "Device zero"}, 2s);
  registry_.Add({4294967295u, 7101, "127.0.0.1:1502", "The last one"}, 2s);
  Serve();
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::vector<std::string> parts;  // in the body
  };
  const char* html = "text/html; charset=utf-8";
  const std::vector<Case> cases{
      {"/", 200, html, {kShownName, "href=\"/device/3\"", "href=\"/status.json\"", "Version 9.9 "}},
      {"/status", 200, html, {kShownName, "/srv/site/site.json", "failing", "left out"}},
      {"/status.json", 200, "application/json", {"\"devices\": ["}},
      {"/device/1", 200, html, {kShownName, "Unit 4: registers ", "0.200 s"}},
      {"/device/2", 200, html, {"No record yet", "refused: nothing listens at the address"}},
      {"/device/4", 404, html, {"polls no device at /device/4"}},
      {"/device/01", 404, html, {"polls no device at /device/01"}},
      {"/device/0", 200, html, {"Device zero"}},
      {"/device/4294967295", 200, html, {"The last one"}},
      {"/device/4294967296", 404, html, {"polls no device at /device/4294967296"}},
      {"/device/00", 404, html, {"polls no device at /device/00"}},
      {"/device/1x", 404, html, {"polls no device"}},
      {"/device/%3Cb%3E", 404, html, {"polls no device"}},
      {"/statusx", 404, "text/plain; charset=utf-8", {"zkm-host serves its metrics at /metrics"}},
      {"/-/healthy", 200, "text/plain; charset=utf-8", {"Healthy\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpResponse r = HttpGet(port_, c.path);
    ASSERT_EQ(r.status, c.status) << r.error << r.body;
    EXPECT_EQ(r.content_type, c.type);
    for (const std::string& part : c.parts) {
      EXPECT_NE(r.body.find(part), std::string::npos) << part << " not in\n" << r.body;
    }
    if (std::string(c.type) == html) {
      CheckWholeInItself(r);
      EXPECT_EQ(r.body.find("<b>"), std::string::npos);
    }
  }
  // No values on the site page: they are the device's page's.
  const std::string site = HttpGet(port_, "/").body;
  EXPECT_EQ(site.find("class=\"values\""), std::string::npos);
  const auto missing = MissingValue(HttpGet(port_, "/device/1").body, 5);
  EXPECT_FALSE(missing) << *missing;
  // HEAD: the head alone; a client that takes gzip gets the page gzipped.
  for (const char* path : {"/status", "/device/1", "/status.json"}) {
    kelvor::testing::RawConnection head(port_);
    head.Send(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.Read(/*head=*/true).status, 200) << path;
    EXPECT_TRUE(head.ReadsEnd()) << path << ": a body after the head";
    kelvor::testing::RawConnection gzip(port_);
    gzip.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
    const kelvor::testing::RawResponse r = gzip.Read();
    EXPECT_EQ(r.Header("content-encoding"), "gzip") << path;
    EXPECT_EQ(r.body.compare(0, 2, "\x1f\x8b"), 0) << path;
  }
}

TEST_F(StatusPages, TheJsonHoldsWhatThePageShows) {
  Serve();
  const HttpResponse r = HttpGet(port_, "/status.json");
  const auto json = ParseJson(r.body);
  ASSERT_TRUE(json) << r.body;
  const Json::Value& runner = (*json)["runner"];
  EXPECT_EQ(runner["version"].asString(), "9.9");
  EXPECT_EQ(runner["site_file"].asString(), "/srv/site/site.json");
  EXPECT_EQ(runner["started"].asDouble(), 1796990000);
  EXPECT_TRUE(runner["history"].isNull());
  EXPECT_TRUE(runner["reload"]["successful"].asBool());
  EXPECT_EQ(runner["reload"]["last_success"].asDouble(), 1797000000);
  for (const auto& [state, count] : std::vector<std::pair<const char*, int>>{
           {"total", 3}, {"polling", 1}, {"failing", 1}, {"left_out", 1}, {"starting", 0}}) {
    EXPECT_EQ(runner["devices"][state].asInt(), count) << state;
  }
  const Json::Value& devices = (*json)["devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["name"].asString(), kName);
  EXPECT_EQ(devices[0]["address"].asString(), "127.0.0.1:1502");
  EXPECT_EQ(devices[0]["data_id"].asUInt(), 7001u);
  EXPECT_EQ(devices[0]["state"].asString(), "polling");
  EXPECT_TRUE(devices[0]["cause"].isNull());
  EXPECT_EQ(devices[0]["last_round_seconds"].asDouble(), 0.2);
  EXPECT_EQ(devices[0]["median_round_seconds"].asDouble(), 0.2);
  EXPECT_EQ(devices[0]["calls"].asInt(), 3);
  EXPECT_EQ(devices[0]["rounds"].asInt(), 3);
  EXPECT_EQ(devices[0]["interval_seconds"].asDouble(), 2);
  EXPECT_GE(devices[0]["last_success_age_seconds"].asDouble(), 0);
  EXPECT_EQ(devices[1]["state"].asString(), "failing");
  EXPECT_EQ(devices[1]["cause"].asString(), "refused");
  EXPECT_TRUE(devices[1]["last_success"].isNull());
  EXPECT_TRUE(devices[1]["median_round_seconds"].isNull());
  EXPECT_EQ(devices[1]["calls_without_record"].asInt(), 1);
  EXPECT_EQ(devices[2]["state"].asString(), "left_out");
  EXPECT_EQ(devices[2]["cause"].asString(), "setup");
}

// The median is of the last 32 rounds, older ones forgotten.
TEST(StatusMedian, OfTheRecentRoundsOnly) {
  struct Case {
    std::vector<std::pair<int, double>> rounds;  // how many rounds of how long
    std::optional<double> median;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{{1, 0.3}}, 0.3},
      {{{1, 0.1}, {1, 0.3}}, 0.2},
      {{{2, 9.0}, {1, 0.5}}, 9.0},
      // Eight slow rounds long ago, then 32 quick ones: only the quick count.
      {{{8, 10.0}, {31, 0.05}, {1, 0.07}}, 0.05},
  };
  for (const Case& c : cases) {
    DeviceMetrics device({1, 7001, "127.0.0.1:1502", ""}, 1s);
    for (const auto& [count, seconds] : c.rounds) {
      for (int i = 0; i < count; ++i) {
        device.EndPollingCall(true, std::chrono::duration<double>(seconds));
      }
    }
    device.EndPollingCall(false, 1s);  // a call without a round counts for nothing
    const auto median = kelvor::metrics::MedianRoundSeconds(device.Sample());
    ASSERT_EQ(median.has_value(), c.median.has_value());
    if (median) {
      EXPECT_NEAR(*median, *c.median, 1e-6);
    }
  }
}

// Behind TLS and basic auth every status page asks for the password, and
// is served once it is given.
TEST_F(StatusPages, TlsAndBasicAuthGuardEveryPage) {
  ScratchDir dir;
  const kelvor::http::WebConfig web = kelvor::http::ReadWebConfig(WriteTlsBasicAuthConfig(dir));
  Serve(&web);
  HttpOptions anonymous;
  anonymous.ca_file = dir / "server.crt";
  HttpOptions wrong = anonymous;
  wrong.headers = {{"Authorization", Basic("alice", "open barley")}};
  HttpOptions alice = anonymous;
  alice.headers = {{"Authorization", Basic("alice", "open sesame")}};
  for (const char* path : {"/", "/status", "/status.json", "/device/1", "/device/9"}) {
    SCOPED_TRACE(path);
    for (const HttpOptions* refused : {&anonymous, &wrong}) {
      const HttpResponse r = HttpGet(port_, path, *refused);
      EXPECT_EQ(r.status, 401) << r.error << r.body;
      EXPECT_EQ(r.body.find("Supply fan"), std::string::npos);
    }
    const HttpResponse r = HttpGet(port_, path, alice);
    EXPECT_EQ(r.status, std::string(path) == "/device/9" ? 404 : 200) << r.error;
  }
  const auto json = ParseJson(HttpGet(port_, "/status.json", alice).body);
  ASSERT_TRUE(json);
  std::vector<std::string> names;
  for (const Json::Value& d : (*json)["devices"]) {
    names.push_back(d["number"].asString() + " " + d["name"].asString());
  }
  EXPECT_EQ(names, (std::vector<std::string>{std::string("1 ") + kName, "2 ", "3 "}));
}

// ---- end to end, in a browser ----

// site/site.json of these devices with a name for the first, each device's
// signal file the test sites' one.
void WriteSiteFile(const ScratchDir& dir, const std::vector<kelvor::testing::SiteDevice>& devices) {
  std::string json = kelvor::testing::SiteJson(devices);
  json.replace(json.find("\"number\": 1,"), 12, "\"number\": 1, \"name\": \"Supply fan\",");
  dir.Write("site/site.json", json);
  dir.Write("site/ini/kelvor_3.ini", kelvor::testing::kSignalFile);
}

// /status.json once `ready` holds for it, or the last one read when the
// test's patience ran out.
Json::Value StatusWhen(int port, const std::function<bool(const Json::Value&)>& ready) {
  Json::Value last;
  Eventually([&] {
    const auto json = ParseJson(HttpGet(port, "/status.json").body);
    last = json.value_or(Json::Value());
    return json && ready(*json);
  });
  return last;
}

std::string States(const Json::Value& status) {
  std::string states;
  for (const Json::Value& d : status["devices"]) {
    states += d["state"].asString() + "/" + (d["cause"].isNull() ? "-" : d["cause"].asString()) +
              " ";
  }
  return states;
}

// The URLs the page asked for: requests made for a page of 127.0.0.1,
// whatever their address (the browser's own have other keys).
std::vector<std::string> PageRequests(const BrowserVisit& visit) {
  std::vector<std::string> urls;
  for (const auto& r : visit.requests) {
    if (r.isolation.find("127.0.0.1") != std::string::npos) urls.push_back(r.url);
  }
  return urls;
}

TEST(StatusPageBrowser, ShowsEachDeviceInItsStateWithItsCause) {
  if (!HeadlessBrowser::Installed()) {
    GTEST_SKIP() << kelvor::testing::kChromium
                 << " is not installed: scripts/deps chromium installs it";
  }
  ScratchDir dir;
  SimulatorProcess sim;
  SimulatorProcess refusing({"--refuse"});
  WriteSiteFile(dir, {{1, 7001, sim.port()}, {2, 7002, refusing.port()}, {3, 7003, sim.port()}});
  dir.Write("site/ini/7003.ini", "[AI]\nsupply_temp = 051301001,Supply air temperature\n");
  MetricsRunner host(dir, {"--interval", "0.5"});
  const std::string site = "http://127.0.0.1:" + std::to_string(host.port());
  const std::string wanted = "polling/- failing/refused left_out/setup ";
  const Json::Value status =
      StatusWhen(host.port(), [&](const Json::Value& s) { return States(s) == wanted; });
  ASSERT_EQ(States(status), wanted) << host.Output();
  // The reason a device is left out, with its file and the fix.
  const std::string reason = status["devices"][2]["cause_detail"].asString();
  EXPECT_NE(reason.find(dir / "site/ini/7003.ini" + " has no [ALARM] section"), std::string::npos)
      << reason;
  EXPECT_NE(reason.find("then reload zkm-host"), std::string::npos) << reason;

  HeadlessBrowser browser;
  const BrowserVisit page = browser.DumpDom(site + "/", 4000);
  ASSERT_EQ(page.status, 0) << page.err;
  // The script ran, fetched /status.json and wrote the cells again.
  EXPECT_NE(page.dom.find("<body data-updated=\""), std::string::npos) << page.dom;
  EXPECT_NE(page.dom.find("Updated in place every 5 s"), std::string::npos);
  const std::string one = Row(page.dom, 1);
  EXPECT_NE(one.find("<span class=\"state polling\">polling</span>"), std::string::npos) << one;
  EXPECT_NE(one.find("Supply fan"), std::string::npos) << one;
  EXPECT_NE(one.find(" ago</time>"), std::string::npos) << one;
  const std::string two = Row(page.dom, 2);
  EXPECT_NE(two.find("<span class=\"state failing\">failing</span>"), std::string::npos) << two;
  EXPECT_NE(two.find("refused: nothing listens at the address"), std::string::npos) << two;
  EXPECT_NE(two.find(">never<"), std::string::npos) << two;
  const std::string three = Row(page.dom, 3);
  EXPECT_NE(three.find("<span class=\"state left_out\">left out</span>"), std::string::npos)
      << three;
  EXPECT_NE(three.find("setup: it could not be set up: InitSetting failed: the signal file " +
                       dir / "site/ini/7003.ini" + " has no [ALARM] section"),
            std::string::npos)
      << three;
  EXPECT_NE(two.find("refused: nothing listens at the address: 127.0.0.1:" +
                     std::to_string(refusing.port()) + " refused the connection"),
            std::string::npos)
      << two;

  // Nothing but the runner's address, and the script's fetch among it.
  ASSERT_TRUE(page.net_log_read) << page.err;
  const std::vector<std::string> asked = PageRequests(page);
  EXPECT_NE(std::find(asked.begin(), asked.end(), site + "/status.json"), asked.end());
  for (const std::string& url : asked) {
    EXPECT_EQ(url.compare(0, site.size() + 1, site + "/"), 0) << url;
  }

  // The polling device's record, as the simulator serves it (generation 0).
  const BrowserVisit device = browser.DumpDom(site + "/device/1", 500);
  ASSERT_EQ(device.status, 0) << device.err;
  const auto missing = MissingValue(device.dom, 0);
  EXPECT_FALSE(missing) << *missing << " not in\n" << device.dom.substr(0, 4000);
  for (const std::string& url : PageRequests(device)) {
    EXPECT_EQ(url.compare(0, site.size() + 1, site + "/"), 0) << url;
  }

  const std::string png = std::string(KELVOR_BUILD_DIR) + "/tests/status_page.png";
  std::filesystem::create_directories(std::filesystem::path(png).parent_path());
  std::filesystem::remove(png);
  const BrowserVisit shot = browser.Screenshot(site + "/", png, 4000);
  EXPECT_EQ(shot.status, 0) << shot.err;
  EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0, 1000u);
  std::cout << "status page screenshot: " << png << "\n";
  EXPECT_EQ(host.Stop(), 0);
}

// `text` as chromium's --dump-dom writes it in an element.
std::string DomText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page's script writes each cause of the server's table in the
// server's words, and a span in its units: a device down for each cause,
// on a runner up for days. The cells hold the server's words before the
// script runs, so only a script that says otherwise changes them.
TEST_F(StatusPages, TheScriptWritesEachCauseAsTheServerDoes) {
  if (!HeadlessBrowser::Installed()) {
    GTEST_SKIP() << kelvor::testing::kChromium
                 << " is not installed: scripts/deps chromium installs it";
  }
  const unsigned first = 100;
  for (std::size_t i = 0; i < std::size(kDownCauseNames); ++i) {
    DeviceMetrics& d =
        registry_.Add({first + static_cast<unsigned>(i), 7100, "127.0.0.1:1", ""}, 2s);
    d.EndPollingCall(false, 0.5s);
    d.SetCause(kDownCauseNames[i].cause, "127.0.0.1:1 said <b>&</b>");
  }
  // Half an hour from the next change of "2 d 3 h": the test's own time
  // changes nothing.
  facts_.started_seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      (2 * 86400 + 3 * 3600 + 30 * 60);
  Serve();
  HeadlessBrowser browser;
  const BrowserVisit page =
      browser.DumpDom("http://127.0.0.1:" + std::to_string(port_) + "/", 2000);
  ASSERT_EQ(page.status, 0) << page.err;
  ASSERT_NE(page.dom.find("<body data-updated=\""), std::string::npos) << page.dom;
  for (std::size_t i = 0; i < std::size(kDownCauseNames); ++i) {
    const std::string row = Row(page.dom, first + static_cast<unsigned>(i));
    EXPECT_NE(row.find("<td class=\"c-cause\">" +
                       DomText(std::string(kDownCauseNames[i].words) +
                               ": 127.0.0.1:1 said <b>&</b>") +
                       "</td>"),
              std::string::npos)
        << kDownCauseNames[i].label << ": " << row;
  }
  EXPECT_NE(page.dom.find("<dd id=\"uptime\">2 d 3 h (since "), std::string::npos) << page.dom;
}

// kelvor-sim with a unit on each of `count` consecutive ports below the
// ephemeral range, from `first`; another range when one is taken.
void UnitsOnPorts(int count, std::optional<ChildProcess>& sim, int& first) {
  for (int attempt = 0; attempt < 8 && !sim; ++attempt) {
    first = 10000 + static_cast<int>((::getpid() * 13 + attempt * 2749) % 18000);
    sim.emplace(std::vector<std::string>{KELVOR_SIM_PATH, "--ports",
                                         std::to_string(first) + "-" +
                                             std::to_string(first + count - 1),
                                         "--quiet"},
                ChildProcess::Output{true, {}});
    if (!sim->ReadLine()) sim.reset();
  }
}

// What a site page of 1,000 devices costs to serve and to show, printed
// beside a page of 3 measured in the same run: figures for a person, never
// held against a limit (the machine is shared).
TEST(StatusPageBrowser, AThousandDevicesBesideThree) {
  if (!HeadlessBrowser::Installed()) {
    GTEST_SKIP() << kelvor::testing::kChromium
                 << " is not installed: scripts/deps chromium installs it";
  }
  int first = 0;
  std::optional<ChildProcess> sim;
  UnitsOnPorts(1000, sim, first);
  ASSERT_TRUE(sim.has_value()) << "no free range of 1,000 ports found";
  HeadlessBrowser browser;
  struct Figures {
    std::size_t bytes = 0;
    double serve_seconds = 0;
    double browser_seconds = 0;
  };
  auto measure = [&](unsigned count) {
    ScratchDir dir;
    std::vector<kelvor::testing::SiteDevice> devices;
    for (unsigned n = 1; n <= count; ++n) {
      devices.push_back({n, 7000 + n, first + static_cast<int>(n) - 1});
    }
    WriteSiteFile(dir, devices);
    MetricsRunner host(dir, {"--interval", "60"});
    Figures f;
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse r = HttpGet(host.port(), "/", 60s);
    f.serve_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.bytes = r.body.size();
    EXPECT_EQ(r.status, 200) << r.error;
    const BrowserVisit visit =
        browser.DumpDom("http://127.0.0.1:" + std::to_string(host.port()) + "/", 1000);
    EXPECT_EQ(visit.status, 0) << visit.err;
    f.browser_seconds = visit.seconds;
    std::size_t rows = 0;
    for (std::size_t at = visit.dom.find("<tr id=\"d"); at != std::string::npos;
         at = visit.dom.find("<tr id=\"d", at + 1)) {
      ++rows;
    }
    EXPECT_EQ(rows, count);
    EXPECT_NE(visit.dom.find("<body data-updated=\""), std::string::npos);
    EXPECT_EQ(host.Stop(), 0);
    return f;
  };
  const Figures small = measure(3);
  const Figures large = measure(1000);
  std::cout << "status page, 3 devices: " << small.bytes << " bytes, served in "
            << small.serve_seconds << " s, chromium loaded and rendered it in "
            << small.browser_seconds << " s\n"
            << "status page, 1000 devices: " << large.bytes << " bytes, served in "
            << large.serve_seconds << " s, chromium loaded and rendered it in "
            << large.browser_seconds << " s\n"
            << "ratio 1000 / 3: " << static_cast<double>(large.bytes) / small.bytes
            << " x the bytes, " << large.browser_seconds / small.browser_seconds
            << " x chromium's time\n";
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

}  // namespace
