// `zkm-host history` (its command line and the values of its filters,
// listing, filters, --out, the mark of a restore and --no-restored, a history
// of the first schema, entries whose data no longer matches its checksum),
// `history import` of the old ZKMH log with the damage it meets (a half
// entry in the middle, a damaged length, a cut-off tail) and with the import
// itself stopped part way (killed, a stop signal, a full disk, NEW made
// meanwhile), and `decode` reading in pieces and refusing what is not a
// regular file.
#include "history/history_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <streambuf>

#include "decode/record_format.h"
#include "history/history_store.h"
#include "runner/options.h"
#include "support/time_zone.h"
#include "tools/history_fixtures.h"

namespace {

using kelvor::testing::FlipByte;
using kelvor::testing::ReadFile;
using kelvor::testing::RootPage;
using kelvor::testing::ScratchDir;
using kelvor::testing::Sql;
using kelvor::testing::MakeRecord;
using kelvor::testing::MakeVersionOneHistory;
using kelvor::testing::OldHistoryEntry;
using kelvor::testing::RecordSeq;
using kelvor::testing::ScopedTimeZone;
using kelvor::testing::SmallTmpfs;
using kelvor::testing::WriteBytes;
using kelvor::history::HistoryCommand;
using kelvor::history::HistoryDatabase;
using kelvor::history::HistoryRow;

struct Result {
  int status;
  std::string out, err;
};

// `zkm-host history ARGS` as main runs it; a bad command line is status 2
// with its message on `err`.
Result History(std::vector<std::string> args) {
  args.insert(args.begin(), {"zkm-host", "history"});
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  int status = 2;
  try {
    const zkm_host::Command command =
        zkm_host::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    if (command.kind == zkm_host::Command::Kind::kHelp) {
      out << command.help;
      status = 0;
    } else {
      status = HistoryCommand(command.history, out, err);
    }
  } catch (const kelvor::common::UsageError& e) {
    err << e.what();
  }
  return {status, out.str(), err.str()};
}

std::vector<HistoryRow> ReadAll(const std::string& path) {
  std::vector<HistoryRow> rows;
  HistoryDatabase::Open(path, HistoryDatabase::Mode::kRead)->ForEach({}, [&](const HistoryRow& r) {
    rows.push_back(r);
  });
  return rows;
}

// Changes one byte of entry `id`'s data in place, its checksum left as it
// was: what a flipped bit on the disk does.
void ChangeOneByte(const std::string& path, std::int64_t id, std::size_t at) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::vector<unsigned char> data;
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM entries WHERE id = ?", -1, &read, nullptr);
  sqlite3_bind_int64(read, 1, id);
  if (sqlite3_step(read) == SQLITE_ROW) {
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(read, 0));
    data.assign(blob, blob + sqlite3_column_bytes(read, 0));
  }
  sqlite3_finalize(read);
  sqlite3_stmt* write = nullptr;
  sqlite3_prepare_v2(db, "UPDATE entries SET data = ? WHERE id = ?", -1, &write, nullptr);
  const bool found = at < data.size();
  if (found) data[at] ^= 0x01;
  sqlite3_bind_blob(write, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(write, 2, id);
  const int rc = sqlite3_step(write);
  sqlite3_finalize(write);
  sqlite3_close(db);
  ASSERT_TRUE(found) << "entry " << id << " has no byte " << at;
  ASSERT_EQ(rc, SQLITE_DONE);
}

// The names in `dir`, sorted.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class HistoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // local times in the listing and in --since
    ::tzset();
  }
  // Entries of devices 1 and 2 saved at 2027-01-15 08:00:00 + i seconds, and
  // one of device 3 that is not a record.
  std::string MakeHistory() {
    const std::string path = dir_ / "history.db";
    auto db = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
    db->Begin();
    for (std::uint32_t i = 0; i < 4; ++i) {
      const auto r = MakeRecord(100 + i % 2, i, 60 + i);
      db->Insert(1 + i % 2, r.data(), r.size(), kSaved + i);
    }
    const unsigned char odd[2] = {9, 9};
    db->Insert(3, odd, sizeof odd, kSaved + 4);
    db->Commit();
    return path;
  }
  static constexpr std::int64_t kSaved = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
  ScratchDir dir_;
};

TEST_F(HistoryCommandTest, ListsEntriesWithTheirFilters) {
  const std::string path = MakeHistory();
  const Result all = History({path});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out,
            "        id  device     data id  time stamp           saved at\n"
            "         1       1         100  2026-12-13 00:01:00  2027-01-15 08:00:00\n"
            "         2       2         101  2026-12-13 00:01:01  2027-01-15 08:00:01\n"
            "         3       1         100  2026-12-13 00:01:02  2027-01-15 08:00:02\n"
            "         4       2         101  2026-12-13 00:01:03  2027-01-15 08:00:03\n"
            "         5       3           -  -                    2027-01-15 08:00:04\n"
            "5 entries\n");

  struct Case {
    std::vector<std::string> options;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {{"--device", "2"}, {2, 4}},
      {{"--device=1"}, {1, 3}},
      {{"--since", "2027-01-15 08:00:03"}, {4, 5}},
      {{"--until", "2027-01-15 08:00:01"}, {1, 2}},
      {{"--since", std::to_string(kSaved + 1), "--until", std::to_string(kSaved + 2)}, {2, 3}},
      {{"--since", "2027-01-15", "--device", "1"}, {1, 3}},
      {{"--since", "2027-01-16"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.insert(args.begin(), path);
    const Result r = History(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::int64_t> ids;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line) && line.find("entr") == std::string::npos) {
      ids.push_back(std::stoll(line));
    }
    EXPECT_EQ(ids, c.ids) << r.out;
    EXPECT_EQ(line, std::to_string(c.ids.size()) + (c.ids.size() == 1 ? " entry" : " entries"));
  }
}

TEST_F(HistoryCommandTest, WritesTheRecordsForDecode) {
  const std::string path = MakeHistory();
  const std::string records = dir_ / "records.bin";
  WriteBytes(records, "old content, replaced");
  const Result r = History({path, "--device", "2", "--out", records});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path + ": 2 records written to " + records + "\n");
  const auto a = MakeRecord(101, 1, 61), b = MakeRecord(101, 3, 63);
  EXPECT_TRUE(ReadFile(records) == std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()));

  const Result everything = History({path, "--out", records});
  EXPECT_EQ(everything.out,
            path + ": 4 records written to " + records + "; 1 entry of another size left out\n");
  std::ostringstream out, err;
  EXPECT_EQ(kelvor::decode::DecodeRecordFile(records, false, {}, out, err), 0) << err.str();
}

// A restore's copy: the record of entry 3 again, stamped with the time of
// the restart, saved as entry 6.
TEST_F(HistoryCommandTest, MarksRestoresAndLeavesThemOutWhenAsked) {
  const std::string path = MakeHistory();
  {
    auto db = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
    const auto copy = MakeRecord(100, 2, 3600);
    db->Insert(1, copy.data(), copy.size(), kSaved + 3600, 3);
  }
  const std::string heading = "        id  device     data id  time stamp           saved at\n";
  const std::string restore =
      "         6       1         100  2026-12-13 01:00:00  2027-01-15 09:00:00  restored from "
      "entry 3\n";
  const Result all = History({path, "--device", "1"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, heading +
                         "         1       1         100  2026-12-13 00:01:00  2027-01-15 08:00:00\n"
                         "         3       1         100  2026-12-13 00:01:02  2027-01-15 08:00:02\n" +
                         restore + "3 entries\n");
  const Result polled = History({path, "--no-restored"});
  EXPECT_EQ(polled.status, 0) << polled.err;
  EXPECT_EQ(polled.out.find("restored"), std::string::npos) << polled.out;
  EXPECT_EQ(polled.out.substr(polled.out.rfind('\n', polled.out.size() - 2) + 1),
            "5 entries; 1 restore left out\n");

  const std::string records = dir_ / "records.bin";
  const Result with = History({path, "--device", "1", "--out", records});
  EXPECT_EQ(with.out, path + ": 3 records written to " + records + "\n");
  EXPECT_EQ(ReadFile(records).size(), 3 * kRecordSize);
  const Result without = History({path, "--out", records, "--no-restored"});
  EXPECT_EQ(without.out, path + ": 4 records written to " + records +
                             "; 1 entry of another size left out; 1 restore left out\n");
  const auto r1 = MakeRecord(100, 0, 60), r4 = MakeRecord(101, 3, 63);
  EXPECT_TRUE(ReadFile(records).substr(0, kRecordSize) == std::string(r1.begin(), r1.end()));
  EXPECT_TRUE(ReadFile(records).substr(3 * kRecordSize) == std::string(r4.begin(), r4.end()));
  EXPECT_NE(zkm_host::HistoryUsage().find("  --no-restored "), std::string::npos);
}

// A history of the first schema, which has no column for the mark, is
// listed as it is and left untouched.
TEST_F(HistoryCommandTest, ListsAVersionOneHistoryWithoutChangingIt) {
  const std::string path = dir_ / "old.db";
  MakeVersionOneHistory(path, 2);
  const std::string before = ReadFile(path);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--no-restored"}}) {
    std::vector<std::string> args = options;
    args.insert(args.begin(), path);
    const Result r = History(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "        id  device     data id  time stamp           saved at\n"
              "         1       1         100  2026-12-13 00:01:00  2027-01-15 08:00:00\n"
              "         2       2         101  2026-12-13 00:01:01  2027-01-15 08:00:01\n"
              "2 entries\n");
  }
  EXPECT_TRUE(ReadFile(path) == before);
}

TEST_F(HistoryCommandTest, HelpIsTheHistorysOwnWhereverItStands) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h", "--colour"}, {"file", "--device", "1", "--help"},
        {"import", "--help"}, {"import", "a", "b", "-h"}}) {
    const Result r = History(args);
    EXPECT_EQ(r.status, 0) << args.front() << ": " << r.err;
    EXPECT_EQ(r.out, zkm_host::HistoryUsage());
  }
  EXPECT_EQ(zkm_host::HistoryUsage().find("Usage: zkm-host history FILE [OPTION]...\n"), 0u);
  EXPECT_NE(zkm_host::HistoryUsage().find("  --device N          only the entries of device N\n"),
            std::string::npos);
}

TEST_F(HistoryCommandTest, RefusesBadCommandsAndFiles) {
  const std::string path = MakeHistory();
  const std::string old_log = dir_ / "old.zkmh";
  const auto r = MakeRecord(1, 1);
  const auto entry = OldHistoryEntry(1, r.data(), r.size());
  WriteBytes(old_log, std::string(entry.begin(), entry.end()));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{}, 2, "history: needs a history file"},
      {{path, "--since", "2026-02-31"}, 2, "--since: '2026-02-31' is not a time ("},
      {{path, "--until=yesterday"}, 2, "--until: 'yesterday' is not a time"},
      {{path, "--device", "two"}, 2, "--device: 'two' is not a device number (0..4294967295)"},
      {{path, "--device", "4294967296"}, 2, "--device: '4294967296' is not a device number"},
      {{path, "--device"}, 2, "--device: needs a value"},
      {{path, "--device", "1", "--device=2"}, 2, "--device: given twice"},
      {{path, "--colour", "red"}, 2, "history: unrecognized option '--colour'"},
      {{path, "-"}, 2, "history: unrecognized option '-'"},
      {{path, path}, 2, "history: unexpected argument '" + path + "'"},
      {{"import", old_log}, 2, "history: import takes two files: OLD NEW"},
      {{"import", old_log, path, path}, 2, "history: import takes two files: OLD NEW"},
      {{"import", "--device", "1", old_log, path}, 2, "history: unrecognized option '--device'"},
      {{dir_ / "none.db"}, 1, "zkm-host: history: " + (dir_ / "none.db") + ": No such file"},
      {{old_log}, 1,
       "zkm-host: history: " + old_log +
           ": a history in the old format (ZKMH entries), not a SQLite database; convert it "
           "with `zkm-host history import " + old_log + " NEW`"},
      {{path, "--out", path}, 1, path + ": is the history itself"},
      {{"import", old_log, path}, 1, path + ": already exists; import writes a new history"},
      {{"import", path, dir_ / "new.db"}, 1, path + ": no ZKMH entry in it"},
  };
  const std::string before = ReadFile(path);
  for (const Case& c : cases) {
    const Result result = History(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_TRUE(ReadFile(path) == before);
  for (const std::string& name : FilesIn(dir_.path().string())) {
    EXPECT_TRUE(name.find("new.db") == std::string::npos &&
                name.find(".import-") == std::string::npos)
        << "a failed import left " << name;
  }
}

// Every value of --device, --since and --until is taken whole or refused
// with the option and what it expects, exit status 2; a wrapped or
// normalized number never passes for another one.
TEST_F(HistoryCommandTest, ChecksEveryFilterValue) {
  const std::string path = MakeHistory();
  const std::string forms =
      "(\"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DD\" local time, or epoch seconds)";
  struct Bad {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Bad> bad = {
      {{"--device", "4294967296"}, "--device: '4294967296' is not a device number (0..4294967295)"},
      {{"--device", "18446744073709551617"}, "'18446744073709551617' is not a device number"},
      {{"--device", "-1"}, "'-1' is not a device number"},
      {{"--device", "+1"}, "'+1' is not a device number"},
      {{"--device", "1 "}, "'1 ' is not a device number"},
      {{"--device="}, "--device: '' is not a device number"},
      {{"--since", "2026-13-01"}, "--since: '2026-13-01' is not a time (the month is 01 to 12)"},
      {{"--since", "2026-00-10"}, "'2026-00-10' is not a time (the month is 01 to 12)"},
      {{"--since", "2026-02-29"}, "(the day of February 2026 is 01 to 28)"},
      {{"--since", "2100-02-29"}, "(the day of February 2100 is 01 to 28)"},
      {{"--until", "2026-04-31"},
       "--until: '2026-04-31' is not a time (the day of April 2026 is 01 to 30)"},
      {{"--since", "2026-01-00"}, "(the day of January 2026 is 01 to 31)"},
      {{"--since", "1969-12-31"}, "(the year is 1970 to 9999)"},
      {{"--since", "2026-01-01 24:00:00"}, "(the hour is 00 to 23)"},
      {{"--since", "2026-01-01 23:60:00"}, "(the minute is 00 to 59)"},
      {{"--since", "2026-01-01 23:59:60"}, "(the second is 00 to 59)"},
      {{"--since", "2026-01-01 10:00:00x"}, "'2026-01-01 10:00:00x' is not a time " + forms},
      {{"--since", "2026-01-01x"}, forms},
      {{"--since", "2026-1-5 1:2:3"}, forms},
      {{"--since", " 2026-01-01"}, forms},
      {{"--since", "2026-01-01T10:00:00"}, forms},
      {{"--since", "2026-01-01 10:00"}, forms},
      {{"--since", "-5"}, forms},
      {{"--since="}, forms},
      {{"--until", "99999999999999999999"},
       "--until: '99999999999999999999' is not a time (epoch seconds are 0 to 253402300799, "
       "9999-12-31 23:59:59 UTC)"},
      {{"--until", "253402300800"}, "(epoch seconds are 0 to 253402300799"},
      {{"--since", "2027-01-16", "--until", "2027-01-15 23:59:59"},
       "--since 2027-01-16 00:00:00 is later than --until 2027-01-15 23:59:59: no entry is saved "
       "in between; give --since the earlier time"},
  };
  for (const Bad& c : bad) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), path);
    const Result r = History(args);
    EXPECT_EQ(r.status, 2) << c.args.back();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args.back();
  }

  struct Good {
    std::string text;
    std::int64_t epoch;
  };
  const std::vector<Good> good = {
      {"2024-02-29", 1'709'164'800},          {"2000-02-29 12:00:00", 951'825'600},
      {"2026-12-31 23:59:59", 1'798'761'599}, {"1970-01-01", 0},
      {"9999-12-31 23:59:59", 253'402'300'799}, {"0", 0},
      {"253402300799", 253'402'300'799},      {"0001800000000", 1'800'000'000},
  };
  for (const Good& c : good) {
    if (sizeof(std::time_t) < 8 && c.text.size() > 4 && c.text.compare(0, 2, "99") == 0) {
      // A 32-bit time_t ends in 2038: the date is refused, never read as -1.
      EXPECT_ANY_THROW(kelvor::history::ReadHistoryTime("--since", c.text)) << c.text;
      continue;
    }
    EXPECT_EQ(kelvor::history::ReadHistoryTime("--since", c.text), c.epoch) << c.text;
  }
  // The same time for both ends takes the entries saved in that second.
  const Result same = History({path, "--since", "2027-01-15 08:00:01", "--until=1800000001"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("\n1 entry\n"), std::string::npos) << same.out;

  // 2026-03-29 02:30 is never shown by a clock that moves from 02:00 to 03:00.
  const ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  const Result skipped = History({path, "--until", "2026-03-29 02:30:00"});
  EXPECT_EQ(skipped.status, 2);
  EXPECT_NE(skipped.err.find("--until: '2026-03-29 02:30:00' is not a time (the local clock "
                             "skips it, at a change to summer time)"),
            std::string::npos)
      << skipped.err;
  EXPECT_EQ(kelvor::history::ReadHistoryTime("--until", "2026-03-29 03:00:00"), 1'774'746'000);
}

// A byte changed in an entry's data after it was saved: the entry is named
// and left out of the listing and of --out, the rest is complete, status 1.
TEST_F(HistoryCommandTest, LeavesOutEntriesThatDoNotMatchTheirChecksum) {
  const std::string path = MakeHistory();
  ChangeOneByte(path, 3, 700);  // device 1, saved 08:00:02
  ChangeOneByte(path, 5, 0);    // device 3, not a record
  const std::string heading = "        id  device     data id  time stamp           saved at\n";
  const std::string bad3 = "zkm-host: history: " + path +
                           ": entry 3 of device 1 saved 2027-01-15 08:00:02 does not match its "
                           "checksum; left out\n";
  const std::string bad5 = "zkm-host: history: " + path +
                           ": entry 5 of device 3 saved 2027-01-15 08:00:04 does not match its "
                           "checksum; left out\n";
  const Result all = History({path});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out, heading +
                         "         1       1         100  2026-12-13 00:01:00  2027-01-15 08:00:00\n"
                         "         2       2         101  2026-12-13 00:01:01  2027-01-15 08:00:01\n"
                         "         4       2         101  2026-12-13 00:01:03  2027-01-15 08:00:03\n"
                         "3 entries; 2 damaged entries left out\n");
  EXPECT_EQ(all.err, bad3 + bad5 + "zkm-host: history: " + path +
                         ": 2 entries do not match their checksums and were left out; every "
                         "other entry is listed. Their data changed on the disk after saving: "
                         "take them from a backup of " + path + " if they are needed\n");

  const std::string records = dir_ / "records.bin";
  const Result out = History({path, "--device", "1", "--out", records});
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.out, path + ": 1 record written to " + records + "; 1 damaged entry left out\n");
  EXPECT_EQ(out.err.find(bad3), 0u) << out.err;
  EXPECT_NE(out.err.find(": 1 entry does not match its checksum and was left out; every other "
                         "record is written."),
            std::string::npos)
      << out.err;
  const auto first = MakeRecord(100, 0, 60);
  EXPECT_TRUE(ReadFile(records) == std::string(first.begin(), first.end()));

  // The damaged ones apart, nothing is said and the status is 0.
  const Result device2 = History({path, "--device", "2"});
  EXPECT_EQ(device2.status, 0) << device2.err;
  EXPECT_EQ(device2.err, "");
  // Whatever else the options leave out, a damaged entry is named.
  const Result polled = History({path, "--no-restored", "--since", std::to_string(kSaved + 2)});
  EXPECT_EQ(polled.status, 1);
  EXPECT_EQ(polled.err.find(bad3), 0u) << polled.err;
}

// A byte changed in a key of the index: the listing in id order reads the
// table alone and SQLite's quick check passes such a page, so only the
// integrity check tells it. Nothing is listed or written, SQLite's finding
// is named, and the status is 1.
TEST_F(HistoryCommandTest, NamesADamagedIndexAndListsNothing) {
  const std::string path = MakeHistory();
  const std::size_t page_size = std::stoul(Sql(path, "PRAGMA page_size"));
  const std::size_t root = static_cast<std::size_t>(RootPage(path, "entries_by_device"));
  // A leaf's cells fill it from its end: the last byte is the end of a key.
  FlipByte(path, root * page_size - 1);
  const std::string records = dir_ / "records.bin";
  const std::vector<std::vector<std::string>> commands = {
      {path}, {path, "--device", "1"}, {path, "--out", records}};
  for (const auto& args : commands) {
    const Result r = History(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "");
    const std::string said = "zkm-host: history: " + path +
                             ": the file is damaged: SQLite's integrity check says:\n  row ";
    EXPECT_EQ(r.err.find(said), 0u) << r.err;
    EXPECT_NE(r.err.find(" missing from index entries_by_device\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": nothing is listed from a damaged file. Recover what it holds with "
                         "`sqlite3 " + path + " .recover | sqlite3 NEW`"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(records));
}

// The old log's damage: every whole entry before and after it is kept, in
// order, and what was skipped is said with its place in the file.
TEST_F(HistoryCommandTest, ImportKeepsEveryWholeEntryAroundDamage) {
  constexpr int kEntries = 20;
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i) {
    const auto r = MakeRecord(300 + i % 4, i, 3600 + i);
    const auto e = OldHistoryEntry(1 + i % 4, r.data(), r.size());
    entries.emplace_back(e.begin(), e.end());
  }
  const std::size_t entry_size = entries[0].size();
  const auto join = [&](int from, int to) {
    std::string bytes;
    for (int i = from; i < to; ++i) bytes += entries[i];
    return bytes;
  };
  struct Case {
    const char* name;
    std::string log;
    std::vector<long long> kept;  // sequence numbers, in order
    std::string skipped;          // the report line, after "OLD: "
  };
  std::vector<long long> all(kEntries), but_eleventh;
  for (int i = 0; i < kEntries; ++i) all[i] = i;
  for (int i = 0; i < kEntries; ++i) {
    if (i != 10) but_eleventh.push_back(i);
  }
  std::string bad_length = entries[10];
  bad_length[9] = 0x40;  // 1579 becomes 16,427: past the next entry's magic
  const std::string at10 = std::to_string(10 * entry_size);
  const std::vector<Case> cases = {
      {"half an entry in the middle (a full disk)",
       join(0, 10) + entries[10].substr(0, 508) + join(10, kEntries), all,
       "bytes " + at10 + ".." + std::to_string(10 * entry_size + 507) +
           " (508 bytes) are not a whole entry; skipped, the entries after them are kept"},
      {"a damaged length in entry 11", join(0, 10) + bad_length + join(11, kEntries), but_eleventh,
       "bytes " + at10 + ".." + std::to_string(11 * entry_size - 1) + " (" +
           std::to_string(entry_size) + " bytes) are not a whole entry; skipped, the entries "
           "after them are kept"},
      {"a tail cut short", join(0, kEntries) + entries[0].substr(0, 300), all,
       "bytes " + std::to_string(kEntries * entry_size) + ".." +
           std::to_string(kEntries * entry_size + 299) +
           " (300 bytes) are not a whole entry; skipped\n"},
      {"no damage", join(0, kEntries), all, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string old_log = dir / "old.zkmh", db = dir / "new.db";
    WriteBytes(old_log, c.log);
    const Result r = History({"import", old_log, db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FilesIn(dir.path().string()), (std::vector<std::string>{"new.db", "old.zkmh"}));
    if (c.skipped.empty()) {
      EXPECT_EQ(r.out, old_log + ": 20 entries imported into " + db + "\n");
    } else {
      EXPECT_EQ(r.out.find(old_log + ": " + c.skipped), 0u) << r.out;
      EXPECT_NE(r.out.find(std::to_string(c.kept.size()) + " entries imported into " + db +
                           "; "),
                std::string::npos)
          << r.out;
    }
    const auto rows = ReadAll(db);
    std::vector<long long> kept;
    for (const auto& row : rows) {
      kept.push_back(RecordSeq(row.data));
      EXPECT_EQ(row.device, 1 + kept.back() % 4);
      // The old log kept no saving time: the record's own stamp stands in.
      EXPECT_EQ(row.saved_at, 1'797'120'000 + 3600 + kept.back());
      EXPECT_EQ(row.check, HistoryRow::Check::kIntact);
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// An old log of 10,000 entries with half an entry (508 bytes) after the
// first 5,000: the import says so on its output once those are committed.
void WriteHalvedOldLog(const std::string& path) {
  std::string bytes;
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    const auto r = MakeRecord(100, i, i);
    const auto e = OldHistoryEntry(1, r.data(), r.size());
    if (i == 5'000) bytes.append(e.begin(), e.begin() + 508);
    bytes.append(e.begin(), e.end());
  }
  WriteBytes(path, bytes);
}

// ImportHistory in a child process of the test, whose output holds at the
// end of its first line until Release(): the test acts while the import is
// part way. The child is killed and waited for with the object.
class HeldImport {
 public:
  HeldImport(const std::string& old_log, const std::string& new_db) {
    if (::pipe2(lines_, O_CLOEXEC) != 0 || ::pipe2(gate_, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) RunChild(old_log, new_db);
    Close(lines_[1]);
    Close(gate_[0]);
  }
  ~HeldImport() {
    for (int* fd : {&lines_[0], &lines_[1], &gate_[0], &gate_[1]}) Close(*fd);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HeldImport(const HeldImport&) = delete;
  HeldImport& operator=(const HeldImport&) = delete;

  // The child's next line; nullopt at its end, or after a guard time that
  // only a hung import reaches.
  std::optional<std::string> ReadLine() {
    std::string line;
    for (;;) {
      pollfd p{lines_[0], POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return std::nullopt;
      char c;
      if (::read(lines_[0], &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }
  void Release() { ASSERT_EQ(::write(gate_[1], "x", 1), 1); }
  void Signal(int signal_number) { ::kill(pid_, signal_number); }
  // The exit status, or 128 + the signal that ended the child.
  int Wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }

 private:
  // Each character to `out`; the first line end waits for a byte of `gate`.
  class HeldLines : public std::streambuf {
   public:
    HeldLines(int out, int gate) : out_(out), gate_(gate) {}

   protected:
    int overflow(int c) override {
      if (c == traits_type::eof()) return 0;
      const char ch = static_cast<char>(c);
      if (::write(out_, &ch, 1) != 1) return traits_type::eof();
      if (ch == '\n' && !released_) {
        char byte;
        released_ = ::read(gate_, &byte, 1) == 1;
      }
      return c;
    }

   private:
    int out_, gate_;
    bool released_ = false;
  };

  [[noreturn]] void RunChild(const std::string& old_log, const std::string& new_db) {
    HeldLines lines(lines_[1], gate_[0]);
    std::ostream out(&lines);
    int status = 0;
    try {
      kelvor::history::ImportHistory(old_log, new_db, out);
    } catch (const std::exception& e) {
      out << "failed: " << e.what() << "\n";
      status = 1;
    }
    ::_exit(status);
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  pid_t pid_ = -1;
  int lines_[2] = {-1, -1};
  int gate_[2] = {-1, -1};
  std::optional<int> status_;
};

class InterruptedImportTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteHalvedOldLog(old_log_); }
  // Holds the import at the damage, and checks that the first half is
  // committed under the temporary name while NEW does not exist.
  void HoldAtTheDamage(HeldImport& import) {
    const auto line = import.ReadLine();
    ASSERT_TRUE(line) << "the import said nothing";
    ASSERT_NE(line->find("are not a whole entry; skipped"), std::string::npos) << *line;
    const auto files = FilesIn(dir_.path().string());
    ASSERT_EQ(files.size(), 4u) << ::testing::PrintToString(files);
    const std::string temp = files[0];
    EXPECT_EQ(temp.substr(0, 15), ".new.db.import-");
    EXPECT_EQ(temp.size(), 21u) << temp;
    EXPECT_EQ(files[1], temp + "-shm");
    EXPECT_EQ(files[2], temp + "-wal");
    EXPECT_EQ(files[3], "old.zkmh");
    const auto bytes = std::filesystem::file_size(dir_ / temp) +
                       std::filesystem::file_size(dir_ / (temp + "-wal"));
    EXPECT_GE(bytes, 5'000 * kRecordSize) << "the first 5,000 entries are not committed";
  }
  ScratchDir dir_;
  const std::string old_log_ = dir_ / "old.zkmh";
  const std::string new_db_ = dir_ / "new.db";
};

// SIGKILL part way leaves its temporary file, never a NEW a runner would
// take for the whole history; the next import is not in its way.
TEST_F(InterruptedImportTest, AKilledImportLeavesNoNew) {
  {
    HeldImport import(old_log_, new_db_);
    HoldAtTheDamage(import);
    import.Signal(SIGKILL);
    EXPECT_EQ(import.Wait(), 128 + SIGKILL);
  }
  const auto files = FilesIn(dir_.path().string());
  EXPECT_EQ(std::count(files.begin(), files.end(), "new.db"), 0) << ::testing::PrintToString(files);

  const Result again = History({"import", old_log_, new_db_});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(": 10000 entries imported into " + new_db_ + "; 508 bytes"),
            std::string::npos)
      << again.out;
}

// A stop signal removes what the import wrote, and ends it by that signal.
TEST_F(InterruptedImportTest, AStopSignalRemovesTheUnfinishedImport) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    HeldImport import(old_log_, new_db_);
    HoldAtTheDamage(import);
    import.Signal(signal_number);
    EXPECT_EQ(import.Wait(), 128 + signal_number);
    EXPECT_EQ(FilesIn(dir_.path().string()), std::vector<std::string>{"old.zkmh"});
  }
}

// A NEW made while the import ran is not replaced by it.
TEST_F(InterruptedImportTest, ANewMadeMeanwhileIsKept) {
  HeldImport import(old_log_, new_db_);
  HoldAtTheDamage(import);
  WriteBytes(new_db_, "another program's file");
  import.Release();
  const auto said = import.ReadLine();
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "failed: " + new_db_ + ": already exists; import writes a new history");
  EXPECT_EQ(import.Wait(), 1);
  EXPECT_EQ(ReadFile(new_db_), "another program's file");
  EXPECT_EQ(FilesIn(dir_.path().string()), (std::vector<std::string>{"new.db", "old.zkmh"}));
}

// A full disk part way: the import fails, and neither NEW nor its temporary
// file is left on the disk.
TEST_F(InterruptedImportTest, AFullDiskLeavesNothing) {
  SmallTmpfs disk("4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  const std::string target = disk / "new.db";
  const Result r = History({"import", old_log_, target});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("zkm-host: history: " + target + ": not written, the import failed: "), 0u)
      << r.err;
  EXPECT_NE(r.err.find("full"), std::string::npos) << r.err;
  EXPECT_EQ(FilesIn(disk / ""), std::vector<std::string>{});
}

class DecodeTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

// Records past the first read's worth come out whole and in their places.
TEST_F(DecodeTest, ReadsFilesLongerThanOneReadInPieces) {
  const std::string path = dir_ / "records.bin";
  std::string bytes;
  constexpr int kRecords = 130;
  for (int i = 0; i < kRecords; ++i) {
    const auto r = MakeRecord(5000 + i, i, i);
    bytes.append(r.begin(), r.end());
  }
  WriteBytes(path, bytes);
  for (const bool json : {false, true}) {
    std::ostringstream out, err;
    ASSERT_EQ(kelvor::decode::DecodeRecordFile(path, json, {}, out, err), 0) << err.str();
    const std::string text = out.str();
    for (const int i : {0, 63, 64, 65, 127, 128, 129}) {
      const std::string expect =
          json ? "\"record\": " + std::to_string(i + 1) + ",\n    \"data_id\": " +
                     std::to_string(5000 + i) + ","
               : "record " + std::to_string(i + 1) + " (file bytes " +
                     std::to_string(i * kRecordSize) + ".." +
                     std::to_string((i + 1) * kRecordSize - 1) + ")\n  data id     " +
                     std::to_string(5000 + i) + "\n";
      EXPECT_NE(text.find(expect), std::string::npos) << "record " << i + 1;
    }
    EXPECT_EQ(text.find(json ? "\"record\": 131" : "record 131"), std::string::npos);
    if (json) {
      EXPECT_EQ(text.substr(text.size() - 4), "}\n]\n");
    }
  }
}

TEST_F(DecodeTest, RefusesWhatIsNotARegularFile) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string says;
  };
  const std::vector<Case> cases = {
      {fifo, fifo + " is not a regular file"},  // opening it must not wait for a writer
      {"/dev/zero", "/dev/zero is not a regular file"},
      {dir_ / "", "is a folder, not a record file"},
      {dir_ / "missing", "cannot read " + (dir_ / "missing") + ": No such file"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(kelvor::decode::DecodeRecordFile(c.path, false, {}, out, err), 1) << c.path;
    EXPECT_EQ(err.str().find("zkm-host: decode: "), 0u) << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
