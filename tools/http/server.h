// What the metrics server's connections share, all on the server's one
// thread: the listener, the page the scrapes share, the cap on connections,
// TLS and basic auth, and the thread that checks passwords.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/answer.h"
#include "http/basic_auth.h"
#include "http/metrics_server.h"
#include "http/web_config.h"

namespace zkm_host::metrics_http {

using Clock = std::chrono::steady_clock;

// TLS and basic auth as one web configuration file sets them; made whole
// before it replaces the one in use, so a file that cannot be used changes
// nothing.
struct Security {
  std::shared_ptr<BasicAuth> auth;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP

  // `web` null: plain HTTP for everyone.
  static Security From(const WebConfig* web);
};

class Server {
 public:
  explicit Server(const MetricsServerOptions& options);

  // On the server's thread (or before it runs). Connections already made
  // keep the TLS context they were accepted with; the next request on any
  // connection is checked against the users of `security`.
  void Use(Security security);

  // The page to answer a scrape with: the current one while it is recent,
  // else a new rendering. Throws what `render` throws.
  std::shared_ptr<Page> CurrentPage();

  // Connections count against the cap from their acceptance to their close;
  // those past the cap (answered 503) against a second cap of the same size.
  bool HasRoom() const { return held_ < max_connections_; }
  bool CanReject() const { return rejecting_ < max_connections_; }
  void Count(bool over_cap, int change) { (over_cap ? rejecting_ : held_) += change; }
  std::size_t max_connections() const { return max_connections_; }

  // Checks `credentials` on the verifying thread, then calls
  // done(credentials, passed) on the server's thread.
  // The users are those in use when the check was asked for; a reload in
  // between does not change them under the verifying thread.
  template <class Done>
  void Verify(BasicAuth::Credentials credentials, Done done) {
    boost::asio::post(verifier, [this, users = auth, c = std::move(credentials),
                                 done = std::move(done)]() mutable {
      const bool passed = users->Verify(c);
      boost::asio::post(io, [c = std::move(c), done = std::move(done), passed]() mutable {
        done(std::move(c), passed);
      });
    });
  }

  // Waits for connections and serves each; on the server's thread (or
  // before it runs).
  void Accept();

  std::function<std::string()> render;

 private:
  const std::size_t max_connections_;
  std::size_t held_ = 0;
  std::size_t rejecting_ = 0;
  std::shared_ptr<Page> page_;
  Clock::time_point rendered_;

 public:
  // Replaced whole by Use(); read on the server's thread only.
  std::shared_ptr<BasicAuth> auth;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::atomic<bool> https{false};
  // Declared after what the sessions touch when they go, which the
  // io_context's destruction may do.
  boost::asio::io_context io{1};
  boost::asio::steady_timer page_expiry{io};
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer retry{io};
  // After the io_context, so that a verification still queued when the
  // server stops goes (with its connection) while the io_context is there.
  boost::asio::thread_pool verifier{1};

 private:
  void AcceptSoon();
  void Admit(int fd);
};

}  // namespace zkm_host::metrics_http
