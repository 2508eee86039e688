// Boost.Beast's HTTP parser over Boost.Asio, header-only from the Boost
// headers the project already builds with. Kept to this one translation unit,
// which is the only one that pays its compile time.
#include "http/metrics_server.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/descriptors.h"
#include "common/errors.h"
#include "http/web_config.h"

namespace zkm_host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Between scrapes a connection waits for the next request longer than
// Prometheus' default scrape interval (1 min), so scrapers keep their
// connection; the whole request must have come by then.
constexpr auto kRequestWait = 150s;
// A connection past the cap: its request and its 503, all in this time.
constexpr auto kRejectWait = 5s;
// A TLS handshake.
constexpr auto kHandshakeWait = 10s;
// An answer goes out in slices; a client that takes no slice for this long
// has stopped reading and is cut off (with a reset, so the kernel drops what
// it still buffers for it), and so is one that takes longer than kAnswerWait
// for the whole answer, far beyond any scrape timeout.
constexpr std::size_t kSlice = 64 * 1024;
constexpr auto kWriteStall = 10s;
constexpr auto kAnswerWait = 60s;
// After an answer that closes the connection, what the client still sends
// is read and dropped for this long, so that the answer is not lost to a
// reset caused by unread data.
constexpr auto kLingerWait = 2s;
// Scrapes within this time of a rendering share its page; a page no scrape
// asked for in this time is let go.
constexpr auto kPageLifetime = 1s;
// A scrape request is a request line and a few headers.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 16 * 1024;
constexpr std::size_t kReadBufferLimit = 64 * 1024;
// Connections accepted in one go before other work gets its turn.
constexpr int kAcceptBurst = 64;
// (user, password) pairs that passed, remembered; forgotten all at once when
// there are more, so a flood of made-up ones cannot grow the set.
constexpr std::size_t kRememberedLimit = 256;

constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";

std::string Show(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port());
}

// One rendered exposition, shared by every scrape while it is recent, with
// its gzipped copy made on the first scrape that asks for it.
struct Page {
  std::string text;
  std::optional<std::string> gzip;
};

// A page can be tens of megabytes: when the last connection lets go of it,
// the allocator is asked to give the free memory back to the system.
void ReleasePage(Page* page) {
  delete page;
  ::malloc_trim(0);
}

// The path of a request target in origin form (/metrics?x) or absolute
// form (http://host:9900/metrics), without query or fragment.
std::string_view PathOf(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return target;  // asterisk or authority form
    target.remove_prefix(scheme_end + 3);
    const auto path = target.find_first_of("/?#");
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    if (target.empty() || target.front() != '/') return "/";
  }
  return target.substr(0, target.find_first_of("?#"));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether Accept-Encoding values (a comma-separated list of codings, each
// with an optional ;q= weight) take gzip: named with a weight above 0, or
// not named while * is.
bool AcceptsGzip(const http::fields& fields) {
  std::optional<bool> gzip;
  bool any = false;
  const auto range = fields.equal_range(http::field::accept_encoding);
  for (auto field = range.first; field != range.second; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      const auto semicolon = item.find(';');
      const std::string_view coding = Trim(item.substr(0, semicolon));
      double weight = 1;
      if (semicolon != std::string_view::npos) {
        const std::string_view param = Trim(item.substr(semicolon + 1));
        if (param.size() > 2 && EqualNoCase(param.substr(0, 2), "q=")) {
          weight = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
        }
      }
      if (EqualNoCase(coding, "gzip") || EqualNoCase(coding, "x-gzip")) gzip = weight > 0;
      if (coding == "*") any = weight > 0;
    }
  }
  return gzip.value_or(any);
}

// Whether the request line that `received` starts with ends in a version
// of HTTP's syntax (HTTP/d.d), which the parser refuses alike when it is not
// 1.0 or 1.1 and when it is malformed.
bool EndsInHttpVersion(std::string_view received) {
  const std::string_view line = received.substr(0, received.find("\r\n"));
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.find(' ') != line.rfind(' ') && version.size() == 8 &&
         version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

// The status a request that could not be read gets before its connection
// closes; 0 when there is nobody to answer (the client went or timed out).
int StatusForReadError(const beast::error_code& ec, std::string_view received) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::bad_version && EndsInHttpVersion(received)) return 505;
  if (ec == http::error::bad_line_ending || ec == http::error::bad_method ||
      ec == http::error::bad_target || ec == http::error::bad_version ||
      ec == http::error::bad_field || ec == http::error::bad_value ||
      ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
      ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
      ec == http::error::bad_obs_fold) {
    return 400;
  }
  return 0;
}

// Basic auth against bcrypt hashes. bcrypt takes tens of milliseconds by
// design, so it never runs on the server's thread: a connection hands its
// credentials to a thread of their own and waits, the others are served on.
// A (user, password) that passed is remembered by a keyed SHA-256 of it, so
// a scraper pays bcrypt once, not at every scrape.
class BasicAuth {
 public:
  struct Credentials {
    std::string user;
    std::string password;
    std::array<unsigned char, 32> digest{};
    ~Credentials() { OPENSSL_cleanse(password.data(), password.size()); }
  };

  explicit BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
    if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) throw std::bad_alloc();
  }
  bool enabled() const { return !users_.empty(); }

  // The user and password of an Authorization header, when it holds them.
  std::optional<Credentials> Parse(std::string_view authorization) const {
    const auto space = authorization.find(' ');
    if (space == std::string_view::npos || !EqualNoCase(authorization.substr(0, space), "Basic")) {
      return std::nullopt;
    }
    Credentials c;
    std::string decoded;
    if (!DecodeBase64(Trim(authorization.substr(space + 1)), decoded)) return std::nullopt;
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) return std::nullopt;
    c.user = decoded.substr(0, colon);
    c.password = decoded.substr(colon + 1);
    OPENSSL_cleanse(decoded.data(), decoded.size());
    // key, user, NUL, password: the user name holds no NUL (it was one of
    // the configured names to pass at all).
    std::string keyed(reinterpret_cast<const char*>(key_.data()), key_.size());
    keyed += c.user;
    keyed += '\0';
    keyed += c.password;
    unsigned int length = 0;
    EVP_Digest(keyed.data(), keyed.size(), c.digest.data(), &length, EVP_sha256(), nullptr);
    OPENSSL_cleanse(keyed.data(), keyed.size());
    return c;
  }

  bool Remembered(const Credentials& c) const { return remembered_.count(c.digest) != 0; }
  void Remember(const Credentials& c) {
    if (remembered_.size() >= kRememberedLimit) remembered_.clear();
    remembered_.insert(c.digest);
  }

  // bcrypt: on the verifying thread only. An unknown user costs the same
  // as a known one, so timing does not tell which names exist.
  bool Verify(const Credentials& c) const {
    const auto user = users_.find(c.user);
    const bool known = user != users_.end();
    const bool match = PasswordMatches(c.password, known ? user->second : users_.begin()->second);
    return known && match;
  }

 private:
  static bool DecodeBase64(std::string_view text, std::string& out) {
    auto value = [](char ch) -> int {
      if (ch >= 'A' && ch <= 'Z') return ch - 'A';
      if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
      if (ch >= '0' && ch <= '9') return ch - '0' + 52;
      if (ch == '+') return 62;
      if (ch == '/') return 63;
      return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    unsigned int bits = 0;
    int count = 0;
    for (const char ch : text) {
      const int v = value(ch);
      if (v < 0) return false;
      bits = (bits << 6) | static_cast<unsigned int>(v);
      count += 6;
      if (count >= 8) {
        count -= 8;
        out += static_cast<char>((bits >> count) & 0xff);
      }
    }
    return true;
  }

  const std::map<std::string, std::string> users_;
  std::array<unsigned char, 32> key_{};
  std::set<std::array<unsigned char, 32>> remembered_;
};

// TLS and basic auth as one web configuration file sets them; made whole
// before it replaces the one in use, so a file that cannot be used changes
// nothing.
struct Security {
  std::shared_ptr<BasicAuth> auth;
  std::shared_ptr<ssl::context> tls;  // null: plain HTTP

  static Security From(const WebConfig* web) {
    Security s;
    s.auth = std::make_shared<BasicAuth>(web != nullptr ? web->users
                                                        : std::map<std::string, std::string>());
    if (web != nullptr && web->tls) {
      s.tls = std::make_shared<ssl::context>(ssl::context::tls_server);
      ConfigureTls(s.tls->native_handle(), *web);
    }
    return s;
  }
};

// What is shared by every connection, all on the server's one thread.
class Server {
 public:
  explicit Server(const MetricsServerOptions& options)
      : max_connections_(options.max_connections) {
    Use(Security::From(options.web));
  }

  // On the server's thread (or before it runs). Connections already made
  // keep the TLS context they were accepted with; the next request on any
  // connection is checked against the users of `security`.
  void Use(Security security) {
    https = security.tls != nullptr;
    auth = std::move(security.auth);
    tls = std::move(security.tls);
  }

  // The page to answer a scrape with: the current one while it is recent,
  // else a new rendering. Throws what `render` throws.
  std::shared_ptr<Page> CurrentPage() {
    const auto now = Clock::now();
    if (page_ && now - rendered_ < kPageLifetime) return page_;
    page_.reset();  // let go of the old one before making the new one
    page_ = std::shared_ptr<Page>(new Page{render(), std::nullopt}, ReleasePage);
    rendered_ = Clock::now();
    page_expiry.expires_at(rendered_ + kPageLifetime);
    page_expiry.async_wait([this](const beast::error_code& ec) {
      if (!ec && Clock::now() - rendered_ >= kPageLifetime) page_.reset();
    });
    return page_;
  }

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
    net::post(verifier, [this, users = auth, c = std::move(credentials),
                         done = std::move(done)]() mutable {
      const bool passed = users->Verify(c);
      net::post(io, [c = std::move(c), done = std::move(done), passed]() mutable {
        done(std::move(c), passed);
      });
    });
  }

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
  std::shared_ptr<ssl::context> tls;
  std::atomic<bool> https{false};
  // Declared after what the sessions touch when they go, which the
  // io_context's destruction may do.
  net::io_context io{1};
  net::steady_timer page_expiry{io};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  // After the io_context, so that a verification still queued when the
  // server stops goes (with its connection) while the io_context is there.
  net::thread_pool verifier{1};

  void Accept();

 private:
  void AcceptSoon();
  void Admit(int fd);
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

// One client connection: reads a request, writes its answer, and reads the
// next while the client keeps the connection alive. All on the server's one
// thread; a client that is slow to send or to read only waits for its own
// socket, never for the others or for the rounds. Every step has a deadline,
// so no client can hold a connection for ever.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // For TLS, `context` is the server's when the connection was accepted;
  // the session holds it for as long as it lives.
  Session(Server& server, bool over_cap, tcp::socket socket,
          std::shared_ptr<ssl::context> context = nullptr)
      : server_(server),
        context_(std::move(context)),
        stream_(MakeStream(std::move(socket))),
        timer_(server.io),
        buffer_(kReadBufferLimit),
        over_cap_(over_cap) {
    server_.Count(over_cap_, +1);
    if (over_cap_) end_by_ = Clock::now() + kRejectWait;
  }
  ~Session() { server_.Count(over_cap_, -1); }

  void Start() {
    if constexpr (kTls) {
      Deadline(Clock::now() + kHandshakeWait, /*abortive=*/false);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const beast::error_code& ec) {
                                if (self->stopped_) return;
                                // A failed handshake ends only this connection.
                                if (ec) return self->Stop(/*abortive=*/false);
                                self->Read();
                              });
    } else {
      Read();
    }
  }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  Stream MakeStream(tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *context_);
    } else {
      return socket;
    }
  }

  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    Deadline(Clock::now() + kRequestWait, /*abortive=*/false);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->OnRequest(ec);
                     });
  }

  void OnRequest(const beast::error_code& ec) {
    if (stopped_) return;
    if (ec) {
      const auto received = buffer_.cdata();
      const int status = StatusForReadError(
          ec, std::string_view(static_cast<const char*>(received.data()), received.size()));
      if (status == 0) return Stop(/*abortive=*/false);
      Answer answer;
      answer.status = status;
      answer.text = StatusText(status);
      answer.close = true;  // what follows in the stream cannot be trusted
      return Write(std::move(answer));
    }
    const auto& request = parser_->get();
    if (!over_cap_ && server_.auth->enabled()) {
      const auto& authorization = request[http::field::authorization];
      auto credentials =
          server_.auth->Parse(std::string_view(authorization.data(), authorization.size()));
      if (!credentials) return Write(Unauthorized(/*close=*/!request.keep_alive()));
      if (!server_.auth->Remembered(*credentials)) {
        // One check at a time per connection: no next request is read
        // until this one is answered.
        server_.Verify(std::move(*credentials),
                       [self = this->shared_from_this()](BasicAuth::Credentials c, bool passed) {
                         self->Verified(c, passed);
                       });
        return;
      }
    }
    Write(Respond(request));
  }

  void Verified(const BasicAuth::Credentials& credentials, bool passed) {
    if (stopped_) return;
    if (!passed) return Write(Unauthorized(/*close=*/true));
    server_.auth->Remember(credentials);
    Write(Respond(parser_->get()));
  }

  // A wrong password closes the connection, so a client pays a new
  // connection (within the cap) for each bcrypt it makes the server run.
  static Answer Unauthorized(bool close) {
    Answer answer;
    answer.status = 401;
    answer.fields.emplace_back("WWW-Authenticate", "Basic realm=\"zkm-host\"");
    answer.text = "zkm-host: the metrics need a user name and password\n";
    answer.close = close;
    return answer;
  }

  static std::string StatusText(int status) {
    switch (status) {
      case 400: return "zkm-host: the request is not HTTP/1.1 it can read\n";
      case 413: return "zkm-host: a scrape request has no body\n";
      case 431: return "zkm-host: the request header is over 16 KB\n";
      case 505: return "zkm-host answers HTTP/1.0 and HTTP/1.1\n";
      default: return "";
    }
  }

  Answer Respond(const http::request<http::string_body>& request) {
    Answer answer;
    // The parser took HTTP/1.0 or HTTP/1.1 only.
    answer.close = !request.keep_alive() || over_cap_;
    keep_alive_10_ = request.version() == 10 && !answer.close;
    const std::string_view path =
        PathOf(std::string_view(request.target().data(), request.target().size()));
    if (over_cap_) {
      answer.status = 503;
      answer.text = "zkm-host serves " + std::to_string(server_.max_connections()) +
                    " metrics connections at most; try again later\n";
    } else if (request.count(http::field::content_length) > 1) {
      answer.status = 400;
      answer.text = "zkm-host: the request has more than one Content-Length\n";
      answer.close = true;
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      answer.status = 405;
      answer.fields.emplace_back("Allow", "GET, HEAD");
      answer.text = "zkm-host answers GET and HEAD /metrics only\n";
    } else if (path != "/metrics") {
      answer.status = 404;
      answer.text = "zkm-host serves its metrics at /metrics\n";
    } else {
      answer.head = request.method() == http::verb::head;
      answer.content_type = kExpositionType;
      answer.page = server_.CurrentPage();
      answer.fields.emplace_back("Vary", "Accept-Encoding");
      if (AcceptsGzip(request)) {
        if (!answer.page->gzip) answer.page->gzip = Gzip(answer.page->text);
        answer.body = &*answer.page->gzip;
        answer.fields.emplace_back("Content-Encoding", "gzip");
      } else {
        answer.body = &answer.page->text;
      }
    }
    return answer;
  }

  void Write(Answer answer) {
    answer_ = std::move(answer);
    if (answer_.body == nullptr) answer_.body = &answer_.text;
    const std::size_t length = answer_.body->size();
    head_ = "HTTP/1.1 " + std::to_string(answer_.status) + " ";
    const auto reason = http::obsolete_reason(http::int_to_status(answer_.status));
    head_.append(reason.data(), reason.size());
    head_ += "\r\nServer: zkm-host\r\nContent-Type: ";
    head_ += answer_.content_type;
    head_ += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [name, value] : answer_.fields) head_ += std::string(name) + ": " + value + "\r\n";
    if (answer_.close) {
      head_ += "Connection: close\r\n";
    } else if (keep_alive_10_) {
      head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
    written_ = answer_.head ? length : 0;
    head_sent_ = false;
    answer_by_ = Clock::now() + kAnswerWait;
    WriteSlice();
  }

  void WriteSlice() {
    const std::string& body = *answer_.body;
    const std::size_t n = std::min(kSlice, body.size() - written_);
    const std::array<net::const_buffer, 2> buffers{
        head_sent_ ? net::const_buffer() : net::buffer(head_),
        net::buffer(body.data() + written_, n)};
    head_sent_ = true;
    Deadline(std::min(Clock::now() + kWriteStall, answer_by_), /*abortive=*/true);
    net::async_write(stream_, buffers,
                     [self = this->shared_from_this(), n](const beast::error_code& ec,
                                                          std::size_t) {
                       if (self->stopped_) return;
                       if (ec) return self->Stop(/*abortive=*/true);
                       self->written_ += n;
                       if (self->written_ < self->answer_.body->size()) return self->WriteSlice();
                       self->Answered();
                     });
  }

  void Answered() {
    const bool close = answer_.close;
    answer_ = Answer();  // the page goes as soon as no one needs it
    head_.clear();
    head_.shrink_to_fit();
    if (close) return Linger();
    Read();
  }

  // Says no more, then reads and drops whatever the client still sends
  // until it closes too or kLingerWait passes.
  void Linger() {
    Deadline(Clock::now() + kLingerWait, /*abortive=*/false);
    if constexpr (kTls) {
      // close_notify, and the client's in return.
      stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {
        self->Stop(/*abortive=*/false);
      });
    } else {
      beast::error_code ignored;
      Socket().shutdown(tcp::socket::shutdown_send, ignored);
      Drain();
    }
  }

  void Drain() {
    static std::array<char, 4096> discarded;  // one thread: shared by every session
    Socket().async_read_some(net::buffer(discarded),
                             [self = this->shared_from_this()](const beast::error_code& ec,
                                                               std::size_t) {
                               if (self->stopped_) return;
                               if (ec) return self->Stop(/*abortive=*/false);
                               self->Drain();
                             });
  }

  // The connection ends at `when` (or earlier for a connection past the
  // cap) unless the step it guards sets another deadline first. An abortive
  // end resets the connection, for a client that stopped reading.
  void Deadline(Clock::time_point when, bool abortive) {
    if (end_by_) when = std::min(when, *end_by_);
    abortive_ = abortive;
    timer_.expires_at(when);
    timer_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
      // A wait that was cancelled, or that fired just before the deadline
      // moved: not this deadline.
      if (ec || self->stopped_ || self->timer_.expiry() > Clock::now()) return;
      self->Stop(self->abortive_);
    });
  }

  void Stop(bool abortive) {
    if (stopped_) return;
    stopped_ = true;
    timer_.cancel();
    beast::error_code ignored;
    if (abortive) Socket().set_option(net::socket_base::linger(true, 0), ignored);
    Socket().close(ignored);
  }

  Server& server_;
  std::shared_ptr<ssl::context> context_;  // TLS only; outlives stream_
  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Answer answer_;
  std::string head_;
  bool head_sent_ = false;
  std::size_t written_ = 0;
  Clock::time_point answer_by_;
  std::optional<Clock::time_point> end_by_;
  const bool over_cap_;
  bool keep_alive_10_ = false;
  bool abortive_ = false;
  bool stopped_ = false;
};

// Accepts with accept4 rather than through the acceptor, so that each
// connection is close-on-exec from the start and can be moved above the
// select() range before anything else sees it.
void Server::Accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const beast::error_code& ec) {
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
  retry.async_wait([this](const beast::error_code& ec) {
    if (!ec) Accept();
  });
}

void Server::Admit(int fd) {
  const bool over_cap = !HasRoom();
  if (over_cap && !CanReject()) {
    ::close(fd);
    return;
  }
  tcp::socket socket(io);
  beast::error_code ec;
  socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  if (tls) {
    std::make_shared<Session<TlsStream>>(*this, over_cap, std::move(socket), tls)->Start();
  } else {
    std::make_shared<Session<tcp::socket>>(*this, over_cap, std::move(socket))->Start();
  }
}

}  // namespace

std::string Gzip(const std::string& data) {
  z_stream z{};
  // 15 window bits, +16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.shrink_to_fit();
  return out;
}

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
  tcp::acceptor& acceptor = impl_->server.acceptor;
  // Made here, so that it is close-on-exec and above the select() range
  // before it is handed to the acceptor.
  const int fd = MoveAboveSelectRange(
      ::socket(ip.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd < 0) ec.assign(errno, beast::system_category());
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
  impl_->server.verifier.stop();
  impl_->server.verifier.join();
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
  beast::error_code ec;
  return Show(impl_->server.acceptor.local_endpoint(ec));
}

void MetricsServer::Start(std::function<std::string()> render) {
  impl_->server.render = std::move(render);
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
