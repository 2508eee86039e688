// Why a device is down, as the runner asks the equipment: Diagnose against
// the in-process simulator with each of its faults and against a peer that
// never accepts, and when a diagnosis is due.
#include "site/diagnosis.h"

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/kelvor_3_data.h"
#include "record/register_map.h"
#include "sim/simulator.h"
#include "support/faults.h"

namespace kelvor::site {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kelvor::metrics::DownCause;
using kelvor::metrics::DownCauseLabel;
using kelvor::metrics::kAllDownCauses;
using kelvor::sim::Faults;
using kelvor::sim::Request;
using kelvor::sim::Simulator;
using kelvor::testing::CloseAfter;
using kelvor::testing::DelayAt;
using kelvor::testing::DribbleAt;
using kelvor::testing::ExceptionAt;
using kelvor::testing::MalformedAt;
using kelvor::testing::Refused;
using kelvor::testing::ReplyUnitAt;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A peer that never accepts: a listener on loopback whose accept queue is
// full, so the kernel drops the SYN of any further connection and connect()
// gets no answer at all, as from equipment behind a firewall that drops.
class FullListener {
 public:
  FullListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener_.fd(), 0) < 0 ||
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &length) < 0) {
      throw std::runtime_error(std::string("full listener: ") + std::strerror(errno));
    }
    port_ = ntohs(address.sin_port);
    // Connections that are never accepted, until one gets no answer: the
    // queue (one connection, with a backlog of 0) is full, and the kernel
    // drops the SYN of any further one. Should a handshake be slow to come,
    // the one before it fills the queue all the same once it does. (TCP_INFO
    // would tell the queue's length, but not under every emulator the tests
    // run in.)
    for (;;) {
      if (fillers_.size() == 16) throw std::runtime_error("full listener: the queue never filled");
      fillers_.push_back(
          std::make_unique<Descriptor>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)));
      ::connect(fillers_.back()->fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (!Answered(fillers_.back()->fd())) break;
    }
  }
  int port() const { return port_; }

 private:
  // Whether connection `fd` was answered within 2 s.
  static bool Answered(int fd) {
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, 2000) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0 || error != 0) {
      throw std::runtime_error(std::string("full listener: connect: ") + std::strerror(error));
    }
    return true;
  }

  Descriptor listener_;
  int port_ = 0;
  std::vector<std::unique_ptr<Descriptor>> fillers_;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct DiagnoseCase {
  const char* name;
  Faults faults;
  bool never_accepts;  // a FullListener instead of the simulator
  std::chrono::milliseconds budget;
  DownCause cause;
  // The detail, or its beginning where a figure depends on the clock;
  // "@" stands for 127.0.0.1:port, "#" for the port.
  std::string detail;
  std::size_t requests;  // reads the simulator sees: one of register 836, or none
  int unit = 1;
};

void PrintTo(const DiagnoseCase& c, std::ostream* os) { *os << c.name; }

class DiagnoseEquipment : public ::testing::TestWithParam<DiagnoseCase> {};

TEST_P(DiagnoseEquipment, NamesTheCauseWithinTheBudget) {
  const DiagnoseCase& c = GetParam();
  std::optional<Simulator> sim;
  std::optional<FullListener> never_accepts;
  int port = 0;
  if (c.never_accepts) {
    port = never_accepts.emplace().port();
  } else {
    port = sim.emplace().port();
    sim->set_faults(c.faults);
  }

  const auto start = Clock::now();
  const Diagnosis d = Diagnose("127.0.0.1", port, c.unit, c.budget);
  const auto took = Clock::now() - start;

  EXPECT_EQ(DownCauseLabel(d.cause), std::string(DownCauseLabel(c.cause)));
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const std::string detail = Replace(Replace(c.detail, "@", where), "#", std::to_string(port));
  EXPECT_EQ(d.detail.substr(0, detail.size()), detail) << d.detail;
  // Generous: the bound is what matters, not a figure the machine's load moves.
  EXPECT_LT(took, c.budget + 1s);
  if (sim) {
    const std::vector<Request> requests = sim->requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const Request& r : requests) {
      EXPECT_EQ(r, (Request{static_cast<std::uint8_t>(c.unit), MODBUS_FC_READ_HOLDING_REGISTERS,
                            kFirstRegister, 1}));
    }
    // The diagnosis leaves no connection open behind it.
    EXPECT_TRUE(sim->wait_idle(5000ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DiagnoseEquipment,
    ::testing::Values(
        DiagnoseCase{"Refused", Refused(), false, 2000ms, DownCause::kRefused,
                     "@ refused the connection", 0},
        DiagnoseCase{"NeverAccepts", {}, true, 2000ms, DownCause::kConnectTimeout,
                     "@ did not answer the connection within 0.5 s", 0},
        // A budget below the library's timeout cuts the wait short.
        DiagnoseCase{"NeverAcceptsShortBudget", {}, true, 200ms, DownCause::kConnectTimeout,
                     "@ did not answer the connection within 0.2 s", 0},
        DiagnoseCase{"ClosedUnanswered", CloseAfter(0), false, 2000ms, DownCause::kClosed,
                     "@ closed the connection before answering a read of register 836", 1},
        DiagnoseCase{"NoReply", DelayAt(kFirstRegister, 3000), false, 2000ms, DownCause::kNoReply,
                     "@ accepted the connection but did not answer a read of register 836 "
                     "within 0.5 s",
                     1},
        DiagnoseCase{"NoReplyShortBudget", DelayAt(kFirstRegister, 3000), false, 300ms,
                     DownCause::kNoReply,
                     "@ accepted the connection but did not answer a read of register 836 "
                     "within 0.",
                     1},
        // Each byte comes within the byte timeout: only the budget ends the read.
        DiagnoseCase{"ReplyDribbledPastTheBudget", DribbleAt(kFirstRegister, 0, 200), false,
                     2000ms, DownCause::kNoReply,
                     "@ began answering register 836 but sent only ", 1},
        DiagnoseCase{"Exception", ExceptionAt(kFirstRegister, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS),
                     false, 2000ms, DownCause::kException,
                     "@ answered register 836 with Modbus exception 2 (illegal data address)", 1},
        DiagnoseCase{"WrongByteCount", MalformedAt(kFirstRegister), false, 2000ms,
                     DownCause::kMalformed,
                     "@ answered register 836 with a malformed reply (MBAP length 7, "
                     "expected 5)",
                     1},
        DiagnoseCase{"WrongUnit", ReplyUnitAt(kFirstRegister, 9), false, 2000ms,
                     DownCause::kMalformed,
                     "@ answered register 836 with a malformed reply (unit id 9, expected 1)", 1},
        // The equipment answers: the round failed further on, and the
        // detail says what looks closer. The read goes to the unit given.
        DiagnoseCase{"ReadsFine", {}, false, 2000ms, DownCause::kUnknown,
                     "@ answered a read of register 836, so the round failed further on; "
                     "`zkm-host check --ip 127.0.0.1 --port #` reads the whole register map",
                     1, 7}),
    [](const ::testing::TestParamInfo<DiagnoseCase>& info) { return info.param.name; });

// The first register reads fine and the calls still fail: the map is read
// on, on the same connection, to the value that fails; again no sooner than
// MapWalk::kEvery later, the last finding said in between; and a walk the
// budget cuts short goes on at the next look from where it stopped.
TEST(DiagnoseMap, ReadsOnToTheValueThatFailsAtMostEveryTenMinutes) {
  Simulator sim;
  sim.set_faults(ExceptionAt(1000, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE));
  const std::string where = "127.0.0.1:" + std::to_string(sim.port());
  const Clock::time_point t0 = Clock::now();
  MapWalk walk;
  const std::string found = where +
                            " answered register 1000 with Modbus exception 4 (server device "
                            "failure), after 115 values that read fine";
  struct Look {
    Clock::duration at;  // from t0
    std::size_t requests;
  };
  for (const Look& look : {Look{0s, 116}, Look{1min, 1}, Look{9min, 1}, Look{10min, 116}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(look.at).count());
    sim.clear_requests();
    const Diagnosis d = Diagnose("127.0.0.1", sim.port(), 1, 5s, &walk, t0 + look.at);
    EXPECT_EQ(d.cause, DownCause::kException);
    EXPECT_EQ(d.reg, std::optional<unsigned>(1000));
    EXPECT_EQ(d.detail, found);
    EXPECT_EQ(sim.requests().size(), look.requests);
  }

  // Cut short: a budget that leaves time for a few reads only, the slow
  // reply of register 900 at the latest.
  sim.set_faults(DelayAt(900, 100));
  sim.clear_requests();
  MapWalk cut;
  const Diagnosis first = Diagnose("127.0.0.1", sim.port(), 1, 600ms, &cut, t0);
  EXPECT_EQ(first.cause, DownCause::kUnknown);
  const std::size_t n = sim.requests().size();
  EXPECT_EQ(first.detail, where + " answered the first " + std::to_string(n) +
                              (n == 1 ? " value" : " values") +
                              " of the register map; the rest is read at its next look");
  const Diagnosis rest = Diagnose("127.0.0.1", sim.port(), 1, 5s, &cut, t0 + 1min);
  EXPECT_EQ(rest.detail, where +
                             " answered the whole register map (564 values) to the runner's own "
                             "read, so the plug-in's rounds fail for another reason: `zkm-host "
                             "check --ip 127.0.0.1 --port " +
                             std::to_string(sim.port()) + "` runs one");
  EXPECT_EQ(rest.reg, std::nullopt);
  // Each value once, and register 836 once more for the second look.
  EXPECT_EQ(sim.requests().size(), kRegisterMapSize + 1);
}

TEST(DownCauseLabel, IsTheDocumentedListInOrder) {
  std::vector<std::string> labels;
  for (DownCause cause : kAllDownCauses) labels.push_back(DownCauseLabel(cause));
  EXPECT_EQ(labels, (std::vector<std::string>{"refused", "connect_timeout", "unreachable",
                                              "closed", "no_reply", "exception", "malformed",
                                              "setup", "unknown"}));
}

// ---- when a diagnosis is due ----

struct ScheduleCase {
  const char* name;
  std::optional<std::chrono::seconds> ran;  // the last run, from t0; none: never
  bool reset_after;                         // the device came up again since
  std::chrono::seconds interval;
  std::chrono::seconds now;  // from t0
  bool due;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class DiagnosisDue : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(DiagnosisDue, AtOnceThenOncePerIntervalAndMinute) {
  const ScheduleCase& c = GetParam();
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  DiagnosisSchedule schedule;
  if (c.ran) schedule.Ran(t0 + *c.ran);
  if (c.reset_after) schedule.Reset();
  EXPECT_EQ(schedule.Due(t0 + c.now, c.interval), c.due);
}

INSTANTIATE_TEST_SUITE_P(
    Schedule, DiagnosisDue,
    ::testing::Values(
        ScheduleCase{"NeverRan", std::nullopt, false, 10s, 0s, true},
        ScheduleCase{"JustRan", 0s, false, 10s, 0s, false},
        ScheduleCase{"ShortIntervalWaitsAMinute", 0s, false, 10s, 59s, false},
        ScheduleCase{"ShortIntervalAfterAMinute", 0s, false, 10s, 60s, true},
        ScheduleCase{"LongIntervalWaitsTheInterval", 0s, false, 300s, 299s, false},
        ScheduleCase{"LongIntervalAfterTheInterval", 0s, false, 300s, 300s, true},
        ScheduleCase{"ZeroInterval", 0s, false, 0s, 59s, false},
        // Up and down again: a minute after the last look, whatever the
        // interval, and not sooner, however often it changes.
        ScheduleCase{"UpAgainThenDownWithinTheMinute", 0s, true, 300s, 59s, false},
        ScheduleCase{"UpAgainThenDownAfterAMinute", 0s, true, 300s, 60s, true}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvor::site
