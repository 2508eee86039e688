// What the metrics server answers a request with, made from the request and
// the page to serve: no socket, so each answer can be checked on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kelvor::http {

inline constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";

// One rendered exposition, shared by every scrape while it is recent, with
// its gzipped copy made on the first scrape that asks for it.
struct Page {
  std::string text;
  std::optional<std::string> gzip;
};

// What a connection answers one request with.
struct Answer {
  int status = 200;
  const char* content_type = kTextType;
  std::vector<std::pair<const char*, std::string>> fields;
  std::string text;                // a short body of the answer's own
  std::shared_ptr<Page> page;      // or a shared page, which `body` points into
  const std::string* body = nullptr;
  bool head = false;               // HEAD: the body's length, not the body
  bool close = false;
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// A page the runner makes of itself for a request (its status pages), on
// the server's thread.
struct OwnPage {
  int status = 200;
  const char* content_type = "text/html; charset=utf-8";
  std::string body;
  std::string policy;  // its Content-Security-Policy; none when empty
};

// The runner's own page at `path`; none for a path it does not serve,
// which the server then answers as it does without one.
using PageRoute = std::function<std::optional<OwnPage>(std::string_view path)>;

// What a connection is in when a request of it is answered.
struct Connection {
  // Past the cap on connections: every request is answered 503.
  bool over_cap = false;
  std::size_t max_connections = 0;
  // Past its client's share of the connections: every request is answered
  // 503 too.
  bool over_share = false;
  std::size_t address_share = 0;
  std::string client;  // as ShowClient says it
};

// What the runner has told the server of itself.
struct RunnerState {
  // Every device is set up: /-/ready answers 200, else 503.
  bool ready = false;
  // The runner's version, for the page at /.
  std::string version;
  // The runner's own pages, asked before any path but /metrics and /-/;
  // none or empty: / is the page with the version and links.
  const PageRoute* pages = nullptr;
};

// The answer to a request that was read whole (HTTP/1.0 or HTTP/1.1) and,
// where basic auth is on, passed it. GET and HEAD are answered at /metrics,
// / (a page with the version and links), /-/healthy (200 while the runner
// runs) and /-/ready (200 once every device is set up, 503 before), and any
// other path the runner's own pages answer. `current_page` is called only for a
// scrape; a page it gives is gzipped once, for the first scrape that takes
// gzip, and the copy kept with it.
Answer AnswerTo(const Request& request, const Connection& connection,
                const std::function<std::shared_ptr<Page>()>& current_page,
                const RunnerState& runner = {});

// The answer to a request that could not be read, with its status from
// StatusForReadError; it closes the connection.
Answer UnreadableAnswer(int status);

// The answer to a request without a user and password that pass.
Answer Unauthorized(bool close);

// The status line and header fields of `answer`, for a body of `length`
// bytes, up to the blank line that ends them. `keep_alive_10`: the
// connection goes on after an HTTP/1.0 request, which must be told so.
std::string ResponseHead(const Answer& answer, std::size_t length, bool keep_alive_10);

}  // namespace kelvor::http
