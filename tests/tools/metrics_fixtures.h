// What the tests of zkm-host --metrics share: the runner polling a site and
// serving its metrics, a real Prometheus server scraping it, and a client on
// a bare socket for what an HTTP library would not send or would hide.
// Every process is owned by a fixture and stopped by its process id. Tests
// that include this define KELVOR_RUNNER_PATH, KELVOR_PLUGIN_PATH,
// KELVOR_SIM_PATH and KELVOR_PROMETHEUS_PATH.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/site_file.h"
#include "tools/http_get.h"
#include "tools/tool_fixtures.h"

namespace kelvor::testing {

// Prometheus' own tools come from Debian's package `prometheus`, which
// scripts/test installs; without them these tests fail rather than pass
// unseen.
inline ::testing::AssertionResult Installed(const std::string& path, const char* program) {
  if (::access(path.c_str(), X_OK) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << program << " is not installed (looked for at configure time, found '" << path
         << "'): install Debian's package prometheus (scripts/deps prometheus) and configure "
            "again";
}

// `promtool check metrics` on `page` (written to a file of `dir`): success
// when it exits 0 and says nothing, a lint warning included.
inline ::testing::AssertionResult PromtoolAccepts(const std::string& promtool_path,
                                                  const ScratchDir& dir, const std::string& page) {
  dir.Write("promtool/metrics.txt", page);
  ChildProcess promtool({"/bin/sh", "-c", "exec \"$0\" check metrics <\"$1\"", promtool_path,
                         dir / "promtool/metrics.txt"},
                        {false, dir / "promtool/out"}, dir / "promtool/err");
  const int status = promtool.Wait();
  const std::string said = ReadFile(dir / "promtool/out") + ReadFile(dir / "promtool/err");
  if (status == 0 && said.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "promtool check metrics: status " << status << ": "
                                       << said;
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
inline int FreePort() { return LoopbackSocket(/*listen=*/false).port(); }

// The records' time stamps are in the host's local time: a zone far from
// UTC shows a conversion that ignores it.
constexpr char kZone[] = "TZ=KLV-5:30";

// zkm-host polling the site with --metrics 127.0.0.1:0. It says where it
// serves once it listens; from then on a thread of the fixture reads its
// output, so the runner never blocks on a full pipe, and the test can wait
// for lines.
class MetricsRunner {
 public:
  // Where the runner's standard error goes: a file the output adds at the
  // end, or the pipe of its standard output, in the order it was written.
  enum class Errors { kToFile, kWithOutput };

  MetricsRunner(const ScratchDir& dir, const std::vector<std::string>& extra,
                Errors errors = Errors::kToFile)
      : err_file_(errors == Errors::kToFile ? dir / "host.err" : ""),
        // stderr opened in the child once its stdout is the pipe: the same pipe.
        process_(Args(dir, extra), {true, {}},
                 errors == Errors::kToFile ? err_file_ : std::string("/dev/stdout")) {
    const std::string ready = "zkm-host: metrics at http";
    for (;;) {
      const auto line = process_.ReadLine();
      if (!line) {
        throw std::runtime_error("zkm-host stopped before serving metrics: " +
                                 (err_file_.empty() ? Output() : ReadFile(err_file_)));
      }
      lines_.push_back(*line);
      if (StartsWith(*line, ready)) {
        const auto colon = line->rfind(':');
        port_ = std::stoi(line->substr(colon + 1));
        break;
      }
    }
    reader_ = std::thread([this] {
      // A site whose devices are down may print nothing for minutes; the
      // pipe closes when the runner ends, which Stop sees to.
      while (const auto line = process_.ReadLine(std::chrono::hours(24))) {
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
  pid_t pid() const { return process_.pid(); }

  // Lines holding `part` printed so far.
  std::size_t CountLines(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Count(part);
  }

  // Waits until `count` lines holding `part` have been printed; false when
  // the runner ended first or the limit passed.
  bool WaitForLines(const std::string& part, std::size_t count,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return Count(part) >= count || ended_; }) &&
           !ended_;
  }

  // The `nth` line (from 1) holding `part`, once printed; none when the
  // runner ended first or the limit passed.
  std::optional<std::string> WaitForLine(const std::string& part, std::size_t nth = 1,
                                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos && ++seen == nth) found = l;
      }
      return found || ended_;
    });
    return found;
  }

  void Signal(int signal) { process_.Signal(signal); }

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
    return err_file_.empty() ? all : all + ReadFile(err_file_);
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

  std::size_t Count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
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

// A real Prometheus server that scrapes 127.0.0.1:target every second into
// storage of its own; `job` adds lines to its scrape job (scheme, basic_auth,
// tls_config), each indented for the job's level.
class PrometheusServer {
 public:
  PrometheusServer(const ScratchDir& dir, int target, const std::string& job = {})
      : port_(FreePort()),
        log_(dir / "prometheus/log"),
        process_(Args(dir, target, job), {false, log_}, log_ + ".err") {}
  ~PrometheusServer() {
    process_.Signal(SIGTERM);
    process_.Wait(std::chrono::seconds(60));
  }

  std::string Log() const { return ReadFile(log_ + ".err"); }

  // Waits until the server answers /-/ready: from then on it scrapes and
  // answers queries (before, a query is refused).
  ::testing::AssertionResult WaitUntilReady() {
    const auto ready = [this] {
      return HttpGet(port_, "/-/ready", std::chrono::seconds(5)).status == 200;
    };
    if (Eventually(ready)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Prometheus never answered /-/ready:\n" << Log();
  }

  // The result of an instant query, as its HTTP API returns it.
  Json::Value Query(const std::string& promql) {
    const HttpResponse r = HttpGet(port_, "/api/v1/query?query=" + UrlEncode(promql));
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
  std::vector<std::string> Args(const ScratchDir& dir, int target, const std::string& job) const {
    dir.Write("prometheus/prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "scrape_configs:\n"
              "  - job_name: zkm-host\n" +
                  job +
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

// A response read off a bare socket.
struct RawResponse {
  int status = 0;  // 0: the connection ended before a whole head came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// An HTTP client on a bare TCP socket to 127.0.0.1: sends bytes as they are
// given and reads responses as they come. Every blocking call gives up after
// `guard`, so a server that hangs fails the test rather than stalls it.
// `from`: the loopback address it connects from (127.0.0.2, say: another
// client to the server); the system's pick when empty.
class RawConnection {
 public:
  explicit RawConnection(int port, std::chrono::seconds guard = std::chrono::seconds(60),
                         int receive_buffer = 0, const std::string& from = {})
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket: out of descriptors?");
    if (!from.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind a client socket to " + from);
      }
    }
    timeval limit{static_cast<time_t>(guard.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // The next response; its body by its Content-Length (none for HEAD).
  RawResponse Read(bool head = false) {
    RawResponse r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::istringstream lines(buffer_.substr(0, end));
    std::string line;
    std::getline(lines, line);
    if (line.compare(0, 9, "HTTP/1.1 ") != 0) return r;
    r.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    buffer_.erase(0, end + 4);
    const std::size_t length = head ? 0 : std::stoul(r.Header("content-length"));
    while (buffer_.size() < length) {
      if (!Fill()) return RawResponse{};
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // True when the server closed the connection and sent nothing more.
  bool ReadsEnd() {
    while (buffer_.empty()) {
      if (!Fill()) return closed_;
    }
    return false;
  }

  // Whether something (or the end) arrives within `limit`; reads nothing.
  bool WaitForData(std::chrono::seconds limit) {
    if (!buffer_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count() * 1000)) == 1;
  }

  // Waits, reading nothing, until the server ends the connection (a reset,
  // or all it sends is in and a close follows): true when it did within
  // `limit`.
  bool WaitForEnd(std::chrono::seconds limit) {
    pollfd p{fd_, POLLRDHUP, 0};
    const int n = ::poll(&p, 1, static_cast<int>(limit.count() * 1000));
    return n == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  bool Fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = n == 0;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace kelvor::testing
