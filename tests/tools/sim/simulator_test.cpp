// The simulator seen through a plain libmodbus client, the way the plug-in
// sees it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/simulator.h"
#include "support/faults.h"
#include "support/open_descriptors.h"

namespace kelvor::sim {
namespace {

using namespace std::chrono_literals;
using kelvor::testing::ByteCountAt;
using kelvor::testing::CloseAfter;
using kelvor::testing::DelayAt;
using kelvor::testing::DribbleAt;
using kelvor::testing::ExceptionAt;
using kelvor::testing::MalformedAt;
using kelvor::testing::MbapLengthAt;
using kelvor::testing::OpenDescriptors;
using kelvor::testing::Refused;
using kelvor::testing::ReplyUnitAt;

// Generous, so a loaded machine or a sanitizer build never times out a read
// that should succeed; only the delay fault uses a short timeout.
constexpr auto kPatient = 5s;
constexpr auto kImpatient = 200ms;

// The documented formula, worked out by hand: other tests and scripts rely on it.
static_assert(PatternValue(836, 0) == 43932);
static_assert(PatternValue(1000, 1) == 2009);
static_assert(PatternValue(1619, 0xFFFFFFFFu) == 38100);

struct ReadResult {
  int rc;
  int error;  // errno after a failed read
  std::vector<std::uint16_t> values;
};

std::vector<std::uint16_t> Pattern(int start, int count, std::uint32_t gen) {
  std::vector<std::uint16_t> v;
  for (int i = 0; i < count; ++i) {
    v.push_back(PatternValue(static_cast<std::uint16_t>(start + i), gen));
  }
  return v;
}

// Speaks Modbus TCP by hand, to see a reply's bytes as they were sent.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A reply that never comes ends the wait instead of hanging the test.
    timeval patience{static_cast<time_t>(kPatient.count()), 0};
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) < 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      throw std::runtime_error(std::string("raw client: ") + std::strerror(errno));
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends a read of `count` registers at `start` (unit 1) and returns the
  // first `size` bytes that come back.
  std::vector<std::uint8_t> Read(std::uint16_t transaction, int start, int count,
                                 std::size_t size) {
    const std::uint8_t request[] = {Hi(transaction), Lo(transaction), 0, 0, 0, 6, 1, 3,
                                    Hi(start), Lo(start), 0, static_cast<std::uint8_t>(count)};
    if (::send(fd_, request, sizeof request, MSG_NOSIGNAL) != sizeof request) return {};
    std::vector<std::uint8_t> reply(size);
    const ssize_t got = ::recv(fd_, reply.data(), size, MSG_WAITALL);
    reply.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return reply;
  }

  static std::uint8_t Hi(int v) { return static_cast<std::uint8_t>(v >> 8); }
  static std::uint8_t Lo(int v) { return static_cast<std::uint8_t>(v & 0xFF); }

 private:
  int fd_;
};

// The reply a Modbus TCP server owes to a read of the pattern, generation 0.
std::vector<std::uint8_t> TrueReply(std::uint16_t transaction, int start, int count) {
  std::vector<std::uint8_t> frame{RawClient::Hi(transaction), RawClient::Lo(transaction), 0, 0,
                                  0, static_cast<std::uint8_t>(3 + 2 * count), 1, 3,
                                  static_cast<std::uint8_t>(2 * count)};
  for (std::uint16_t v : Pattern(start, count, 0)) {
    frame.push_back(RawClient::Hi(v));
    frame.push_back(RawClient::Lo(v));
  }
  return frame;
}

class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds timeout = kPatient)
      : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (!ctx_) throw std::runtime_error("modbus_new_tcp failed");
    const auto us = static_cast<std::uint32_t>(timeout.count() * 1000);
    modbus_set_response_timeout(ctx_.get(), /*to_sec=*/us / 1000000, /*to_usec=*/us % 1000000);
    modbus_set_slave(ctx_.get(), 1);
  }

  // 0 on success, else the errno of the failed connect.
  int Connect() { return modbus_connect(ctx_.get()) == 0 ? 0 : errno; }

  ReadResult Read(int start, int count, int unit = 1) {
    modbus_set_slave(ctx_.get(), unit);
    std::vector<std::uint16_t> v(static_cast<std::size_t>(count));
    errno = 0;
    const int rc = modbus_read_registers(ctx_.get(), start, count, v.data());
    const int error = errno;
    v.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
    return {rc, rc < 0 ? error : 0, v};
  }

 private:
  struct Closer {
    void operator()(modbus_t* ctx) const {
      modbus_close(ctx);
      modbus_free(ctx);
    }
  };
  std::unique_ptr<modbus_t, Closer> ctx_;
};

class SimulatorTest : public ::testing::Test {
 protected:
  // A client already connected to sim_.
  std::unique_ptr<Client> Connected(std::chrono::milliseconds timeout = kPatient) {
    auto client = std::make_unique<Client>(sim_.port(), timeout);
    const int error = client->Connect();
    EXPECT_EQ(error, 0) << modbus_strerror(error);
    return client;
  }

  Simulator sim_;
};

TEST_F(SimulatorTest, ServesThePatternToAnyUnitAndLogsEachRequest) {
  struct Case {
    int unit, start, count;
  };
  const Case cases[] = {
      {1, kFirstRegister, 1}, {1, 1618, 2}, {1, kLastRegister, 1}, {0, 1000, 2}, {247, 1200, 1},
  };
  auto client = Connected();
  std::vector<Request> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE("unit " + std::to_string(c.unit) + " start " + std::to_string(c.start));
    const ReadResult r = client->Read(c.start, c.count, c.unit);
    ASSERT_EQ(r.rc, c.count) << modbus_strerror(r.error);
    EXPECT_EQ(r.values, Pattern(c.start, c.count, 0));
    expected.push_back({static_cast<std::uint8_t>(c.unit), MODBUS_FC_READ_HOLDING_REGISTERS,
                        static_cast<std::uint16_t>(c.start), static_cast<std::uint16_t>(c.count)});
  }
  EXPECT_EQ(sim_.requests(), expected);
  EXPECT_EQ(sim_.connections_accepted(), 1u);

  sim_.clear_requests();
  EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(SimulatorTest, ReadsOutsideTheBlockGetIllegalDataAddress) {
  struct Case {
    int start, count;
  };
  const Case cases[] = {{kFirstRegister - 1, 1}, {kFirstRegister - 1, 2}, {kLastRegister, 2},
                        {kLastRegister + 1, 1}};
  auto client = Connected();
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " count " + std::to_string(c.count));
    const ReadResult r = client->Read(c.start, c.count);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.error, EMBXILADD) << modbus_strerror(r.error);
  }
  // An exception is an answer, not a broken connection.
  EXPECT_EQ(client->Read(kFirstRegister, 1).values, Pattern(kFirstRegister, 1, 0));
}

TEST(SimulatorGenerationTest, VaryFixesTheGenerationPerConnection) {
  Options options;
  options.generation = 7;
  options.vary = true;
  Simulator sim(options);

  Client first(sim.port());
  ASSERT_EQ(first.Connect(), 0);
  Client second(sim.port());
  ASSERT_EQ(second.Connect(), 0);
  EXPECT_EQ(first.Read(900, 2).values, Pattern(900, 2, 7));
  EXPECT_EQ(second.Read(900, 2).values, Pattern(900, 2, 8));
  // A connection keeps the generation it was accepted with.
  EXPECT_EQ(first.Read(900, 2).values, Pattern(900, 2, 7));
  EXPECT_EQ(sim.generation(), 9u);
  EXPECT_EQ(sim.connections_accepted(), 2u);
}

TEST_F(SimulatorTest, SetGenerationReachesAnOpenConnection) {
  auto client = Connected();
  EXPECT_EQ(client->Read(1500, 2).values, Pattern(1500, 2, 0));
  sim_.set_generation(0xFFFFFFFFu);
  EXPECT_EQ(sim_.generation(), 0xFFFFFFFFu);
  EXPECT_EQ(client->Read(1500, 2).values, Pattern(1500, 2, 0xFFFFFFFFu));
  EXPECT_NE(Pattern(1500, 2, 0), Pattern(1500, 2, 0xFFFFFFFFu));
}

TEST_F(SimulatorTest, EachRegisterFaultFailsTheReadUntilCleared) {
  struct Case {
    const char* name;
    Faults faults;
    int start;
    int expected_errno;
    std::chrono::milliseconds timeout;
    bool connection_usable_after;  // the reply was a whole frame
  };
  const Case cases[] = {
      {"exception, default code", ExceptionAt(900), 900, EMBXSFAIL, kPatient, true},
      {"exception, busy", ExceptionAt(900, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY), 900, EMBXSBUSY,
       kPatient, true},
      {"malformed", MalformedAt(1200), 1200, EMBBADDATA, kPatient, true},
      {"delay past the timeout", DelayAt(1000, 60'000), 1000, ETIMEDOUT, kImpatient, false},
      {"close before the first answer", CloseAfter(0), 1300, ECONNRESET, kPatient, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.set_faults(c.faults);
    sim_.clear_requests();

    auto faulty = Connected(c.timeout);
    const ReadResult bad = faulty->Read(c.start, 1);
    EXPECT_EQ(bad.rc, -1);
    EXPECT_EQ(bad.error, c.expected_errno) << modbus_strerror(bad.error);
    // Registers without a fault are unaffected.
    if (c.connection_usable_after) {
      EXPECT_EQ(faulty->Read(c.start + 1, 1).values, Pattern(c.start + 1, 1, 0));
    }

    sim_.set_faults({});
    if (c.connection_usable_after) {
      EXPECT_EQ(faulty->Read(c.start, 1).values, Pattern(c.start, 1, 0));
    }
    // Also answered while a delayed reply is still pending on `faulty`.
    EXPECT_EQ(Connected()->Read(c.start, 1).values, Pattern(c.start, 1, 0));
    ASSERT_FALSE(sim_.requests().empty());
    EXPECT_EQ(sim_.requests().front(),
              (Request{1, MODBUS_FC_READ_HOLDING_REGISTERS, static_cast<std::uint16_t>(c.start), 1}));
  }
}

// Each field fault changes its field alone, and the frame sent is as long
// as the true one, so the connection stays in step for the next request.
TEST_F(SimulatorTest, FieldFaultsChangeOnlyTheirFieldOfTheReply) {
  struct Case {
    const char* name;
    Faults faults;
    int start, count;
    std::size_t at;  // the byte that differs from the true reply
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"MBAP length 0", MbapLengthAt(900, 0), 900, 1, 4, {0, 0}},
      {"MBAP length 0xFFFF", MbapLengthAt(1618, 0xFFFF), 1618, 2, 4, {0xFF, 0xFF}},
      {"unit 7", ReplyUnitAt(1000, 7), 1000, 1, 6, {7}},
      {"byte count +2", ByteCountAt(837, 2), 837, 2, 8, {6}},
      {"byte count -2", ByteCountAt(837, -2), 837, 2, 8, {2}},
      {"dribbled", DribbleAt(1000, -1, 1), 1000, 1, 0, {}},
  };
  std::uint16_t transaction = 0x1234;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.set_faults(c.faults);
    RawClient client(sim_.port());
    std::vector<std::uint8_t> expected = TrueReply(transaction, c.start, c.count);
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin() + static_cast<long>(c.at));
    EXPECT_EQ(client.Read(transaction, c.start, c.count, expected.size()), expected);
    ++transaction;
    // The next reply starts where the faulted one ended.
    const int next = c.start - 1;
    EXPECT_EQ(client.Read(transaction, next, 1, 11), TrueReply(transaction, next, 1));
    ++transaction;
  }
}

// A dribbled reply still reads whole for libmodbus when each byte comes
// within its byte timeout; it takes at least a pause per byte.
TEST_F(SimulatorTest, DribbleSendsEachByteOfTheReplyAfterAPause) {
  constexpr int kPauseMs = 20;
  sim_.set_faults(DribbleAt(1618, -1, kPauseMs));
  auto client = Connected();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client->Read(1618, 2).values, Pattern(1618, 2, 0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 13 * std::chrono::milliseconds(kPauseMs));
}

// A range dribbles every read starting in it, and only those: with a pause
// of a minute, a dribbled read times out and the others are answered.
TEST_F(SimulatorTest, DribbleRangeCoversItsStartRegistersOnly) {
  sim_.set_faults(DribbleAt(900, 1000, 60'000));
  for (int start : {899, 900, 950, 1000, 1001}) {
    SCOPED_TRACE(start);
    const bool dribbled = start >= 900 && start <= 1000;
    auto client = Connected(dribbled ? kImpatient : kPatient);
    const ReadResult r = client->Read(start, 1);
    if (dribbled) {
      EXPECT_EQ(r.error, ETIMEDOUT) << modbus_strerror(r.error);
    } else {
      EXPECT_EQ(r.values, Pattern(start, 1, 0)) << modbus_strerror(r.error);
    }
  }
}

TEST_F(SimulatorTest, CloseAfterCountsAnswersPerConnection) {
  sim_.set_faults(CloseAfter(2));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("connection " + std::to_string(round + 1));
    sim_.clear_requests();
    auto client = Connected();
    EXPECT_EQ(client->Read(836, 1).rc, 1);
    EXPECT_EQ(client->Read(837, 2).rc, 2);
    const ReadResult third = client->Read(839, 1);
    EXPECT_EQ(third.rc, -1);
    EXPECT_EQ(third.error, ECONNRESET) << modbus_strerror(third.error);
    EXPECT_EQ(sim_.requests().size(), 3u);  // the dropped request is logged too
  }
  sim_.set_faults({});
  auto client = Connected();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client->Read(836 + i, 1).rc, 1);
}

TEST_F(SimulatorTest, RefuseClosesTheListenerAndClearingReopensTheSamePort) {
  auto before = Connected();
  // Answered, so surely accepted: connect() returns before accept() runs.
  ASSERT_EQ(before->Read(1000, 1).rc, 1);
  sim_.set_faults(Refused());

  Client refused(sim_.port());
  EXPECT_EQ(refused.Connect(), ECONNREFUSED);
  EXPECT_EQ(sim_.connections_accepted(), 1u);
  // A connection made before keeps being served.
  EXPECT_EQ(before->Read(1000, 1).values, Pattern(1000, 1, 0));

  sim_.set_faults({});
  Client after(sim_.port());
  ASSERT_EQ(after.Connect(), 0);
  EXPECT_EQ(after.Read(1000, 1).values, Pattern(1000, 1, 0));
  EXPECT_EQ(sim_.connections_accepted(), 2u);
}

TEST_F(SimulatorTest, ServesTwoClientsAtOnce) {
  auto a = Connected();
  auto b = Connected();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->Read(836 + i, 2).values, Pattern(836 + i, 2, 0));
    EXPECT_EQ(b->Read(1600 + i, 1).values, Pattern(1600 + i, 1, 0));
  }

  // While a's reply is held back, b is still answered at once: b's patient
  // timeout is far shorter than the delay.
  sim_.set_faults(DelayAt(1000, 60'000));
  auto slow = Connected(kImpatient);
  EXPECT_EQ(slow->Read(1000, 1).error, ETIMEDOUT);
  EXPECT_EQ(b->Read(1001, 1).values, Pattern(1001, 1, 0));
}

TEST_F(SimulatorTest, RejectsFaultValuesLibmodbusCannotSend) {
  for (int code : {0, 12, -1}) {
    Faults f;
    f.exception_code = code;
    EXPECT_THROW(sim_.set_faults(f), std::invalid_argument) << code;
  }
  Faults negative_delay;
  negative_delay.delay_ms = -1;
  Faults negative_dribble;
  negative_dribble.dribble_ms = -1;
  Faults long_length;
  long_length.mbap_length = 0x10000;
  Faults big_unit;
  big_unit.reply_unit = 256;
  Faults byte_count_under;
  byte_count_under.byte_count_offset = -256;
  for (const Faults& f : {negative_delay, negative_dribble, long_length, big_unit,
                          byte_count_under}) {
    EXPECT_THROW(sim_.set_faults(f), std::invalid_argument);
  }
}

TEST(SimulatorLifetimeTest, ConstructorNamesTheEndpointItCannotListenOn) {
  Simulator taken;
  struct Case {
    std::string address;
    int port;
    const char* reason;
  };
  const Case cases[] = {
      {"127.0.0.1", taken.port(), "Address already in use"},
      {"300.1.2.3", 0, "not an IPv4 address"},
      {"127.0.0.1", 70000, "not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    Options options;
    options.address = c.address;
    options.port = c.port;
    try {
      Simulator sim(options);
      ADD_FAILURE() << "listening on " << sim.port();
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.address + ":" + std::to_string(c.port)), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

TEST(SimulatorLifetimeTest, ClosesEachConnectionItEndsAndEverythingOnStop) {
  const std::size_t fds_before = OpenDescriptors().size();
  {
    Simulator sim;
    const std::size_t fds_running = OpenDescriptors().size();
    const Faults rounds[] = {Faults{}, CloseAfter(1), ExceptionAt(1000), MalformedAt(1000),
                             DelayAt(1000, 60'000), DribbleAt(1000, -1, 60'000)};
    for (const Faults& f : rounds) {
      sim.set_faults(f);
      for (int i = 0; i < 3; ++i) {
        Client client(sim.port(), kImpatient);
        ASSERT_EQ(client.Connect(), 0);
        client.Read(1000, 1);
        client.Read(1001, 1);
      }
    }
    // Refusing closes the listener and clearing opens a new one.
    sim.set_faults(Refused());
    sim.set_faults({});

    // The client that gave up on a delayed reply hung up; its connection
    // must not wait out the delay.
    EXPECT_TRUE(sim.wait_idle(10s)) << sim.open_connections() << " still open";
    EXPECT_EQ(OpenDescriptors().size(), fds_running);
  }
  EXPECT_EQ(OpenDescriptors().size(), fds_before);
}

TEST(SimulatorLifetimeTest, StopsPromptlyWithClientsConnected) {
  auto sim = std::make_unique<Simulator>();
  sim->set_faults(DelayAt(1000, 60'000));
  Client idle(sim->port());
  ASSERT_EQ(idle.Connect(), 0);
  ASSERT_EQ(idle.Read(836, 1).rc, 1);
  Client waiting(sim->port(), kImpatient);
  ASSERT_EQ(waiting.Connect(), 0);
  ASSERT_EQ(waiting.Read(1000, 1).error, ETIMEDOUT);  // a delay is now pending
  EXPECT_EQ(sim->open_connections(), 2u);

  // The bound is loose; what matters is that it is far below the delay and
  // that nothing waits for the idle client to speak.
  const auto start = std::chrono::steady_clock::now();
  sim.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Our side was closed, so the idle client's next read fails.
  EXPECT_EQ(idle.Read(836, 1).rc, -1);
}

// A simulated site of hundreds of units holds more descriptors than
// select() can take; a connection whose descriptor is past FD_SETSIZE is
// served like any other. The client here speaks raw Modbus TCP, since
// libmodbus itself would wait on that descriptor with select().
TEST(SimulatorDescriptorTest, ServesAConnectionPastFdSetSize) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit too low to test";
  const rlimit saved = limit;
  limit.rlim_cur = FD_SETSIZE + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> filler;  // the low descriptors, so the next ones are high
  for (int fd = 0; fd >= 0 && fd < FD_SETSIZE;) {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) filler.push_back(fd);
  }
  ASSERT_GE(filler.back(), FD_SETSIZE - 1);

  std::vector<std::uint8_t> reply(11);  // MBAP 7, function, byte count, one register
  ssize_t got = -1;
  {
    Simulator sim;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(sim.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Transaction 7, unit 1, read holding registers 1000, one register.
    const std::uint8_t request[] = {0, 7, 0, 0, 0, 6, 1, 3, 0x03, 0xE8, 0, 1};
    ASSERT_EQ(::send(client, request, sizeof request, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof request));
    got = ::recv(client, reply.data(), reply.size(), MSG_WAITALL);
    ::shutdown(client, SHUT_WR);
    ::close(client);
  }
  for (int fd : filler) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_EQ(got, 11) << "no whole reply";
  EXPECT_EQ(reply[1], 7);  // transaction echoed
  EXPECT_EQ(reply[7], 3);  // function, no exception
  EXPECT_EQ(reply[8], 2);  // byte count
  EXPECT_EQ((reply[9] << 8) | reply[10], PatternValue(1000, 0));
}

}  // namespace
}  // namespace kelvor::sim
