// zkm-host check end to end: against the simulator's faults and against
// peers that never answer, as an engineer runs it (the report) and as a
// monitoring system runs it (the first line, the exit status, --json).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "record/register_map.h"
#include "tools/tool_fixtures.h"

namespace kelvor::testing {
namespace {

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& line : Lines(text)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) {
    ADD_FAILURE() << "not one JSON object: " << errors << "\n" << text;
  }
  return value;
}

// Descriptors a peer holds, closed with it.
class Descriptors {
 public:
  Descriptors() = default;
  Descriptors(const Descriptors&) = delete;
  Descriptors& operator=(const Descriptors&) = delete;
  ~Descriptors() {
    for (int fd : fds_) ::close(fd);
  }
  int Add(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// A loopback listener that never accepts: the kernel completes the
// handshakes, nothing ever replies. Its port, 0 when it cannot listen.
int Listen(Descriptors& fds, int family, int backlog) {
  const int fd = fds.Add(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return 0;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *in;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Fills the accept queue of a listener with a backlog of 0 by connections
// never accepted, until one gets no answer: from then on Linux drops every
// SYN to it. Whether it came to that.
bool FillQueue(Descriptors& fds, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = fds.Add(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    // An answered SYN completes at once over loopback; a dropped one is
    // sent again only after a second.
    if (::poll(&p, 1, 900) == 0) return true;
  }
  return false;
}

bool SynsOverflowingTheQueueAreDropped() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_abort_on_overflow");
  int abort_on_overflow = 1;
  return in >> abort_on_overflow && abort_on_overflow == 0;
}

enum class Peer { kSimulator, kSynDropping, kAcceptNeverReply };

// What the check talks to in a case, held for the case's length.
struct Equipment {
  std::optional<SimulatorProcess> sim;
  Descriptors fds;
  int port = 0;
  std::string skip;  // why the case cannot run here
};

void StartPeer(Peer peer, const std::vector<std::string>& faults, Equipment& e) {
  switch (peer) {
    case Peer::kSimulator:
      e.sim.emplace(faults);
      e.port = e.sim->port();
      return;
    case Peer::kAcceptNeverReply:
      e.port = Listen(e.fds, AF_INET, 16);
      return;
    case Peer::kSynDropping:
      if (!SynsOverflowingTheQueueAreDropped()) {
        e.skip = "net.ipv4.tcp_abort_on_overflow is set: a full queue is answered by a reset";
        return;
      }
      e.port = Listen(e.fds, AF_INET, 0);
      if (!FillQueue(e.fds, e.port)) e.skip = "the listener's queue did not fill";
      return;
  }
}

struct CheckCase {
  const char* name;
  Peer peer;
  std::vector<std::string> faults;  // kelvor-sim options
  int status;
  std::string first;                // the first line after "KELVOR STATUS - EQUIPMENT: "
  std::vector<std::string> lines;   // each expected once in the report
  std::size_t slow_requests = 0;    // "slow request:" lines expected
  std::string fault;                // the JSON report's failing.fault; empty: none
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

const char* const kStatusNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

class CheckFaults : public ::testing::TestWithParam<CheckCase> {};

// Each case twice: the report, and the same as JSON. `localhost` is
// resolved, and the report names the address it used.
TEST_P(CheckFaults, NamesTheFirstFailingRegisterAndItsCause) {
  const CheckCase& c = GetParam();
  ScratchDir dir;
  Equipment equipment;
  StartPeer(c.peer, c.faults, equipment);
  if (!equipment.skip.empty()) GTEST_SKIP() << equipment.skip;
  ASSERT_NE(equipment.port, 0) << "no loopback listener";
  const std::string port = std::to_string(equipment.port);
  const std::vector<std::string> args = {"check", "--plugin", KELVOR_PLUGIN_PATH,
                                         "localhost:" + port};

  const HostResult run = RunHost(dir, args);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  const std::string head = std::string("KELVOR ") + kStatusNames[c.status] +
                           " - localhost (127.0.0.1):" + port + ": " + c.first;
  EXPECT_TRUE(StartsWith(lines[0], head)) << lines[0] << "\nexpected: " << head;
  EXPECT_NE(lines[0].find(" | 'round_time'="), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "zkm-host check: equipment localhost (127.0.0.1):" + port +
                          ", plug-in " + KELVOR_PLUGIN_PATH);
  EXPECT_TRUE(StartsWith(lines.back(), std::string("verdict: ") + kStatusNames[c.status] + ": "))
      << lines.back();
  for (const std::string& line : c.lines) {
    EXPECT_EQ(LinesWith(run.out, line).size(), 1u) << "missing: " << line << "\n" << run.out;
  }
  EXPECT_EQ(LinesWith(run.out, "slow request: ").size(), c.slow_requests) << run.out;
  if (c.status == 0) {
    EXPECT_EQ(LinesWith(run.out, "latency per request (564 answered): median ").size(), 1u);
  }

  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  const HostResult json = RunHost(dir, json_args);
  EXPECT_EQ(json.status, c.status) << json.out << json.err;
  const Json::Value report = ParseJson(json.out);
  EXPECT_EQ(report["verdict"].asString(), kStatusNames[c.status]);
  EXPECT_EQ(report["exit_status"].asInt(), c.status);
  EXPECT_EQ(report["equipment"]["address"].asString(), "127.0.0.1");
  EXPECT_EQ(report["equipment"]["port"].asInt(), equipment.port);
  EXPECT_EQ(report["slow_requests"].size(), c.slow_requests);
  EXPECT_EQ(report["failing"].isNull() ? "" : report["failing"]["fault"].asString(), c.fault)
      << json.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckFaults,
    ::testing::Values(
        CheckCase{"Healthy", Peer::kSimulator, {}, 0,
                  "the plug-in completed a round and the register map reads whole |",
                  {"plug-in round: completed in ",
                   "map read: all 564 values (784 registers, 836..1619) read"},
                  0, ""},
        CheckCase{"Refused", Peer::kSimulator, {"--refuse"}, 2,
                  "cannot connect to localhost (127.0.0.1):",
                  {"plug-in round: no record published",
                   "connection: failed: connection refused: the address answers but nothing "
                   "listens on the port"},
                  0, "refused"},
        CheckCase{"SynUnanswered", Peer::kSynDropping, {}, 2,
                  "cannot connect to localhost (127.0.0.1):",
                  {"connection: failed: no answer to the connection request within 0.500 s: a "
                   "wrong address, a firewall that drops the packets, or the equipment switched "
                   "off or unplugged; no register read"},
                  0, "connect_timeout"},
        CheckCase{"AcceptedButNeverAnswered", Peer::kAcceptNeverReply, {}, 2,
                  "register 836: timeout: no reply within 0.500 s",
                  {"map read: failed at register 836 (value 1 of 564): timeout: no reply within "
                   "0.500 s (the library's response timeout); 0 values"},
                  0, "no_reply"},
        CheckCase{"Timeout", Peer::kSimulator, {"--delay-at", "1500", "--delay-ms", "1500"}, 2,
                  "register 1500: timeout: no reply within 0.500 s",
                  {"map read: failed at register 1500 (value 476 of 564): timeout: no reply "
                   "within 0.500 s (the library's response timeout); 475 values (664 registers) "
                   "read fine before it",
                   "latency per request (475 answered)"},
                  0, "no_reply"},
        CheckCase{"ModbusException", Peer::kSimulator,
                  {"--exception-at", "1030", "--exception-code", "2"}, 2,
                  "register 1030: Modbus exception 2 (illegal data address) |",
                  {"map read: failed at register 1030..1031 (value 141 of 564): Modbus exception "
                   "2 (illegal data address); 140 values (194 registers) read fine before it",
                   "verdict: CRITICAL: register 1030: Modbus exception 2 (illegal data address)"},
                  0, "exception"},
        CheckCase{"ServerFailure", Peer::kSimulator, {"--exception-at", "836"}, 2,
                  "register 836: Modbus exception 4 (server device failure)",
                  {"map read: failed at register 836 (value 1 of 564): Modbus exception 4 "
                   "(server device failure); 0 values (0 registers) read fine before it"},
                  0, "exception"},
        CheckCase{"MalformedReply", Peer::kSimulator, {"--malformed-at", "1618"}, 2,
                  "register 1618: malformed reply (MBAP length 5, expected 7)",
                  {"map read: failed at register 1618..1619 (value 564 of 564): malformed reply "
                   "(MBAP length 5, expected 7); 563 values (782 registers) read fine before it"},
                  0, "malformed"},
        // libmodbus accepts the next two replies, so the plug-in's round
        // completes and publishes their values; the check still fails them.
        CheckCase{"MbapLengthZero", Peer::kSimulator,
                  {"--mbap-length-at", "900", "--mbap-length", "0"}, 2,
                  "register 900: malformed reply (MBAP length 0, expected 5); the plug-in "
                  "accepted it and published a record with its values |",
                  {"plug-in round: completed in ",
                   "map read: failed at register 900 (value 41 of 564): malformed reply (MBAP "
                   "length 0, expected 5); 40 values (64 registers) read fine before it",
                   "cause: the plug-in accepted this reply (its library checks neither the unit "
                   "id nor the MBAP length over TCP) and published a record whose values came "
                   "from it; it is wrong all the same: a header that misstates"},
                  0, "malformed"},
        CheckCase{"OtherUnitsReply", Peer::kSimulator,
                  {"--unit-at", "1000", "--reply-unit", "7"}, 2,
                  "register 1000: malformed reply (unit id 7, expected 1); the plug-in accepted "
                  "it and published a record with its values |",
                  {"plug-in round: completed in ",
                   "map read: failed at register 1000 (value 116 of 564): malformed reply (unit "
                   "id 7, expected 1); 115 values (164 registers) read fine before it",
                   "cause: the plug-in accepted this reply"},
                  0, "malformed"},
        // Not waited for: the MBAP length cannot be right, so it is named at once.
        CheckCase{"MbapLengthFFFF", Peer::kSimulator,
                  {"--mbap-length-at", "1618", "--mbap-length", "65535"}, 2,
                  "register 1618: malformed reply (MBAP length 65535, expected 7)",
                  {"map read: failed at register 1618..1619 (value 564 of 564): malformed reply "
                   "(MBAP length 65535, expected 7); 563 values"},
                  0, "malformed"},
        // libmodbus waits for the two bytes announced and times out.
        CheckCase{"ByteCountTwoOver", Peer::kSimulator,
                  {"--byte-count-at", "837", "--byte-count-offset", "2"}, 2,
                  "register 837: malformed reply (byte count 6 for 2 registers)",
                  {"map read: failed at register 837..838 (value 2 of 564): malformed reply "
                   "(byte count 6 for 2 registers); 1 value (1 register) read fine before it"},
                  0, "malformed"},
        // Two values, of 13 and 11 bytes, a byte per 50 ms: at least 0.55 s
        // per request, while no gap comes near the 0.5 s byte timeout.
        CheckCase{"DribblingReplies", Peer::kSimulator,
                  {"--dribble-at", "1030-1032", "--dribble-ms", "50"}, 1,
                  "the plug-in completed a round and the register map reads whole, but 2 "
                  "replies trickled in over more than 0.500 s (registers 1030, 1032)",
                  {"plug-in round: completed in ",
                   "slow request: register 1030..1031 (value 141 of 564) took ",
                   "slow request: register 1032 (value 142 of 564) took ",
                   "its 13 bytes kept coming, the longest gap between them ",
                   "map read: all 564 values (784 registers, 836..1619) read; the requests took "},
                  2, ""},
        // Every reply dribbled: the read stops after ten slow requests, and
        // the plug-in's round, which would take minutes, is not run.
        CheckCase{"DribblingEverywhere", Peer::kSimulator,
                  {"--dribble-at", "836-1619", "--dribble-ms", "50"}, 2,
                  "the equipment answers too slowly: 10 requests took over 0.500 s each (the "
                  "first at register 836), at a pace at which a round would take about ",
                  {"plug-in round: not run: the equipment answers too slowly",
                   "map read: stopped after register 853..854 (value 10 of 564): 10 requests "
                   "took over 0.500 s each; at this pace the whole map would take about "},
                  10, "too_slow"},
        CheckCase{"ClosedByTheEquipment", Peer::kSimulator, {"--close-after", "2"}, 2,
                  "register 839: connection closed by the equipment",
                  {"map read: failed at register 839..840 (value 3 of 564): connection closed "
                   "by the equipment; 2 values (3 registers) read fine before it"},
                  0, "closed"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// IPv6: the map is read (here from a listener that never replies:
// kelvor-sim listens on IPv4 only), no round is run, and the verdict says
// what to do.
TEST(CheckAddress, AnIpv6AddressIsReadButNotPolled) {
  ScratchDir dir;
  Descriptors fds;
  const int port = Listen(fds, AF_INET6, 16);
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback (::1) here";
  const HostResult run =
      RunHost(dir, {"check", "--plugin", KELVOR_PLUGIN_PATH, "[::1]:" + std::to_string(port)});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_TRUE(StartsWith(lines[0], "KELVOR CRITICAL - [::1]:" + std::to_string(port) +
                                       ": register 836: timeout: no reply within 0.500 s"))
      << lines[0];
  EXPECT_NE(lines[0].find("the plug-in connects to IPv4 addresses only and ::1 is an IPv6 "
                          "address: give the unit's IPv4 address"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(LinesWith(run.out, "plug-in round: not run: the plug-in connects to IPv4 addresses "
                               "only, and ::1 is an IPv6 address").size(),
            1u)
      << run.out;
}

// Port 502 when none is given, and the plug-in beside a build's zkm-host
// when no --plugin is: the test binds the simulator to 127.0.0.1:502.
TEST(CheckAddress, TakesPort502AndTheBuildsPluginByDefault) {
  if (::geteuid() != 0) GTEST_SKIP() << "port 502 needs root";
  std::optional<SimulatorProcess> sim;
  try {
    sim.emplace(std::vector<std::string>{"--port", "502"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port 502 is taken: " << e.what();
  }
  ScratchDir dir;
  const HostResult run = RunHost(dir, {"check", "localhost"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[1], "zkm-host check: equipment localhost (127.0.0.1):502, plug-in " +
                          std::filesystem::path(KELVOR_PLUGIN_PATH).lexically_normal().string());
  // --ip keeps working, its port 502 too.
  EXPECT_EQ(RunHost(dir, {"check", "--ip", "127.0.0.1"}).status, 0);
}

// Register R in generation G holds (R * 40503 + G * 257) mod 65536.
std::uint64_t Pattern(unsigned reg, unsigned generation) {
  return (reg * 40503ull + generation * 257ull) % 65536;
}

// The values of the record the plug-in's round published, as decode shows
// a record, and the same in the JSON report.
TEST(CheckValues, PrintsThePublishedRecordsValuesByUnit) {
  constexpr unsigned kGeneration = 9;
  SimulatorProcess sim({"--generation", std::to_string(kGeneration)});
  ScratchDir dir;
  const std::vector<std::string> args = {"check", "--plugin", KELVOR_PLUGIN_PATH,
                                         "127.0.0.1:" + std::to_string(sim.port()), "--values"};
  const HostResult run = RunHost(dir, args);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(LinesWith(run.out, "values: the record 5156 the plug-in's round published; "
                               "32-bit values are shown as first register + 65536 x second")
                .size(),
            1u);
  EXPECT_EQ(LinesWith(run.out, "  unit 2: registers 1032..1227, record bytes 396..787").size(),
            1u)
      << run.out;
  const std::regex row(R"(    +(\d+)  +(16|32)  +(\d+))");
  std::size_t rows = 0;
  for (const std::string& line : Lines(run.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const unsigned reg = static_cast<unsigned>(std::stoul(m[1]));
    const std::uint64_t expected =
        m[2] == "16" ? Pattern(reg, kGeneration)
                     : Pattern(reg, kGeneration) + 65536 * Pattern(reg + 1, kGeneration);
    EXPECT_EQ(std::stoull(m[3]), expected) << line;
    ++rows;
  }
  EXPECT_EQ(rows, kRegisterMap.size());

  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  const HostResult json = RunHost(dir, json_args);
  ASSERT_EQ(json.status, 0) << json.out;
  const Json::Value units = ParseJson(json.out)["values"];
  ASSERT_EQ(units.size(), 4u) << json.out;
  const Json::Value& first = units[0]["values"][1];
  EXPECT_EQ(first["register"].asUInt(), 837u);
  EXPECT_EQ(first["bits"].asUInt(), 32u);
  EXPECT_EQ(first["value"].asUInt64(),
            Pattern(837, kGeneration) + 65536 * Pattern(838, kGeneration));
}

TEST(CheckValues, SaysSoWhenNoRecordWasPublished) {
  SimulatorProcess sim({"--exception-at", "836"});
  ScratchDir dir;
  const HostResult run = RunHost(dir, {"check", "--plugin", KELVOR_PLUGIN_PATH, "--values",
                                       "127.0.0.1:" + std::to_string(sim.port())});
  EXPECT_EQ(run.status, 2) << run.out;
  EXPECT_EQ(LinesWith(run.out, "values: none: the plug-in's round published no record").size(),
            1u)
      << run.out;
}

// What a monitoring system sees when the check cannot judge the equipment:
// UNKNOWN, status 3, also for a wrong command line.
TEST(CheckUnknown, BadCommandLinesMissingPluginsAndNamesAreUnknown) {
  ScratchDir dir;
  const std::vector<std::vector<std::string>> usage = {
      {"check"},
      {"check", "--unit", "256", "127.0.0.1"},
      {"check", "--timeout", "0", "127.0.0.1"},
      {"check", "127.0.0.1:99999"},
      {"check", "[::1"},
      {"check", "127.0.0.1", "--ip", "127.0.0.1"},
      {"check", "--port", "1502", "127.0.0.1"},
      {"check", "--no-such-option", "127.0.0.1"},
      {"check", "--deadline", "-1", "127.0.0.1"},
  };
  for (const auto& args : usage) {
    const HostResult r = RunHost(dir, args);
    EXPECT_EQ(r.status, 3) << args.back() << ": " << r.err;
    EXPECT_TRUE(StartsWith(r.out, "KELVOR UNKNOWN - check")) << r.out;
    EXPECT_TRUE(StartsWith(r.err, "zkm-host: ")) << r.err;
  }

  const std::string missing = dir / "no-such/kelvor_3.so";
  const HostResult plugin = RunHost(dir, {"check", "--plugin", missing, "127.0.0.1:1"});
  EXPECT_EQ(plugin.status, 3) << plugin.out << plugin.err;
  EXPECT_EQ(Lines(plugin.out).at(0), "KELVOR UNKNOWN - cannot load the plug-in " + missing +
                                         ": give its path with --plugin PATH (a build's is "
                                         "BUILD/plugin/kelvor_3.so)");
  EXPECT_EQ(LinesWith(plugin.out, "loader: ").size(), 1u) << plugin.out;

  const HostResult name = RunHost(dir, {"check", "--plugin", KELVOR_PLUGIN_PATH, "--json",
                                        "no-such-host.invalid"});
  EXPECT_EQ(name.status, 3) << name.out;
  const Json::Value report = ParseJson(name.out);
  EXPECT_EQ(report["verdict"].asString(), "UNKNOWN");
  EXPECT_TRUE(StartsWith(report["summary"].asString(), "cannot resolve 'no-such-host.invalid': "))
      << name.out;
}

// Every outcome is JSON when --json stands anywhere on the command line,
// also a command line that is wrong around it or in it.
TEST(CheckUnknown, BadCommandLinesAreJsonWithJson) {
  ScratchDir dir;
  const std::vector<std::vector<std::string>> usage = {
      {"check", "--json"},
      {"check", "--json", "--unit", "256", "127.0.0.1"},
      {"check", "127.0.0.1:99999", "--json"},
      {"check", "--deadline", "0", "--json", "127.0.0.1"},
      {"check", "--json", "--deadline", "inf", "127.0.0.1"},
      {"check", "--no-such-option", "127.0.0.1", "--json"},
      {"check", "--json", "--json", "127.0.0.1"},
      {"check", "--timeout", "--json", "127.0.0.1"},  // --json taken as the value
      {"check", "--json=yes", "127.0.0.1"},
  };
  for (const auto& args : usage) {
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    const HostResult r = RunHost(dir, args);
    EXPECT_EQ(r.status, 3) << r.err;
    const Json::Value report = ParseJson(r.out);
    EXPECT_EQ(report["verdict"].asString(), "UNKNOWN");
    EXPECT_EQ(report["exit_status"].asInt(), 3);
    EXPECT_TRUE(StartsWith(report["summary"].asString(), "check: ")) << r.out;
    EXPECT_NE(report["summary"].asString().find("(see zkm-host check --help)"),
              std::string::npos);
    EXPECT_TRUE(report["equipment"].isObject());
    EXPECT_TRUE(report["detail"].isArray());
    EXPECT_TRUE(StartsWith(r.err, "zkm-host: ")) << r.err;
  }
}

// A check ends by its deadline whatever the equipment does: it says how far
// the map read or the plug-in's round came and at what pace. A round cannot
// be cut short: the process ends with it under way.
struct DeadlineCase {
  const char* name;
  Peer peer;
  std::vector<std::string> faults;  // kelvor-sim options
  std::vector<std::string> options;  // the check's, besides the address
  int status;
  std::string first;  // a pattern of the first line after "KELVOR STATUS - EQUIPMENT: "
  std::string during;  // the JSON report's deadline.during
  std::string line;   // a line the report has once
};

void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class CheckDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// Each case twice, the report and the same as JSON, each against a peer of
// its own: "from the 2nd connection on" counts the peer's connections.
TEST_P(CheckDeadline, EndsWithWhatItSawSoFar) {
  const DeadlineCase& c = GetParam();
  ScratchDir dir;
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    Equipment equipment;
    StartPeer(c.peer, c.faults, equipment);
    if (!equipment.skip.empty()) GTEST_SKIP() << equipment.skip;
    ASSERT_NE(equipment.port, 0) << "no loopback listener";
    const std::string address = "127.0.0.1:" + std::to_string(equipment.port);
    std::vector<std::string> args = {"check", "--plugin", KELVOR_PLUGIN_PATH, address};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (json) args.push_back("--json");

    // The deadline is a few seconds, far within this bound whatever else
    // the machine does meanwhile.
    const auto start = std::chrono::steady_clock::now();
    const HostResult run = RunHost(dir, args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string equipment_pattern = "127\\.0\\.0\\.1:" + std::to_string(equipment.port);
    if (!json) {
      const std::vector<std::string> lines = Lines(run.out);
      ASSERT_GE(lines.size(), 3u) << run.out;
      const std::regex first(std::string("KELVOR ") + kStatusNames[c.status] + " - " +
                             equipment_pattern + ": " + c.first + " \\| .*");
      EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0] << "\nexpected: " << c.first;
      EXPECT_EQ(LinesWith(run.out, c.line).size(), 1u) << run.out;
      EXPECT_TRUE(StartsWith(lines.back(), std::string("verdict: ") + kStatusNames[c.status] +
                                               ": the check stopped at its deadline of "))
          << lines.back();
      continue;
    }
    const Json::Value report = ParseJson(run.out);
    EXPECT_EQ(report["exit_status"].asInt(), c.status);
    EXPECT_TRUE(std::regex_match(report["summary"].asString(),
                                 std::regex(equipment_pattern + ": " + c.first)))
        << report["summary"].asString();
    EXPECT_TRUE(report["deadline"]["reached"].asBool()) << run.out;
    EXPECT_EQ(report["deadline"]["during"].asString(), c.during) << run.out;
    if (c.during == "round") {
      EXPECT_EQ(report["round"]["result"].asString(), "unfinished");
      EXPECT_EQ(report["map_read"]["result"].asString(), "whole");
      EXPECT_TRUE(report["round"]["register_reached"].isUInt()) << run.out;
      EXPECT_GT(report["round"]["estimated_seconds"].asDouble(), 60);
    } else if (c.during == "map_read") {
      EXPECT_EQ(report["map_read"]["result"].asString(), "stopped_at_deadline");
      EXPECT_EQ(report["map_read"]["register_reached"].asUInt(), 836u) << run.out;
      EXPECT_GT(report["map_read"]["estimated_seconds"].asDouble(), 60);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deadline, CheckDeadline,
    ::testing::Values(
        // The check's own read is answered well, the plug-in's connection a
        // byte per 0.1 s: a round of about 11 min.
        DeadlineCase{"RoundTrickles", Peer::kSimulator,
                     {"--dribble-at", "836-1619", "--dribble-ms", "100", "--dribble-from", "2"},
                     {"--deadline", "5"}, 2,
                     "the check stopped at its deadline of 5\\.0 s with the plug-in's round "
                     "unfinished after [0-9.]+ s: it had reached register \\d+ \\(value \\d+ of "
                     "564\\), \\d+ values? answered( and \\d+ of the \\d+ bytes of the next "
                     "reply)?; at this pace the round would take about \\d+ min",
                     "round",
                     "plug-in round: unfinished at the check's deadline, after "},
        // Every reply a byte per 0.3 s, within the check's 0.5 s between
        // bytes: the first one alone takes 3.3 s.
        DeadlineCase{"MapReadTrickles", Peer::kSimulator,
                     {"--dribble-at", "836-1619", "--dribble-ms", "300"},
                     {"--deadline", "3"}, 2,
                     "the check stopped at its deadline of 3\\.0 s during its map read, at "
                     "register 836 \\(value 1 of 564\\) after [0-9.]+ s, 0 values read until "
                     "then; at this pace the map read would take about \\d+ min",
                     "map_read",
                     "map read: stopped at the check's deadline at register 836 (value 1 of 564)"},
        // Nothing answers the connection, and the check would wait 10 s
        // for it: nothing is learnt by the deadline.
        DeadlineCase{"NothingAnswers", Peer::kSynDropping, {},
                     {"--timeout", "10", "--deadline", "2"}, 3,
                     "the check stopped at its deadline of 2\\.0 s while connecting to "
                     "127\\.0\\.0\\.1:\\d+: nothing was learnt of the equipment in that time",
                     "connecting",
                     "connection: not made: the deadline came while connecting"}),
    [](const ::testing::TestParamInfo<DeadlineCase>& info) {
      return std::string(info.param.name);
    });

// Times, addresses, ports and the plug-in's path, which differ from run to run.
std::string Masked(const std::string& line) {
  static const std::regex plugin("(plug-in )/[^ ,]+");
  static const std::regex address(R"(\b\d{1,3}(\.\d{1,3}){3}(:\d+)?\b)");
  static const std::regex number(R"(\d+\.\d+)");
  return std::regex_replace(
      std::regex_replace(std::regex_replace(line, plugin, "$1PATH"), address, "ADDR"), number,
      "N");
}

struct ReadmeExample {
  std::vector<std::string> sim;    // kelvor-sim's options
  std::vector<std::string> check;  // zkm-host check's arguments, the address first
  std::vector<std::string> output;
};

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The examples of the check section of docs/commissioning.md (which the
// README points to): blocks that start with "# kelvor-sim OPTIONS", then
// "$ zkm-host check ADDRESS", then the output.
std::vector<ReadmeExample> ReadmeExamples() {
  const std::string doc = ReadFile(std::string(KELVOR_SOURCE_DIR) + "/docs/commissioning.md");
  const auto start = doc.find("\n## zkm-host check, the commissioning check\n");
  if (start == std::string::npos) return {};
  const std::string section = doc.substr(start, doc.find("\n## ", start + 1) - start);
  std::vector<ReadmeExample> examples;
  ReadmeExample* open = nullptr;
  for (const std::string& line : Lines(section)) {
    if (StartsWith(line, "# kelvor-sim")) {
      examples.push_back({Words(line.substr(12)), {}, {}});
      open = &examples.back();
    } else if (open != nullptr && StartsWith(line, "$ zkm-host check ")) {
      open->check = Words(line.substr(17));
    } else if (open != nullptr && line == "```") {
      open = nullptr;
    } else if (open != nullptr) {
      open->output.push_back(line);
    }
  }
  return examples;
}

TEST(CheckReadme, TheExamplesAreWhatTheCheckPrints) {
  const std::vector<ReadmeExample> examples = ReadmeExamples();
  ASSERT_GE(examples.size(), 4u);
  ScratchDir dir;
  for (const ReadmeExample& example : examples) {
    ASSERT_FALSE(example.check.empty());
    SCOPED_TRACE("kelvor-sim" + [&] {
      std::string shown;
      for (const auto& w : example.sim) shown += " " + w;
      return shown;
    }());
    SimulatorProcess sim(example.sim);
    std::vector<std::string> args = {"check", "--plugin", KELVOR_PLUGIN_PATH,
                                     "127.0.0.1:" + std::to_string(sim.port())};
    args.insert(args.end(), example.check.begin() + 1, example.check.end());
    const HostResult run = RunHost(dir, args);
    const std::vector<std::string> got = Lines(run.out);
    ASSERT_EQ(got.size(), example.output.size()) << run.out;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Masked(got[i]), Masked(example.output[i])) << got[i];
    }
  }
}

}  // namespace
}  // namespace kelvor::testing
