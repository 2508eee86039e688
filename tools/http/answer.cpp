/*
 * Turns a parsed request and the state of its connection into an Answer without touching a socket.
 * AnswerTo checks the connection's caps first, then the header framing, then the method, and only
 * then routes the path, so a refused or malformed request never reaches the page code. A scrape
 * points `body` into a shared Page, which it may gzip once; every other answer keeps its own short
 * `text`. ResponseHead then writes the status line and fields for whichever body the caller sends.
 */
#include "http/answer.h"

#include <strings.h>

#include <optional>
#include <string_view>
#include <utility>

#include <boost/beast/http/status.hpp>

#include "http/gzip.h"
#include "http/home_page.h"
#include "http/request.h"

namespace kelvor::http {

namespace {

namespace http = boost::beast::http;

// The body of the answer to a request that could not be read.
std::string UnreadableText(int status) {
  // Any status not listed here gets an empty body.
  switch (status) {
    case 400: return "zkm-host: the request is not HTTP/1.1 it can read\n";
    case 413: return "zkm-host: a scrape request has no body\n";
    case 431: return "zkm-host: the request header is over 16 KB\n";
    case 505: return "zkm-host answers HTTP/1.0 and HTTP/1.1\n";
    default: return "";
  }
}

// The page, gzipped when the request takes gzip.
void AttachPage(Answer& answer, const Request& request, std::shared_ptr<Page> page) {
  // `body` points into the shared page, which `answer.page` keeps alive for as long as the answer
  // lives.
  answer.content_type = kExpositionType;
  answer.page = std::move(page);
  // Vary is sent whether or not this request takes gzip, so that a cache keeps the plain and
  // gzipped copies apart.
  answer.fields.emplace_back("Vary", "Accept-Encoding");
  if (AcceptsGzip(request)) {
    // The gzipped copy is made by the first request that takes gzip and stored in the Page, so
    // later scrapes of the same page reuse it.
    if (!answer.page->gzip) answer.page->gzip = Gzip(answer.page->text);
    answer.body = &*answer.page->gzip;
    answer.fields.emplace_back("Content-Encoding", "gzip");
  } else {
    answer.body = &answer.page->text;
  }
}

// The runner's own page, gzipped when the request takes gzip and it is
// worth it.
void AttachOwnPage(Answer& answer, const Request& request, OwnPage page) {
  // A page under 1400 bytes goes out plain and without Vary, so a 900-byte status page is the same
  // for every client.
  constexpr std::size_t kWorthGzip = 1400;  // more than one packet
  answer.status = page.status;
  answer.content_type = page.content_type;
  if (!page.policy.empty()) {
    answer.fields.emplace_back("Content-Security-Policy", std::move(page.policy));
  }
  answer.fields.emplace_back("Cache-Control", "no-store");
  if (page.body.size() >= kWorthGzip) {
    answer.fields.emplace_back("Vary", "Accept-Encoding");
    if (AcceptsGzip(request)) {
      answer.fields.emplace_back("Content-Encoding", "gzip");
      page.body = Gzip(page.body);
    }
  }
  answer.text = std::move(page.body);
}

// The runner's page at `path`, when it has one there.
std::optional<OwnPage> OwnPageAt(std::string_view path, const RunnerState& runner) {
  // Paths under /-/ are never offered to the runner's pages, so /-/healthy and /-/ready cannot be
  // taken over. A null or empty PageRoute means there are none.
  if (runner.pages == nullptr || !*runner.pages || path.compare(0, 3, "/-/") == 0) {
    return std::nullopt;
  }
  return (*runner.pages)(path);
}

// Whether the request has no Transfer-Encoding, or one field that says
// chunked and nothing else.
bool LoneChunkedOrNone(const Request& request) {
  // Two Transfer-Encoding fields are refused even when both say chunked.
  const std::size_t fields = request.count(http::field::transfer_encoding);
  if (fields == 0) return true;
  if (fields > 1) return false;
  std::string_view value(request[http::field::transfer_encoding].data(),
                         request[http::field::transfer_encoding].size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // After spaces and tabs are trimmed, only the seven letters of chunked, in any case, pass: "
  // Chunked" passes and "gzip, chunked" does not.
  return value.size() == 7 && ::strncasecmp(value.data(), "chunked", 7) == 0;
}

// GET or HEAD of `path`.
void AnswerPath(Answer& answer, std::string_view path, const Request& request,
                const RunnerState& runner,
                const std::function<std::shared_ptr<Page>()>& current_page) {
  // /metrics is matched before the runner's pages, so they can never answer it, and current_page
  // is called only here.
  if (path == "/metrics") {
    AttachPage(answer, request, current_page());
  } else if (auto own = OwnPageAt(path, runner)) {
    AttachOwnPage(answer, request, std::move(*own));
  } else if (path == "/") {
    answer.content_type = kHtmlType;
    answer.fields.emplace_back("Content-Security-Policy", kHomePagePolicy);
    answer.text = HomePage(runner.version);
  } else if (path == "/-/healthy") {
    answer.text = "Healthy\n";
  } else if (path == "/-/ready" && runner.ready) {
    answer.text = "Ready\n";
  } else if (path == "/-/ready") {
    answer.status = 503;
    answer.text =
        "zkm-host is still setting up its devices; /-/ready answers 200 once every device is "
        "set up: try again shortly\n";
  } else {
    answer.status = 404;
    answer.text = "zkm-host serves its metrics at /metrics\n";
  }
}

}  // namespace

Answer AnswerTo(const Request& request, const Connection& connection,
                const std::function<std::shared_ptr<Page>()>& current_page,
                const RunnerState& runner) {
  Answer answer;
  // No answer to a HEAD has a body, whatever its status.
  answer.head = request.method() == http::verb::head;
  // A 503 for a connection over the cap or over its share ends the connection, as does any answer
  // to a client that did not ask to keep it alive.
  answer.close = !request.keep_alive() || connection.over_cap || connection.over_share;
  const std::string_view path =
      PathOf(std::string_view(request.target().data(), request.target().size()));
  // The cap is checked before the share, so a connection past both gets the cap message.
  if (connection.over_cap) {
    answer.status = 503;
    answer.text = "zkm-host serves " + std::to_string(connection.max_connections) +
                  " metrics connections at most, and every one of them is being answered; try "
                  "again shortly\n";
  } else if (connection.over_share) {
    answer.status = 503;
    answer.text = "zkm-host serves " + std::to_string(connection.max_connections) +
                  " metrics connections at most, " + std::to_string(connection.address_share) +
                  " of them to one client address, and " + connection.client + " holds its " +
                  std::to_string(connection.address_share) +
                  "; close one of them or try again later\n";
  } else if (request.count(http::field::content_length) > 1) {
    answer.status = 400;
    answer.text = "zkm-host: the request has more than one Content-Length\n";
    // With conflicting lengths the end of the body is unknown, so the bytes after it cannot be
    // read as the next request.
    answer.close = true;
  } else if (!LoneChunkedOrNone(request)) {
    // Where its body ends is not known: what follows cannot be read as
    // the next request.
    answer.status = 400;
    answer.text = "zkm-host: the request's Transfer-Encoding is neither absent nor chunked "
                  "alone\n";
    answer.close = true;
  } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
    // Any other method, POST included, gets 405 with an Allow field, but this branch does not
    // close the connection.
    answer.status = 405;
    answer.fields.emplace_back("Allow", "GET, HEAD");
    answer.text = "zkm-host answers GET and HEAD /metrics only\n";
  } else {
    AnswerPath(answer, path, request, runner, current_page);
  }
  return answer;
}

Answer UnreadableAnswer(int status) {
  Answer answer;
  answer.status = status;
  answer.text = UnreadableText(status);
  // A status with no text in UnreadableText goes out with an empty body.
  answer.close = true;  // what follows in the stream cannot be trusted
  return answer;
}

// A wrong password closes the connection, so a client pays a new
// connection (within the cap) for each bcrypt it makes the server run.
Answer Unauthorized(bool close) {
  Answer answer;
  answer.status = 401;
  answer.fields.emplace_back("WWW-Authenticate", "Basic realm=\"zkm-host\"");
  answer.text = "zkm-host: the metrics need a user name and password\n";
  answer.close = close;
  return answer;
}

std::string ResponseHead(const Answer& answer, std::size_t length, bool keep_alive_10) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  const auto reason = http::obsolete_reason(http::int_to_status(answer.status));
  head.append(reason.data(), reason.size());
  head += "\r\nServer: zkm-host\r\nContent-Type: ";
  head += answer.content_type;
  // Content-Length is the `length` argument, not the size of the body sent, so an answer to a HEAD
  // can give the length of a body it leaves out.
  head += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
  for (const auto& [name, value] : answer.fields) head += std::string(name) + ": " + value + "\r\n";
  // Connection: close wins over keep-alive. An HTTP/1.1 connection that stays open needs no field,
  // because HTTP/1.1 keeps connections open by default.
  if (answer.close) {
    head += "Connection: close\r\n";
  } else if (keep_alive_10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace kelvor::http
