// What the metrics server's connections share, all on the server's one
// thread: the listener, the page the scrapes share, the cap on connections
// and each client address's share of it, the connections held and which one
// goes to let a new one in, TLS and basic auth, and the password checks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/answer.h"
#include "http/basic_auth.h"
#include "http/metrics_server.h"
#include "http/verifier.h"
#include "http/web_config.h"

namespace kelvor::http {

using Clock = std::chrono::steady_clock;
using Address = boost::asio::ip::address;

// Why a connection is answered 503 and closed: the server holds as many as
// it may, or the connection's client holds its share of them.
enum class Refusal { kNone, kCap, kShare };

// A connection held, as the server sees it when the cap is reached and one
// must go so that a new one can be served.
class Held {
 public:
  Held(const Address& client, Clock::time_point since) : client(client), since(since) {}
  virtual ~Held() = default;
  // Why it may be closed now (what it is doing), or none while its request
  // is being answered.
  virtual std::optional<Shed> Closable() = 0;
  virtual void Close() = 0;

  const Address client;
  // Its acceptance, or the end of the last answer it took that was not a
  // refusal: a connection that goes longest without this is closed first.
  Clock::time_point since;
};

// The client a connection counts against: its IPv4 address, or the /64 of
// its IPv6 address (what one site is given, every address of it one
// client's to pick from). An IPv4 address mapped into IPv6 is the IPv4 one.
Address ClientOf(const Address& peer);
// "192.0.2.7", "2001:db8:1:2::/64".
std::string ShowClient(const Address& client);

// TLS and basic auth as one web configuration file sets them; made whole
// before it replaces the one in use, so a file that cannot be used changes
// nothing.
struct Security {
  std::shared_ptr<BasicAuth> auth;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::string headers;  // "Name: value\r\n" each, added to every answer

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

  // Connections count against the cap from their acceptance to their close,
  // and against their client's share of it; those refused (answered 503)
  // against a second cap of the same size, and a second share.
  void Count(const Address& client, bool refused, int change);
  // Held connections (not those refused) are seated from their acceptance
  // to their close.
  void Seat(Held* held) { seats_.insert(held); }
  void Unseat(Held* held) { seats_.erase(held); }
  std::size_t max_connections() const { return max_connections_; }
  std::size_t address_share() const { return address_share_; }

  // Waits for connections and serves each; on the server's thread (or
  // before it runs).
  void Accept();

  std::function<std::string()> render;
  // The runner's own pages (its status), made for each request.
  PageRoute pages;
  // A new connection's first request must have come whole by then.
  const Clock::duration first_request_wait;
  // Connections closed or refused, by why (Shed); read from any thread.
  std::array<std::atomic<std::uint64_t>, kShedReasons> shed{};
  // Tells the runner's log of them, at most once a minute.
  std::function<void(const std::string&)> say;
  const Clock::duration say_every;

 private:
  struct Load {
    std::size_t held = 0;
    std::size_t refused = 0;
  };
  const std::size_t max_connections_;
  const std::size_t address_share_;
  std::size_t held_ = 0;
  std::size_t rejecting_ = 0;
  std::map<Address, Load> loads_;  // clients with a connection
  std::set<Held*> seats_;
  // Said since the last line about them, and whether the minute since that
  // line is still running.
  std::array<std::uint64_t, kShedReasons> unsaid_{};
  bool said_lately_ = false;
  std::shared_ptr<Page> page_;
  Clock::time_point rendered_;

 public:
  // Replaced whole by Use(); read on the server's thread only.
  std::shared_ptr<BasicAuth> auth;
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string headers;
  std::atomic<bool> https{false};
  // Set once every device is set up, from the runner's thread.
  std::atomic<bool> ready{false};
  const std::string version;  // the runner's, for the page at /
  // Declared after what the sessions touch when they go, which the
  // io_context's destruction may do.
  boost::asio::io_context io{1};
  boost::asio::steady_timer page_expiry{io};
  boost::asio::ip::tcp::acceptor acceptor{io};
  boost::asio::steady_timer retry{io};
  boost::asio::steady_timer said_timer{io};
  // After the io_context, so that a connection waiting for its check goes
  // while the io_context is there.
  Verifier verifier{io};

 private:
  void AcceptSoon();
  void Admit(int fd);
  Refusal Admission(const Address& client) const;
  // Closes the held connection that has gone longest without finishing a
  // request, of the client holding the most, unless every one is being
  // answered; to let `newcomer` in.
  bool CloseOneFor(const Address& newcomer);
  // Counts `why`, and says it (the first of a minute at once, the rest in
  // one line when the minute is over). `first`: the line for the first.
  void Note(Shed why, const std::string& first);
  void SayLater();
  std::string Holders() const;
};

}  // namespace kelvor::http
