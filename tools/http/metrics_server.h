// The HTTP endpoint of `zkm-host --metrics`: GET (or HEAD) /metrics answers
// with the exposition of the devices' metrics, from a thread of its own; /
// and the other pages the runner makes of itself (its status) with those,
// or without them with a page that links to /metrics; /-/healthy and
// /-/ready with the runner's health and readiness, for probes and load
// balancers. Every other path gets
// 404, every other method 405, a request that is not HTTP/1.x its 4xx or
// 505.
//
// Meant to be reachable from a plant network: it holds a bounded number of
// connections, all above the descriptors the devices' Modbus library can
// wait on, and gives one client address a share of them only; with every
// place taken, the connection that has gone longest without finishing a
// request is closed to let a new one in, so a scraper that sends its
// request at once is served whoever holds the others; every scrape
// in a short period shares one rendered page (and one gzipped copy of it),
// so a connection costs its socket and a few buffers, not a page; and a
// client that stops reading, or sends no request, is cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/answer.h"

namespace kelvor::http {

struct WebConfig;

// Connections held at once unless told otherwise: node_exporter's default.
inline constexpr std::size_t kDefaultMaxConnections = 40;
// One client address holds at most this part of the connections (a quarter,
// rounded up: 10 of the default 40), so that connections from one address,
// idle or guessing passwords, cannot keep a scraper elsewhere out.
inline constexpr std::size_t kAddressShareDivisor = 4;
// A new connection's first request (its TLS handshake included) must have
// come whole within this time of its acceptance; the wait between requests
// of a kept connection is longer, a scrape interval.
inline constexpr std::chrono::seconds kFirstRequestWait{10};

// Why the server closed or refused a connection. With every place taken, the
// connection that has gone longest without finishing a request is closed to
// let a new one in: one that sent nothing yet (kIdle), part of a request
// (kPartialRequest), or did not finish its TLS handshake (kHandshake); one
// whose password is waiting to be checked (kPasswordCheck) or was refused
// (kUnauthorized); one already closing after its last answer (kClosing).
// When every connection is being answered, a new one is answered 503 (kFull);
// so is one past its client's share (kAddressShare); and past as many
// refusals as connections, one is closed unanswered (kOverflow).
enum class Shed {
  kIdle,
  kPartialRequest,
  kHandshake,
  kPasswordCheck,
  kUnauthorized,
  kClosing,
  kFull,
  kAddressShare,
  kOverflow,
};
inline constexpr std::size_t kShedReasons = 9;
// Its value of the reason label: "partial_request".
const char* ShedLabel(Shed why);

struct MetricsServerOptions {
  // Connections held at once; one more is let in by closing one (Shed), or
  // answered 503 while every one is being answered.
  std::size_t max_connections = kDefaultMaxConnections;
  std::chrono::milliseconds first_request_wait = kFirstRequestWait;
  // TLS and basic auth, when given (--web-config); read by the constructor.
  const WebConfig* web = nullptr;
  // The runner's version, shown on the page at /.
  std::string version;
  // Told of connections closed or refused (Shed), on the server's thread:
  // the first at once, those after it in one line per `say_every`.
  std::function<void(const std::string&)> say;
  std::chrono::milliseconds say_every = std::chrono::minutes(1);
};

class MetricsServer {
 public:
  // Binds and listens at once, so a port in use is reported before any
  // device is polled. Throws RunnerError naming the address when it cannot,
  // or the web configuration file when its certificate or key cannot be used.
  MetricsServer(const std::string& address, std::uint16_t port,
                const MetricsServerOptions& options = {});
  // Stops serving, closes every connection and joins the thread; a password
  // check in progress is not waited for.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The address bound, "127.0.0.1:9900" or "[::1]:9900" (the port picked
  // when 0 was asked for).
  std::string endpoint() const;
  // "https" with TLS, else "http".
  std::string scheme() const;

  // Starts answering requests, calling `render` on the server's thread when
  // a scrape finds no page recent enough to share, and `pages` for the
  // runner's own pages (answer.h). Connections made since the constructor
  // are served now.
  void Start(std::function<std::string()> render, PageRoute pages = {});

  // Every device is set up: /-/ready answers 200 from now on. From any
  // thread.
  void SetReady();

  // Connections closed or refused so far, by why (Shed), with their labels;
  // from any thread.
  std::vector<std::pair<std::string, std::uint64_t>> ShedCounts() const;

  // Takes TLS and basic auth from `web` (a web configuration file read
  // again): new connections use its certificate, every request from now on
  // its users. Throws RunnerError naming the file when its certificate or
  // key cannot be used; then the server goes on as it was. Not to be called
  // from the server's own thread (a render).
  void Reload(const WebConfig& web);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvor::http
