// zkm-host --metrics end to end: the runner polls kelvor-sim and serves its
// metrics over HTTP; the tests scrape them, have promtool check them and a
// real Prometheus server scrape and query them. Every process is owned by a
// fixture and stopped by its process id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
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
#include <thread>
#include <vector>

#include "child_process.h"
#include "exposition.h"
#include "http_get.h"
#include "register_map.h"
#include "sim/simulator.h"
#include "tool_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvor::testing::ChildProcess;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::StartsWith;
using kelvor::testing::HttpGet;
using kelvor::testing::HttpResponse;
using kelvor::testing::MetricSample;
using kelvor::testing::ParseExposition;
using kelvor::testing::Select;
using Labels = std::map<std::string, std::string>;

// ---- files, programs, sockets ----

// Prometheus' own tools come from Debian's package `prometheus`, which
// scripts/test installs; without them these tests fail rather than pass
// unseen.
::testing::AssertionResult Installed(const std::string& path, const char* program) {
  if (::access(path.c_str(), X_OK) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << program << " is not installed (looked for at configure time, found '" << path
         << "'): install Debian's package prometheus (scripts/deps prometheus) and configure "
            "again";
}

// A TCP socket on 127.0.0.1, bound to a port the system picks; listening
// when asked, to hold the port.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listen) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listen && ::listen(fd_, 1) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port that was free a moment ago, for a program that cannot say which
// port it bound (Prometheus).
int FreePort() { return LoopbackSocket(/*listen=*/false).port(); }

// ---- the simulator and the runner ----

// Devices (number, data id) in mode 1 at the simulator's port.
void WriteSite(const ScratchDir& dir, const std::vector<std::pair<int, int>>& devices, int port) {
  std::ostringstream json;
  json << "{\"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    json << (i ? ",\n" : "\n") << "  {\"number\": " << devices[i].first
         << ", \"data_id\": " << devices[i].second
         << ", \"ip\": \"127.0.0.1\", \"port\": " << port << "}";
  }
  json << "\n]}\n";
  dir.Write("site/site.json", json.str());
  dir.Write("site/ini/kelvor_3.ini",
            "[AI]\nsupply_temp = 051301001,Supply air temperature\n"
            "[ALARM]\nhigh_temp = 051401001,Supply air temperature high\n");
}

// The records' time stamps are in the host's local time: a zone far from
// UTC shows a conversion that ignores it.
constexpr char kZone[] = "TZ=KLV-5:30";

// zkm-host polling the site with --metrics 127.0.0.1:0. It says where it
// serves once it listens; from then on a thread of the fixture reads its
// output, so the runner never blocks on a full pipe, and the test can wait
// for lines.
class MetricsRunner {
 public:
  MetricsRunner(const ScratchDir& dir, const std::vector<std::string>& extra)
      : err_file_(dir / "host.err"), process_(Args(dir, extra), {true, {}}, err_file_) {
    const std::string ready = "zkm-host: metrics at http://127.0.0.1:";
    for (;;) {
      const auto line = process_.ReadLine();
      if (!line) {
        throw std::runtime_error("zkm-host stopped before serving metrics: " +
                                 ReadFile(err_file_));
      }
      lines_.push_back(*line);
      if (StartsWith(*line, ready)) {
        port_ = std::stoi(line->substr(ready.size()));
        break;
      }
    }
    reader_ = std::thread([this] {
      while (const auto line = process_.ReadLine()) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(*line);
        changed_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~MetricsRunner() { Stop(); }

  int port() const { return port_; }

  // Waits until `count` lines holding `part` have been printed; false when
  // the runner ended first or the limit passed.
  bool WaitForLines(const std::string& part, std::size_t count,
                    std::chrono::seconds limit = 60s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
      return n >= count || ended_;
    }) && !ended_;
  }

  // SIGTERM, as a user stops it: its exit status.
  int Stop() {
    if (!status_) {
      process_.Signal(SIGTERM);
      status_ = process_.Wait();
      reader_.join();
    }
    return *status_;
  }

  std::string Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all + ReadFile(err_file_);
  }

 private:
  static std::vector<std::string> Args(const ScratchDir& dir,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args{"/usr/bin/env",    kZone,     KELVOR_RUNNER_PATH,
                                  "--plugin",        KELVOR_PLUGIN_PATH,
                                  "--config",        dir / "site/site.json",
                                  "--metrics",       "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string err_file_;
  ChildProcess process_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
  std::optional<int> status_;
};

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

std::uint32_t PatternOf(const RegisterEntry& e, std::uint32_t gen) {
  using kelvor::sim::PatternValue;
  std::uint32_t v = PatternValue(e.start, gen);
  if (e.count == 2) v += 65536u * PatternValue(static_cast<std::uint16_t>(e.start + 1), gen);
  return v;
}

double Only(const std::vector<MetricSample>& samples, const std::string& name,
            const Labels& labels) {
  const auto found = Select(samples, name, labels);
  if (found.size() != 1) {
    throw std::runtime_error(std::to_string(found.size()) + " samples of " + name);
  }
  return found[0].value;
}

std::vector<MetricSample> Scrape(int port) {
  const HttpResponse r = HttpGet(port, "/metrics");
  if (r.status != 200) {
    throw std::runtime_error("scrape: status " + std::to_string(r.status) + " " + r.error);
  }
  return ParseExposition(r.body);
}

// ---- tests ----

TEST(MetricsEndpoint, ServesWhatPromtoolAcceptsAndDecodeReadsAlike) {
  ASSERT_TRUE(Installed(KELVOR_PROMTOOL_PATH, "promtool"));
  ScratchDir dir;
  SimulatorProcess sim({"--generation", "7"});
  WriteSite(dir, {{1, 7001}, {2, 7002}}, sim.port());
  MetricsRunner host(dir, {"--interval", "0.1", "--record-out", dir / "rec.bin"});
  // A device publishes its second record after its first call was counted.
  ASSERT_TRUE(host.WaitForLines("device 1: record 5156 published", 2)) << host.Output();
  ASSERT_TRUE(host.WaitForLines("device 2: record 5156 published", 2)) << host.Output();

  const HttpResponse served = HttpGet(host.port(), "/metrics");
  const std::time_t scraped_at = std::time(nullptr);
  ASSERT_EQ(served.status, 200) << served.error;
  EXPECT_EQ(served.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(HttpGet(host.port(), "/").status, 404);
  ASSERT_EQ(host.Stop(), 0) << host.Output();

  dir.Write("metrics.txt", served.body);
  ChildProcess promtool(
      {"/bin/sh", "-c", "exec \"$0\" check metrics <\"$1\"", KELVOR_PROMTOOL_PATH,
       dir / "metrics.txt"},
      {false, dir / "promtool.out"}, dir / "promtool.err");
  EXPECT_EQ(promtool.Wait(), 0);
  EXPECT_EQ(ReadFile(dir / "promtool.out") + ReadFile(dir / "promtool.err"), "");

  ChildProcess decode({KELVOR_RUNNER_PATH, "decode", dir / "rec.bin", "--json"},
                      {false, dir / "decode.json"});
  ASSERT_EQ(decode.Wait(), 0);
  Json::Value records;
  std::ifstream json(dir / "decode.json");
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, json, &records, &errors)) << errors;

  const auto samples = ParseExposition(served.body);
  const std::string address = "127.0.0.1:" + std::to_string(sim.port());
  for (const auto& [device, data_id] : {std::pair{"1", 7001u}, std::pair{"2", 7002u}}) {
    SCOPED_TRACE(std::string("device ") + device);
    const Labels labels{{"device", device}, {"data_id", std::to_string(data_id)},
                        {"address", address}};
    const double rounds = Only(samples, "kelvor_rounds_completed_total", labels);
    EXPECT_GE(rounds, 1);
    EXPECT_EQ(Only(samples, "kelvor_polling_calls_total", labels), rounds);
    EXPECT_EQ(Only(samples, "kelvor_calls_without_record_total", labels), 0);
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
      ASSERT_EQ(registers[i].value, PatternOf(kRegisterMap[i], 7));
    }
  }
}

// The simulator serves every round a new generation (round n reads
// generation n - 1). While one client asks for the metrics again and again on
// one connection and reads nothing, so that the server's writes to it stall,
// rounds go on and every other scrape is answered, each with the values of
// one record and the round count of the call that published it.
TEST(MetricsEndpoint, RoundsGoOnAndEachScrapeHoldsOneRecordWhileAClientStalls) {
  ScratchDir dir;
  SimulatorProcess sim({"--vary"});
  WriteSite(dir, {{1, 7001}}, sim.port());
  MetricsRunner host(dir, {"--interval", "0"});

  // 400 answers of some 66 kB each: far more than both socket buffers hold.
  StalledClient stalled(host.port(), 400);

  const auto deadline = Clock::now() + 90s;
  std::optional<double> first;
  int scrapes = 0;
  for (double rounds = 0; !first || rounds < *first + 20; ++scrapes) {
    ASSERT_LT(Clock::now(), deadline) << "rounds stopped at " << rounds << "\n" << host.Output();
    const auto samples = Scrape(host.port());
    const Labels device{{"device", "1"}};
    rounds = Only(samples, "kelvor_rounds_completed_total", device);
    ASSERT_EQ(Only(samples, "kelvor_calls_without_record_total", device), 0);
    const auto registers = Select(samples, "kelvor_register", device);
    if (rounds == 0) {
      ASSERT_TRUE(registers.empty());
      continue;
    }
    if (!first) first = rounds;
    ASSERT_EQ(registers.size(), kRegisterMap.size());
    const auto gen = static_cast<std::uint32_t>(rounds - 1);
    for (std::size_t i = 0; i < registers.size(); ++i) {
      ASSERT_EQ(registers[i].value, PatternOf(kRegisterMap[i], gen))
          << "scrape " << scrapes << " after round " << rounds << ", register "
          << kRegisterMap[i].start;
    }
  }
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

// ---- a real Prometheus server ----

class PrometheusServer {
 public:
  // Scrapes 127.0.0.1:target every second into storage of its own.
  PrometheusServer(const ScratchDir& dir, int target)
      : port_(FreePort()), log_(dir / "prometheus/log"), process_(Args(dir, target), {false, log_},
                                                                  log_ + ".err") {}
  ~PrometheusServer() {
    process_.Signal(SIGTERM);
    process_.Wait(60s);
  }

  std::string Log() const { return ReadFile(log_ + ".err"); }

  bool Ready() { return HttpGet(port_, "/-/ready", 5s).status == 200; }

  // The result of an instant query, as its HTTP API returns it.
  Json::Value Query(const std::string& promql) {
    const HttpResponse r =
        HttpGet(port_, "/api/v1/query?query=" + kelvor::testing::UrlEncode(promql));
    Json::Value answer;
    std::istringstream in(r.body);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (r.status != 200 || !Json::parseFromStream(builder, in, &answer, &errors) ||
        answer["status"].asString() != "success") {
      throw std::runtime_error("query " + promql + ": status " + std::to_string(r.status) +
                               " " + r.error + r.body);
    }
    return answer["data"]["result"];
  }

 private:
  std::vector<std::string> Args(const ScratchDir& dir, int target) const {
    dir.Write("prometheus/prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "scrape_configs:\n"
              "  - job_name: zkm-host\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(target) + "']\n");
    return {KELVOR_PROMETHEUS_PATH,
            "--config.file=" + dir / "prometheus/prometheus.yml",
            "--storage.tsdb.path=" + dir / "prometheus/data",
            "--web.listen-address=127.0.0.1:" + std::to_string(port_),
            "--log.level=warn"};
  }

  int port_;
  std::string log_;
  ChildProcess process_;
};

TEST(MetricsPrometheus, AQueryReturnsTheRegistersServedAndTheRoundsCompleted) {
  ASSERT_TRUE(Installed(KELVOR_PROMETHEUS_PATH, "prometheus"));
  ScratchDir dir;
  SimulatorProcess sim({"--vary"});  // round n reads generation n - 1
  WriteSite(dir, {{1, 7001}}, sim.port());
  MetricsRunner host(dir, {"--interval", "0.2"});
  PrometheusServer prometheus(dir, host.port());

  // Its API, asked until it has what the test needs: no waiting by time.
  const auto deadline = Clock::now() + 120s;
  auto pause = [&] {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
    return true;
  };
  while (!prometheus.Ready()) ASSERT_TRUE(pause()) << "not ready\n" << prometheus.Log();

  // One query, one evaluation: the round counter and the registers from the
  // same scrape. Asked until a scrape came after the second round.
  const std::string query =
      "{__name__=~\"kelvor_register|kelvor_rounds_completed_total|"
      "kelvor_calls_without_record_total\",device=\"1\"}";
  double rounds = -1, silent = -1;  // -1: not scraped yet
  std::map<std::uint16_t, std::pair<Json::Value, double>> registers;  // by register
  for (;;) {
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
    if (rounds >= 2) break;
    ASSERT_TRUE(pause()) << "no scrape after the second round\n" << prometheus.Log();
  }

  EXPECT_EQ(silent, 0);
  ASSERT_EQ(registers.size(), kRegisterMap.size());
  const auto gen = static_cast<std::uint32_t>(rounds - 1);
  const std::string address = "127.0.0.1:" + std::to_string(sim.port());
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    const RegisterEntry& e = kRegisterMap[i];
    ASSERT_EQ(registers.count(e.start), 1u) << "register " << e.start;
    const auto& [metric, value] = registers[e.start];
    EXPECT_EQ(value, PatternOf(e, gen)) << "register " << e.start << ", round " << rounds;
    EXPECT_EQ(metric["unit"].asString(), std::to_string(i / 141 + 1));
    EXPECT_EQ(metric["bits"].asString(), std::to_string(16 * e.count));
    EXPECT_EQ(metric["data_id"].asString(), "7001");
    EXPECT_EQ(metric["address"].asString(), address);
    EXPECT_EQ(metric["job"].asString(), "zkm-host");
  }
}

// ---- a bad --metrics ----

struct BadMetrics {
  const char* name;
  std::string value;  // "@busy" stands for a port another socket listens on
  int status;
  std::string message;  // in stderr; "@busy" as above
};

void PrintTo(const BadMetrics& c, std::ostream* os) { *os << c.name; }

class MetricsOption : public ::testing::TestWithParam<BadMetrics> {};

TEST_P(MetricsOption, EndsTheRunBeforeAnyPollingWithAClearMessage) {
  const BadMetrics& c = GetParam();
  ScratchDir dir;
  WriteSite(dir, {{1, 7001}}, 1502);
  LoopbackSocket busy(/*listen=*/true);
  auto expand = [&](std::string s) {
    if (const auto at = s.find("@busy"); at != std::string::npos) {
      s.replace(at, 5, std::to_string(busy.port()));
    }
    return s;
  };
  ChildProcess host({KELVOR_RUNNER_PATH, "--plugin", KELVOR_PLUGIN_PATH, "--config",
                     dir / "site/site.json", "--metrics", expand(c.value)},
                    {false, dir / "host.out"}, dir / "host.err");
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
                   "already in use"}),
    [](const ::testing::TestParamInfo<BadMetrics>& info) { return std::string(info.param.name); });

}  // namespace
