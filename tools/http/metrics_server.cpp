// The accept loop, the page the scrapes share and the server's own thread;
// each connection is a session (session.cpp).
#include "http/metrics_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/descriptors.h"
#include "common/errors.h"
#include "common/plural.h"
#include "http/server.h"
#include "http/session.h"
#include "http/tls.h"
#include "http/web_config.h"

namespace kelvor::http {

using common::MoveAboveSelectRange;
using common::Plural;
using common::RunnerError;

const char* ShedLabel(Shed why) {
  switch (why) {
    case Shed::kIdle: return "idle";
    case Shed::kPartialRequest: return "partial_request";
    case Shed::kHandshake: return "handshake";
    case Shed::kPasswordCheck: return "password_check";
    case Shed::kUnauthorized: return "unauthorized";
    case Shed::kClosing: return "closing";
    case Shed::kFull: return "full";
    case Shed::kAddressShare: return "address_share";
    case Shed::kOverflow: return "overflow";
  }
  return "";
}

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Scrapes within this time of a rendering share its page; a page no scrape
// asked for in this time is let go.
constexpr auto kPageLifetime = 1s;
// Connections accepted in one go before other work gets its turn.
constexpr int kAcceptBurst = 64;
// Connections closed or refused are said with the clients holding the most
// connections, this many of them.
constexpr std::size_t kHoldersShown = 5;

// As the runner's log says a reason.
const char* ShedText(Shed why) {
  switch (why) {
    case Shed::kIdle: return "idle";
    case Shed::kPartialRequest: return "part of a request";
    case Shed::kHandshake: return "TLS handshake not finished";
    case Shed::kPasswordCheck: return "password not checked yet";
    case Shed::kUnauthorized: return "password refused";
    case Shed::kClosing: return "closing";
    case Shed::kFull: return "every connection being answered";
    case Shed::kAddressShare: return "past its client's share";
    case Shed::kOverflow: return "too many refused at once";
  }
  return "";
}

// A page can be tens of megabytes: when the last connection lets go of it,
// the allocator is asked to give the free memory back to the system.
void ReleasePage(Page* page) {
  delete page;
  ::malloc_trim(0);
}

}  // namespace

Address ClientOf(const Address& peer) {
  if (!peer.is_v6()) return peer;
  const net::ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6);
  net::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes);
}

std::string ShowClient(const Address& client) {
  return client.is_v6() ? client.to_string() + "/64" : client.to_string();
}

Security Security::From(const WebConfig* web) {
  Security s;
  s.auth = std::make_shared<BasicAuth>(web != nullptr ? web->users
                                                      : std::map<std::string, std::string>());
  if (web != nullptr && web->tls) s.tls = MakeTlsContext(*web);
  if (web != nullptr) {
    for (const auto& [name, value] : web->headers) s.headers += name + ": " + value + "\r\n";
  }
  return s;
}

Server::Server(const MetricsServerOptions& options)
    : first_request_wait(options.first_request_wait),
      say(options.say),
      say_every(options.say_every),
      max_connections_(options.max_connections),
      address_share_((options.max_connections + kAddressShareDivisor - 1) / kAddressShareDivisor),
      version(options.version) {
  Use(Security::From(options.web));
}

void Server::Use(Security security) {
  https = security.tls != nullptr;
  auth = std::move(security.auth);
  tls = std::move(security.tls);
  headers = std::move(security.headers);
}

std::shared_ptr<Page> Server::CurrentPage() {
  const auto now = Clock::now();
  if (page_ && now - rendered_ < kPageLifetime) return page_;
  page_.reset();  // let go of the old one before making the new one
  page_ = std::shared_ptr<Page>(new Page{render(), std::nullopt}, ReleasePage);
  rendered_ = Clock::now();
  page_expiry.expires_at(rendered_ + kPageLifetime);
  page_expiry.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && Clock::now() - rendered_ >= kPageLifetime) page_.reset();
  });
  return page_;
}

// Accepts with accept4 rather than through the acceptor, so that each
// connection is close-on-exec from the start and can be moved above the
// select() range before anything else sees it.
void Server::Accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec == net::error::operation_aborted) return;
    if (ec) return AcceptSoon();
    for (int i = 0; i < kAcceptBurst; ++i) {
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        Admit(MoveAboveSelectRange(fd));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: the connection stays in the backlog.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        return AcceptSoon();
      }
      // Anything else concerns that one connection (it was reset, say).
    }
    Accept();
  });
}

// Tries again shortly rather than spin on a listener that stays readable.
void Server::AcceptSoon() {
  retry.expires_after(100ms);
  retry.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) Accept();
  });
}

void Server::Count(const Address& client, bool refused, int change) {
  Load& load = loads_[client];
  (refused ? rejecting_ : held_) += change;
  (refused ? load.refused : load.held) += change;
  if (load.held == 0 && load.refused == 0) loads_.erase(client);
}

Refusal Server::Admission(const Address& client) const {
  const auto found = loads_.find(client);
  const std::size_t held = found != loads_.end() ? found->second.held : 0;
  if (held >= address_share_) return Refusal::kShare;
  if (held_ >= max_connections_) return Refusal::kCap;
  return Refusal::kNone;
}

// The one closed is taken from the client holding the most connections, and
// never from one that would then hold fewer than the newcomer's client: a
// crowd whose connections reconnect as soon as they are closed then closes
// its own, not a scraper's that waits for its password check.
bool Server::CloseOneFor(const Address& newcomer) {
  const auto held_by = [this](const Address& client) -> std::size_t {
    const auto found = loads_.find(client);
    return found != loads_.end() ? found->second.held : 0;
  };
  const std::size_t least = held_by(newcomer) + 1;
  Held* oldest = nullptr;
  std::size_t most = 0;
  Shed why{};
  for (Held* held : seats_) {
    const std::optional<Shed> closable = held->Closable();
    const std::size_t holds = held_by(held->client);
    if (!closable || holds < least) continue;
    if (oldest == nullptr || holds > most || (holds == most && held->since < oldest->since)) {
      oldest = held;
      most = holds;
      why = *closable;
    }
  }
  if (oldest == nullptr) return false;
  const double quiet = std::chrono::duration<double>(Clock::now() - oldest->since).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", quiet);
  const std::string line = "the metrics server holds " + std::to_string(max_connections_) +
                           " connections, the most it may: it closed one from " +
                           ShowClient(oldest->client) + " (" + ShedText(why) +
                           ", no request finished for " + seconds + " s) to let " +
                           ShowClient(newcomer) + " in";
  oldest->Close();
  Note(why, line);
  return true;
}

// The first closing or refusal is said at once; those of the minute after
// it, in one line when that minute is over, and so on while they go on.
void Server::Note(Shed why, const std::string& first) {
  ++shed[static_cast<std::size_t>(why)];
  if (!say) return;
  if (said_lately_) {
    ++unsaid_[static_cast<std::size_t>(why)];
    return;
  }
  say(first + "; " + Holders() +
      " (counted in kelvor_http_connections_shed_total, and said again at most once a minute)");
  said_lately_ = true;
  SayLater();
}

void Server::SayLater() {
  said_timer.expires_after(say_every);
  said_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    std::uint64_t closed = 0, refused = 0;
    std::string closed_by, refused_by;
    for (std::size_t i = 0; i < kShedReasons; ++i) {
      if (unsaid_[i] == 0) continue;
      const Shed why = static_cast<Shed>(i);
      const bool refusal = why == Shed::kFull || why == Shed::kAddressShare ||
                           why == Shed::kOverflow;
      (refusal ? refused : closed) += unsaid_[i];
      std::string& by = refusal ? refused_by : closed_by;
      by += (by.empty() ? "" : ", ") + std::string(ShedText(why)) + " " +
            std::to_string(unsaid_[i]);
    }
    unsaid_.fill(0);
    if (closed + refused == 0) {
      said_lately_ = false;
      return;
    }
    std::string line = "the metrics server, since its last line:";
    if (closed > 0) {
      line += " closed " + Plural(closed, "connection", "connections") + " to let new ones in (" +
              closed_by + ")";
    }
    if (refused > 0) {
      line += std::string(closed > 0 ? " and" : "") + " refused " + std::to_string(refused) +
              " (" + refused_by + ")";
    }
    say(line + "; " + Holders());
    SayLater();
  });
}

// "it holds 40 connections, most from 127.0.0.2 (10), 127.0.0.3 (10), ..."
std::string Server::Holders() const {
  std::vector<std::pair<std::size_t, Address>> by_client;
  for (const auto& [client, load] : loads_) {
    if (load.held > 0) by_client.emplace_back(load.held, client);
  }
  std::sort(by_client.begin(), by_client.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text = "it holds " + Plural(held_, "connection", "connections");
  for (std::size_t i = 0; i < by_client.size() && i < kHoldersShown; ++i) {
    text += (i == 0 ? ", most from " : ", ") + ShowClient(by_client[i].second) + " (" +
            std::to_string(by_client[i].first) + ")";
  }
  if (by_client.size() > kHoldersShown) text += ", ...";
  return text;
}

// What is refused costs no more than its 503: no handshake past it, no
// password check. Refusals are capped like connections, and so is each
// client's part of them; past that a connection is closed at once.
void Server::Admit(int fd) {
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  const Address client = ClientOf(peer.address());
  Refusal refusal = Admission(client);
  if (refusal == Refusal::kCap && CloseOneFor(client)) refusal = Admission(client);
  if (refusal != Refusal::kNone) {
    const auto found = loads_.find(client);
    const std::size_t refusing = found != loads_.end() ? found->second.refused : 0;
    const std::string who = ShowClient(client);
    if (rejecting_ >= max_connections_ || refusing >= address_share_) {
      Note(Shed::kOverflow, "the metrics server closed a connection from " + who +
                                " unanswered: it is answering " + std::to_string(rejecting_) +
                                " refused connections already");
      return;
    }
    if (refusal == Refusal::kCap) {
      Note(Shed::kFull, "the metrics server answered a connection from " + who +
                            " 503: it holds " + std::to_string(max_connections_) +
                            " connections, the most it may, and every one is being answered");
    } else {
      Note(Shed::kAddressShare,
           "the metrics server answered a connection from " + who + " 503: that client holds " +
               std::to_string(address_share_) + " connections, its share of the " +
               std::to_string(max_connections_));
    }
  }
  StartSession(*this, client, refusal, std::move(socket), tls);
}

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string Show(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

}  // namespace

struct MetricsServer::Impl {
  explicit Impl(const MetricsServerOptions& options) : server(options) {}
  Server server;
  std::thread thread;
};

MetricsServer::MetricsServer(const std::string& address, std::uint16_t port,
                             const MetricsServerOptions& options)
    : impl_(std::make_unique<Impl>(options)) {
  const std::string shown =
      (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
      std::to_string(port);
  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(address, ec);
  if (ec) throw RunnerError("cannot serve the metrics at " + shown + ": " + ec.message());
  const tcp::endpoint endpoint(ip, port);
  auto check = [&](const char* step) {
    if (ec) {
      throw RunnerError("cannot serve the metrics at " + shown + ": " + step + ": " +
                        ec.message());
    }
  };
  tcp::acceptor& acceptor = impl_->server.acceptor;
  // Made here, so that it is close-on-exec and above the select() range
  // before it is handed to the acceptor.
  const int fd = MoveAboveSelectRange(
      ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) ec.assign(errno, boost::system::system_category());
  check("socket");
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) ::close(fd);
  check("socket");
  // Restarting the runner must not wait for the last run's closed connections.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  check("setsockopt");
  acceptor.bind(endpoint, ec);
  check("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  check("listen");
}

MetricsServer::~MetricsServer() {
  impl_->server.io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void MetricsServer::SetReady() { impl_->server.ready = true; }

std::vector<std::pair<std::string, std::uint64_t>> MetricsServer::ShedCounts() const {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (std::size_t i = 0; i < kShedReasons; ++i) {
    counts.emplace_back(ShedLabel(static_cast<Shed>(i)), impl_->server.shed[i].load());
  }
  return counts;
}

std::string MetricsServer::scheme() const { return impl_->server.https ? "https" : "http"; }

void MetricsServer::Reload(const WebConfig& web) {
  // Certificates and keys are loaded here, on the caller's thread, so a
  // file that cannot be used is reported to it and nothing changes.
  Security security = Security::From(&web);
  if (!impl_->thread.joinable()) {  // not serving yet: nothing else uses it
    impl_->server.Use(std::move(security));
    return;
  }
  std::promise<void> done;
  auto used = done.get_future();
  net::post(impl_->server.io, [this, &security, &done] {
    impl_->server.Use(std::move(security));
    done.set_value();
  });
  used.wait();
}

std::string MetricsServer::endpoint() const {
  boost::system::error_code ec;
  return Show(impl_->server.acceptor.local_endpoint(ec));
}

void MetricsServer::Start(std::function<std::string()> render,
                          PageRoute pages) {
  impl_->server.render = std::move(render);
  impl_->server.pages = std::move(pages);
  impl_->server.Accept();
  impl_->thread = std::thread([server = &impl_->server] {
    for (;;) {
      try {
        server->io.run();
        return;
      } catch (const std::exception&) {
        // An answer that could not be made (out of memory): that
        // connection is dropped, the others are served on.
      }
    }
  });
}

}  // namespace kelvor::http
