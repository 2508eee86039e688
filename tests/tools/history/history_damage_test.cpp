// A history damaged on disk: a byte changed inside an entry's data (the
// checksum tells it, the restore passes it over), damage in a page that the
// start does not read (found before the first write) or that only a write
// meets (met then), and a byte changed in a WAL frame after kill -9 (what it
// costs is bounded by the checkpoints). A damaged file is never written into.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "history/history_store.h"
#include "tools/history_fixtures.h"

namespace {

using kelvor::testing::ChildPages;
using kelvor::testing::FlipByte;
using kelvor::testing::IntegrityCheck;
using kelvor::testing::MakeHistory;
using kelvor::testing::MakeRecord;
using kelvor::testing::MakeVersionOneHistory;
using kelvor::testing::Messages;
using kelvor::testing::OffsetOf;
using kelvor::testing::ReadAll;
using kelvor::testing::ReadFile;
using kelvor::testing::RecordSeq;
using kelvor::testing::RootPage;
using kelvor::testing::ScratchDir;
using kelvor::testing::Sql;
using kelvor::history::HistoryDatabase;
using kelvor::history::HistoryOptions;
using kelvor::history::HistoryRow;
using kelvor::history::HistoryStore;
using Check = kelvor::history::HistoryRow::Check;

std::string Bytes(const kelvor::testing::HistoryRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.data()), r.size());
}

std::string LocalTime(std::int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// One byte of an entry's data changed, its checksum left as it was: every
// reader tells it, and the restore takes the device's newest entry that
// checks, naming each one it passes over.
TEST(HistoryChecksum, AChangedByteIsToldAndNeverRestored) {
  struct Case {
    const char* name;
    // Changes byte 100 of the data of the entry MakeHistory wrote as seq.
    std::function<void(const std::string& path, int seq)> damage;
  };
  const std::vector<Case> cases = {
      {"a byte flipped in the file",
       [](const std::string& path, int seq) {
         FlipByte(path, OffsetOf(path, Bytes(MakeRecord(1000 + seq % 3, seq, seq))) + 100);
       }},
      {"the data rewritten with one byte changed",
       [](const std::string& path, int seq) {
         auto r = MakeRecord(1000 + seq % 3, seq, seq);
         r[100] ^= 0x5A;
         sqlite3* db = nullptr;
         sqlite3_stmt* stmt = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
         sqlite3_prepare_v2(db, "UPDATE entries SET data = ? WHERE id = ?", -1, &stmt, nullptr);
         sqlite3_bind_blob(stmt, 1, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
         sqlite3_bind_int(stmt, 2, seq + 1);
         EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
         sqlite3_finalize(stmt);
         sqlite3_close(db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "history.db";
    // Devices 1, 2, 3 by turns: ids 1..8, device 2 has ids 2, 5, 8.
    MakeHistory(path, 8);
    const std::set<int> damaged = {6, 7, 4};  // device 1's newest; device 2's last two
    for (const int seq : damaged) c.damage(path, seq);

    for (const HistoryRow& row : ReadAll(path)) {
      EXPECT_EQ(row.check, damaged.count(static_cast<int>(row.id) - 1) ? Check::kMismatch
                                                                      : Check::kIntact)
          << "entry " << row.id;
    }
    Messages messages;
    HistoryOptions options;
    options.message = messages.Sink();
    auto store = HistoryStore::Open(path, options);
    ASSERT_EQ(store->LastEntries().size(), 3u);
    EXPECT_EQ(RecordSeq(store->LastEntries().at(1)), 3);  // entry 4, below the damaged 7
    EXPECT_EQ(store->LastEntryId(1), 4);
    EXPECT_EQ(RecordSeq(store->LastEntries().at(2)), 1);  // entry 2, below the damaged 8 and 5
    EXPECT_EQ(RecordSeq(store->LastEntries().at(3)), 5);
    const auto said = [&](int id, unsigned device, const std::string& then) {
      return messages.Count("history " + path + ": entry " + std::to_string(id) + " of device " +
                            std::to_string(device) + ", saved " +
                            LocalTime(1'800'000'000 + id - 1) +
                            ", does not match its checksum (its data changed on disk since it "
                            "was written): not restored; " + then);
    };
    EXPECT_EQ(said(7, 1, "device 1 restores entry 4 instead"), 1u);
    EXPECT_EQ(said(8, 2, "device 2 restores entry 2 instead"), 1u);
    EXPECT_EQ(said(5, 2, "device 2 restores entry 2 instead"), 1u);
    EXPECT_EQ(messages.Lines().size(), 3u);
  }
}

// Every entry of a device changed: nothing is restored for it.
TEST(HistoryChecksum, ADeviceWithNoIntactEntryRestoresNothing) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  MakeHistory(path, 3);
  FlipByte(path, OffsetOf(path, Bytes(MakeRecord(1001, 1, 1))) + 500);
  Messages messages;
  HistoryOptions options;
  options.message = messages.Sink();
  auto store = HistoryStore::Open(path, options);
  EXPECT_EQ(store->LastEntries().count(2), 0u);
  EXPECT_FALSE(store->LastEntryId(2).has_value());
  EXPECT_EQ(store->LastEntries().size(), 2u);
  EXPECT_EQ(messages.Count("entry 2 of device 2, saved "), 1u);
  EXPECT_EQ(messages.Count("not restored; device 2 has no intact entry to restore"), 1u);
}

// Histories written before entries carried a checksum are read unchecked; the
// first run that writes one adds the column (and restored_from for version
// 1) with the version, and its own entries are checked from then on.
TEST(HistoryChecksum, OlderHistoriesAreReadUncheckedAndGetTheColumn) {
  for (const int version : {1, 2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    ScratchDir dir;
    const std::string path = dir / "history.db";
    MakeVersionOneHistory(path, 4);
    if (version == 2) {
      Sql(path, "ALTER TABLE entries ADD COLUMN restored_from INTEGER;PRAGMA user_version=2");
    }
    const std::string before = ReadFile(path);
    for (const HistoryRow& row : ReadAll(path)) EXPECT_EQ(row.check, Check::kUnchecked);
    EXPECT_TRUE(ReadFile(path) == before) << "reading changed the file";

    auto store = HistoryStore::Open(path, {});
    EXPECT_EQ(RecordSeq(store->LastEntries().at(2)), 3);  // unchecked, restored as before
    const auto r = MakeRecord(101, 9, 70);
    store->Save(2, r.data(), r.size());
    store->Close();
    EXPECT_EQ(Sql(path, "PRAGMA user_version"), "3");
    const auto rows = ReadAll(path);
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i].check, Check::kUnchecked);
    EXPECT_EQ(rows[4].check, Check::kIntact);
    EXPECT_EQ(RecordSeq(rows[4].data), 9);
    EXPECT_EQ(IntegrityCheck(path), "ok");
  }
}

// 3,000 entries of device 1 (MakeRecord(1000, i, i)), then one of device 2
// and one of device 3: the early pages of the table and of its index hold
// only device 1's old entries.
void MakeLongHistory(const std::string& path) {
  auto db = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
  db->Begin();
  for (int i = 0; i < 3002; ++i) {
    const unsigned device = i < 3000 ? 1 : i - 2998;
    const auto r = MakeRecord(1000 * device, i, i);
    db->Insert(device, r.data(), r.size(), 1'800'000'000 + i);
  }
  db->Commit();
}

// A page the start does not read (old entries in the middle of the file), or
// a row missing from the index, which only the delete that needs it meets:
// the run starts, storing stops at once with what to do, every later entry is
// refused and counted, and the file is not written: its bytes and SQLite's
// findings stay as they were.
TEST(HistoryDamage, ADamagedFileIsNeverWrittenInto) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    const char* says;  // after "history PATH: "
    std::uint64_t lost;
  };
  const auto garbage_in_old_page = [](const char* object) {
    return [object](const std::string& path) {
      // The second child of the root: old entries of device 1, which neither
      // the look-up of each device's newest entry nor the first trim reads.
      const auto children = ChildPages(ReadFile(path), RootPage(path, object));
      ASSERT_GE(children.size(), 3u) << object << " has too few pages";
      for (std::size_t i = 200; i < 8000; i += 97) {
        FlipByte(path, static_cast<std::size_t>(children[1] - 1) * 8192 + i);
      }
    };
  };
  const std::vector<Case> cases = {
      {"garbage in an index page", garbage_in_old_page("entries_by_device"),
       "SQLite's check of its pages before the first write says", 0},
      {"garbage in a table page", garbage_in_old_page("entries"),
       "SQLite's check of its pages before the first write says", 0},
      {"a row missing from the index",
       [](const std::string& path) {
         // Built as an index without entry 7, then declared as the whole one.
         Sql(path,
             "DROP INDEX entries_by_device;"
             "CREATE INDEX entries_by_device ON entries(device, id) WHERE id <> 7;"
             "PRAGMA writable_schema=ON;"
             "UPDATE sqlite_schema SET sql = 'CREATE INDEX entries_by_device ON entries(device, "
             "id)' WHERE name = 'entries_by_device';");
       },
       "cannot delete old entries: database disk image is malformed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "history.db";
    MakeLongHistory(path);
    c.damage(path);
    const std::string findings = IntegrityCheck(path);
    ASSERT_NE(findings, "ok");
    const std::string before = ReadFile(path);

    Messages messages;
    HistoryOptions options;
    options.message = messages.Sink();
    // Just under the file: the first entry deletes the oldest ones.
    options.max_bytes = before.size() - 8192;
    auto store = HistoryStore::Open(path, options);
    ASSERT_TRUE(store->keeps());
    EXPECT_EQ(store->LastEntries().size(), 3u);
    const auto r = MakeRecord(1000, 6000, 6000);
    store->Save(1, r.data(), r.size());
    ASSERT_TRUE(messages.WaitFor("the file is damaged"));
    EXPECT_FALSE(store->counts().storing);
    for (int i = 0; i < 5; ++i) store->Save(1, r.data(), r.size());
    store->Close();

    const auto counts = store->counts();
    EXPECT_EQ(counts.stored, 0u);
    EXPECT_EQ(counts.lost, c.lost);
    EXPECT_EQ(counts.refused, 6u - c.lost);
    EXPECT_FALSE(counts.storing);
    EXPECT_EQ(messages.Count("history " + path + ": " + c.says), 1u);
    EXPECT_EQ(messages.Count("; the file is damaged: nothing more is written to it, and this "
                             "run's entries are refused from now on (polling goes on). Recover "
                             "what it holds with `sqlite3 " +
                             path + " .recover | sqlite3 NEW` and give NEW to --history"),
              1u);
    EXPECT_EQ(messages.Count("history " + path + ": 0 entries stored in this run, 0 dropped "
                             "(queue full), " +
                             std::to_string(c.lost) + " lost (not written), " +
                             std::to_string(6 - c.lost) + " refused (storing stopped)"),
              1u);
    EXPECT_TRUE(ReadFile(path) == before) << "the damaged file was written into";
    EXPECT_EQ(IntegrityCheck(path), findings);
  }
}

// kill -9 while a child stores as fast as it can, then one byte changed in
// the first frame of the WAL: SQLite ends the log there, and what was
// committed after the last checkpoint is lost. Checkpoints bound it.
// The kill lands just after a commit (the writer held in its callback):
// killed inside a checkpoint, the file holds part of the WAL's pages, and a
// damaged frame then leaves the file itself inconsistent, which the next
// start's check finds; that is not what is measured here.
TEST(HistoryWal, ADamagedFrameCostsOnlyWhatFollowsTheLastCheckpoint) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    std::size_t entries;             // reported before the kill, at least
    std::chrono::milliseconds time;  // since the start, at least
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"a checkpoint after every entry", milliseconds(0), 500, milliseconds(0)},
      {"every second (the default)", milliseconds(1000), 0, milliseconds(5000)},
      {"none in the run", std::chrono::hours(1), 2000, milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "history.db";
    MakeHistory(path, 3);  // the schema in the file, not in the WAL
    int ids[2];
    int hold[2];
    ASSERT_EQ(::pipe(ids), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ids[0]);
      ::close(hold[1]);
      HistoryOptions options;
      options.max_bytes = 0;
      options.checkpoint_interval = c.interval;
      options.stored = [fd = ids[1], held = hold[0]](std::int64_t id, unsigned int) {
        const std::string line = std::to_string(id) + "\n";
        if (::write(fd, line.data(), line.size()) < 0) ::_exit(3);
        pollfd asked{held, POLLIN, 0};
        if (::poll(&asked, 1, 0) != 1) return;
        if (::write(fd, "-1\n", 3) < 0) ::_exit(3);  // held here until killed
        for (;;) ::pause();
      };
      auto store = HistoryStore::Open(path, options);
      // A site of 1,000 devices polled every second: ten entries every 10 ms.
      auto next = std::chrono::steady_clock::now();
      for (std::uint32_t seq = 0; seq < 120'000; ++seq) {
        if (seq % 10 == 0) std::this_thread::sleep_until(next += milliseconds(10));
        const auto r = MakeRecord(77, seq);
        store->Save(seq % 1000, r.data(), r.size());
      }
      ::_exit(4);
    }
    ::close(ids[1]);
    ::close(hold[0]);
    FILE* in = ::fdopen(ids[0], "r");
    // Each id with when it was read: no later than it was committed.
    std::map<std::int64_t, std::chrono::steady_clock::time_point> reported;
    const auto start = std::chrono::steady_clock::now();
    long long id;
    while ((reported.size() < c.entries || std::chrono::steady_clock::now() - start < c.time) &&
           std::fscanf(in, "%lld", &id) == 1) {
      reported[id] = std::chrono::steady_clock::now();
    }
    ASSERT_EQ(::write(hold[1], "h", 1), 1);
    while (std::fscanf(in, "%lld", &id) == 1 && id >= 0) {
      reported[id] = std::chrono::steady_clock::now();
    }
    ::kill(child, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    ::close(hold[1]);
    std::fclose(in);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;

    FlipByte(path + "-wal", 32 + 24 + 100);  // WAL header, frame header, into the page
    std::set<std::int64_t> found;
    const auto rows = ReadAll(path);
    ASSERT_GE(rows.size(), 3u);
    for (const auto& row : rows) found.insert(row.id);
    std::size_t lost = 0;
    auto oldest_lost = killed;
    for (const auto& [reported_id, when] : reported) {
      if (found.count(reported_id)) continue;
      ++lost;
      oldest_lost = std::min(oldest_lost, when);
    }
    const double span = std::chrono::duration<double>(killed - oldest_lost).count();
    const double rate = reported.size() / std::chrono::duration<double>(killed - start).count();
    std::cout << c.name << ": " << reported.size() << " entries committed (" << rate
              << " a second), " << lost << " lost to the damaged frame, committed in the last "
              << span << " s before the kill\n";
    EXPECT_EQ(IntegrityCheck(path), "ok");
    if (c.interval == std::chrono::milliseconds(0)) {
      EXPECT_LE(lost, 1u);
    } else if (c.interval == std::chrono::hours(1)) {
      EXPECT_EQ(lost, reported.size());  // the fault is real: nothing was checkpointed
    } else {
      // One interval, and the time a checkpoint itself takes on a loaded
      // machine; without checkpoints it would be the whole 5 s.
      EXPECT_LE(span, 1.0 + 2.0);
    }
  }
}

}  // namespace
