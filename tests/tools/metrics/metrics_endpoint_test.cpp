// zkm-host --metrics end to end: the runner polls kelvor-sim and serves its
// metrics over HTTP; the tests scrape them, have promtool check them and a
// real Prometheus server scrape and query them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <modbus.h>

#include "record/register_map.h"
#include "sim/simulator.h"
#include "support/child_process.h"
#include "tools/exposition.h"
#include "tools/http_get.h"
#include "tools/metrics_fixtures.h"
#include "tools/tool_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvor::testing::ChildProcess;
using kelvor::testing::Eventually;
using kelvor::testing::Installed;
using kelvor::testing::kPatience;
using kelvor::testing::LoopbackSocket;
using kelvor::testing::MetricsRunner;
using kelvor::testing::PrometheusServer;
using kelvor::testing::ExpectedValue;
using kelvor::testing::WriteSite;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::StartsWith;
using kelvor::testing::HttpGet;
using kelvor::testing::HttpResponse;
using kelvor::testing::MetricSample;
using kelvor::testing::ParseExposition;
using kelvor::testing::PromtoolAccepts;
using kelvor::testing::Select;
using Labels = std::map<std::string, std::string>;

// ---- a client that stalls ----

// A client that sends `requests` requests for the metrics at once on one
// connection and reads no answer, until it goes.
class StalledClient {
 public:
  StalledClient(int port, int requests) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string all;
    for (int i = 0; i < requests; ++i) all += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        ::send(fd_, all.data(), all.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(all.size())) {
      ::close(fd_);
      throw std::runtime_error("cannot send the requests of the stalled client");
    }
  }
  ~StalledClient() { ::close(fd_); }
  StalledClient(const StalledClient&) = delete;
  StalledClient& operator=(const StalledClient&) = delete;

 private:
  int fd_;
};

// ---- values ----

double Only(const std::vector<MetricSample>& samples, const std::string& name,
            const Labels& labels) {
  const auto found = Select(samples, name, labels);
  if (found.size() != 1) {
    throw std::runtime_error(std::to_string(found.size()) + " samples of " + name);
  }
  return found[0].value;
}

// The one simulator generation that a whole record's register values hold,
// in register map order; none when they are not one record's (values of two
// rounds, a register missing). The low 16 bits of the first value give it:
// 257 is odd, so G * 257 mod 65536 has an inverse, 65281.
std::optional<std::uint32_t> GenerationOf(const std::vector<double>& values) {
  if (values.size() != kRegisterMap.size()) return std::nullopt;
  const auto first = static_cast<std::uint32_t>(values[0]) & 0xFFFFu;
  const std::uint32_t gen =
      ((first - std::uint32_t{kRegisterMap[0].start} * 40503u) * 65281u) & 0xFFFFu;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != ExpectedValue(kRegisterMap[i], gen)) return std::nullopt;
  }
  return gen;
}

std::optional<std::uint32_t> GenerationOf(const std::vector<MetricSample>& registers) {
  std::vector<double> values;
  for (const MetricSample& r : registers) values.push_back(r.value);
  return GenerationOf(values);
}

// With --vary the simulator serves each connection the next generation, and
// a round takes one connection: round n reads generation n - 1 when every
// call before it completed its round, a later one when calls that published
// nothing (a reply past the library's response timeout on a loaded
// machine) or the diagnosis between them took connections first. Whether
// the generation of a record fits the round counter shown with it.
::testing::AssertionResult FitsRounds(std::uint32_t gen, double rounds, double silent) {
  if (gen + 1.0 < rounds || (silent == 0 && gen + 1.0 != rounds)) {
    return ::testing::AssertionFailure() << "generation " << gen << " with " << rounds
                                         << " rounds and " << silent << " calls without record";
  }
  return ::testing::AssertionSuccess();
}

std::vector<MetricSample> Scrape(int port) {
  const HttpResponse r = HttpGet(port, "/metrics");
  if (r.status != 200) {
    throw std::runtime_error("scrape: status " + std::to_string(r.status) + " " + r.error);
  }
  return ParseExposition(r.body);
}

// ---- the runner's pages and its own process ----

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The soft limit on descriptors of process `pid`, as the kernel shows it.
double MaxOpenFiles(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!StartsWith(line, "Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft;
    fields >> soft;
    return soft == "unlimited" ? 18446744073709551615.0 : std::stod(soft);
  }
  return -1;
}

// A runner that printed where it serves has set up its devices: ready.
void ExpectPagesOfARunner(int port) {
  const HttpResponse home = HttpGet(port, "/");
  ASSERT_EQ(home.status, 200) << home.error;
  EXPECT_EQ(home.content_type, "text/html; charset=utf-8");
  EXPECT_NE(home.body.find(std::string("Version ") + KELVOR_VERSION), std::string::npos)
      << home.body;
  EXPECT_NE(home.body.find("href=\"/metrics\""), std::string::npos) << home.body;
  EXPECT_EQ(home.headers.count("content-security-policy"), 1u);
  for (const auto& [path, status, body] :
       {std::tuple{"/-/healthy", 200, "Healthy\n"}, std::tuple{"/-/ready", 200, "Ready\n"},
        std::tuple{"/index.html", 404, "zkm-host serves its metrics at /metrics\n"}}) {
    const HttpResponse r = HttpGet(port, path);
    EXPECT_EQ(r.status, status) << path << ": " << r.error;
    EXPECT_EQ(r.body, body) << path;
  }
}

// The runner's own series: its build, and its process between its launch and
// its first answer.
void ExpectProcessOfARunner(const std::vector<MetricSample>& samples, double launched,
                            double serving, double max_fds) {
  const auto build = Select(samples, "kelvor_build_info");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0].value, 1);
  EXPECT_EQ(build[0].labels.at("version"), KELVOR_VERSION);
  EXPECT_EQ(build[0].labels.at("libmodbus"), std::to_string(libmodbus_version_major) + "." +
                                                 std::to_string(libmodbus_version_minor) + "." +
                                                 std::to_string(libmodbus_version_micro));
  EXPECT_FALSE(build[0].labels.at("revision").empty());
  auto only = [&](const char* name) {
    const auto found = Select(samples, name);
    return found.size() == 1 ? found[0].value : -1;
  };
  // The runner raised its limit at the start; the series shows the raised one.
  EXPECT_EQ(only("process_max_fds"), max_fds);
  EXPECT_GE(only("process_open_fds"), 4);  // standard streams and the listener
  EXPECT_LT(only("process_open_fds"), max_fds);
  EXPECT_GE(only("process_start_time_seconds"), launched - 2) << std::fixed << launched;
  EXPECT_LE(only("process_start_time_seconds"), serving + 1) << std::fixed << serving;
  EXPECT_GT(only("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(only("process_virtual_memory_bytes"), only("process_resident_memory_bytes"));
  EXPECT_GE(only("process_cpu_seconds_total"), 0);
}

// ---- tests ----

TEST(MetricsEndpoint, ServesWhatPromtoolAcceptsAndDecodeReadsAlike) {
  ASSERT_TRUE(Installed(KELVOR_PROMTOOL_PATH, "promtool"));
  ScratchDir dir;
  SimulatorProcess sim({"--generation", "7"});
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});
  const double launched = NowSeconds();
  // With a history, so that promtool checks its series too.
  MetricsRunner host(dir, {"--interval", "0.1", "--record-out", dir / "rec.bin", "--history",
                           dir / "history.db"});
  const double serving = NowSeconds();
  // A device publishes its second record after its first call was counted.
  ASSERT_TRUE(host.WaitForLines("device 1: record 5156 published", 2)) << host.Output();
  ASSERT_TRUE(host.WaitForLines("device 2: record 5156 published", 2)) << host.Output();

  const HttpResponse served = HttpGet(host.port(), "/metrics");
  const std::time_t scraped_at = std::time(nullptr);
  ASSERT_EQ(served.status, 200) << served.error;
  EXPECT_EQ(served.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const double max_fds = MaxOpenFiles(host.pid());
  ExpectPagesOfARunner(host.port());
  ASSERT_EQ(host.Stop(), 0) << host.Output();

  EXPECT_TRUE(PromtoolAccepts(KELVOR_PROMTOOL_PATH, dir, served.body));

  ChildProcess decode({KELVOR_RUNNER_PATH, "decode", dir / "rec.bin", "--json"},
                      {false, dir / "decode.json"});
  ASSERT_EQ(decode.Wait(), 0);
  Json::Value records;
  std::ifstream json(dir / "decode.json");
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, json, &records, &errors)) << errors;

  const auto samples = ParseExposition(served.body);
  EXPECT_EQ(Select(samples, "kelvor_history_entries_lost_total").size(), 3u);
  ExpectProcessOfARunner(samples, launched, serving, max_fds);
  const std::string address = "127.0.0.1:" + std::to_string(sim.port());
  for (const auto& [device, data_id] : {std::pair{"1", 7001u}, std::pair{"2", 7002u}}) {
    SCOPED_TRACE(std::string("device ") + device);
    const Labels labels{{"device", device}, {"data_id", std::to_string(data_id)},
                        {"address", address}};
    const double rounds = Only(samples, "kelvor_rounds_completed_total", labels);
    EXPECT_GE(rounds, 1);
    // A call may publish nothing on a loaded machine; each is counted once.
    EXPECT_EQ(Only(samples, "kelvor_polling_calls_total", labels),
              rounds + Only(samples, "kelvor_calls_without_record_total", labels));
    EXPECT_EQ(Only(samples, "kelvor_round_duration_seconds_count", labels), rounds);
    EXPECT_GT(Only(samples, "kelvor_last_round_duration_seconds", labels), 0);
    const double stamp = Only(samples, "kelvor_last_record_timestamp_seconds", labels);
    EXPECT_LE(std::abs(stamp - static_cast<double>(scraped_at)), 60) << std::fixed << stamp;

    // Every record of the run holds generation 7; the metrics show the
    // values decode reads from them, with the same register and width.
    const Json::Value* record = nullptr;
    for (const Json::Value& r : records) {
      if (r["data_id"].asUInt() == data_id) record = &r;
    }
    ASSERT_NE(record, nullptr);
    const auto registers = Select(samples, "kelvor_register", labels);
    ASSERT_EQ(registers.size(), kRegisterMap.size());
    for (std::size_t i = 0; i < registers.size(); ++i) {
      const Json::Value& v = (*record)["units"][static_cast<Json::ArrayIndex>(i / 141)]
                                      ["values"][static_cast<Json::ArrayIndex>(i % 141)];
      const Labels& l = registers[i].labels;
      ASSERT_EQ(l.at("unit"), std::to_string(i / 141 + 1));
      ASSERT_EQ(l.at("register"), v["register"].asString());
      ASSERT_EQ(l.at("bits"), v["bits"].asString());
      ASSERT_EQ(registers[i].value, v["value"].asDouble()) << "register " << l.at("register");
      ASSERT_EQ(registers[i].value, ExpectedValue(kRegisterMap[i], 7));
    }
  }
}

// While one client asks for the metrics again and again on one connection
// and reads nothing, so that the server's writes to it stall, rounds go on
// and every other scrape is answered, each with the values of one record and
// the counters of the call that published it: a scrape with more rounds than
// the one before holds a later generation (by at least as many), one with as
// many rounds the same one. A call that publishes nothing, as one may on a
// loaded machine, changes none of that.
TEST(MetricsEndpoint, RoundsGoOnAndEachScrapeHoldsOneRecordWhileAClientStalls) {
  ScratchDir dir;
  SimulatorProcess sim({"--vary"});
  WriteSite(dir, {{1, 7001, sim.port()}});
  MetricsRunner host(dir, {"--interval", "0"});

  // 400 answers of some 66 kB each: far more than both socket buffers hold.
  StalledClient stalled(host.port(), 400);

  std::optional<double> first;
  std::optional<std::pair<double, std::uint32_t>> last;  // rounds, generation
  double rounds = 0;
  // The next scrape, held to the one before.
  const auto next_scrape = [&]() -> ::testing::AssertionResult {
    const auto samples = Scrape(host.port());
    if (!Select(samples, "kelvor_history_storing").empty()) {
      return ::testing::AssertionFailure() << "kelvor_history_storing in a run without --history";
    }
    const Labels device{{"device", "1"}};
    rounds = Only(samples, "kelvor_rounds_completed_total", device);
    const double silent = Only(samples, "kelvor_calls_without_record_total", device);
    const auto registers = Select(samples, "kelvor_register", device);
    if (rounds == 0) {
      if (registers.empty()) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "registers before the first round";
    }
    if (!first) first = rounds;
    const std::optional<std::uint32_t> gen = GenerationOf(registers);
    if (!gen) return ::testing::AssertionFailure() << "holds no single record";
    if (::testing::AssertionResult fits = FitsRounds(*gen, rounds, silent); !fits) return fits;
    if (last) {
      const auto [last_rounds, last_gen] = *last;
      if (rounds < last_rounds) {
        return ::testing::AssertionFailure() << "fewer rounds than before: " << last_rounds;
      }
      if (rounds == last_rounds && *gen != last_gen) {
        return ::testing::AssertionFailure() << "a new record, no new round";
      }
      if (rounds > last_rounds && *gen < last_gen + (rounds - last_rounds)) {
        return ::testing::AssertionFailure() << "rounds without records";
      }
    }
    last = {rounds, *gen};
    return ::testing::AssertionSuccess();
  };
  // Scraped without a pause, the stalled client's writes piling up, until
  // 20 rounds after the first that held a record.
  int scrapes = 0;
  ::testing::AssertionResult held = ::testing::AssertionSuccess();
  const bool went_on = Eventually(
      [&] {
        ++scrapes;
        held = next_scrape();
        if (!held) return true;  // no use asking on
        return first && rounds >= *first + 20;
      },
      kPatience, 0s);
  ASSERT_TRUE(held) << "scrape " << scrapes << " (from 1), after round " << rounds;
  ASSERT_TRUE(went_on) << "rounds stopped at " << rounds << "\n" << host.Output();
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

// ---- the history ----

// The history's series while a run saves: entries counted as they are
// stored, the three reasons for losing one there from the start, and the
// storing gauge 1; with a damaged file the run goes on without a history
// (--history-ignore-damage) and the gauge says nothing is stored.
TEST(MetricsEndpoint, TheHistorySeriesSayWhatIsStored) {
  struct Case {
    const char* name;
    std::string file;  // what the history file holds at the start; "": no file
    double storing;
  };
  for (const Case& c : {Case{"new file", "", 1},
                        Case{"damaged file", std::string(8192, '\x5a'), 0}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    SimulatorProcess sim;
    WriteSite(dir, {{1, 7001, sim.port()}});
    if (!c.file.empty()) dir.Write("history.db", c.file);
    MetricsRunner host(dir, {"--interval", "0.1", "--history", dir / "history.db",
                             "--history-ignore-damage"});
    // Asked until two rounds saved their records and, with a history, both
    // were committed.
    std::vector<MetricSample> samples;
    ASSERT_TRUE(Eventually([&] {
      samples = Scrape(host.port());
      const double rounds = Only(samples, "kelvor_rounds_completed_total", {{"device", "1"}});
      const double stored = Only(samples, "kelvor_history_entries_stored_total", {});
      return rounds >= 2 && (c.storing == 0 || stored >= 2);
    })) << host.Output();
    if (c.storing == 0) {
      EXPECT_EQ(Only(samples, "kelvor_history_entries_stored_total", {}), 0);
    }
    for (const char* reason : {"queue_full", "write_failed"}) {
      EXPECT_EQ(Only(samples, "kelvor_history_entries_lost_total", {{"reason", reason}}), 0)
          << reason;
    }
    // Present from the start; what a file that stores nothing counts here
    // is the store's to say.
    EXPECT_EQ(Select(samples, "kelvor_history_entries_lost_total", {{"reason", "refused"}}).size(),
              1u);
    EXPECT_EQ(Only(samples, "kelvor_history_storing", {}), c.storing);
    EXPECT_EQ(host.Stop(), 0) << host.Output();
  }
}

// ---- a real Prometheus server ----

// Names the site file takes, however hostile to a text format: promtool
// passes the page, and a real Prometheus reads each name back whole.
TEST(MetricsPrometheus, EveryNameTheSiteFileTakesIsReadBackWhole) {
  ASSERT_TRUE(Installed(KELVOR_PROMTOOL_PATH, "promtool"));
  ASSERT_TRUE(Installed(KELVOR_PROMETHEUS_PATH, "prometheus"));
  const std::vector<std::string> names{
      "Fan \"B\" \\ room",                    // the format's escapes
      "a\\nb \\\"",                          // what looks like one
      "}{=,# le=\"1\" 0x1",                     // the format's punctuation
      "K\xC3\xA4lte \xE5\x86\xB7 \xF0\x9F\x98\x80",  // two, three and four bytes
      "e\xCC\x81",                            // a combining accent
      "\xD9\x85\xD8\xB1\xD9\x88\xD8\xAD\xD8\xA9",   // right-to-left letters, no control
      std::string(300, 'x'),
  };
  ScratchDir dir;
  SimulatorProcess sim;
  Json::Value site;
  for (std::size_t i = 0; i < names.size(); ++i) {
    Json::Value device;
    device["number"] = static_cast<unsigned>(i + 1);
    device["data_id"] = static_cast<unsigned>(7001 + i);
    device["ip"] = "127.0.0.1";
    device["port"] = sim.port();
    device["name"] = names[i];
    site["devices"].append(device);
  }
  Json::StreamWriterBuilder writer;
  dir.Write("site/site.json", Json::writeString(writer, site));
  dir.Write("site/ini/kelvor_3.ini", kelvor::testing::kSignalFile);
  MetricsRunner host(dir, {"--interval", "0.5", "--metrics-registers", "none"});

  const HttpResponse served = HttpGet(host.port(), "/metrics");
  ASSERT_EQ(served.status, 200) << served.error << host.Output();
  dir.Write("metrics.txt", served.body);
  ChildProcess promtool({"/bin/sh", "-c", "exec \"$0\" check metrics <\"$1\"",
                         KELVOR_PROMTOOL_PATH, dir / "metrics.txt"},
                        {false, dir / "promtool.out"}, dir / "promtool.err");
  EXPECT_EQ(promtool.Wait(), 0) << ReadFile(dir / "promtool.err");

  PrometheusServer prometheus(dir, host.port());
  ASSERT_TRUE(prometheus.WaitUntilReady());
  std::map<std::string, std::string> read;  // by device; asked until each is in
  Eventually([&] {
    read.clear();
    for (const Json::Value& series : prometheus.Query("kelvor_device_info")) {
      read[series["metric"]["device"].asString()] = series["metric"]["name"].asString();
    }
    return read.size() == names.size();
  });
  ASSERT_EQ(read.size(), names.size()) << prometheus.Log();
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(read[std::to_string(i + 1)], names[i]) << i;
  }
}

TEST(MetricsPrometheus, AQueryReturnsTheRegistersServedAndTheRoundsCompleted) {
  ASSERT_TRUE(Installed(KELVOR_PROMETHEUS_PATH, "prometheus"));
  ScratchDir dir;
  SimulatorProcess sim({"--vary"});  // round n reads generation n - 1
  WriteSite(dir, {{1, 7001, sim.port()}});
  MetricsRunner host(dir, {"--interval", "0.2"});
  PrometheusServer prometheus(dir, host.port());

  // Its API, asked until it has what the test needs: no waiting by time.
  ASSERT_TRUE(prometheus.WaitUntilReady());

  // One query, one evaluation: the round counter and the registers from the
  // same scrape. Asked until a scrape came after the second round.
  const std::string query =
      "{__name__=~\"kelvor_register|kelvor_rounds_completed_total|"
      "kelvor_calls_without_record_total\",device=\"1\"}";
  double rounds = -1, silent = -1;  // -1: not scraped yet
  std::map<std::uint16_t, std::pair<Json::Value, double>> registers;  // by register
  ASSERT_TRUE(Eventually([&] {
    rounds = silent = -1;
    registers.clear();
    for (const Json::Value& series : prometheus.Query(query)) {
      const Json::Value& metric = series["metric"];
      const double value = std::stod(series["value"][1].asString());
      const std::string name = metric["__name__"].asString();
      if (name == "kelvor_rounds_completed_total") rounds = value;
      if (name == "kelvor_calls_without_record_total") silent = value;
      if (name == "kelvor_register") {
        registers[static_cast<std::uint16_t>(std::stoi(metric["register"].asString()))] = {
            metric, value};
      }
    }
    return rounds >= 2;
  })) << "no scrape after the second round\n" << prometheus.Log();

  ASSERT_EQ(registers.size(), kRegisterMap.size());
  std::vector<double> values;
  for (const RegisterEntry& e : kRegisterMap) values.push_back(registers[e.start].second);
  const std::optional<std::uint32_t> gen = GenerationOf(values);
  ASSERT_TRUE(gen) << "the registers of round " << rounds << " hold no single record";
  EXPECT_TRUE(FitsRounds(*gen, rounds, silent));
  const std::string address = "127.0.0.1:" + std::to_string(sim.port());
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    const RegisterEntry& e = kRegisterMap[i];
    ASSERT_EQ(registers.count(e.start), 1u) << "register " << e.start;
    const auto& [metric, value] = registers[e.start];
    EXPECT_EQ(value, ExpectedValue(e, *gen)) << "register " << e.start << ", round " << rounds;
    EXPECT_EQ(metric["unit"].asString(), std::to_string(i / 141 + 1));
    EXPECT_EQ(metric["bits"].asString(), std::to_string(16 * e.count));
    EXPECT_EQ(metric["data_id"].asString(), "7001");
    EXPECT_EQ(metric["address"].asString(), address);
    EXPECT_EQ(metric["job"].asString(), "zkm-host");
  }

  // The runner's own series come with the same scrapes.
  const Json::Value build = prometheus.Query("kelvor_build_info");
  ASSERT_EQ(build.size(), 1u);
  EXPECT_EQ(build[0]["metric"]["version"].asString(), KELVOR_VERSION);
  EXPECT_EQ(build[0]["value"][1].asString(), "1");
  const Json::Value share = prometheus.Query("process_open_fds / process_max_fds");
  ASSERT_EQ(share.size(), 1u);
  const double used = std::stod(share[0]["value"][1].asString());
  EXPECT_GT(used, 0);
  EXPECT_LT(used, 1);
  const Json::Value age = prometheus.Query("time() - process_start_time_seconds");
  ASSERT_EQ(age.size(), 1u);
  // Seconds since the start of this test, the boot time given to the second.
  EXPECT_GT(std::stod(age[0]["value"][1].asString()), -2);
  EXPECT_LT(std::stod(age[0]["value"][1].asString()), 600);
}

// ---- a bad --metrics ----

struct BadMetrics {
  const char* name;
  std::string value;  // "@busy" stands for a port another socket listens on; "": no --metrics
  int status;
  std::string message;  // in stderr; "@busy" as above
  std::vector<std::string> extra = {};
};

void PrintTo(const BadMetrics& c, std::ostream* os) { *os << c.name; }

class MetricsOption : public ::testing::TestWithParam<BadMetrics> {};

TEST_P(MetricsOption, EndsTheRunBeforeAnyPollingWithAClearMessage) {
  const BadMetrics& c = GetParam();
  ScratchDir dir;
  WriteSite(dir, {{1, 7001, 1502}});
  LoopbackSocket busy(/*listen=*/true);
  auto expand = [&](std::string s) {
    if (const auto at = s.find("@busy"); at != std::string::npos) {
      s.replace(at, 5, std::to_string(busy.port()));
    }
    return s;
  };
  std::vector<std::string> args{KELVOR_RUNNER_PATH, "--plugin", KELVOR_PLUGIN_PATH, "--config",
                                dir / "site/site.json"};
  if (!c.value.empty()) args.insert(args.end(), {"--metrics", expand(c.value)});
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  ChildProcess host(args, {false, dir / "host.out"}, dir / "host.err");
  EXPECT_EQ(host.Wait(), c.status);
  const std::string err = ReadFile(dir / "host.err");
  EXPECT_NE(err.find(expand(c.message)), std::string::npos) << err;
  EXPECT_EQ(ReadFile(dir / "host.out").find("polling"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsOption,
    ::testing::Values(
        BadMetrics{"NoPort", "127.0.0.1", 2,
                   "zkm-host: --metrics: '127.0.0.1' is not ADDRESS:PORT with an IPv4 address"},
        BadMetrics{"HostName", "localhost:9900", 2,
                   "--metrics: 'localhost:9900' is not ADDRESS:PORT"},
        BadMetrics{"PortOutOfRange", "127.0.0.1:65536", 2,
                   "--metrics: '65536' is not a TCP port (0..65535)"},
        BadMetrics{"PortInUse", "127.0.0.1:@busy", 1,
                   "zkm-host: cannot serve the metrics at 127.0.0.1:@busy: bind: Address "
                   "already in use"},
        BadMetrics{"NoConnections", "127.0.0.1:0", 2,
                   "zkm-host: --metrics-max-connections: '0' is not a number of connections "
                   "(1..100000)",
                   {"--metrics-max-connections", "0"}},
        BadMetrics{"ConnectionsWithoutMetrics", "", 2,
                   "zkm-host: --metrics-max-connections needs --metrics",
                   {"--metrics-max-connections", "10"}}),
    [](const ::testing::TestParamInfo<BadMetrics>& info) { return std::string(info.param.name); });

}  // namespace
