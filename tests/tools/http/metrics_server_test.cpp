// The metrics server in this process, without the runner, where a test needs
// what the runner does not let it set: a short wait for a new connection's
// first request, a small cap, users of its own. Clients connect from
// distinct loopback addresses (127.0.0.2, ...) to be distinct clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/basic_auth.h"
#include "http/metrics_server.h"
#include "http/turns.h"
#include "http/verifier.h"
#include "http/web_config.h"
#include "support/eventually.h"
#include "tools/basic_auth_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvor::http::MetricsServer;
using kelvor::http::MetricsServerOptions;
using kelvor::http::WebConfig;
using kelvor::http::BasicAuth;
using kelvor::testing::Eventually;
using kelvor::testing::kPatience;

constexpr char kPage[] = "kelvor_up 1\n";

std::string Get(const std::string& authorization = {}) {
  return "GET /metrics HTTP/1.1\r\nHost: x\r\n" +
         (authorization.empty() ? std::string() : "Authorization: " + authorization + "\r\n") +
         "\r\n";
}

// A client socket from `from` (a loopback address) to the server; every
// wait on it ends by `guard`, so a server that hangs fails the test.
class Client {
 public:
  Client(int port, const std::string& from, std::chrono::seconds guard = 30s)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket: out of descriptors?");
    timeval limit{static_cast<time_t>(guard.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect from " + from + " to port " +
                               std::to_string(port));
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& bytes) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }

  // The status of the next answer, 0 when the connection ended first; its
  // body in `body`.
  int Read(std::string* body = nullptr) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const std::string head = buffer_.substr(0, end + 4);
    std::size_t length = 0;
    const auto at = head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    while (buffer_.size() < end + 4 + length) {
      if (!Fill()) return 0;
    }
    if (body != nullptr) *body = buffer_.substr(end + 4, length);
    buffer_.erase(0, end + 4 + length);
    return std::stoi(head.substr(9, 3));
  }

  // The status of the next answer to a HEAD: its head alone is read, so
  // a body sent after it would be taken for the next answer.
  int ReadHead() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return 0;
    }
    const int status = std::stoi(buffer_.substr(9, 3));
    buffer_.erase(0, end + 4);
    return status;
  }

  // Whether the server ends the connection (before `guard`), whatever it
  // sends first.
  bool Ends() {
    while (Fill()) {
    }
    return ended_;
  }

 private:
  bool Fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

struct Served {
  std::unique_ptr<WebConfig> web;
  std::unique_ptr<MetricsServer> server;
  int port = 0;
};

Served Serve(MetricsServerOptions options, std::map<std::string, std::string> users = {}) {
  Served s;
  if (!users.empty()) {
    s.web = std::make_unique<WebConfig>();
    s.web->file = "web.yml";
    s.web->users = std::move(users);
    options.web = s.web.get();
  }
  s.server = std::make_unique<MetricsServer>("127.0.0.1", 0, options);
  s.server->Start([] { return std::string(kPage); });
  const std::string endpoint = s.server->endpoint();
  s.port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  return s;
}

// The first request's wait is the server's, shortened here to 2 s:
// connections that send nothing are closed at that wait; a connection that
// sent its first request in time is kept past it.
TEST(MetricsServerClients, ConnectionsThatSendNothingGoAtTheFirstRequestWait) {
  MetricsServerOptions options;
  options.first_request_wait = 2s;
  Served s = Serve(options);
  Client kept(s.port, "127.0.0.1");
  kept.Send(Get());
  ASSERT_EQ(kept.Read(), 200);

  const auto start = Clock::now();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 39; ++i) {
    idle.push_back(std::make_unique<Client>(s.port, "127.0.0." + std::to_string(2 + i / 10)));
  }
  for (auto& c : idle) ASSERT_TRUE(c->Ends()) << "an idle connection was kept";
  const auto waited = Clock::now() - start;
  std::printf("39 idle connections closed %.2f s after they connected (wait 2 s)\n",
              std::chrono::duration<double>(waited).count());
  EXPECT_GE(waited, 2s);
  kept.Send(Get());
  EXPECT_EQ(kept.Read(), 200) << "the connection that asked in time was not kept";
}

// A cap of 4, one connection for each of four addresses: each connection
// from a fifth closes the one that went longest without finishing a request.
// The first closing is said at once, the next ones together once the period
// is over, and a quiet period after that says nothing.
TEST(MetricsServerClients, AFullServerClosesTheOldestAndSaysSoOncePerPeriod) {
  std::mutex mutex;
  std::condition_variable told;
  std::vector<std::string> lines;
  MetricsServerOptions options;
  options.max_connections = 4;
  options.say_every = 5s;
  options.say = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
    told.notify_all();
  };
  Served s = Serve(options);
  // Oldest first: a scraper whose answer came first, then one that sent
  // part of a request, then two idle ones.
  Client scraped(s.port, "127.0.0.2");
  scraped.Send(Get());
  ASSERT_EQ(scraped.Read(), 200);
  Client partial(s.port, "127.0.0.3");
  partial.Send("GET /metr");
  Client idle1(s.port, "127.0.0.4");
  Client idle2(s.port, "127.0.0.5");

  // Each newcomer, once served, is the newest to have finished a request.
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(std::make_unique<Client>(s.port, "127.0.0." + std::to_string(6 + i)));
    newcomers.back()->Send(Get());
    ASSERT_EQ(newcomers.back()->Read(), 200) << "newcomer " << i;
  }
  EXPECT_TRUE(scraped.Ends());
  EXPECT_TRUE(partial.Ends());
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(told.wait_for(lock, 30s, [&] { return lines.size() >= 2; }));
  EXPECT_NE(lines[0].find("it closed one from 127.0.0.2 (idle, no request finished for "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("to let 127.0.0.6 in"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("closed 2 connections to let new ones in (idle 1, part of a request 1)"),
            std::string::npos)
      << lines[1];
  told.wait_for(lock, 6s);
  EXPECT_EQ(lines.size(), 2u) << lines.back();
}

// With a cap of 8 one address holds 2: a third connection from it is told so
// with a 503, without a password check, and the refusals it may have pending
// are capped at 2 as well; a client at another address is served meanwhile.
TEST(MetricsServerClients, OneAddressHoldsItsShareOfTheCapOnly) {
  MetricsServerOptions options;
  options.max_connections = 8;
  Served s = Serve(options, {{"alice", Bcrypt("right", 4)}});
  const std::string right = Basic("alice", "right");
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Client>(s.port, "127.0.0.2"));
    held.back()->Send(Get(right));
    ASSERT_EQ(held.back()->Read(), 200);
  }
  std::vector<std::unique_ptr<Client>> over;
  for (int i = 0; i < 3; ++i) over.push_back(std::make_unique<Client>(s.port, "127.0.0.2"));
  std::string body;
  over[0]->Send(Get(Basic("alice", "wrong")));
  EXPECT_EQ(over[0]->Read(&body), 503);
  EXPECT_NE(body.find("2 of them to one client address, and 127.0.0.2 holds its 2"),
            std::string::npos)
      << body;
  // Refused while the two refusals before it are still open: closed unanswered.
  over[2]->Send(Get(right));
  EXPECT_EQ(over[2]->Read(), 0);

  Client other(s.port, "127.0.0.3");
  other.Send(Get(right));
  EXPECT_EQ(other.Read(), 200);
  // The held ones are served on.
  for (auto& c : held) {
    c->Send(Get(right));
    EXPECT_EQ(c->Read(), 200);
  }
}

// Sixty connections from 127.0.0.2 send wrong passwords as fast as they are
// answered, beside a scraper at 127.0.0.1 that scrapes with a right password
// on a new connection each time, under a user of its own each time, so that
// every scrape of it needs a check of its own: every one is answered 200.
// No answer to a HEAD has a body, whatever its status: the next answer on
// the connection reads whole after a 401 and a 404.
TEST(MetricsServerClients, NoAnswerToAHeadHasABody) {
  Served s = Serve(MetricsServerOptions(), {{"alice", Bcrypt("right", 4)}});
  Client c(s.port, "127.0.0.1");
  const std::string alice = "Authorization: " + Basic("alice", "right") + "\r\n";
  c.Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadHead(), 401);
  c.Send("HEAD /nowhere HTTP/1.1\r\nHost: x\r\n" + alice + "\r\n");
  EXPECT_EQ(c.ReadHead(), 404);
  c.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n" + alice + "\r\n");
  std::string body;
  EXPECT_EQ(c.Read(&body), 200);
  EXPECT_EQ(body, kPage);
}

TEST(MetricsServerClients, AWrongPasswordFloodLeavesAScraperElsewhereServed) {
  constexpr int kUsers = 8;
  constexpr int kCost = 8;
  std::map<std::string, std::string> users;
  for (int i = 0; i < kUsers; ++i) {
    users["scraper" + std::to_string(i)] = Bcrypt("right" + std::to_string(i), kCost);
  }
  Served s = Serve(MetricsServerOptions(), users);
  std::atomic<bool> flooding{true};
  std::atomic<int> wrong{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 60; ++t) {
    flood.emplace_back([&, t] {
      for (int i = 0; flooding; ++i) {
        try {
          Client c(s.port, "127.0.0.2", 60s);
          c.Send(Get(Basic("scraper0", "guess" + std::to_string(t) + "-" + std::to_string(i))));
          const int status = c.Read();
          (status == 401 ? wrong : refused) += 1;
        } catch (const std::exception&) {
          refused += 1;  // closed before the request went
        }
      }
    });
  }
  // The flood holds its share before the scrapes start.
  Eventually([&] { return wrong >= 10; });
  std::vector<double> latencies;
  for (int i = 0; i < 2 * kUsers; ++i) {
    const auto start = Clock::now();
    Client scrape(s.port, "127.0.0.1", 60s);
    scrape.Send(Get(Basic("scraper" + std::to_string(i % kUsers),
                          "right" + std::to_string(i % kUsers))));
    EXPECT_EQ(scrape.Read(), 200) << "scrape " << i;
    latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  flooding = false;
  for (auto& t : flood) t.join();
  std::sort(latencies.begin(), latencies.end());
  std::printf(
      "%d right scrapes answered 200 beside a flood that got %d answers 401 and %d refusals; "
      "slowest %.3f s, median %.3f s (one check at cost %d: %.3f s)\n",
      2 * kUsers, wrong.load(), refused.load(), latencies.back(),
      latencies[latencies.size() / 2], kCost, kelvor::http::TimeOneCheck(kCost));
  EXPECT_GE(wrong, 10);
}

// Checks are taken in turn from each address. Each case pushes items named
// by their address's letter ("a" 127.0.0.1, "b" 127.0.0.2, "c" 127.0.0.3)
// and pops at each "."; the popped items spell the order they are taken in.
TEST(MetricsServerClients, PasswordChecksTakeTurnsByAddress) {
  struct Case {
    const char* script;
    const char* taken;
  } const cases[] = {
      // Eleven from a flood, then one scraper's: the scraper's is second.
      {"bbbbbbbbbbba............", "babbbbbbbbbb"},
      // The flood's first taken while it has more: the scraper's is next but one.
      {"bb.bbbbbbbbba...........", "bbabbbbbbbbb"},
      // Three addresses share the turns; one that runs dry leaves the line.
      {"aaabbc......", "abcaba"},
      // An address that comes back queues behind those waiting.
      {"ab.a.bc...", "ababc"},
  };
  for (const auto& c : cases) {
    kelvor::http::Turns<char> turns;
    std::string taken;
    for (const char* step = c.script; *step != '\0'; ++step) {
      if (*step == '.') {
        ASSERT_FALSE(turns.Empty()) << c.script;
        taken += turns.Pop();
      } else {
        const std::string address = "127.0.0." + std::to_string(*step - 'a' + 1);
        turns.Push(boost::asio::ip::make_address(address), *step);
      }
    }
    EXPECT_EQ(taken, c.taken) << c.script;
    EXPECT_TRUE(turns.Empty()) << c.script;
  }
}

// The threads of this process named `name`, with the CPU time (user and
// system, in clock ticks) each has used.
std::map<int, long> ThreadsNamed(const std::string& name) {
  std::map<int, long> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream stat_file(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)),
                           std::istreambuf_iterator<char>());
    // Fields after the name in parentheses: state is the 3rd, utime the 14th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() < 13) continue;
    found[std::stoi(task.path().filename().string())] = std::stol(f[11]) + std::stol(f[12]);
  }
  return found;
}

// A stop while a password check runs (the check thread seen burning CPU)
// takes far less than the check: the check is not waited for.
TEST(MetricsServerClients, AStopDoesNotWaitForAPasswordCheck) {
  const int cost = kelvor::http::kMaxBcryptCost;
  const double check = kelvor::http::TimeOneCheck(cost);
  const std::map<int, long> before = ThreadsNamed("zkm-verify");
  Served s = Serve(MetricsServerOptions(), {{"alice", Bcrypt("right", cost)}});
  Client c(s.port, "127.0.0.1");
  c.Send(Get(Basic("alice", "wrong")));
  // The server's checking thread, once it has spent CPU: in its check.
  // Asked without a pause, so that the stop comes early in the check.
  const auto checking = [&] {
    bool busy = false;
    for (const auto& [tid, ticks] : ThreadsNamed("zkm-verify")) {
      busy = busy || (before.count(tid) == 0 && ticks > 0);
    }
    return busy;
  };
  ASSERT_TRUE(Eventually(checking, kPatience, 0s)) << "no password check started";
  const auto start = Clock::now();
  s.server.reset();
  const double stop = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("stop %.3f s during a check at cost %d, which takes %.3f s\n", stop, cost, check);
  EXPECT_LT(stop, check / 4);
  EXPECT_TRUE(c.Ends());
}

}  // namespace
