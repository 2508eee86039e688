// `zkm-host history` (its command line, listing, filters, --out, the mark of
// a restore and --no-restored, a history of the first schema), `history
// import` of the old ZKMH log with the damage it meets (a half entry in the
// middle, a damaged length, a cut-off tail), and `decode` reading in pieces
// and refusing what is not a regular file.
#include "history/history_command.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "check/record_format.h"
#include "history/history_store.h"
#include "runner/options.h"
#include "tools/history_fixtures.h"

namespace {

using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::MakeRecord;
using kelvor::testing::MakeVersionOneHistory;
using kelvor::testing::OldHistoryEntry;
using kelvor::testing::RecordSeq;
using kelvor::testing::WriteBytes;
using zkm_host::HistoryCommand;
using zkm_host::HistoryDatabase;
using zkm_host::HistoryRow;

// The exit status of one run, with what it wrote to standard output and standard error.
struct Result {
  int status;
  std::string out, err;
};

// `zkm-host history ARGS` as main runs it; a bad command line is status 2
// with its message on `err`.
Result History(std::vector<std::string> args) {
  // The parser is given a whole argv, so the program and command names go in front of the test's
  // own arguments.
  args.insert(args.begin(), {"zkm-host", "history"});
  // The pointers point into `args`, which lives until the function returns, so they stay valid for
  // the parse.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  // Starts at 2, so a UsageError thrown by the parse or by the command leaves the status at 2 with
  // only the message on `err`.
  int status = 2;
  try {
    const zkm_host::Command command =
        zkm_host::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    // Help prints the text kept in the parsed command and returns 0 without opening any file.
    if (command.kind == zkm_host::Command::Kind::kHelp) {
      out << command.help;
      status = 0;
    } else {
      status = HistoryCommand(command.history, out, err);
    }
  } catch (const zkm_host::UsageError& e) {
    err << e.what();
  }
  return {status, out.str(), err.str()};
}

// Collects every row in the order ForEach hands them over, using a default-built filter; the
// import test uses it to read back the new database.
std::vector<HistoryRow> ReadAll(const std::string& path) {
  std::vector<HistoryRow> rows;
  HistoryDatabase::Open(path, HistoryDatabase::Mode::kRead)->ForEach({}, [&](const HistoryRow& r) {
    rows.push_back(r);
  });
  return rows;
}

// Shared setup for the history tests: a fixed time zone and a scratch folder that holds the
// database.
class HistoryCommandTest : public ::testing::Test {
 protected:
  // Fixing TZ makes the expected listing text and the parsing of --since and --until give the same
  // result on any machine.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // local times in the listing and in --since
    ::tzset();
  }
  // Entries of devices 1 and 2 saved at 2027-01-15 08:00:00 + i seconds, and
  // one of device 3 that is not a record.
  std::string MakeHistory() {
    // Opening for writing creates the file; the five inserts sit in one transaction, so they
    // become ids 1 to 5 in insert order.
    const std::string path = dir_ / "history.db";
    auto db = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
    db->Begin();
    for (std::uint32_t i = 0; i < 4; ++i) {
      // `i % 2` alternates the device and the data id, so for example i = 3 gives data id 101,
      // sequence 3 and stamp 63 on device 2, listed as id 4.
      const auto r = MakeRecord(100 + i % 2, i, 60 + i);
      db->Insert(1 + i % 2, r.data(), r.size(), kSaved + i);
    }
    const unsigned char odd[2] = {9, 9};
    // Two bytes are not a record's size, so the listing shows "-" for its data id and time stamp,
    // and --out leaves it out.
    db->Insert(3, odd, sizeof odd, kSaved + 4);
    db->Commit();
    return path;
  }
  static constexpr std::int64_t kSaved = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
  ScratchDir dir_;
};

// Checks the full listing once, then reads only the ids from each filtered run.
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
  // Both bounds are inclusive: --since 08:00:03 keeps ids 4 and 5, and --until 08:00:01 keeps 1
  // and 2. A bare count of seconds and a date without a time are accepted too, and a day after the
  // last save matches nothing.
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
    // The count line is the only line that contains "entr", both as "entry" and as "entries", so
    // reading ids stops there and `line` is left holding that line.
    while (std::getline(lines, line) && line.find("entr") == std::string::npos) {
      ids.push_back(std::stoll(line));
    }
    EXPECT_EQ(ids, c.ids) << r.out;
    // The count is singular for one entry and plural for any other number, zero included.
    EXPECT_EQ(line, std::to_string(c.ids.size()) + (c.ids.size() == 1 ? " entry" : " entries"));
  }
}

// Writing old bytes first shows that --out replaces an existing file rather than appending to it.
TEST_F(HistoryCommandTest, WritesTheRecordsForDecode) {
  const std::string path = MakeHistory();
  const std::string records = dir_ / "records.bin";
  WriteBytes(records, "old content, replaced");
  const Result r = History({path, "--device", "2", "--out", records});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path + ": 2 records written to " + records + "\n");
  // Device 2's entries came from i = 1 and i = 3, and they are written back to back in id order.
  const auto a = MakeRecord(101, 1, 61), b = MakeRecord(101, 3, 63);
  EXPECT_TRUE(ReadFile(records) == std::string(a.begin(), a.end()) + std::string(b.begin(), b.end()));

  // With no device filter the two-byte entry of device 3 is counted in the message but not
  // written.
  const Result everything = History({path, "--out", records});
  EXPECT_EQ(everything.out,
            path + ": 4 records written to " + records + "; 1 entry of another size left out\n");
  std::ostringstream out, err;
  // The file written for decode must decode without error.
  EXPECT_EQ(zkm_host::DecodeRecordFile(records, false, out, err), 0) << err.str();
}

// A restore's copy: the record of entry 3 again, stamped with the time of
// the restart, saved as entry 6.
TEST_F(HistoryCommandTest, MarksRestoresAndLeavesThemOutWhenAsked) {
  const std::string path = MakeHistory();
  {
    // The block ends before the command runs, so this second writer is closed by then; the fifth
    // argument marks the new row as a restore of entry 3.
    auto db = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
    // A stamp of 3600 lists as 01:00:00, and saving at kSaved + 3600 lists as 09:00:00, one hour
    // after entry 1.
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
  // Over all devices, leaving out the restore keeps ids 1 to 5, and the count line says how many
  // restores were dropped.
  const Result polled = History({path, "--no-restored"});
  EXPECT_EQ(polled.status, 0) << polled.err;
  EXPECT_EQ(polled.out.find("restored"), std::string::npos) << polled.out;
  // The search backwards starts before the final newline, so it finds the start of the last line,
  // which is the count line.
  EXPECT_EQ(polled.out.substr(polled.out.rfind('\n', polled.out.size() - 2) + 1),
            "5 entries; 1 restore left out\n");

  const std::string records = dir_ / "records.bin";
  const Result with = History({path, "--device", "1", "--out", records});
  EXPECT_EQ(with.out, path + ": 3 records written to " + records + "\n");
  // Without --no-restored, --out writes the restore as well: device 1 has entries 1, 3 and 6,
  // which makes three records.
  EXPECT_EQ(ReadFile(records).size(), 3 * kRecordSize);
  // Of the six entries, entry 5 is dropped for its size and entry 6 as a restore, so four are
  // written and each drop is reported.
  const Result without = History({path, "--out", records, "--no-restored"});
  EXPECT_EQ(without.out, path + ": 4 records written to " + records +
                             "; 1 entry of another size left out; 1 restore left out\n");
  const auto r1 = MakeRecord(100, 0, 60), r4 = MakeRecord(101, 3, 63);
  // The first record written is entry 1 and the last is entry 4, which shows the order is kept and
  // the restore is not at the end.
  EXPECT_TRUE(ReadFile(records).substr(0, kRecordSize) == std::string(r1.begin(), r1.end()));
  EXPECT_TRUE(ReadFile(records).substr(3 * kRecordSize) == std::string(r4.begin(), r4.end()));
  EXPECT_NE(zkm_host::HistoryUsage().find("  --no-restored "), std::string::npos);
}

// A history of the first schema, which has no column for the mark, is
// listed as it is and left untouched.
TEST_F(HistoryCommandTest, ListsAVersionOneHistoryWithoutChangingIt) {
  // The fixture builds a first-schema database with two entries, which match entries 1 and 2 of
  // MakeHistory.
  const std::string path = dir_ / "old.db";
  MakeVersionOneHistory(path, 2);
  // The bytes are kept so the test can show that listing, even with --no-restored, never writes to
  // the old schema.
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

// Help wins wherever it appears: after an unknown option, after a filter, and inside import with
// any number of files.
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

// Usage errors exit with 2; files that cannot be used exit with 1, and each message is matched as
// a part of `err`.
TEST_F(HistoryCommandTest, RefusesBadCommandsAndFiles) {
  const std::string path = MakeHistory();
  const std::string old_log = dir_ / "old.zkmh";
  // A log of one old entry is enough for the checks that detect the old format.
  const auto r = MakeRecord(1, 1);
  const auto entry = OldHistoryEntry(1, r.data(), r.size());
  WriteBytes(old_log, std::string(entry.begin(), entry.end()));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // The range of device numbers ends at 4294967295, so 4294967296 is one past it; importing from
  // the SQLite history fails because it holds no ZKMH entry.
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
  // No case, whether a usage error or a refused file, may change the history.
  const std::string before = ReadFile(path);
  for (const Case& c : cases) {
    const Result result = History(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  EXPECT_TRUE(ReadFile(path) == before);
  struct stat st {};
  // The failed import into new.db must leave no partial file behind.
  EXPECT_NE(::stat((dir_ / "new.db").c_str(), &st), 0) << "a failed import left its file";
}

// The old log's damage: every whole entry before and after it is kept, in
// order, and what was skipped is said with its place in the file.
TEST_F(HistoryCommandTest, ImportKeepsEveryWholeEntryAroundDamage) {
  // Twenty entries across four devices and data ids; the damage goes into the eleventh, which
  // starts at byte 10 × entry_size.
  constexpr int kEntries = 20;
  std::vector<std::string> entries;
  for (int i = 0; i < kEntries; ++i) {
    const auto r = MakeRecord(300 + i % 4, i, 3600 + i);
    const auto e = OldHistoryEntry(1 + i % 4, r.data(), r.size());
    entries.emplace_back(e.begin(), e.end());
  }
  // All entries share one size, so the expected byte ranges are multiples of it.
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
  // Entry 11 starts at this offset, and both damage cases in the middle begin here.
  const std::string at10 = std::to_string(10 * entry_size);
  // Half an entry is extra bytes placed before a full copy of entries 10 to 19, so nothing is
  // lost. A bad length loses exactly entry 11's own bytes. A short tail adds 300 bytes after entry
  // 20 and its report has no "entries after them are kept".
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
    // Each case gets its own folder, because import refuses a target that already exists.
    ScratchDir dir;
    const std::string old_log = dir / "old.zkmh", db = dir / "new.db";
    WriteBytes(old_log, c.log);
    const Result r = History({"import", old_log, db});
    ASSERT_EQ(r.status, 0) << r.err;
    // With no damage the report is a single line, with no list of skipped ranges.
    if (c.skipped.empty()) {
      EXPECT_EQ(r.out, old_log + ": 20 entries imported into " + db + "\n");
    } else {
      // The skipped range comes first in the output, and the count of imported entries follows it
      // later.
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
      // The device written for sequence i was 1 + i % 4, so every imported row must keep it.
      EXPECT_EQ(row.device, 1 + kept.back() % 4);
      // The old log kept no saving time: the record's own stamp stands in.
      EXPECT_EQ(row.saved_at, 1'797'120'000 + 3600 + kept.back());
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// The decode tests only need a scratch folder.
class DecodeTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

// Records past the first read's worth come out whole and in their places.
TEST_F(DecodeTest, ReadsFilesLongerThanOneReadInPieces) {
  const std::string path = dir_ / "records.bin";
  std::string bytes;
  // 130 records cross 64 and 128, and the indices checked sit on each side of both.
  constexpr int kRecords = 130;
  for (int i = 0; i < kRecords; ++i) {
    const auto r = MakeRecord(5000 + i, i, i);
    bytes.append(r.begin(), r.end());
  }
  WriteBytes(path, bytes);
  for (const bool json : {false, true}) {
    std::ostringstream out, err;
    ASSERT_EQ(zkm_host::DecodeRecordFile(path, json, out, err), 0) << err.str();
    const std::string text = out.str();
    // Each check matches the record's one-based number and its data id; the text form also matches
    // its byte range, for example record 65 covers 64 × kRecordSize to 65 × kRecordSize − 1.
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
    // There must be no record past the 130 written.
    EXPECT_EQ(text.find(json ? "\"record\": 131" : "record 131"), std::string::npos);
    if (json) {
      // The JSON output ends by closing the last object and then the array.
      EXPECT_EQ(text.substr(text.size() - 4), "}\n]\n");
    }
  }
}

TEST_F(DecodeTest, RefusesWhatIsNotARegularFile) {
  const std::string fifo = dir_ / "fifo";
  // A FIFO with no writer: opening it for reading would block, so it must be refused before it is
  // read.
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
    // Every refusal exits with 1, starts its message with the decode prefix and writes nothing to
    // `out`.
    EXPECT_EQ(zkm_host::DecodeRecordFile(c.path, false, out, err), 1) << c.path;
    EXPECT_EQ(err.str().find("zkm-host: decode: "), 0u) << err.str();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
