// Boost.Beast's HTTP parser over Boost.Asio, header-only from the Boost
// headers the project already builds with. Kept to this one translation unit,
// which is the only one that pays its compile time.
#include "metrics_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "descriptors.h"
#include "errors.h"

namespace zkm_host {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Between scrapes a connection waits for the next request longer than
// Prometheus' default scrape interval (1 min), so scrapers keep their
// connection; the whole request must have come by then.
constexpr auto kRequestWait = 150s;
// A connection past the cap: its request and its 503, all in this time.
constexpr auto kRejectWait = 5s;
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

// What is shared by every connection, all on the server's one thread.
class Server {
 public:
  explicit Server(const MetricsServerOptions& options) : max_connections_(options.max_connections) {}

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

  std::function<std::string()> render;

 private:
  const std::size_t max_connections_;
  std::size_t held_ = 0;
  std::size_t rejecting_ = 0;
  std::shared_ptr<Page> page_;
  Clock::time_point rendered_;

 public:
  // Declared after what the sessions touch when they go, which the
  // io_context's destruction may do.
  net::io_context io{1};
  net::steady_timer page_expiry{io};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};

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
  Session(Server& server, Stream stream, bool over_cap)
      : server_(server),
        stream_(std::move(stream)),
        timer_(server.io),
        buffer_(kReadBufferLimit),
        over_cap_(over_cap) {
    server_.Count(over_cap_, +1);
    if (over_cap_) end_by_ = Clock::now() + kRejectWait;
  }
  ~Session() { server_.Count(over_cap_, -1); }

  void Start() { Read(); }

 private:
  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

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
    Write(Respond(parser_->get()));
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
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    Deadline(Clock::now() + kLingerWait, /*abortive=*/false);
    Drain();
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
  std::make_shared<Session<tcp::socket>>(*this, std::move(socket), over_cap)->Start();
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
