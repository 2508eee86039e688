// The metrics port's other paths, with the metrics server in this process:
// the page at /, /-/healthy, and /-/ready before and after the runner says
// every device is set up; GET and HEAD alike, and behind TLS and basic auth
// as /metrics is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/metrics_server.h"
#include "http/web_config.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "tools/basic_auth_client.h"
#include "tools/http_get.h"
#include "tools/tls_web_config.h"

namespace {

using kelvor::testing::ChildProcess;
using kelvor::testing::HttpGet;
using kelvor::testing::HttpOptions;
using kelvor::testing::HttpResponse;
using kelvor::testing::ScratchDir;
using kelvor::http::MetricsServer;
using kelvor::http::MetricsServerOptions;

constexpr char kPage[] = "kelvor_up 1\n";
// A version with characters HTML gives a meaning to: the page must show it
// as text.
constexpr char kVersion[] = "4.2.0-rc1<i>&\"";
constexpr char kPolicy[] = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";

int PortOf(const MetricsServer& server) {
  const std::string endpoint = server.endpoint();
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// The head and whatever follows it of a HEAD request's answer, read to the
// server's close: the body must be missing however long it says it is.
std::string Head(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: out of descriptors?");
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    const std::string request =
        "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, n);
    }
  }
  ::close(fd);
  return received;
}

struct Expected {
  std::string path;
  int status;
  std::string content_type;
  std::string body;  // the whole body, or for / a part of it
};

std::vector<Expected> Paths(bool ready) {
  const std::string text = "text/plain; charset=utf-8";
  return {
      {"/", 200, "text/html; charset=utf-8", ""},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", kPage},
      {"/-/healthy", 200, text, "Healthy\n"},
      {"/-/ready", ready ? 200 : 503, text,
       ready ? "Ready\n"
             : "zkm-host is still setting up its devices; /-/ready answers 200 once every "
               "device is set up: try again shortly\n"},
      {"/-/ready/", 404, text, "zkm-host serves its metrics at /metrics\n"},
      {"/health", 404, text, "zkm-host serves its metrics at /metrics\n"},
  };
}

void CheckAnswer(const Expected& e, const HttpResponse& r) {
  SCOPED_TRACE(e.path);
  ASSERT_EQ(r.status, e.status) << r.error << r.body;
  EXPECT_EQ(r.content_type, e.content_type);
  if (e.path != "/") {
    EXPECT_EQ(r.body, e.body);
    EXPECT_EQ(r.headers.count("content-security-policy"), 0u);
    return;
  }
  // Whole in itself: nothing fetched from elsewhere, and a policy that
  // forbids it should the page ever try.
  EXPECT_EQ(r.headers.count("content-security-policy"), 1u);
  if (r.headers.count("content-security-policy")) {
    EXPECT_EQ(r.headers.at("content-security-policy"), kPolicy);
  }
  for (const char* link : {"href=\"/metrics\"", "href=\"/-/healthy\"", "href=\"/-/ready\""}) {
    EXPECT_NE(r.body.find(link), std::string::npos) << link << " in\n" << r.body;
  }
  EXPECT_NE(r.body.find("zkm-host"), std::string::npos);
  EXPECT_NE(r.body.find("4.2.0-rc1&lt;i&gt;&amp;&quot;"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<i>"), std::string::npos) << r.body;
  for (const char* fetch : {"<script", "<link", "<img", "src=", "url(", "@import", "//"}) {
    EXPECT_EQ(r.body.find(fetch), std::string::npos) << fetch << " in\n" << r.body;
  }
}

TEST(MetricsPages, EachPathAnswersGetAndHeadBeforeAndOnceTheDevicesAreSetUp) {
  MetricsServerOptions options;
  options.version = kVersion;
  MetricsServer server("127.0.0.1", 0, options);
  server.Start([] { return std::string(kPage); });
  const int port = PortOf(server);
  for (const bool ready : {false, true}) {
    SCOPED_TRACE(ready ? "ready" : "setting up");
    if (ready) server.SetReady();
    for (const Expected& e : Paths(ready)) {
      const HttpResponse got = HttpGet(port, e.path);
      CheckAnswer(e, got);
      // HEAD: the same status and length, and no body.
      const std::string head = Head(port, e.path);
      const std::size_t end = head.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << e.path << ": " << head;
      EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 " + std::to_string(e.status)), 0) << head;
      if (e.status != 404) {  // a 404 carries its text, as it always has
        EXPECT_EQ(head.size(), end + 4) << e.path << ": " << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(got.body.size()) + "\r\n"),
                  std::string::npos)
            << e.path << ": " << head;
      }
    }
  }
}

// The other methods are refused at the new paths as at /metrics.
TEST(MetricsPages, OtherMethodsAreRefusedAtEveryPath) {
  MetricsServer server("127.0.0.1", 0);
  server.Start([] { return std::string(kPage); });
  server.SetReady();
  for (const char* path : {"/", "/-/healthy", "/-/ready"}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(PortOf(server)));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = std::string("DELETE ") + path +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string received;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, n);
    ::close(fd);
    EXPECT_EQ(received.compare(0, 12, "HTTP/1.1 405"), 0) << path << ": " << received;
    EXPECT_NE(received.find("Allow: GET, HEAD\r\n"), std::string::npos) << received;
  }
}

// Behind TLS and basic auth every path asks for the password as /metrics
// does, and answers as over plain HTTP once it is given.
TEST(MetricsPages, TlsAndBasicAuthGuardEveryPath) {
  ScratchDir dir;
  const kelvor::http::WebConfig web = kelvor::http::ReadWebConfig(WriteTlsBasicAuthConfig(dir));
  MetricsServerOptions options;
  options.web = &web;
  options.version = kVersion;
  MetricsServer server("127.0.0.1", 0, options);
  server.Start([] { return std::string(kPage); });
  server.SetReady();
  ASSERT_EQ(server.scheme(), "https");

  HttpOptions anonymous;
  anonymous.ca_file = dir / "server.crt";
  HttpOptions wrong = anonymous;
  wrong.headers = {{"Authorization", Basic("alice", "open barley")}};
  HttpOptions alice = anonymous;
  alice.headers = {{"Authorization", Basic("alice", "open sesame")}};
  for (const Expected& e : Paths(/*ready=*/true)) {
    SCOPED_TRACE(e.path);
    for (const HttpOptions* refused : {&anonymous, &wrong}) {
      const HttpResponse r = HttpGet(PortOf(server), e.path, *refused);
      EXPECT_EQ(r.status, 401) << r.error << r.body;
      EXPECT_EQ(r.headers.count("content-security-policy"), 0u);
      EXPECT_EQ(r.body.find("Healthy"), std::string::npos);
    }
    CheckAnswer(e, HttpGet(PortOf(server), e.path, alice));
  }
}

}  // namespace
