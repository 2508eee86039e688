#include "sim/simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/address.h"
#include "sim/replies.h"

namespace kelvor::sim {

bool operator==(const Request& a, const Request& b) {
  return a.unit == b.unit && a.function == b.function && a.start == b.start &&
         a.count == b.count;
}
bool operator!=(const Request& a, const Request& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const Request& r) {
  return os << "unit=" << unsigned{r.unit} << " function=" << unsigned{r.function}
            << " start=" << r.start << " count=" << r.count;
}

namespace {

constexpr int kListenBacklog = 64;
// Out of descriptors or memory: retrying accept() at once would spin.
constexpr int kAcceptBackoffMs = 10;

std::string Endpoint(const std::string& address, int port) {
  return address + ":" + std::to_string(port);
}

// Listens through libmodbus so the socket options match what a libmodbus
// server uses (SO_REUSEADDR, CLOEXEC). Returns -1 and fills `error`.
int OpenListener(const std::string& address, int port, std::string* error) {
  if (!common::IsIpv4Address(address)) {
    *error = "cannot listen on " + Endpoint(address, port) + ": '" + address +
             "' is not an IPv4 address";
    return -1;
  }
  modbus_t* ctx = modbus_new_tcp(address.c_str(), port);
  if (ctx == nullptr) {
    *error = "cannot listen on " + Endpoint(address, port) + ": " +
             modbus_strerror(errno);
    return -1;
  }
  const int fd = modbus_tcp_listen(ctx, kListenBacklog);
  const int saved = errno;
  modbus_free(ctx);  // does not close the listening socket
  if (fd < 0) {
    *error = "cannot listen on " + Endpoint(address, port) + ": " +
             std::strerror(saved);
    return -1;
  }
  // poll() may report a connection the peer has already reset; a blocking
  // accept() would then hang the accept thread past stop.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    *error = "cannot listen on " + Endpoint(address, port) + ": " +
             std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct Simulator::Impl {
  struct Connection {
    std::size_t id = 0;
    int fd = -1;        // guarded by mu; -1 once the thread has closed it
    bool done = false;  // guarded by mu
    bool dropped = false;  // closed at once: a flapping link's down slot
    std::thread thread;
  };

  explicit Impl(Options opts) : options(std::move(opts)) {}

  void AcceptLoop();
  bool AcceptOne(bool* backoff);  // false: the backlog is empty (or failing)
  void ApplyListenChange();
  void Serve(Connection* conn, int fd, std::uint32_t accepted_generation);
  // Answers the requests on `fd` until the connection should end; says why.
  std::string ServeRequests(Replier& replier, std::size_t id, int fd,
                            std::uint32_t accepted_generation, int& answered);
  void Wake();
  void Stop();
  void Event(const std::string& text) const {
    if (options.on_event) options.on_event(text);
  }

  Options options;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;  // listen-state handoffs and connection ends
  bool stopping = false;
  Faults faults;
  std::uint32_t generation = 0;
  std::vector<Request> log;
  std::size_t accepted = 0;
  std::size_t flap_count = 0;  // connections since the flap faults last changed
  std::size_t open = 0;  // accepted connections not yet closed on our side
  std::list<Connection> connections;  // list: nodes stay put for their threads
  bool listening = false;             // what the accept thread has made true
  std::uint64_t listen_requested = 0, listen_handled = 0;
  std::string listen_error;

  // Only the accept thread touches these once it runs.
  int listen_fd = -1;
  int wake_read = -1, wake_write = -1;
  std::thread acceptor;
};

void Simulator::Impl::Wake() {
  const std::uint8_t byte = 1;
  // A full pipe already guarantees a wake-up, so EAGAIN is fine to ignore.
  while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
}

void Simulator::Impl::AcceptLoop() {
  bool backoff = false;
  for (;;) {
    pollfd fds[2] = {{wake_read, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    const bool watch_listener = listen_fd >= 0 && !backoff;
    const int rc = ::poll(fds, watch_listener ? 2 : 1, backoff ? kAcceptBackoffMs : -1);
    backoff = false;
    if (rc < 0) {
      // Retry rather than leave: set_faults() may be waiting on this thread.
      if (errno != EINTR) backoff = true;
      continue;
    }
    if (fds[0].revents != 0) {
      std::uint8_t drain[64];
      while (::read(wake_read, drain, sizeof drain) > 0) {
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) break;
      }
      ApplyListenChange();
    }
    if (watch_listener && (fds[1].revents & POLLIN) != 0) AcceptOne(&backoff);
  }
  if (listen_fd >= 0) {
    ::close(listen_fd);
    listen_fd = -1;
  }
}

void Simulator::Impl::ApplyListenChange() {
  std::unique_lock<std::mutex> lock(mu);
  if (listen_handled == listen_requested) return;
  const std::uint64_t request = listen_requested;
  const bool want = !faults.refuse_connections;
  lock.unlock();

  std::string error;
  if (want && listen_fd < 0) {
    listen_fd = OpenListener(options.address, port, &error);
  } else if (!want && listen_fd >= 0) {
    // A client whose connect() has already returned sits in the backlog;
    // closing the listener would reset it, so take those in first.
    bool backoff = false;
    while (AcceptOne(&backoff)) {
    }
    // Closing the listener (rather than not accepting) is what makes the
    // kernel answer connect() with RST instead of queueing it.
    ::close(listen_fd);
    listen_fd = -1;
  }

  lock.lock();
  listening = listen_fd >= 0;
  listen_error = std::move(error);
  listen_handled = request;
  lock.unlock();
  cv.notify_all();
}

bool Simulator::Impl::AcceptOne(bool* backoff) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == ECONNABORTED || errno == EINTR) return true;  // that client gave up
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      Event(std::string("accept failed: ") + std::strerror(errno));
      *backoff = true;
    }
    return false;
  }

  std::list<Connection> finished;
  std::unique_lock<std::mutex> lock(mu);
  if (stopping) {
    ::close(fd);
    return false;
  }
  // Reap threads of connections that have ended, so a long run of polling
  // rounds does not pile up unjoined threads.
  for (auto it = connections.begin(); it != connections.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), connections, it);
    it = next;
  }
  const std::uint32_t conn_generation = generation;
  if (options.vary) ++generation;
  const std::size_t id = ++accepted;
  ++open;
  Connection& conn = connections.emplace_back();
  conn.id = id;
  conn.fd = fd;
  if (faults.flap_down > 0) {
    const std::size_t cycle = static_cast<std::size_t>(faults.flap_up + faults.flap_down);
    conn.dropped = flap_count++ % cycle >= static_cast<std::size_t>(faults.flap_up);
  }
  try {
    conn.thread = std::thread(&Impl::Serve, this, &conn, fd, conn_generation);
  } catch (const std::system_error& e) {
    connections.pop_back();
    --open;
    ::close(fd);
    lock.unlock();
    Event(std::string("connection ") + std::to_string(id) +
          ": cannot start a thread: " + e.what());
    return false;
  }
  lock.unlock();

  for (Connection& c : finished) c.thread.join();
  return true;
}

void Simulator::Impl::Serve(Connection* conn, int fd, std::uint32_t accepted_generation) {
  // Announced from here so it always precedes this connection's "closed".
  const std::string name = "connection " + std::to_string(conn->id);
  Event(name + (options.vary ? " accepted (generation " + std::to_string(accepted_generation) + ")"
                             : " accepted"));
  int answered = 0;
  std::string reason;
  if (conn->dropped) {
    reason = "dropped at once (a flapping link)";
  } else {
    Replier replier(options.address, port, fd, options.values.get());
    reason = replier.ready() ? ServeRequests(replier, conn->id, fd, accepted_generation, answered)
                             : "out of memory";
  }  // the context is freed first; it leaves the socket to us
  {
    // Closed under the lock so Stop() never shuts down a descriptor number
    // that has since been reused.
    std::lock_guard<std::mutex> lock(mu);
    ::close(fd);
    conn->fd = -1;
    conn->done = true;
    --open;
  }
  cv.notify_all();
  Event(name + " closed after answering " + std::to_string(answered) + ": " + reason);
}

std::string Simulator::Impl::ServeRequests(Replier& replier, std::size_t id, int fd,
                                           std::uint32_t accepted_generation, int& answered) {
  std::uint8_t req[MODBUS_TCP_MAX_ADU_LENGTH];
  for (;;) {
    // Blocks in recv(); Stop() shuts the socket down to end the wait.
    const int length = ReceiveFrame(fd, req);
    if (length < 0) {
      const int saved = errno;
      std::lock_guard<std::mutex> lock(mu);
      return stopping              ? "simulator stopping"
             : saved == ECONNRESET ? "closed by peer"
             : saved == EPROTO     ? "malformed request header"
                                   : std::strerror(saved);
    }
    const Request r = ParseRequest(req, length);

    Faults f;
    std::uint32_t gen;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return "simulator stopping";
      f = faults;
      gen = options.vary ? accepted_generation : generation;
      if (options.record_requests) log.push_back(r);
    }
    if (id < static_cast<std::size_t>(f.dribble_from_connection)) f.dribble_at_register = -1;
    if (options.on_request) options.on_request(r);

    if (f.close_after_requests >= 0 && answered >= f.close_after_requests) {
      return "close_after_requests fault";
    }
    if (f.delay_ms > 0 && r.start == f.delay_at_register) {
      std::string reason = HoldReply(fd, f.delay_ms);
      if (!reason.empty()) return reason;
    }
    std::string reason = replier.Answer(req, length, r, f, gen);
    if (!reason.empty()) return reason;
    ++answered;
  }
}

void Simulator::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return;
    stopping = true;
  }
  // The listener goes first, as when equipment is switched off: a client
  // whose connection is cut below, and who connects again at once, is
  // refused rather than taken into a backlog that is about to be reset.
  cv.notify_all();
  Wake();
  if (acceptor.joinable()) acceptor.join();
  {
    // Wakes every thread blocked in select()/recv()/send() on its socket:
    // each then sees end-of-file and finishes.
    std::lock_guard<std::mutex> lock(mu);
    for (Connection& c : connections) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  cv.notify_all();
  // The accept thread is gone, so nothing adds to the list any more.
  for (Connection& c : connections) {
    if (c.thread.joinable()) c.thread.join();
  }
  connections.clear();
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& s = *impl_;
  if (s.options.port < 0 || s.options.port > 65535) {
    throw std::runtime_error("cannot listen on " + Endpoint(s.options.address, s.options.port) +
                             ": not a port number");
  }
  s.generation = s.options.generation;
  if (s.options.values && s.options.values->size() != kRegisterCount) {
    throw std::invalid_argument("register values: " + std::to_string(s.options.values->size()) +
                                " given, " + std::to_string(kRegisterCount) + " needed");
  }

  std::string error;
  s.listen_fd = OpenListener(s.options.address, s.options.port, &error);
  if (s.listen_fd < 0) throw std::runtime_error(error);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) < 0) {
    const int saved = errno;
    ::close(s.listen_fd);
    throw std::runtime_error("cannot listen on " + Endpoint(s.options.address, s.options.port) +
                             ": getsockname: " + std::strerror(saved));
  }
  s.port = ntohs(bound.sin_port);
  s.listening = true;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) < 0) {
    const int saved = errno;
    ::close(s.listen_fd);
    throw std::runtime_error("cannot start simulator on " + Endpoint(s.options.address, s.port) +
                             ": pipe: " + std::strerror(saved));
  }
  s.wake_read = pipe_fds[0];
  s.wake_write = pipe_fds[1];

  try {
    s.acceptor = std::thread(&Impl::AcceptLoop, &s);
  } catch (...) {
    ::close(s.listen_fd);
    ::close(s.wake_read);
    ::close(s.wake_write);
    throw;
  }
}

Simulator::~Simulator() {
  impl_->Stop();
  ::close(impl_->wake_read);
  ::close(impl_->wake_write);
}

int Simulator::port() const { return impl_->port; }

const std::string& Simulator::address() const { return impl_->options.address; }

void Simulator::set_faults(const Faults& faults) {
  if (faults.exception_code < 1 || faults.exception_code >= MODBUS_EXCEPTION_MAX) {
    throw std::invalid_argument("exception_code " + std::to_string(faults.exception_code) +
                                " is outside 1.." + std::to_string(MODBUS_EXCEPTION_MAX - 1));
  }
  auto require = [](bool ok, const char* field, int value, const char* range) {
    if (!ok) {
      throw std::invalid_argument(std::string(field) + " " + std::to_string(value) + " is " +
                                  range);
    }
  };
  require(faults.delay_ms >= 0, "delay_ms", faults.delay_ms, "negative");
  require(faults.flap_up >= 0, "flap_up", faults.flap_up, "negative");
  require(faults.flap_down >= 0, "flap_down", faults.flap_down, "negative");
  require(faults.dribble_ms >= 0, "dribble_ms", faults.dribble_ms, "negative");
  require(faults.dribble_from_connection >= 1, "dribble_from_connection",
          faults.dribble_from_connection, "below 1");
  require(faults.mbap_length >= 0 && faults.mbap_length <= 0xFFFF, "mbap_length",
          faults.mbap_length, "outside 0..65535");
  require(faults.reply_unit >= 0 && faults.reply_unit <= 0xFF, "reply_unit", faults.reply_unit,
          "outside 0..255");
  require(faults.byte_count_offset >= -0xFF && faults.byte_count_offset <= 0xFF,
          "byte_count_offset", faults.byte_count_offset, "outside -255..255");
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mu);
  if (faults.flap_up != s.faults.flap_up || faults.flap_down != s.faults.flap_down) {
    s.flap_count = 0;
  }
  s.faults = faults;
  if (s.listening != faults.refuse_connections || s.stopping) return;

  // Hand the change to the accept thread (it owns the listening socket) and
  // wait, so the caller can connect, or be refused, as soon as we return.
  const std::uint64_t request = ++s.listen_requested;
  s.Wake();
  s.cv.wait(lock, [&] { return s.listen_handled >= request || s.stopping; });
  if (s.listen_handled >= request && !s.listen_error.empty()) {
    throw std::runtime_error(s.listen_error);
  }
}

Faults Simulator::faults() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->faults;
}

void Simulator::set_generation(std::uint32_t generation) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->generation = generation;
}

std::uint32_t Simulator::generation() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->generation;
}

std::vector<Request> Simulator::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void Simulator::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

std::size_t Simulator::connections_accepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

std::size_t Simulator::open_connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open;
}

bool Simulator::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [this] { return impl_->open == 0; });
}

}  // namespace kelvor::sim
