// The history database under the faults a site meets: a full disk, a killed
// process, a damaged or foreign file, a second runner on the same file, and
// a history that would outgrow its bound; and a history of the first schema
// taken over.
#include "history/history_store.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "common/files.h"
#include "tools/history_fixtures.h"

namespace {

using kelvor::testing::Counter;
using kelvor::testing::IntegrityCheck;
using kelvor::testing::MakeHistory;
using kelvor::testing::ReadAll;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::MakeRecord;
using kelvor::testing::MakeVersionOneHistory;
using kelvor::testing::Messages;
using kelvor::testing::RecordSeq;
using kelvor::testing::SmallTmpfs;
using kelvor::testing::Sql;
using kelvor::testing::WriteBytes;
using kelvor::history::HistoryDamaged;
using kelvor::history::HistoryDatabase;
using kelvor::history::HistoryOptions;
using kelvor::history::HistoryRow;
using kelvor::history::HistoryStore;
using kelvor::common::RunnerError;

TEST(HistoryStore, KeepsEveryEntryAndFindsEachDevicesLast) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  std::int64_t now = 1'797'000'000;
  {
    HistoryOptions options;
    options.clock = [&now] { return now++; };
    auto store = HistoryStore::Open(path, options);
    EXPECT_TRUE(store->LastEntries().empty());
    for (std::uint32_t seq = 0; seq < 30; ++seq) {
      const auto r = MakeRecord(500 + seq % 3, seq, 3600 + seq);
      store->Save(seq % 3 + 1, r.data(), r.size());
    }
    const unsigned char short_entry[3] = {1, 2, 3};  // not a record: kept all the same
    store->Save(7, short_entry, sizeof short_entry);
    store->Close();
    EXPECT_EQ(store->counts().stored, 31u);
  }
  const auto rows = ReadAll(path);
  ASSERT_EQ(rows.size(), 31u);
  for (std::uint32_t seq = 0; seq < 30; ++seq) {
    const HistoryRow& row = rows[seq];
    EXPECT_EQ(row.device, seq % 3 + 1);
    EXPECT_EQ(row.data_id, 500 + seq % 3);
    EXPECT_EQ(RecordSeq(row.data), seq);
    EXPECT_EQ(row.saved_at, 1'797'000'000 + seq);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-12-13 01:00:%02u", seq);
    EXPECT_EQ(row.time_stamp, stamp);
  }
  EXPECT_FALSE(rows[30].data_id.has_value());
  EXPECT_EQ(rows[30].time_stamp, "");

  auto again = HistoryStore::Open(path, {});
  const auto& last = again->LastEntries();
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(RecordSeq(last.at(1)), 27);
  EXPECT_EQ(RecordSeq(last.at(2)), 28);
  EXPECT_EQ(RecordSeq(last.at(3)), 29);
  EXPECT_EQ(last.at(7).size(), 3u);
}

// A history of version 1 is read as it is; the first run to write it adds
// the column for the restores' mark and keeps every row and each device's
// last entry.
TEST(HistoryStore, TakesOverAVersionOneHistoryAndMarksRestores) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  MakeVersionOneHistory(path, 4);
  const std::string before = ReadFile(path);
  const auto check_old_rows = [](const std::vector<HistoryRow>& rows) {
    ASSERT_GE(rows.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(rows[i].id, i + 1);
      EXPECT_EQ(rows[i].device, 1 + i % 2);
      EXPECT_EQ(rows[i].data_id, 100 + i % 2);
      EXPECT_EQ(rows[i].time_stamp, "2026-12-13 00:01:0" + std::to_string(i));
      EXPECT_EQ(rows[i].saved_at, 1'800'000'000 + i);
      EXPECT_EQ(RecordSeq(rows[i].data), i);
      EXPECT_FALSE(rows[i].restored_from.has_value());
    }
  };
  check_old_rows(ReadAll(path));
  EXPECT_TRUE(ReadFile(path) == before) << "reading changed the file";
  EXPECT_EQ(Sql(path, "PRAGMA user_version"), "1");

  HistoryOptions options;
  options.clock = [] { return std::int64_t{1'800'000'100}; };
  auto store = HistoryStore::Open(path, options);
  EXPECT_EQ(RecordSeq(store->LastEntries().at(1)), 2);
  EXPECT_EQ(RecordSeq(store->LastEntries().at(2)), 3);
  EXPECT_EQ(store->LastEntryId(1), 3);
  EXPECT_EQ(store->LastEntryId(2), 4);
  EXPECT_FALSE(store->LastEntryId(5).has_value());
  const auto& restored = store->LastEntries().at(2);
  store->Save(2, restored.data(), restored.size(), store->LastEntryId(2));
  const auto polled = MakeRecord(101, 9, 70);
  store->Save(2, polled.data(), polled.size());
  store->Close();

  EXPECT_EQ(Sql(path, "PRAGMA user_version"), "3");
  EXPECT_EQ(IntegrityCheck(path), "ok");
  const auto rows = ReadAll(path);
  ASSERT_EQ(rows.size(), 6u);
  check_old_rows(rows);
  EXPECT_EQ(rows[4].restored_from, 4);
  EXPECT_EQ(RecordSeq(rows[4].data), 3);
  EXPECT_FALSE(rows[5].restored_from.has_value());
  EXPECT_EQ(RecordSeq(rows[5].data), 9);

  // Taken over once: the next run finds the restore as device 2's last.
  auto again = HistoryStore::Open(path, {});
  EXPECT_EQ(again->LastEntryId(2), 6);
  EXPECT_EQ(again->LastEntryId(1), 3);
}

TEST(HistoryStore, RecognisesItsOwnFile) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  MakeHistory(path, 3);
  const std::string bytes = ReadFile(path);
  ASSERT_GE(bytes.size(), 100u);
  EXPECT_EQ(bytes.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);
  EXPECT_EQ(bytes.substr(68, 4), "ZKMH");  // application_id, big-endian
}

// kill -9 at any moment: a child saves as fast as it can and reports each
// id once committed; every id it reported is there after the kill, whole.
TEST(HistoryStore, KilledWriterLeavesEveryCommittedEntry) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  int ids[2];
  ASSERT_EQ(::pipe(ids), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ids[0]);
    HistoryOptions options;
    options.max_bytes = 0;
    options.stored = [fd = ids[1]](std::int64_t id, unsigned int) {
      const std::string line = std::to_string(id) + "\n";
      if (::write(fd, line.data(), line.size()) < 0) ::_exit(3);
    };
    auto store = HistoryStore::Open(path, options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (std::uint32_t seq = 0; std::chrono::steady_clock::now() < give_up; ++seq) {
      const auto r = MakeRecord(77, seq);
      store->Save(seq % 5, r.data(), r.size());
    }
    ::_exit(4);
  }
  ::close(ids[1]);
  FILE* in = ::fdopen(ids[0], "r");
  std::set<std::int64_t> reported;
  long long id;
  while (reported.size() < 2000 && std::fscanf(in, "%lld", &id) == 1) reported.insert(id);
  ::kill(child, SIGKILL);
  while (std::fscanf(in, "%lld", &id) == 1) reported.insert(id);  // those sent before it died
  std::fclose(in);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself, status " << status;
  ASSERT_GE(reported.size(), 2000u);

  std::map<std::int64_t, long long> found;
  for (const auto& row : ReadAll(path)) found[row.id] = RecordSeq(row.data);
  for (const std::int64_t reported_id : reported) {
    const auto it = found.find(reported_id);
    ASSERT_NE(it, found.end()) << "committed entry " << reported_id << " is gone";
    EXPECT_GE(it->second, 0) << "entry " << reported_id << " is not whole";
  }
  EXPECT_EQ(IntegrityCheck(path), "ok");
}

TEST(HistoryStore, SecondWriterIsRefusedUntilTheFirstCloses) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  auto store = HistoryStore::Open(path, {});
  const auto r = MakeRecord(1, 1);
  store->Save(1, r.data(), r.size());

  // Another process: 0 when refused with the reason, 1 when let in.
  const auto other_opens = [&path] {
    const pid_t child = ::fork();
    if (child == 0) {
      try {
        HistoryStore::Open(path, {});
        ::_exit(1);
      } catch (const RunnerError& e) {
        const std::string what = e.what();
        ::_exit(what.find(path + ": in use by another process") == 0 ? 0 : 2);
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(other_opens(), 0);
  // Readers are not writers: the history can be listed while a run writes it.
  EXPECT_NO_THROW(ReadAll(path));
  store->Close();
  EXPECT_EQ(other_opens(), 1);
  EXPECT_EQ(ReadAll(path).size(), 1u);
}

// Past max_bytes the oldest entries go, never a device's last one, and the
// freed pages take the new entries: the file stays near the bound.
TEST(HistoryStore, StaysNearItsBoundAndKeepsEachDevicesLast) {
  ScratchDir dir;
  const std::string path = dir / "history.db";
  constexpr std::uint64_t kBound = 1 << 20;
  HistoryOptions options;
  options.max_bytes = kBound;
  options.drain_limit = std::chrono::seconds(120);
  options.queue_limit = 10'000;
  const auto quiet = MakeRecord(9, 0);
  const int entries = 3 * kBound / kRecordSize;  // three times the bound
  {
    auto store = HistoryStore::Open(path, options);
    store->Save(9, quiet.data(), quiet.size());  // device 9 saves once, first
    for (int seq = 1; seq <= entries; ++seq) {
      const auto r = MakeRecord(1, seq);
      store->Save(1 + seq % 2, r.data(), r.size());
    }
    store->Close();
    EXPECT_EQ(store->counts().stored, entries + 1u);
    EXPECT_GT(store->counts().trimmed, 0u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  std::cout << "bound " << kBound << " bytes; " << entries + 1 << " entries saved; file "
            << st.st_size << " bytes\n";
  EXPECT_LE(st.st_size, kBound + kBound / 8);

  const auto rows = ReadAll(path);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().device, 9u);                  // the oldest, but device 9's last
  EXPECT_GT(rows[1].id, 2);                            // the oldest of the others went
  EXPECT_EQ(RecordSeq(rows.back().data), entries);     // the newest stayed
  EXPECT_GE(rows.size() * kRecordSize, kBound * 3 / 4);  // and most of what fits
  auto reopened = HistoryStore::Open(path, {});
  EXPECT_EQ(RecordSeq(reopened->LastEntries().at(9)), 0);
  reopened->Close();

  // A lowered bound: the history is trimmed to it in steps on the writer
  // thread, which stores new entries meanwhile.
  Messages messages;
  options.max_bytes = kBound / 4;
  options.message = messages.Sink();
  auto lowered = HistoryStore::Open(path, options);
  EXPECT_EQ(messages.Count("MB of entries, past the bound of 0 MB; deleting the oldest in small "
                           "steps while the devices poll"),
            1u);
  const auto newest = MakeRecord(1, entries + 1);
  lowered->Save(1, newest.data(), newest.size());
  ASSERT_TRUE(messages.WaitFor("old entries deleted in"));
  lowered->Close();
  EXPECT_EQ(lowered->counts().stored, 1u);
  const auto trimmed = ReadAll(path);
  EXPECT_LE(trimmed.size() * kRecordSize, kBound / 4);
  EXPECT_GE(trimmed.size() * kRecordSize, kBound / 8);
  EXPECT_EQ(trimmed.front().device, 9u);
  EXPECT_EQ(RecordSeq(trimmed.back().data), entries + 1);
}

// A file the store cannot read is refused and left byte for byte as it was;
// with ignore_damage the run goes on without a history, and says so.
TEST(HistoryStore, RefusesDamagedAndForeignFilesWithoutTouchingThem) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* says;   // in the message after "PATH: "
    bool damage;        // ignore_damage lets the run go on
  };
  const auto page_of = [](const std::string& path, const char* object) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = ?1", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, object, -1, SQLITE_STATIC);
    const int page = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return page;
  };
  const auto garbage_in_page = [&](const char* object) {
    return [&, object](const std::string& path) {
      MakeHistory(path, 400);
      const int page = page_of(path, object);
      ASSERT_GT(page, 0);
      std::string bytes = ReadFile(path);
      for (std::size_t i = 0; i < 8192; ++i) {
        bytes[(page - 1) * 8192 + i] = static_cast<char>(i * 131 + 17);
      }
      WriteBytes(path, bytes);
    };
  };
  const std::vector<Case> cases = {
      {"text file", [](const std::string& p) { WriteBytes(p, std::string(5000, 'a')); },
       "file is not a database", true},
      {"cut short",
       [](const std::string& p) {
         MakeHistory(p, 400);
         const std::string bytes = ReadFile(p);
         WriteBytes(p, bytes.substr(0, bytes.size() / 2));
       },
       "malformed", true},
      {"garbage in the index", garbage_in_page("entries_by_device"), "malformed", true},
      {"garbage in the table's root", garbage_in_page("entries"), "malformed", true},
      {"old ZKMH log",
       [](const std::string& p) {
         const auto r = MakeRecord(1, 1);
         const auto entry = kelvor::testing::OldHistoryEntry(1, r.data(), r.size());
         WriteBytes(p, std::string(entry.begin(), entry.end()));
       },
       "a history in the old format (ZKMH entries), not a SQLite database; convert it with "
       "`zkm-host history import ",
       false},
      {"another program's database",
       [](const std::string& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "a SQLite database of another program (application_id 0)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "history.db";
    c.make(path);
    const std::string before = ReadFile(path);
    for (const bool ignore : {false, true}) {
      Messages messages;
      HistoryOptions options;
      options.ignore_damage = ignore;
      options.message = messages.Sink();
      std::string refusal;
      bool damaged = false;
      try {
        auto store = HistoryStore::Open(path, options);
        EXPECT_FALSE(store->keeps());
        EXPECT_TRUE(store->LastEntries().empty());
        const auto r = MakeRecord(1, 1);
        store->Save(1, r.data(), r.size());
        store->Close();
      } catch (const HistoryDamaged& e) {
        refusal = e.what();
        damaged = true;
      } catch (const RunnerError& e) {
        refusal = e.what();
      }
      EXPECT_TRUE(ReadFile(path) == before) << "the file was changed";
      if (ignore && c.damage) {
        ASSERT_EQ(messages.Lines().size(), 1u);
        EXPECT_EQ(messages.Count("history " + path + ": "), 1u);
        EXPECT_EQ(messages.Count(c.says), 1u) << messages.Lines()[0];
        EXPECT_EQ(messages.Count("this run keeps no history"), 1u);
      } else {
        EXPECT_EQ(damaged, c.damage);
        EXPECT_EQ(refusal.rfind(path + ": ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
      }
    }
  }
}

// A full disk: what cannot be stored is lost and counted, said once; the
// writer goes on and stores again once there is room; the file stays sound.
TEST(HistoryStore, FullDiskLosesEntriesUntilThereIsRoom) {
  SmallTmpfs disk("1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const std::string path = disk / "history.db";
  Messages messages;
  Counter stored, lost;
  HistoryOptions options;
  options.lost = [&lost](unsigned int) { lost.Add(); };
  options.message = messages.Sink();
  options.stored = [&stored](std::int64_t, unsigned int) { stored.Add(); };
  auto store = HistoryStore::Open(path, options);
  std::uint32_t seq = 0;
  const auto save = [&](int n) {
    for (int i = 0; i < n; ++i, ++seq) {
      const auto r = MakeRecord(5, seq);
      store->Save(1, r.data(), r.size());
    }
  };
  save(5);
  ASSERT_TRUE(stored.WaitFor(5));

  EXPECT_FALSE(store->counts().writes_failing);
  disk.Fill("filler");
  save(40);
  ASSERT_TRUE(lost.WaitFor(40));
  // Not storing while writes fail, storing again after the first that is
  // written.
  EXPECT_TRUE(store->counts().storing);
  EXPECT_TRUE(store->counts().writes_failing);
  ::unlink((disk / "filler").c_str());
  save(5);
  ASSERT_TRUE(stored.WaitFor(10));
  EXPECT_FALSE(store->counts().writes_failing);
  store->Close();

  const auto counts = store->counts();
  EXPECT_EQ(counts.stored, 10u);
  EXPECT_EQ(counts.lost, 40u);
  EXPECT_EQ(messages.Count("history " + path +
                           ": the disk is full; entries are being lost until there is room (1 "
                           "lost so far)"),
            1u);
  EXPECT_EQ(messages.Count("the disk is full"), 1u);
  EXPECT_EQ(messages.Count("entries are stored again (40 lost so far)"), 1u);

  EXPECT_EQ(IntegrityCheck(path), "ok");
  const auto rows = ReadAll(path);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(RecordSeq(rows[4].data), 4);
  EXPECT_EQ(RecordSeq(rows[5].data), 45);
}

}  // namespace
