#include "http/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "http/answer.h"
#include "http/basic_auth.h"
#include "http/request.h"
#include "http/server.h"

namespace kelvor::http {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;
using namespace std::chrono_literals;

// Between scrapes a connection waits for the next request longer than
// Prometheus' default scrape interval (1 min), so scrapers keep their
// connection; the whole request must have come by then. A new connection
// has the server's first_request_wait (kFirstRequestWait) for its first
// request instead, so that connections that send nothing do not hold their
// places for long.
constexpr auto kRequestWait = 150s;
// A connection past the cap: its request and its 503, all in this time.
constexpr auto kRejectWait = 5s;
// A TLS handshake (and within the first request's time).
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

// All on the server's one thread; a client that is slow to send or to read
// only waits for its own socket, never for the others or for the rounds.
// Every step has a deadline, so no client can hold a connection for ever.
template <class Stream>
class Session : public Held, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server& server, const Address& client, Refusal refusal, tcp::socket socket,
          std::shared_ptr<ssl::context> context = nullptr)
      : Held(client, Clock::now()),
        server_(server),
        client_(client),
        context_(std::move(context)),
        stream_(MakeStream(std::move(socket))),
        timer_(server.io),
        buffer_(kReadBufferLimit),
        refusal_(refusal) {
    server_.Count(client_, Refused(), +1);
    if (!Refused()) server_.Seat(this);
    // Until its first request has come; a refused connection has until its
    // 503 is out.
    end_by_ = Clock::now() + (Refused() ? Clock::duration(kRejectWait) : server.first_request_wait);
  }
  ~Session() override { Leave(); }

  std::optional<Shed> Closable() override {
    switch (stage_) {
      case Stage::kHandshake:
        return Shed::kHandshake;
      case Stage::kReading: {
        if (refused_password_) return Shed::kUnauthorized;
        // What it sent may still wait in the socket, not read yet.
        beast::error_code ec;
        const bool sent = buffer_.size() > 0 || (parser_ && parser_->got_some()) ||
                          Socket().available(ec) > 0;
        return sent ? Shed::kPartialRequest : Shed::kIdle;
      }
      case Stage::kChecking:
        return Shed::kPasswordCheck;
      case Stage::kAnswering:
        return std::nullopt;
      case Stage::kClosing:
        return refused_password_ ? Shed::kUnauthorized : Shed::kClosing;
    }
    return std::nullopt;
  }

  void Close() override { Stop(/*abortive=*/false); }

  void Start() {
    if constexpr (kTls) {
      Deadline(Clock::now() + kHandshakeWait, /*abortive=*/false);
      Socket().async_wait(tcp::socket::wait_read,
                          [self = this->shared_from_this()](const beast::error_code& ec) {
                            if (self->stopped_) return;
                            if (ec) return self->Stop(/*abortive=*/false);
                            self->Sniff();
                          });
    } else {
      Read();
    }
  }

 private:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // What the connection is doing, for Closable().
  enum class Stage { kHandshake, kReading, kChecking, kAnswering, kClosing };

  // A TLS connection's first byte: a handshake record (0x16) goes on to the
  // handshake; a request in plain HTTP (it starts with a method, in capitals)
  // is told in plain HTTP to use https://; anything else fails the handshake.
  void Sniff() {
    unsigned char first = 0;
    beast::error_code ec;
    const std::size_t n =
        Socket().receive(net::buffer(&first, 1), tcp::socket::message_peek, ec);
    if (ec || n == 0) return Stop(/*abortive=*/false);
    if (first >= 'A' && first <= 'Z') return RefusePlainHttp();
    Handshake();
  }

  void Handshake() {
    if constexpr (kTls) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const beast::error_code& ec) {
                                if (self->stopped_) return;
                                // A failed handshake ends only this connection.
                                if (ec) return self->Stop(/*abortive=*/false);
                                self->Read();
                              });
    }
  }

  // The 400 of a plain HTTP request to the TLS port, sent in the clear, and
  // the connection closed as a plain one is.
  void RefusePlainHttp() {
    beast::error_code ec;
    const tcp::endpoint local = Socket().local_endpoint(ec);
    Address ip = local.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = ip.to_v6().to_v4();
    const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    const std::string address = host + ":" + std::to_string(local.port());
    Answer refusal;
    refusal.status = 400;
    refusal.close = true;
    refusal.text = "zkm-host: this port serves HTTPS only, and the request came in plain HTTP: "
                   "ask https://" + address + "/metrics instead of http://\n";
    head_ = Head(refusal, refusal.text.size()) + refusal.text;
    stage_ = Stage::kAnswering;
    Deadline(Clock::now() + kWriteStall, /*abortive=*/true);
    net::async_write(Socket(), net::buffer(head_),
                     [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                       if (self->stopped_) return;
                       if (ec) return self->Stop(/*abortive=*/true);
                       self->stage_ = Stage::kClosing;
                       self->Deadline(Clock::now() + kLingerWait, /*abortive=*/false);
                       self->CloseClear();
                     });
  }

  // ResponseHead with the web configuration's headers.
  std::string Head(const Answer& answer, std::size_t length) const {
    std::string head = ResponseHead(answer, length, keep_alive_10_);
    head.insert(head.size() - 2, server_.headers);
    return head;
  }

  bool Refused() const { return refusal_ != Refusal::kNone; }

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

  Stream MakeStream(tcp::socket socket) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *context_);
    } else {
      return socket;
    }
  }

  void Read() {
    stage_ = Stage::kReading;
    parser_.emplace();
    LimitRequest(*parser_);
    Deadline(Clock::now() + kRequestWait, /*abortive=*/false);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->OnRequest(ec);
                     });
  }

  void OnRequest(const beast::error_code& ec) {
    if (stopped_) return;
    if (!Refused() && end_by_) {
      // The first request came in time: from now on each step has its own
      // deadline, and a password check waits as long as a next request may.
      end_by_.reset();
      Deadline(Clock::now() + kRequestWait, /*abortive=*/false);
    }
    if (ec) {
      const auto received = buffer_.cdata();
      const int status = StatusForReadError(
          ec, std::string_view(static_cast<const char*>(received.data()), received.size()));
      if (status == 0) return Stop(/*abortive=*/false);
      return Write(UnreadableAnswer(status));
    }
    const auto& request = parser_->get();
    if (!Refused() && server_.auth->enabled()) {
      const auto& authorization = request[http::field::authorization];
      auto credentials =
          server_.auth->Parse(std::string_view(authorization.data(), authorization.size()));
      if (!credentials) {
        return Write(ForHead(Unauthorized(/*close=*/!request.keep_alive()), request));
      }
      if (!server_.auth->Remembered(*credentials)) {
        stage_ = Stage::kChecking;
        // One check at a time per connection: no next request is read
        // until this one is answered.
        server_.verifier.Check(
            client_, server_.auth, std::move(*credentials),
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
    if (!passed) return Write(ForHead(Unauthorized(/*close=*/true), parser_->get()));
    server_.auth->Remember(credentials);
    Write(Respond(parser_->get()));
  }

  // No answer to a HEAD has a body, whatever its status.
  static Answer ForHead(Answer answer, const Request& request) {
    answer.head = request.method() == http::verb::head;
    return answer;
  }

  Answer Respond(const Request& request) {
    const Connection connection{refusal_ == Refusal::kCap, server_.max_connections(),
                                refusal_ == Refusal::kShare, server_.address_share(),
                                ShowClient(client_)};
    Answer answer =
        AnswerTo(request, connection, [this] { return server_.CurrentPage(); },
                 {server_.ready, server_.version, &server_.pages});
    // An HTTP/1.0 client is told when the connection stays open.
    keep_alive_10_ = request.version() == 10 && !answer.close;
    return answer;
  }

  void Write(Answer answer) {
    stage_ = Stage::kAnswering;
    answer_ = std::move(answer);
    if (answer_.body == nullptr) answer_.body = &answer_.text;
    const std::size_t length = answer_.body->size();
    head_ = Head(answer_, length);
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
    // A refusal of its password finishes no request: such a connection is
    // closed first when a new one needs its place.
    refused_password_ = answer_.status == 401;
    if (!refused_password_) since = Clock::now();
    answer_ = Answer();  // the page goes as soon as no one needs it
    head_.clear();
    head_.shrink_to_fit();
    if (close) return Linger();
    Read();
  }

  // Says no more, then reads and drops whatever the client still sends
  // until it closes too or kLingerWait passes.
  void Linger() {
    stage_ = Stage::kClosing;
    Deadline(Clock::now() + kLingerWait, /*abortive=*/false);
    if constexpr (kTls) {
      // close_notify, and the client's in return.
      stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {
        self->Stop(/*abortive=*/false);
      });
    } else {
      CloseClear();
    }
  }

  void CloseClear() {
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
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

  // The connection ends at `when` (or earlier, before its first request or
  // for a refused connection) unless the step it guards sets another deadline first. An abortive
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
    // Its place is free once its socket is: handlers still pending may keep
    // the session a while longer.
    Leave();
  }

  void Leave() {
    if (left_) return;
    left_ = true;
    if (!Refused()) server_.Unseat(this);
    server_.Count(client_, Refused(), -1);
  }

  Server& server_;
  const Address client_;
  std::shared_ptr<ssl::context> context_;  // TLS only; outlives stream_
  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Answer answer_;
  std::string head_;
  bool head_sent_ = false;
  std::size_t written_ = 0;
  Clock::time_point answer_by_;
  std::optional<Clock::time_point> end_by_;
  const Refusal refusal_;
  bool keep_alive_10_ = false;
  bool abortive_ = false;
  bool stopped_ = false;
  bool left_ = false;
  Stage stage_ = kTls ? Stage::kHandshake : Stage::kReading;
  bool refused_password_ = false;  // its last answer was 401
};

}  // namespace

void StartSession(Server& server, const Address& client, Refusal refusal, tcp::socket socket,
                  std::shared_ptr<ssl::context> tls) {
  if (tls) {
    std::make_shared<Session<TlsStream>>(server, client, refusal, std::move(socket),
                                         std::move(tls))
        ->Start();
  } else {
    std::make_shared<Session<tcp::socket>>(server, client, refusal, std::move(socket))->Start();
  }
}

}  // namespace kelvor::http
