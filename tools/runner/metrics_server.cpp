// Boost.Beast over Boost.Asio, header-only from the Boost headers the
// project already builds with: no new run-time library on the units. Kept to
// this one translation unit, which is the only one that pays its compile time.
#include "metrics_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "errors.h"

namespace zkm_host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Between scrapes a connection waits for the next request longer than
// Prometheus' default scrape interval (1 min), so scrapers keep their
// connection; a client that takes no answer for half a minute is cut off.
// Either way a stalled client cannot hold a connection for ever.
constexpr auto kRequestWait = std::chrono::seconds(150);
constexpr auto kAnswerWait = std::chrono::seconds(30);
// A scrape request is a request line and a few headers.
constexpr std::uint32_t kRequestLimit = 16 * 1024;

std::string Show(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

// One client connection: reads a request, writes its answer, and reads the
// next while the client keeps the connection alive. All on the server's one
// thread; a client that is slow to send or to read only waits for its own
// socket, never for the others or for the rounds.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const std::function<std::string()>& render)
      : stream_(std::move(socket)), render_(render) {}

  void Read() {
    parser_.emplace();
    parser_->header_limit(kRequestLimit);
    parser_->body_limit(kRequestLimit);
    stream_.expires_after(kRequestWait);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->Answer(self->parser_->get());
                       // Otherwise the client closed, timed out or sent no HTTP: the
                       // session ends and the socket closes with it.
                     });
  }

 private:
  void Answer(const http::request<http::string_body>& request) {
    response_ = {};
    response_.version(request.version());
    response_.keep_alive(request.keep_alive());
    response_.set(http::field::server, "zkm-host");
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method() != http::verb::get) {
      response_.result(http::status::method_not_allowed);
      response_.set(http::field::allow, "GET");
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "zkm-host answers GET /metrics only\n";
    } else if (path != "/metrics") {
      response_.result(http::status::not_found);
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "zkm-host serves its metrics at /metrics\n";
    } else {
      response_.result(http::status::ok);
      response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      response_.body() = render_();
    }
    response_.prepare_payload();
    stream_.expires_after(kAnswerWait);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (self->response_.keep_alive()) {
                          self->Read();
                        } else {
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
                        }
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  const std::function<std::string()>& render_;  // the server's, which outlives every session
};

}  // namespace

struct MetricsServer::Impl {
  // Declared first, so it outlives the sessions the io_context destroys.
  std::function<std::string()> render;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::thread thread;

  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        std::make_shared<Session>(std::move(socket), render)->Read();
        Accept();
        return;
      }
      // Out of descriptors, most likely: try again shortly rather than spin.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
    });
  }
};

MetricsServer::MetricsServer(const std::string& address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  const std::string shown =
      (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
      std::to_string(port);
  beast::error_code ec;
  const net::ip::address ip = net::ip::make_address(address, ec);
  if (ec) throw RunnerError("cannot serve the metrics at " + shown + ": " + ec.message());
  const tcp::endpoint endpoint(ip, port);
  auto check = [&](const char* step) {
    if (ec) {
      throw RunnerError("cannot serve the metrics at " + shown + ": " + step + ": " +
                        ec.message());
    }
  };
  impl_->acceptor.open(endpoint.protocol(), ec);
  check("socket");
  // Restarting the runner must not wait for the last run's closed connections.
  impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  check("setsockopt");
  impl_->acceptor.bind(endpoint, ec);
  check("bind");
  impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  check("listen");
}

MetricsServer::~MetricsServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string MetricsServer::endpoint() const {
  beast::error_code ec;
  return Show(impl_->acceptor.local_endpoint(ec));
}

void MetricsServer::Start(std::function<std::string()> render) {
  impl_->render = std::move(render);
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception&) {
        // An answer that could not be made (out of memory): that
        // connection is dropped, the others are served on.
      }
    }
  });
}

}  // namespace zkm_host
