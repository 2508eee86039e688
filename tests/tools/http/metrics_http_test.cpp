// zkm-host --metrics as a server on a network that anyone may reach: what it
// answers to requests that are bad or odd, gzip, the cap on connections, a
// client that never reads, and a flood of idle connections that must not
// take the descriptors the devices' Modbus library can wait on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/open_descriptors.h"
#include "tools/basic_auth_client.h"
#include "tools/exposition.h"
#include "tools/http_get.h"
#include "tools/metrics_fixtures.h"
#include "tools/tls_web_config.h"

namespace {

using namespace std::chrono_literals;
using kelvor::testing::Eventually;
using kelvor::testing::HttpGet;
using kelvor::testing::HttpOptions;
using kelvor::testing::HttpResponse;
using kelvor::testing::MetricsRunner;
using kelvor::testing::OpenDescriptor;
using kelvor::testing::OpenDescriptors;
using kelvor::testing::ParseExposition;
using kelvor::testing::RawConnection;
using kelvor::testing::RawResponse;
using kelvor::testing::ScratchDir;
using kelvor::testing::Select;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::WriteSite;

constexpr char kPublished[] = "device 1: record 5156 published";

std::string Gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK) {
    char chunk[65536];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  if (result != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream");
  return out;
}

std::string Get(const std::string& target, const std::string& headers = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// One device whose one round is done: with --interval 86400 the next round
// is a day away, so every page rendered from now on is the same (the first
// at once, --spread off).
class StablePage : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSite(dir_, {{1, 7001, sim_.port()}});
    host_ = std::make_unique<MetricsRunner>(
        dir_, std::vector<std::string>{"--interval", "86400", "--spread", "off"});
    ASSERT_TRUE(host_->WaitForLines(kPublished, 1)) << host_->Output();
    // The call's counters are committed just after the record's line, and
    // a page rendered before that is shared for a second: asked until one
    // rendered after it.
    ASSERT_TRUE(Eventually([&] {
      RawConnection c(host_->port());
      c.Send(Get("/metrics"));
      const auto calls =
          Select(ParseExposition(c.Read().body), "kelvor_polling_calls_total", {{"device", "1"}});
      return !calls.empty() && calls[0].value == 1;
    })) << host_->Output();
  }
  int port() const { return host_->port(); }

  ScratchDir dir_;
  SimulatorProcess sim_;
  std::unique_ptr<MetricsRunner> host_;
};

struct OddRequest {
  const char* name;
  std::string bytes;  // "@port" stands for the server's port
  int status;
  bool closes;  // the connection ends after the answer
};

TEST_F(StablePage, EachBadOrOddRequestGetsItsStatus) {
  const std::vector<OddRequest> cases{
      {"HeaderOver16KB", Get("/metrics", "X-Padding: " + std::string(17 * 1024, 'a') + "\r\n"),
       431, true},
      {"NoRequestLine", "GARBAGE\r\n\r\n", 400, true},
      {"RequestLineWithoutVersion", "GET /metrics\r\n\r\n", 400, true},
      {"VersionThatIsNotOne", "GET /metrics HTTP/1.1x\r\n\r\n", 400, true},
      {"TwoContentLengths",
       "GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400, true},
      {"ConflictingContentLengths",
       "GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400, true},
      {"BodyOverTheLimit",
       "POST /metrics HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'), 413,
       true},
      {"Http2", "GET /metrics HTTP/2.0\r\n\r\n", 505, true},
      {"Http12", "GET /metrics HTTP/1.2\r\n\r\n", 505, true},
      {"Http10", "GET /metrics HTTP/1.0\r\n\r\n", 200, true},
      {"Http10KeepAlive", "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
      {"OtherMethod", "DELETE /metrics HTTP/1.1\r\n\r\n", 405, false},
      {"PostWithABody", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405, false},
      {"OtherPath", Get("/index.html"), 404, false},
      {"QueryString", Get("/metrics?x=1"), 200, false},
      {"AbsoluteForm", Get("http://127.0.0.1:@port/metrics"), 200, false},
      {"AbsoluteFormOtherPath", Get("http://127.0.0.1:@port/other/metrics"), 404, false},
      {"AbsoluteFormNoPath", Get("http://127.0.0.1:@port"), 200, false},  // the page at /
      {"ConnectionClose", Get("/metrics", "Connection: close\r\n"), 200, true},
  };
  RawConnection first(port());
  first.Send(Get("/metrics"));
  const std::string page = first.Read().body;
  for (const OddRequest& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    if (const auto at = bytes.find("@port"); at != std::string::npos) {
      bytes.replace(at, 5, std::to_string(port()));
    }
    RawConnection connection(port());
    connection.Send(bytes);
    const RawResponse r = connection.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(std::stoul(r.Header("content-length")), r.body.size());
    if (c.status == 200 && bytes.find("/metrics") != std::string::npos) {  // not the page at /
      EXPECT_EQ(r.body, page);
    }
    if (c.status == 405) {
      EXPECT_EQ(r.Header("allow"), "GET, HEAD");
    }
    if (c.closes) {
      EXPECT_EQ(r.Header("connection"), "close");
      EXPECT_TRUE(connection.ReadsEnd()) << "the connection goes on";
    } else {
      // The connection serves the next request.
      connection.Send(Get("/metrics"));
      EXPECT_EQ(connection.Read().status, 200);
    }
  }
}

// On one connection: HEAD tells the length GET sends, plain and gzipped, and
// sends no body (the next answer on the connection reads whole).
TEST_F(StablePage, HeadAnswersLikeGetWithoutTheBody) {
  RawConnection c(port());
  c.Send(Get("/metrics"));
  const RawResponse get = c.Read();
  c.Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  const RawResponse head = c.Read(/*head=*/true);
  c.Send(Get("/metrics", "Accept-Encoding: gzip\r\n"));
  const RawResponse get_gzip = c.Read();
  c.Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  const RawResponse head_gzip = c.Read(/*head=*/true);
  c.Send("HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  const RawResponse missing = c.Read(/*head=*/true);
  c.Send(Get("/metrics"));
  const RawResponse after = c.Read();

  EXPECT_EQ(missing.status, 404);
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.Header("content-type"), get.Header("content-type"));
  EXPECT_EQ(head_gzip.status, 200);
  EXPECT_EQ(head_gzip.Header("content-encoding"), "gzip");
  EXPECT_EQ(head_gzip.Header("content-length"), std::to_string(get_gzip.body.size()));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, get.body);
}

TEST_F(StablePage, GzipIsThePlainPageCompressedWhenAsked) {
  RawConnection c(port());
  c.Send(Get("/metrics"));
  const RawResponse plain = c.Read();
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("content-encoding"), "");
  EXPECT_EQ(plain.Header("vary"), "Accept-Encoding");

  struct Ask {
    std::string accept_encoding;
    bool gzip;
  };
  for (const Ask& ask : {Ask{"gzip", true}, Ask{"deflate, GZIP;q=0.5", true}, Ask{"*", true},
                         Ask{"gzip;q=0", false}, Ask{"identity", false},
                         Ask{"*, gzip;q=0", false}}) {
    SCOPED_TRACE("Accept-Encoding: " + ask.accept_encoding);
    c.Send(Get("/metrics", "Accept-Encoding: " + ask.accept_encoding + "\r\n"));
    const RawResponse r = c.Read();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("vary"), "Accept-Encoding");
    if (ask.gzip) {
      EXPECT_EQ(r.Header("content-encoding"), "gzip");
      EXPECT_LT(r.body.size(), plain.body.size() / 4);
      EXPECT_EQ(Gunzip(r.body), plain.body);
    } else {
      EXPECT_EQ(r.Header("content-encoding"), "");
      EXPECT_EQ(r.body, plain.body);
    }
  }
}

// ---- connections ----

// Scrapes on a new connection (from the loopback address `from`) and keeps
// it: the server holds it from then on.
std::unique_ptr<RawConnection> HeldConnection(int port, const std::string& from = {}) {
  auto c = std::make_unique<RawConnection>(port, 60s, 0, from);
  c->Send(Get("/metrics"));
  const RawResponse r = c->Read();
  if (r.status != 200) throw std::runtime_error("scrape: " + std::to_string(r.status));
  return c;
}

// From four addresses, as one address holds a quarter of the cap at most:
// forty connections that scraped once and stay open fill the cap. One more
// is served, and the one that finished its request longest ago (the first)
// is closed for it; every other is served on.
TEST(MetricsConnections, OnePastTheCapClosesTheConnectionLongestWithoutARequest) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  MetricsRunner host(dir, {"--interval", "0.2"}, MetricsRunner::Errors::kWithOutput);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(HeldConnection(host.port(), "127.0.0." + std::to_string(2 + i / 10)));
  }

  RawConnection past(host.port());
  past.Send(Get("/metrics"));
  EXPECT_EQ(past.Read().status, 200);
  EXPECT_TRUE(held.front()->ReadsEnd()) << "the oldest connection was kept";
  for (std::size_t i = 1; i < held.size(); ++i) {
    held[i]->Send(Get("/metrics"));
    ASSERT_EQ(held[i]->Read().status, 200) << "connection " << i;
  }
  const auto line = host.WaitForLine("to let 127.0.0.1 in");
  ASSERT_TRUE(line) << host.Output();
  EXPECT_NE(line->find("it closed one from 127.0.0.2 (idle, no request finished for "),
            std::string::npos)
      << *line;
}

// Forty connections that send nothing, from four other addresses, fill the
// cap; a scrape meanwhile is served at once (one of them closed for it), and
// the runner closes the rest at the first request's wait (10 s from their
// acceptance, not the 150 s a kept connection waits).
TEST(MetricsConnections, ConnectionsThatSendNothingAreClosedAtTheFirstRequestWait) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  MetricsRunner host(dir, {"--interval", "0.2"});
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<RawConnection>(host.port(), 60s, 0,
                                                   "127.0.0." + std::to_string(2 + i / 10)));
  }
  {
    RawConnection past(host.port());
    past.Send(Get("/metrics"));
    EXPECT_EQ(past.Read().status, 200);
  }
  for (auto& c : idle) ASSERT_TRUE(c->ReadsEnd()) << "an idle connection is still held";
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("40 idle connections closed %.2f s after they connected\n", waited);
  EXPECT_GE(waited, 10);
}

// Ten connections from each of four addresses fill the cap of 40, one kind
// of crowd at a time; scrapes from a fifth address are each answered 200
// within the 10 s a scrape is given, while the devices are polled on. The
// connections closed for them are counted by what they were doing and said
// in the runner's log. Guessers send wrong passwords as fast as they are
// answered, at a cost that keeps the password checks busy.
TEST(MetricsConnections, NoCrowdFromFourAddressesDeniesAScrapeFromAFifth) {
  struct Crowd {
    const char* reason;  // what the connections closed for a scrape are counted as
    bool tls;
    std::string opening;  // what each crowd connection sends, and then holds
    bool answered = false;  // the opening is a request, answered 401 for want of a password
    bool guessing = false;
    const char* or_reason = nullptr;  // also counted as this
  };
  const Crowd crowds[] = {
      {"idle", false, ""},
      // Counted as idle when its bytes wait unread in the server's loop (the
      // server's own test tells the two apart).
      {"partial_request", false, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc", false, false,
       "idle"},
      {"handshake", true, std::string("\x16\x03\x01\x02", 4)},
      {"unauthorized", false, Get("/metrics"), true},
      {"", false, "", false, true},
  };
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.guessing ? "guessers" : crowd.reason);
    ScratchDir dir;
    SimulatorProcess sim;
    WriteSite(dir, {{1, 7001, sim.port()}});
    std::string web = dir / "web.yml";
    if (crowd.tls) {
      web = WriteTlsBasicAuthConfig(dir);
    } else {
      dir.Write("web.yml", "basic_auth_users:\n  alice: '" +
                               Bcrypt("open sesame", crowd.guessing ? 10 : 4) + "'\n");
    }
    MetricsRunner host(dir, {"--interval", "0.2", "--web-config", web},
                       MetricsRunner::Errors::kWithOutput);
    HttpOptions scrape;
    scrape.from = "127.0.0.6";
    scrape.headers = {{"Authorization", Basic("alice", "open sesame")}};
    if (crowd.tls) scrape.ca_file = dir / "server.crt";

    std::vector<std::unique_ptr<RawConnection>> held;
    std::atomic<bool> guessing{crowd.guessing};
    std::vector<std::thread> guessers;
    for (int i = 0; i < 40; ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i / 10);
      if (crowd.guessing) {
        guessers.emplace_back([&, from, i] {
          for (int n = 0; guessing; ++n) {
            try {
              RawConnection c(host.port(), 30s, 0, from);
              c.Send(Get("/metrics", "Authorization: " +
                                         Basic("alice", std::to_string(i) + "-" +
                                                            std::to_string(n)) +
                                         "\r\n"));
              c.Read();
            } catch (const std::exception&) {
              // Refused past its address's share: at it again.
            }
          }
        });
        continue;
      }
      held.push_back(std::make_unique<RawConnection>(host.port(), 60s, 0, from));
      if (!crowd.opening.empty()) held.back()->Send(crowd.opening);
      if (crowd.answered) {
        ASSERT_EQ(held.back()->Read().status, 401);
      }
    }
    const std::size_t polled = host.CountLines(kPublished);
    for (int i = 0; i < 3; ++i) {
      const HttpResponse r = HttpGet(host.port(), "/metrics", scrape);
      EXPECT_EQ(r.status, 200) << "scrape " << i << ": " << r.error;
    }
    EXPECT_TRUE(host.WaitForLines(kPublished, polled + 5)) << "polling stopped";
    guessing = false;
    for (auto& t : guessers) t.join();
    if (crowd.guessing) continue;
    // One closed for each scrape; a page is shared for a second, so asked
    // until a page shows the kind. A failed scrape, or a page without the
    // kind's series, ends the asking: the checks below then fail.
    const std::size_t kinds = crowd.or_reason == nullptr ? 1 : 2;
    HttpResponse page;
    std::size_t series = 0;  // of the kinds, on the page
    double closed = 0;
    Eventually([&] {
      page = HttpGet(host.port(), "/metrics", scrape);
      const auto samples = ParseExposition(page.body);
      series = 0;
      closed = 0;
      for (const char* reason : {crowd.reason, crowd.or_reason}) {
        if (reason == nullptr) continue;
        for (const auto& sample :
             Select(samples, "kelvor_http_connections_shed_total", {{"reason", reason}})) {
          ++series;
          closed += sample.value;
        }
      }
      return page.status != 200 || series != kinds || closed >= 1;
    });
    ASSERT_EQ(page.status, 200) << page.error;
    ASSERT_EQ(series, kinds);
    EXPECT_GE(closed, 1) << "no connection closed was counted as " << crowd.reason;
    EXPECT_TRUE(host.WaitForLine("to let 127.0.0.6 in")) << host.Output();
  }
}

// A client that asks for many pages and reads none, with a small receive
// buffer so that the server's writes stall at once: the server resets it,
// and serves everyone else meanwhile.
TEST(MetricsConnections, AClientThatNeverReadsIsCutOffWhileOthersAreServed) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  MetricsRunner host(dir, {"--interval", "0.2"});
  // Pages with the registers of a record: some 66 kB each.
  ASSERT_TRUE(host.WaitForLines(kPublished, 2)) << host.Output();
  RawConnection stalled(host.port(), 60s, /*receive_buffer=*/4096);
  std::string requests;
  for (int i = 0; i < 400; ++i) requests += Get("/metrics");
  stalled.Send(requests);

  RawConnection other(host.port());
  other.Send(Get("/metrics"));
  EXPECT_EQ(other.Read().status, 200);

  // Without the cut-off the server would wait on it for ever: 400 pages of
  // 66 kB each are far more than the socket buffers hold.
  EXPECT_TRUE(stalled.WaitForEnd(120s)) << "the stalled client is still connected";

  other.Send(Get("/metrics"));
  EXPECT_EQ(other.Read().status, 200);
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

std::vector<int> SocketDescriptors(pid_t pid) {
  std::vector<int> found;
  for (const OpenDescriptor& d : OpenDescriptors(std::to_string(pid))) {
    if (d.target.rfind("socket:", 0) == 0) found.push_back(d.fd);
  }
  return found;
}

// 1,100 idle metrics connections: without care they would take every
// descriptor below FD_SETSIZE and the device's connection would land past
// it, where the Modbus library's select() cannot wait on it.
TEST(MetricsConnections, ElevenHundredIdleConnectionsLeaveTheDevicesTheirDescriptors) {
  constexpr int kIdle = 1100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kNeeded = FD_SETSIZE + kIdle + 200;
  if (limit.rlim_max < kNeeded) {
    GTEST_SKIP() << "the hard descriptor limit (" << limit.rlim_max << ") is below " << kNeeded;
  }
  // For this process's clients; the runner raises its own.
  if (limit.rlim_cur < kNeeded) {
    limit.rlim_cur = kNeeded;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  MetricsRunner host(dir, {"--interval", "0.1", "--metrics-max-connections", "2000"});
  ASSERT_TRUE(host.WaitForLines(kPublished, 1)) << host.Output();

  // From three addresses, each within its share (a quarter of the cap), and
  // each having asked once, so that the runner keeps them between requests.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 3);
    idle.push_back(std::make_unique<RawConnection>(host.port(), 60s, 0, from));
    idle.back()->Send("HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(idle.back()->Read(/*head=*/true).status, 200);
  }
  // Accepted once the runner holds them all: the listener and 1,100 more.
  std::vector<int> sockets;
  ASSERT_TRUE(Eventually([&] {
    sockets = SocketDescriptors(host.pid());
    return sockets.size() >= kIdle + 1u;
  })) << "the runner holds " << sockets.size() << " sockets";

  // Rounds go on, each with a connection to the device.
  const std::size_t before = host.CountLines(kPublished);
  ASSERT_TRUE(host.WaitForLines(kPublished, before + 3)) << host.Output();
  sockets = SocketDescriptors(host.pid());
  std::size_t low = 0;
  for (const int fd : sockets) low += fd < FD_SETSIZE ? 1 : 0;
  // At most the device's own connection lives below FD_SETSIZE.
  EXPECT_LE(low, 1u);
  EXPECT_GE(sockets.size() - low, kIdle + 1u);
  // And the idle ones are still served.
  idle.front()->Send(Get("/metrics"));
  EXPECT_EQ(idle.front()->Read().status, 200);
  EXPECT_EQ(host.Stop(), 0) << host.Output();
}

}  // namespace
