// zkm-host end to end: the simulator and the runner as separate processes,
// the runner loading the built plug-in, the tests reading what it prints and
// writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "record/kelvor_3_data.h"
#include "record/register_map.h"
#include "sim/simulator.h"
#include "record/record_fields.h"
#include "support/child_process.h"
#include "support/site_file.h"
#include "tools/tool_fixtures.h"
#include "zkm_ttime.h"

namespace {

namespace fs = std::filesystem;
using kelvor::testing::Lines;
using kelvor::testing::ChildProcess;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::ExpectedValue;
using kelvor::testing::HostResult;
using kelvor::testing::RunHost;
using kelvor::testing::NumberedDevices;
using kelvor::testing::SiteJson;
using kelvor::testing::StartsWith;
using kelvor::testing::WriteSite;

// ---- files and text ----

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& line : Lines(text)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// ---- records and history ----

using Record = std::vector<unsigned char>;

std::vector<Record> SplitRecords(const std::string& bytes) {
  EXPECT_EQ(bytes.size() % kRecordSize, 0u) << "the record file holds a partial record";
  std::vector<Record> records;
  for (std::size_t at = 0; at + kRecordSize <= bytes.size(); at += kRecordSize) {
    records.emplace_back(bytes.begin() + at, bytes.begin() + at + kRecordSize);
  }
  return records;
}

std::uint32_t DataIdOf(const Record& r) {
  std::uint32_t id;
  std::memcpy(&id, r.data(), sizeof id);
  return id;
}

// The generation whose pattern the record holds, checked over every value;
// -1 when it matches none of the first `generations`.
long GenerationOf(const Record& r, std::uint32_t generations = 1) {
  for (std::uint32_t gen = 0; gen < generations; ++gen) {
    if (std::all_of(kRegisterMap.begin(), kRegisterMap.end(),
                    [&](const RegisterEntry& e) {
                      return RecordValue(r.data(), e) == ExpectedValue(e, gen);
                    })) {
      return gen;
    }
  }
  return -1;
}

bool HasValidTime(const Record& r) {
  std::uint8_t stamp[kTimeStampSize];
  std::memcpy(stamp, r.data() + kTimeStampOffset, sizeof stamp);
  return !ttime_to_ptime(stamp).is_special();
}

struct HistoryEntry {
  unsigned number;
  Record data;
};

// The documented history database: one row per entry in table `entries`,
// in the order they were saved. `whole` tells whether SQLite finds the file
// sound.
std::vector<HistoryEntry> ReadHistory(const std::string& path, bool& whole) {
  std::vector<HistoryEntry> entries;
  whole = false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return entries;
  }
  auto each_row = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << path << ": " << sql << ": " << sqlite3_errmsg(db);
      return;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    sqlite3_finalize(statement);
  };
  each_row("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
    whole = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) == "ok";
  });
  each_row("SELECT device, data FROM entries ORDER BY id", [&](sqlite3_stmt* s) {
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(s, 1));
    entries.push_back({static_cast<unsigned>(sqlite3_column_int64(s, 0)),
                       Record(data, data + sqlite3_column_bytes(s, 1))});
  });
  sqlite3_close(db);
  return entries;
}

// What the run's summary says of one device. A call publishes nothing when
// a reply comes past the library's 0.5 s response timeout, as one may on a
// loaded machine; tests that poll a healthy simulator compare what was
// published with these counts rather than with the rounds asked for.
struct DeviceCounts {
  unsigned long calls = 0;
  unsigned long published = 0;
  unsigned long silent = 0;
};

DeviceCounts SummaryOf(const std::string& out, unsigned device) {
  static const std::regex counts(
      R"(\): (\d+) polling calls?, (\d+) records? published, (\d+) calls? published nothing)");
  const std::string head = "  device " + std::to_string(device) + " (";
  for (const auto& line : Lines(out)) {
    std::smatch m;
    if (StartsWith(line, head) && std::regex_search(line, m, counts)) {
      return {std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3])};
    }
  }
  ADD_FAILURE() << "no summary line for device " << device << "\n" << out;
  return {};
}

// Standard error of a run in which calls published nothing: the lines that
// tell a device down or up again, and nothing else.
::testing::AssertionResult OnlyDownAndUpLines(const std::string& err) {
  for (const auto& line : Lines(err)) {
    const bool told = StartsWith(line, "zkm-host: device ") &&
                      (line.find(" is down: ") != std::string::npos ||
                       line.find(" is still down (") != std::string::npos ||
                       line.find(" is up again after ") != std::string::npos);
    if (!told) return ::testing::AssertionFailure() << "unexpected line: " << line << "\n" << err;
  }
  return ::testing::AssertionSuccess();
}

bool SameExceptTime(const Record& a, const Record& b) {
  return a.size() == kRecordSize && b.size() == kRecordSize &&
         std::equal(a.begin(), a.begin() + kTimeStampOffset, b.begin());
}

// ---- sites ----

std::vector<std::string> HostArgs(const ScratchDir& dir, std::vector<std::string> more) {
  std::vector<std::string> args{"--plugin", KELVOR_PLUGIN_PATH, "--config", dir / "site/site.json"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---- tests ----

TEST(RunnerEndToEnd, TwoDevicesPublishTheSimulatorsRegistersUnderTheirDataIds) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});

  const HostResult run = RunHost(
      dir, HostArgs(dir, {"--rounds", "3", "--interval", "0", "--record-out", dir / "rec.bin"}));
  ASSERT_EQ(run.status, 0) << run.err;

  // Every call counted once, and each device completes a round of the three.
  std::map<std::uint32_t, unsigned long> published_by_data_id;
  unsigned long published = 0;
  unsigned long silent = 0;
  for (const auto& [device, data_id] : {std::pair{1u, 7001u}, std::pair{2u, 7002u}}) {
    const DeviceCounts counts = SummaryOf(run.out, device);
    EXPECT_EQ(counts.calls, 3u) << "device " << device;
    EXPECT_EQ(counts.published + counts.silent, 3u) << "device " << device;
    ASSERT_GE(counts.published, 1u) << run.out << run.err;
    published_by_data_id[data_id] = counts.published;
    published += counts.published;
    silent += counts.silent;
  }
  if (silent == 0) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_TRUE(OnlyDownAndUpLines(run.err));
  }

  const std::vector<Record> records = SplitRecords(ReadFile(dir / "rec.bin"));
  ASSERT_EQ(records.size(), published);
  std::map<std::uint32_t, unsigned long> per_data_id;
  for (const Record& r : records) {
    ++per_data_id[DataIdOf(r)];
    EXPECT_EQ(GenerationOf(r), 0) << "record of data id " << DataIdOf(r);
    EXPECT_TRUE(HasValidTime(r));
  }
  EXPECT_EQ(per_data_id, published_by_data_id);

  // The plug-in's own lines, whole although two devices print at once, each
  // with the device whose call wrote it.
  const std::vector<std::string> lines = Lines(run.out);
  for (const char* line :
       {"device 1: InitSetting 7001 b_mode_:1", "device 2: InitSetting 7002 b_mode_:1",
        "device 1: parse ini/yaml filename:./ini/kelvor_3.ini", "device 1: AI 7001",
        "device 2: AI 7002",
        "device 2: first:supply_temp second:051301001 name:Supply air temperature"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  for (const auto& [data_id, count] : published_by_data_id) {
    const std::string rv = "device " + std::to_string(data_id - 7000) + ": rvSize is 0";
    EXPECT_EQ(LinesWith(run.out, rv).size(), count) << run.out;
  }
  EXPECT_EQ(LinesWith(run.out, "rvSize is ").size(), published);
  for (const auto& [line, data_id] :
       {std::pair{"device 1: record 5156 published: data id 7001, time ", 7001u},
        std::pair{"device 2: record 5156 published: data id 7002, time ", 7002u}}) {
    EXPECT_EQ(LinesWith(run.out, line).size(), published_by_data_id[data_id]) << run.out;
  }

  // decode --json reads the same values back.
  ChildProcess decode({KELVOR_RUNNER_PATH, "decode", dir / "rec.bin", "--json"},
                      ChildProcess::Output{false, dir / "decode.json"});
  ASSERT_EQ(decode.Wait(), 0);
  Json::Value json;
  std::ifstream in(dir / "decode.json");
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, in, &json, &errors)) << errors;
  ASSERT_EQ(json.size(), records.size());
  for (Json::ArrayIndex r = 0; r < json.size(); ++r) {
    EXPECT_EQ(json[r]["data_id"].asUInt(), DataIdOf(records[r]));
    ASSERT_EQ(json[r]["units"].size(), kUnitCount);
    for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
      const Json::Value& v = json[r]["units"][static_cast<Json::ArrayIndex>(i / 141)]["values"]
                                 [static_cast<Json::ArrayIndex>(i % 141)];
      ASSERT_EQ(v["register"].asUInt(), kRegisterMap[i].start);
      ASSERT_EQ(v["bits"].asUInt(), 16u * kRegisterMap[i].count);
      ASSERT_EQ(v["value"].asUInt(), ExpectedValue(kRegisterMap[i], 0))
          << "register " << kRegisterMap[i].start;
    }
  }
}

TEST(RunnerEndToEnd, RestartPublishesEachDevicesLastHistoryRecordFirst) {
  ScratchDir dir;
  // Every connection gets the next generation, so every record is unique.
  SimulatorProcess sim({"--vary"});
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});
  const std::string history = dir / "history.sqlite";

  // More rounds than a restore needs: a call may publish nothing on a
  // loaded machine, and each device must have saved a record.
  const HostResult first =
      RunHost(dir, HostArgs(dir, {"--rounds", "3", "--interval", "0", "--history", history}));
  ASSERT_EQ(first.status, 0) << first.err;
  const unsigned long first_published =
      SummaryOf(first.out, 1).published + SummaryOf(first.out, 2).published;
  bool whole = false;
  const auto saved = ReadHistory(history, whole);
  ASSERT_TRUE(whole);
  ASSERT_EQ(saved.size(), first_published);
  std::map<unsigned, Record> last;
  for (const auto& e : saved) last[e.number] = e.data;
  ASSERT_EQ(last.size(), 2u) << "a device saved no record\n" << first.out;

  const HostResult second =
      RunHost(dir, HostArgs(dir, {"--rounds", "2", "--interval", "0", "--history", history,
                                  "--record-out", dir / "rec.bin"}));
  ASSERT_EQ(second.status, 0) << second.err;
  const unsigned long polled =
      SummaryOf(second.out, 1).published + SummaryOf(second.out, 2).published;
  ASSERT_GE(polled, 1u) << second.out;
  const auto published = LinesWith(second.out, "record 5156 published");
  ASSERT_EQ(published.size(), 2 + polled) << second.out;
  EXPECT_TRUE(StartsWith(published[0], "device 1: ") &&
              published[0].find("restored from history") != std::string::npos)
      << published[0];
  EXPECT_TRUE(StartsWith(published[1], "device 2: ") &&
              published[1].find("restored from history") != std::string::npos)
      << published[1];
  for (std::size_t i = 2; i < published.size(); ++i) {
    EXPECT_EQ(published[i].find("restored"), std::string::npos) << published[i];
  }

  const auto records = SplitRecords(ReadFile(dir / "rec.bin"));
  ASSERT_EQ(records.size(), published.size());
  EXPECT_TRUE(SameExceptTime(records[0], last[1]));
  EXPECT_TRUE(SameExceptTime(records[1], last[2]));
  EXPECT_EQ(DataIdOf(records[0]), 7001u);
  EXPECT_EQ(DataIdOf(records[1]), 7002u);
  // The polled records that follow are new ones.
  for (std::size_t i = 2; i < records.size(); ++i) {
    EXPECT_FALSE(SameExceptTime(records[i], last[1]) || SameExceptTime(records[i], last[2])) << i;
  }

  // The restored records went to the history again, then the polled ones.
  const auto all = ReadHistory(history, whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(all.size(), saved.size() + records.size());
  EXPECT_NE(second.out.find("history record restored first"), std::string::npos) << second.out;
}

// The plug-in's calls fail silently; the runner tells the device down, once.
TEST(RunnerEndToEnd, UnreachableEquipmentIsToldDownAndShowsInTheSummary) {
  ScratchDir dir;
  SimulatorProcess refusing({"--refuse"});  // the port stays reserved, nothing listens
  WriteSite(dir, {{4, 7004, 1502}});

  const HostResult run = RunHost(
      dir, HostArgs(dir, {"--ip", "127.0.0.1", "--port", std::to_string(refusing.port()),
                          "--rounds", "3", "--interval", "0", "--record-out", dir / "rec.bin"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir / "rec.bin"), "");
  EXPECT_TRUE(LinesWith(run.out, "record 5156 published").empty());
  const std::string address = "127.0.0.1:" + std::to_string(refusing.port());
  // Back to back, no call leaves time to look at the address but the last.
  EXPECT_EQ(run.err,
            "zkm-host: device 4 is down: no record since the start (1 call): " + address +
                ": cause not known (no time to look before its next call)\n"
                "zkm-host: device 4 is still down (3 calls without a record), the cause found: " +
                address + " refused the connection\n");
  EXPECT_NE(run.out.find("  device 4 (data id 7004, " + address +
                         "): 3 polling calls, 0 records published, 3 calls published nothing\n"
                         "    no round completed: check that the equipment at " +
                         address),
            std::string::npos)
      << run.out;
}

TEST(RunnerEndToEnd, SigintMidRoundFinishesTheRoundAndKeepsTheHistoryWhole) {
  ScratchDir dir;
  // One line per request tells the test where the round is; a short delay
  // at the last register keeps every round open for a while.
  SimulatorProcess sim({"--log", "-", "--delay-at", "1618", "--delay-ms", "100"});
  WriteSite(dir, {{1, 7001, sim.port()}});
  const std::string history = dir / "history.sqlite";

  std::vector<std::string> args =
      HostArgs(dir, {"--interval", "0", "--history", history, "--record-out", dir / "rec.bin"});
  args.insert(args.begin(), KELVOR_RUNNER_PATH);
  ChildProcess host(args, ChildProcess::Output{false, dir / "host.out"}, dir / "host.err");

  // Request 565 is the first of the second round.
  for (std::size_t requests = 0; requests < kRegisterMap.size() + 1;) {
    const auto line = sim.process().ReadLine();
    ASSERT_TRUE(line.has_value()) << "the simulator stopped logging";
    if (StartsWith(*line, "unit=")) ++requests;
  }
  host.Signal(SIGINT);
  ASSERT_EQ(host.Wait(), 0) << ReadFile(dir / "host.err");
  sim.process().ClosePipe();

  const std::string out = ReadFile(dir / "host.out");
  EXPECT_NE(out.find("zkm-host: SIGINT received, stopping after the current round"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("zkm-host: summary (stopped by SIGINT):"), std::string::npos) << out;
  // The round under way when the signal came was finished and published:
  // every call published, and there were at least two. A call that
  // published nothing, as one may on a loaded machine, leaves only that the
  // run did not end inside a call.
  const auto published = LinesWith(out, "record 5156 published");
  const DeviceCounts counts = SummaryOf(out, 1);
  EXPECT_EQ(counts.published, published.size());
  EXPECT_EQ(out.find("when the run ended"), std::string::npos) << out;
  if (counts.silent == 0) {
    ASSERT_GE(published.size(), 2u) << out;
    EXPECT_EQ(counts.calls, published.size()) << out;
  } else {
    EXPECT_GE(counts.calls, 2u) << out;
    EXPECT_EQ(counts.calls, counts.published + counts.silent) << out;
  }

  bool whole = false;
  const auto entries = ReadHistory(history, whole);
  EXPECT_TRUE(whole);
  EXPECT_EQ(entries.size(), published.size());
  for (const auto& e : entries) EXPECT_EQ(e.data.size(), kRecordSize);
  EXPECT_EQ(ReadFile(dir / "rec.bin").size(), published.size() * kRecordSize);
}

// A FIFO in any role would hold the start up for ever: each is refused
// before it is opened, naming it.
TEST(RunnerEndToEnd, AFifoInAnyRoleIsRefusedBeforeItIsOpened) {
  struct Case {
    const char* fifo;  // relative to the scratch folder
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"site/site.json", {}, 78, "the site configuration @dir/site/site.json is a FIFO"},
      {"history.sqlite", {"--history", "@dir/history.sqlite"}, 78, "the history @dir/history.sqlite is a FIFO"},
      {"rec.bin", {"--record-out", "@dir/rec.bin"}, 78, "the record file @dir/rec.bin is a FIFO"},
      // Only the device whose signal file it is stays out.
      {"site/ini/7001.ini", {}, 0,
       "zkm-host: device 1 is left out: InitSetting failed: the signal file "
       "@dir/site/ini/7001.ini is a FIFO, not a regular file: put a regular file there, then "
       "reload zkm-host (SIGHUP, or systemctl reload)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    ScratchDir dir;
    WriteSite(dir, {{1, 7001, 1502}, {2, 7002, 1502}});
    std::filesystem::remove(dir / c.fifo);
    ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0600), 0);
    auto expand = [&](std::string text) {
      const auto at = text.find("@dir/");
      return at == std::string::npos ? text : text.replace(at, 5, dir / "");
    };
    std::vector<std::string> extra{"--rounds", "0"};
    for (const auto& e : c.extra) extra.push_back(expand(e));
    const HostResult run = RunHost(dir, HostArgs(dir, extra));
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(expand(c.message)), std::string::npos) << run.err;
  }
}

// A history SQLite cannot read is left as it is; asked to, the runner polls
// without one.
TEST(RunnerEndToEnd, DamagedHistoryIsLeftAloneAndPollingGoesOnOnlyWhenAsked) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  const std::string damaged(16384, 'x');
  dir.Write("history.sqlite", damaged);
  const HostResult run =
      RunHost(dir, HostArgs(dir, {"--rounds", "3", "--interval", "0", "--history",
                                  dir / "history.sqlite", "--history-ignore-damage"}));
  EXPECT_EQ(run.status, 0) << run.err;
  const DeviceCounts counts = SummaryOf(run.out, 1);
  EXPECT_EQ(counts.calls, 3u);
  EXPECT_GE(counts.published, 1u) << run.out;
  EXPECT_EQ(LinesWith(run.out, "record 5156 published").size(), counts.published) << run.out;
  EXPECT_NE(run.err.find("this run keeps no history and restores nothing"), std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFile(dir / "history.sqlite"), damaged);
}

// A FIFO as the runner's standard output, opened by the test for reading
// and never read, with the smallest buffer a pipe can have: after a page of
// output every write would wait.
class UnreadOutput {
 public:
  explicit UnreadOutput(const std::string& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
    ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  }
  ~UnreadOutput() { ::close(fd_); }
  UnreadOutput(const UnreadOutput&) = delete;
  UnreadOutput& operator=(const UnreadOutput&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Standard output that nobody reads holds up neither the polling nor a stop.
TEST(RunnerEndToEnd, UnreadOutputHoldsUpNeitherPollingNorAStop) {
  ScratchDir dir;
  // Each request logged: the test counts the rounds without reading the runner.
  SimulatorProcess sim({"--log", "-"});
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});
  UnreadOutput out(dir / "out.fifo");
  std::vector<std::string> args =
      HostArgs(dir, {"--interval", "0", "--record-out", dir / "rec.bin"});
  args.insert(args.begin(), KELVOR_RUNNER_PATH);
  ChildProcess host(args, ChildProcess::Output{false, out.path()}, dir / "host.err");

  // 100 rounds print far more than the pipe holds.
  for (std::size_t requests = 0; requests < 100 * kRegisterMap.size();) {
    const auto line = sim.process().ReadLine();
    ASSERT_TRUE(line.has_value()) << "the simulator stopped logging";
    if (StartsWith(*line, "unit=")) ++requests;
  }
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << ReadFile(dir / "host.err");
  sim.process().ClosePipe();
  // Every round went on while the output was blocked, and the record file
  // was closed whole. The pipe is full after a few dozen rounds; a round a
  // loaded machine times out publishes nothing and takes fewer requests, so
  // the bound leaves room for some of those.
  const auto records = SplitRecords(ReadFile(dir / "rec.bin"));
  EXPECT_GE(records.size(), 90u);
}

// When the reader of standard output goes away, the run stops as on SIGTERM:
// the round under way finishes and the files are closed whole.
TEST(RunnerEndToEnd, OutputThatGoesAwayStopsTheRunLikeSigterm) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  std::vector<std::string> args = HostArgs(
      dir, {"--interval", "0", "--history", dir / "history.sqlite", "--record-out", dir / "rec.bin"});
  args.insert(args.begin(), KELVOR_RUNNER_PATH);
  ChildProcess host(args, ChildProcess::Output{true, {}}, dir / "host.err");
  for (int published = 0; published < 3;) {
    const auto line = host.ReadLine();
    ASSERT_TRUE(line.has_value()) << ReadFile(dir / "host.err");
    if (line->find("record 5156 published") != std::string::npos) ++published;
  }
  host.ClosePipe();
  EXPECT_EQ(host.Wait(), 0) << ReadFile(dir / "host.err");
  EXPECT_NE(ReadFile(dir / "host.err")
                .find("zkm-host: standard output went away, stopping after the current round"),
            std::string::npos);
  bool whole = false;
  const auto entries = ReadHistory(dir / "history.sqlite", whole);
  EXPECT_TRUE(whole);
  EXPECT_GE(entries.size(), 3u);
  EXPECT_EQ(SplitRecords(ReadFile(dir / "rec.bin")).size(), entries.size());
}

// The version is the top entry of the package changelog, read by the build.
TEST(RunnerVersion, IsTheTopEntryOfThePackageChangelog) {
  const std::string changelog = ReadFile(std::string(KELVOR_SOURCE_DIR) + "/packaging/changelog");
  const auto open = changelog.find('(');
  const auto close = changelog.find(')');
  ASSERT_TRUE(open != std::string::npos && close > open) << changelog.substr(0, 80);
  ScratchDir dir;
  const HostResult run = RunHost(dir, {"--version"});
  EXPECT_EQ(run.status, 0);
  // Its first line; the revision and the libraries follow (help_test).
  EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
            "zkm-host " + changelog.substr(open + 1, close - open - 1) + "\n");
}

// SIGHUP reads the site file again: a device added is set up, one removed
// is taken down after its round, one changed is set up anew; a file with
// errors changes nothing.
TEST(RunnerReload, SighupAppliesTheSiteFileAndKeepsTheSetWhenItIsBroken) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});
  std::vector<std::string> args = HostArgs(dir, {"--interval", "0.02"});
  args.insert(args.begin(), KELVOR_RUNNER_PATH);
  ChildProcess host(args, ChildProcess::Output{true, {}}, dir / "host.err");
  // Reads the output until each of `wanted` has started a line; counts the
  // lines that start with `counted`.
  std::size_t counted_lines = 0;
  auto read_until = [&](std::vector<std::string> wanted, const std::string& counted = "\n") {
    while (!wanted.empty()) {
      const auto line = host.ReadLine();
      if (!line) return false;
      if (StartsWith(*line, counted)) ++counted_lines;
      wanted.erase(std::remove_if(wanted.begin(), wanted.end(),
                                  [&](const std::string& w) { return StartsWith(*line, w); }),
                   wanted.end());
    }
    return true;
  };
  ASSERT_TRUE(read_until({"device 1: record 5156 published: data id 7001",
                          "device 2: record 5156 published: data id 7002"}));

  WriteSite(dir, {{1, 7101, sim.port()}, {3, 7003, sim.port()}});
  host.Signal(SIGHUP);
  ASSERT_TRUE(
      read_until({"zkm-host: site reloaded: 1 added, 1 removed, 1 changed, 0 unchanged, 0 left out"}));
  // Device 2 finishes the round it may be in, and is polled no more.
  const std::string removed = "device 2: record 5156 published";
  ASSERT_TRUE(read_until({"device 1: record 5156 published: data id 7101",
                          "device 3: record 5156 published: data id 7003"},
                         removed));

  dir.Write("site/site.json", "{\"devices\": [\n");
  host.Signal(SIGHUP);
  ASSERT_TRUE(read_until({"zkm-host: SIGHUP received, reading the site configuration"}, removed));
  ASSERT_TRUE(read_until({"device 1: record 5156 published: data id 7101",
                          "device 3: record 5156 published: data id 7003"},
                         removed));
  EXPECT_LE(counted_lines, 1u);

  host.Signal(SIGTERM);
  std::string rest;
  for (auto line = host.ReadLine(); line; line = host.ReadLine()) rest += *line + "\n";
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_NE(ReadFile(dir / "host.err")
                .find("zkm-host: reload failed, the devices poll on as they were: the site "
                      "configuration is not valid JSON"),
            std::string::npos)
      << ReadFile(dir / "host.err");
  // The summary keeps what the devices that went did.
  EXPECT_EQ(LinesWith(rest, "  device 2 (data id 7002, ").size(), 1u) << rest;
  EXPECT_NE(rest.find("; removed by a reload"), std::string::npos) << rest;
  EXPECT_NE(rest.find("  device 1 (data id 7001, "), std::string::npos) << rest;
  EXPECT_NE(rest.find("; changed by a reload and set up anew"), std::string::npos) << rest;
  EXPECT_NE(rest.find("  device 1 (data id 7101, "), std::string::npos) << rest;
  EXPECT_NE(rest.find("  device 3 (data id 7003, "), std::string::npos) << rest;
}

// --spread on (the default) places each device's calls within the interval:
// at 600 s, devices 1 and 2 wait 371 s and 142 s for their first call, so a
// stop right after polling begins finds none made. --spread off starts them
// at once; and anything but on or off is refused.
TEST(RunnerSpread, DevicesWaitForTheirPlaceInTheIntervalUnlessSpreadIsOff) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});
  std::vector<std::string> args = HostArgs(dir, {"--interval", "600", "--rounds", "1"});
  args.insert(args.begin(), KELVOR_RUNNER_PATH);
  {
    ChildProcess host(args, ChildProcess::Output{true, {}}, dir / "host.err");
    for (auto line = host.ReadLine(); line && !StartsWith(*line, "zkm-host: polling ");) {
      line = host.ReadLine();
    }
    host.Signal(SIGTERM);
    std::string rest;
    for (auto line = host.ReadLine(); line; line = host.ReadLine()) rest += *line + "\n";
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_EQ(LinesWith(rest, "): 0 polling calls, 0 records published").size(), 2u) << rest;
  }

  args.insert(args.end(), {"--spread", "off"});
  const HostResult off = RunHost(dir, {args.begin() + 1, args.end()});
  EXPECT_EQ(off.status, 0) << off.err;
  // Whether the call published is the equipment's part, not the schedule's.
  EXPECT_EQ(LinesWith(off.out, "): 1 polling call, ").size(), 2u) << off.out;

  const HostResult bad = RunHost(dir, HostArgs(dir, {"--spread", "sometimes"}));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("zkm-host: --spread: 'sometimes' is not on or off"), std::string::npos)
      << bad.err;
}

TEST(RunnerEndToEnd, AnInitSettingFailureLeavesOnlyThatDeviceOut) {
  ScratchDir dir;
  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}, {2, 7002, sim.port()}});
  // Found first for data id 7002, and without the required ALARM section.
  dir.Write("site/ini/7002.ini", "[AI]\nsupply_temp = 051301001,Supply air temperature\n");
  // The configuration kept apart from the site folder, which --site names.
  dir.Write("conf/site.json", ReadFile(dir / "site/site.json"));

  const HostResult run = RunHost(
      dir, {"--plugin", KELVOR_PLUGIN_PATH, "--config", dir / "conf/site.json", "--site",
            dir / "site", "--rounds", "3", "--interval", "0", "--record-out", dir / "rec.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The file the plug-in read, what it lacks and what to do.
  EXPECT_NE(run.err.find("zkm-host: device 2 is left out: InitSetting failed: the signal file " +
                         dir / "site/ini/7002.ini" +
                         " has no [ALARM] section, or an empty one: add an [ALARM] section"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("  device 2 (data id 7002, 127.0.0.1:" + std::to_string(sim.port()) +
                         "): left out, InitSetting failed"),
            std::string::npos)
      << run.out;
  // Three rounds, so that device 1 publishes although a call may publish
  // nothing on a loaded machine.
  const auto records = SplitRecords(ReadFile(dir / "rec.bin"));
  ASSERT_GE(records.size(), 1u) << run.out;
  EXPECT_EQ(records.size(), SummaryOf(run.out, 1).published);
  for (const Record& r : records) EXPECT_EQ(DataIdOf(r), 7001u);
}

// An installation is what a unit gets: the runner, our host layer beside it
// and the plug-in alone in the plug-in folder. The installed runner finds
// both without --plugin and without any environment setting.
TEST(RunnerInstalled, LoadsTheInstalledPluginWithNoSettings) {
  ScratchDir dir;
  const std::string prefix = dir / "prefix";
  {
    ChildProcess install({KELVOR_CMAKE_COMMAND, "--install", KELVOR_BUILD_DIR, "--prefix", prefix},
                         ChildProcess::Output{false, dir / "install.out"}, dir / "install.err");
    ASSERT_EQ(install.Wait(), 0) << ReadFile(dir / "install.err");
  }
  const fs::path plugin_dir = fs::path(prefix) / KELVOR_PLUGIN_INSTALL_DIR;
  std::vector<std::string> in_plugin_dir;
  for (const auto& e : fs::directory_iterator(plugin_dir)) {
    in_plugin_dir.push_back(e.path().filename());
  }
  EXPECT_EQ(in_plugin_dir, std::vector<std::string>{"kelvor_3.so"});
  EXPECT_TRUE(fs::exists(fs::path(prefix) / KELVOR_HOST_INSTALL_DIR / "libzkmhost.so"));

  SimulatorProcess sim;
  WriteSite(dir, {{1, 7001, sim.port()}});
  HostResult run;
  {
    // No LD_LIBRARY_PATH or anything else of the test's environment.
    ChildProcess host({"/usr/bin/env", "-i", prefix + "/bin/zkm-host", "--config",
                       dir / "site/site.json", "--rounds", "3", "--interval", "0"},
                      ChildProcess::Output{false, dir / "host.out"}, dir / "host.err");
    run.status = host.Wait();
    run.out = ReadFile(dir / "host.out");
    run.err = ReadFile(dir / "host.err");
  }
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string installed = (plugin_dir / "kelvor_3.so").lexically_normal().string();
  EXPECT_EQ(LinesWith(run.out, "zkm-host: plug-in " + installed + ",").size(), 1u) << run.out;
  // Three rounds, of which a loaded machine may time out some.
  EXPECT_GE(LinesWith(run.out, "record 5156 published: data id 7001").size(), 1u) << run.out;
}

// ---- replay of a site ----

// A record captured on site (--record-out) served again by kelvor-sim
// --serve-record: polling it reproduces the captured record, header and
// time stamp apart.
TEST(RunnerReplay, APolledReplayReproducesTheCapturedRecord) {
  ScratchDir dir;
  unsigned long silent = 0;
  {
    SimulatorProcess site({"--generation", "41", "--vary"});
    WriteSite(dir, {{1, 7001, site.port()}});
    const HostResult run = RunHost(dir, HostArgs(dir, {"--rounds", "3", "--interval", "0",
                                                       "--record-out", dir / "site.bin"}));
    ASSERT_EQ(run.status, 0) << run.err;
    silent = SummaryOf(run.out, 1).silent;
  }
  // Each connection takes the next generation: the rounds read 41, 42 and
  // 43, unless a call that published nothing on a loaded machine (or the
  // diagnosis after it) took one of them.
  const std::vector<Record> captured = SplitRecords(ReadFile(dir / "site.bin"));
  ASSERT_EQ(captured.size(), 3 - silent);
  ASSERT_GE(captured.size(), 2u) << "two rounds of three published nothing";
  std::vector<long> generations;
  for (const Record& r : captured) generations.push_back(GenerationOf(r, 50));
  if (silent == 0) {
    ASSERT_EQ(generations, (std::vector<long>{41, 42, 43})) << "rounds see different values";
  } else {
    ASSERT_GE(generations[0], 41);
    ASSERT_TRUE(std::adjacent_find(generations.begin(), generations.end(),
                                   std::greater_equal<long>()) == generations.end())
        << "rounds see different values";
  }

  // Record 2 by number, and the last one by default.
  for (const auto& [which, expected] :
       {std::pair<std::string, std::size_t>{":2", 1},
        std::pair<std::string, std::size_t>{"", captured.size() - 1}}) {
    SCOPED_TRACE("--serve-record site.bin" + which);
    SimulatorProcess lab({"--serve-record", dir / "site.bin" + which});
    WriteSite(dir, {{2, 9002, lab.port()}});
    const std::string out = dir / ("lab" + which + ".bin");
    // Every round serves the same record; three of them, so that one
    // publishes although a call may publish nothing on a loaded machine.
    const HostResult run =
        RunHost(dir, HostArgs(dir, {"--rounds", "3", "--interval", "0", "--record-out", out}));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Record> replayed = SplitRecords(ReadFile(out));
    ASSERT_GE(replayed.size(), 1u) << run.out;
    for (const Record& r : replayed) {
      EXPECT_EQ(DataIdOf(r), 9002u);
      EXPECT_TRUE(std::equal(captured[expected].begin() + 4,
                             captured[expected].begin() + kTimeStampOffset, r.begin() + 4))
          << "the replayed registers differ from the captured record";
    }
  }
}

// What --serve-record cannot serve stops kelvor-sim before it listens, the
// file named: a FIFO is refused, not opened to wait for a writer that never
// comes, and so is a folder; a file of part records or too few serves none.
TEST(RunnerReplay, TheSimulatorRefusesARecordFileItCannotServe) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  dir.Write("folder/one.bin", std::string(kRecordSize, '\0'));
  dir.Write("part.bin", std::string(kRecordSize + 100, '\0'));
  struct Case {
    std::string record;  // the value of --serve-record
    std::string says;    // the whole of stderr after "kelvor-sim: --serve-record: "
  };
  const std::vector<Case> cases = {
      {dir / "fifo", dir / "fifo" + " is not a regular file (a pipe, a device or a socket)"},
      {dir / "folder", dir / "folder" + " is a folder, not a record file"},
      {dir / "part.bin", dir / "part.bin" + " holds 1679 bytes, not whole records of 1579 bytes " +
                             "(a file that zkm-host --record-out wrote)"},
      {dir / "folder/one.bin:2",
       dir / "folder/one.bin" + " holds 1 record(s), there is no record 2"},
  };
  for (const Case& c : cases) {
    const HostResult r = kelvor::testing::RunProgram(
        KELVOR_SIM_PATH, dir, {"--port", "0", "--serve-record", c.record}, "sim");
    EXPECT_EQ(r.status, 1) << c.record;
    EXPECT_EQ(r.out, "") << c.record;
    EXPECT_EQ(r.err, "kelvor-sim: --serve-record: " + c.says + "\n");
  }
}

// One kelvor-sim serving a site: a unit per port, each with its own values.
TEST(RunnerSite, EachPortIsAUnitOfItsOwn) {
  ScratchDir dir;
  // Three consecutive ports below the ephemeral range; another range when
  // one of them is taken (the simulator then exits 1 without a ready line).
  int first = 0;
  std::optional<ChildProcess> sim;
  for (int attempt = 0; attempt < 8 && !sim; ++attempt) {
    first = 10000 + static_cast<int>((::getpid() * 7 + attempt * 997) % 20000);
    sim.emplace(std::vector<std::string>{KELVOR_SIM_PATH, "--ports",
                                         std::to_string(first) + "-" + std::to_string(first + 2),
                                         "--generation", "7", "--quiet"},
                ChildProcess::Output{true, {}});
    const auto ready = sim->ReadLine();
    if (!ready) {
      sim.reset();
      continue;
    }
    ASSERT_EQ(*ready, "kelvor-sim listening on 127.0.0.1:" + std::to_string(first) + "-" +
                          std::to_string(first + 2) + " (3 units)");
  }
  ASSERT_TRUE(sim.has_value()) << "no free range of three ports found";
  WriteSite(dir, {{1, 7001, first}, {2, 7002, first + 1}, {3, 7003, first + 2}});
  // Three rounds, so that each device publishes although a call may publish
  // nothing on a loaded machine; a unit's values stay the same.
  const HostResult run = RunHost(
      dir, HostArgs(dir, {"--rounds", "3", "--interval", "0", "--record-out", dir / "rec.bin"}));
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::uint32_t, std::set<long>> generations;
  for (const Record& r : SplitRecords(ReadFile(dir / "rec.bin"))) {
    generations[DataIdOf(r)].insert(GenerationOf(r, 10));
  }
  EXPECT_EQ(generations, (std::map<std::uint32_t, std::set<long>>{
                             {7001, {7}}, {7002, {8}}, {7003, {9}}}));
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

struct BadInput {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::vector<std::string> args;                           // "@dir/" stands for the scratch folder
  int status;
  std::vector<std::string> messages;  // all in stderr; "@dir/" as above
};

#define KELVOR_GOOD_DEVICE R"({"number": 1, "data_id": 7001, "ip": "127.0.0.1", "port": 1502})"
const char kGoodDevice[] = KELVOR_GOOD_DEVICE;
const char kGoodSite[] = R"({"devices": [)" KELVOR_GOOD_DEVICE "]}";
#undef KELVOR_GOOD_DEVICE

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// The largest site one runner takes is set up (no polling with --rounds 0).
TEST(RunnerSiteSize, TakesAThousandDevices) {
  ScratchDir dir;
  dir.Write("site.json", SiteJson(NumberedDevices(1000, 1502)));
  const HostResult run = RunHost(
      dir, {"--plugin", KELVOR_PLUGIN_PATH, "--config", dir / "site.json", "--rounds", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LinesWith(run.out, "zkm-host: plug-in ").size(), 1u);
  EXPECT_EQ(LinesWith(run.out, ", 1000 devices").size(), 1u) << run.out.substr(0, 400);
}

class RunnerBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(RunnerBadInput, EndsWithAClearMessage) {
  const BadInput& c = GetParam();
  ScratchDir dir;
  for (const auto& [path, content] : c.files) dir.Write(path, content);
  auto expand = [&](std::string s) {
    for (auto at = s.find("@dir/"); at != std::string::npos; at = s.find("@dir/")) {
      s.replace(at, 5, dir / "");
    }
    return s;
  };
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(expand(a));
  const HostResult run = RunHost(dir, args);
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  for (const auto& m : c.messages) {
    EXPECT_NE(run.err.find(expand(m)), std::string::npos) << "wanted: " << expand(m) << "\n"
                                                          << run.err;
  }
  EXPECT_TRUE(LinesWith(run.out, "record 5156 published").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerBadInput,
    ::testing::Values(
        BadInput{"MissingPluginFile",
                 {{"site.json", kGoodSite}},
                 {"--plugin", "@dir/nowhere/kelvor_3.so", "--config", "@dir/site.json"},
                 1,
                 {"zkm-host: cannot load the plug-in @dir/nowhere/kelvor_3.so\n  loader: ",
                  "No such file or directory", "check the --plugin path"}},
        BadInput{"LibraryWithoutGetProviders",
                 {{"site.json", kGoodSite}},
                 {"--plugin", KELVOR_HOST_LIBRARY_PATH, "--config", "@dir/site.json"},
                 1,
                 {std::string("zkm-host: the library ") + KELVOR_HOST_LIBRARY_PATH +
                      " has no 'get_providers' entry point",
                  "undefined symbol: get_providers"}},
        BadInput{
            "SiteFileSyntaxError",
            {{"site.json", "{\n  \"devices\": [\n    {\"number\": 1 \"data_id\": 7001}\n  ]\n}\n"}},
            {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
            78,
            {"zkm-host: the site configuration is not valid JSON\n@dir/site.json:3:18: "}},
        // JSON and nothing else, and no key twice at any depth: jsoncpp would
        // keep one of them without a word.
        BadInput{"SiteFileTrailingComma",
                 {{"site.json", std::string("{\"devices\": [") + kGoodDevice + ",]}"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"zkm-host: the site configuration is not valid JSON\n@dir/site.json:1:"}},
        BadInput{"SiteFileComment",
                 {{"site.json", std::string("// the plant\n{\"devices\": [") + kGoodDevice + "]}"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"zkm-host: the site configuration is not valid JSON\n@dir/site.json:1:"}},
        BadInput{"SiteFileKeyTwiceAtTheTop",
                 {{"site.json", std::string("{\"devices\": [") + kGoodDevice +
                                    "],\n\"devices\": [" + kGoodDevice + "]}"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"zkm-host: @dir/site.json:2: \"devices\" is given twice in the file's object, "
                  "on line 1 and on line 2: keep one of them"}},
        BadInput{"SiteFileKeyTwiceDeep",
                 {{"site.json", "{\"devices\": [" + std::string(kGoodDevice) +
                                    ",\n{\"number\": 2, \"data_id\": 7002, \"ip\": \"127.0.0.1\", "
                                    "\"port\": 1502,\n\"appSetting\": {\"b_mode\": 1,\n"
                                    "\"b_mod\\u0065\": 5}}]}"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"zkm-host: @dir/site.json:4: \"b_mode\" is given twice in "
                  "devices[1].appSetting, on line 3 and on line 4: keep one of them"}},
        BadInput{"DeviceKeyOfTheWrongType",
                 {{"site.json",
                   R"({"devices": [)"
                   R"({"number": 1, "data_id": 7001, "ip": "127.0.0.1", "port": 1502},)"
                   R"({"number": 2, "data_id": 7002, "ip": "127.0.0.1", "port": "http"}]})"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"@dir/site.json: device 2 (devices[1]), key \"port\": must be a whole number "
                  "from 1 to 65535, not \"http\""}},
        BadInput{"DeviceNameNotOneLine",
                 {{"site.json", R"({"devices": [{"number": 1, "data_id": 7001, "ip": )"
                                R"("127.0.0.1", "port": 1502, "name": "Fan\nroom B"}]})"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"@dir/site.json:1: the text of devices[0].name holds a control character, "
                  "U+000A at character 4"}},
        // Every text of the file, at any depth, keys too: UTF-8, without
        // what would cut a label, garble a line or reorder a page.
        BadInput{"TextWithANul",
                 {{"site.json", R"({"devices": [{"number": 1, "data_id": 7001, "ip": )"
                                R"("127.0.0.1", "port": 1502, "name": "a\u0000b"}]})"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"@dir/site.json:1: the text of devices[0].name holds a control character, "
                  "U+0000 at character 2"}},
        BadInput{"TextInLatin1",
                 {{"site.json", "{\"devices\": [{\"number\": 1, \"data_id\": 7001, \"ip\": "
                                "\"127.0.0.1\", \"port\": 1502, \"name\": \"K\xe4lte\"}]}"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"@dir/site.json:1: the text of devices[0].name is not UTF-8: the byte 0xE4 at "
                  "character 2"}},
        BadInput{"TextWithARightToLeftOverride",
                 {{"site.json", "{\"devices\": [{\"number\": 1, \"data_id\": 7001, \"ip\": "
                                "\"127.0.0.1\", \"port\": 1502,\n\"name\": \"Fan \u202e1 B\"}]}"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"@dir/site.json:2: the text of devices[0].name holds a bidirectional "
                  "formatting character, U+202E at character 5"}},
        BadInput{"DeepTextWithAC1Control",
                 {{"site.json", "{\"devices\": [{\"number\": 1, \"data_id\": 7001, \"ip\": "
                                "\"127.0.0.1\", \"port\": 1502,\n\"appSetting\": {\"note\": "
                                "[\"ok\", \"x\u0085\"]}}]}"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"@dir/site.json:2: the text of devices[0].appSetting.note[1] holds a control "
                  "character, U+0085 at character 2"}},
        BadInput{"KeyWithAZeroWidthSpace",
                 {{"site.json", "{\"devices\": [{\"number\": 1, \"data_id\": 7001, \"ip\": "
                                "\"127.0.0.1\", \"port\": 1502, \"na\u200bme\": \"x\"}]}"}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"@dir/site.json:1: a key in devices[0] holds a character that is not shown, "
                  "U+200B at character 3"}},
        BadInput{
            "DeviceKeyMissing",
            {{"site.json", R"({"devices": [{"number": 3, "ip": "127.0.0.1", "port": 1502}]})"}},
            {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
            78,
            {"@dir/site.json: device 3 (devices[0]), key \"data_id\": missing"}},
        BadInput{"MoreDevicesThanTheModbusLibraryCanWaitOn",
                 {{"site.json", SiteJson(NumberedDevices(1001, 1502))}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"zkm-host: @dir/site.json: 1001 devices; one runner polls at most 1000 (the "
                  "Modbus library cannot wait on more connections at once): split the site into "
                  "several configurations"}},
        BadInput{"SiteFileMissing",
                 {},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"zkm-host: cannot read the site configuration @dir/site.json: No such file or "
                  "directory"}},
        BadInput{"SiteFolderMissing",
                 {{"site.json", kGoodSite}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json", "--site",
                  "@dir/nowhere"},
                 78,
                 {"zkm-host: cannot run in the site folder @dir/nowhere: No such file or "
                  "directory"}},
        BadInput{"NoDeviceCouldBeSetUp",
                 {{"site.json", kGoodSite}, {"ini/7001.ini/inside", ""}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json"},
                 78,
                 {"the signal file @dir/ini/7001.ini is a folder, not a regular file",
                  "zkm-host: no device could be set up; nothing to poll"}},
        BadInput{"AddressWithoutPort",
                 {{"site.json", kGoodSite}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json", "--ip", "10.0.0.5"},
                 2,
                 {"zkm-host: --ip needs --port"}},
        BadInput{"HistoryInTheOldFormat",
                 {{"site.json", kGoodSite}, {"history.bin", std::string("ZKMH\1\0\0\0\0\0\0\0", 12)}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json", "--history",
                  "@dir/history.bin"},
                 78,
                 {"zkm-host: @dir/history.bin: ", "zkm-host history import @dir/history.bin"}},
        BadInput{"DamagedHistory",
                 {{"site.json", kGoodSite},
                  {"history.sqlite", std::string(8192, 'x')}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json", "--history",
                  "@dir/history.sqlite"},
                 78,
                 {"zkm-host: @dir/history.sqlite: ", "file is not a database"}},
        BadInput{"HistoryIsAFolder",
                 {{"site.json", kGoodSite}, {"history/inside", ""}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json", "--history",
                  "@dir/history"},
                 78,
                 {"zkm-host: the history @dir/history is a folder, not a regular file"}},
        BadInput{"OneFileForHistoryAndRecords",
                 {{"site.json", kGoodSite}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json", "--history",
                  "@dir/out", "--record-out", "@dir/./out"},
                 78,
                 {"zkm-host: the history and the record file are the same file"}},
        BadInput{"RecordsIntoTheSiteFile",
                 {{"site.json", kGoodSite}},
                 {"--plugin", KELVOR_PLUGIN_PATH, "--config", "@dir/site.json", "--record-out",
                  "@dir/site.json"},
                 78,
                 {"zkm-host: the site configuration and the record file are the same file"}},
        BadInput{"DecodeOfAPartialRecord",
                 {{"rec.bin", std::string(kRecordSize + 1, '\0')}},
                 {"decode", "@dir/rec.bin"},
                 1,
                 {"@dir/rec.bin holds 1580 bytes, which is not a whole number of 1579-byte "
                  "records (1 record and 1 bytes left over)"}}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace
