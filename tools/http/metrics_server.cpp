// The accept loop, the page the scrapes share and the server's own thread;
// each connection is a session (session.cpp).
#include "http/metrics_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/descriptors.h"
#include "common/errors.h"
#include "http/server.h"
#include "http/session.h"
#include "http/tls.h"
#include "http/web_config.h"

namespace zkm_host {

namespace metrics_http {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Scrapes within this time of a rendering share its page; a page no scrape
// asked for in this time is let go.
constexpr auto kPageLifetime = 1s;
// Connections accepted in one go before other work gets its turn.
constexpr int kAcceptBurst = 64;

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

Refusal Server::Admission(const Load& load) const {
  if (held_ >= max_connections_) return Refusal::kCap;
  if (load.held >= address_share_) return Refusal::kShare;
  return Refusal::kNone;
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
  const auto found = loads_.find(client);
  const Load load = found != loads_.end() ? found->second : Load();
  const Refusal refusal = Admission(load);
  if (refusal != Refusal::kNone &&
      (rejecting_ >= max_connections_ || load.refused >= address_share_)) {
    return;
  }
  StartSession(*this, client, refusal, std::move(socket), tls);
}

}  // namespace metrics_http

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
  metrics_http::Server server;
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

std::string MetricsServer::scheme() const { return impl_->server.https ? "https" : "http"; }

void MetricsServer::Reload(const WebConfig& web) {
  // Certificates and keys are loaded here, on the caller's thread, so a
  // file that cannot be used is reported to it and nothing changes.
  metrics_http::Security security = metrics_http::Security::From(&web);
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
                          metrics_http::PageRoute pages) {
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

}  // namespace zkm_host
