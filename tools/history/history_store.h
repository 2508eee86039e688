// The device history (--history FILE) as a SQLite database: every entry a
// device saves is a row, and each device's last entry is found at start by
// an indexed look-up, whatever the size of the file.
//
// Schema (application_id 0x5A4B4D48 "ZKMH", user_version 2):
//   CREATE TABLE entries(
//     id         INTEGER PRIMARY KEY,  -- grows with every entry
//     device     INTEGER NOT NULL,     -- the device number
//     data_id    INTEGER,              -- first 4 bytes of the data, little-endian
//     time_stamp TEXT,                 -- the record's own "YYYY-MM-DD hh:mm:ss"
//                                      -- (host local time); NULL if not a time
//     saved_at   INTEGER NOT NULL,     -- wall clock at saving, epoch seconds
//     data       BLOB NOT NULL,        -- what the device saved (1579-byte record)
//     restored_from INTEGER);          -- set when the entry is the restore of an
//                                      -- earlier one: that entry's id
//   CREATE INDEX entries_by_device ON entries(device, id);
//
// A restore publishes the device's last entry again with the time of the
// restart in its stamp, and the device saves that copy: without the mark it
// would pass for a record the equipment gave at that time.
//
// Version 1 lacked restored_from. Opening such a file to write adds the
// column and the version in one transaction, so a crash leaves version 1 or
// version 2, never a column without its version; opening it to read leaves
// it as it is and reads no entry as a restore.
//
// Choices:
// - WAL journal with synchronous=NORMAL: a commit is a write to the WAL
//   without an fsync, so a killed process (kill -9, a crash) keeps every
//   committed entry; only a power cut or a kernel crash can take back the
//   last commits, and the file stays consistent then too. FULL would fsync
//   once per entry, 1,000 times a second on a large site, for a history
//   whose purpose is restoring the latest state.
// - One writer: the opener takes flock(LOCK_EX) on the database file and
//   keeps it until Close, so a second zkm-host given the same file is
//   refused at once. Readers (`zkm-host history`, the sqlite3 shell) take no
//   such lock and can read a history that a run is writing.
// - Bounded size: past max_bytes of live pages the oldest entries are
//   deleted, never a device's last one, and the freed pages are reused by
//   the next entries (no auto_vacuum), so the file stays near the bound. A
//   file larger than the bound (a lowered bound, an import) is trimmed
//   entry by entry but keeps its size until `sqlite3 FILE VACUUM`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zkm_host {

inline constexpr std::uint64_t kDefaultHistoryMaxBytes = 64ull << 20;  // --history-max-mb 64

// The database cannot be read: not a SQLite file, a damaged page, a file cut
// short. The file is left as it was.
struct HistoryDamaged : RunnerError {
  using RunnerError::RunnerError;
};

// A write that failed; `code` is SQLite's primary result code (SQLITE_FULL
// for a full disk).
struct HistoryWriteError : RunnerError {
  HistoryWriteError(int code, const std::string& what) : RunnerError(what), code(code) {}
  int code;
};

// One row of the history as read back.
struct HistoryRow {
  std::int64_t id = 0;
  unsigned int device = 0;
  std::optional<std::uint32_t> data_id;  // none: fewer than 4 bytes saved
  std::string time_stamp;                // empty: not a record with a time
  std::int64_t saved_at = 0;
  std::vector<unsigned char> data;
  std::optional<std::int64_t> restored_from;  // the id of the entry this one restores
};

struct HistoryFilter {
  std::optional<unsigned int> device;
  std::optional<std::int64_t> since;  // saved_at >= since
  std::optional<std::int64_t> until;  // saved_at <= until
};

using LastEntryMap = std::map<unsigned int, std::vector<unsigned char>>;  // by device number
using LastEntryIds = std::map<unsigned int, std::int64_t>;  // their ids, by device number

// The database itself, synchronous, for one thread at a time: the store's
// writer thread, `zkm-host history` and its import.
class HistoryDatabase {
 public:
  enum class Mode {
    kWrite,  // creates a missing file; takes the writer's lock
    kRead,   // an existing file, read only, no lock
  };

  // Throws HistoryDamaged for a file SQLite cannot read (the file untouched),
  // RunnerError for everything else: a history in the old ZKMH format (the
  // message names `zkm-host history import`), another program's database,
  // another process holding the file, a folder, no permission. Messages are
  // "PATH: what is wrong".
  static std::unique_ptr<HistoryDatabase> Open(const std::string& path, Mode mode);
  ~HistoryDatabase();
  HistoryDatabase(const HistoryDatabase&) = delete;
  HistoryDatabase& operator=(const HistoryDatabase&) = delete;

  const std::string& path() const { return path_; }

  // Each device's newest entry: one indexed look-up per device; its id goes
  // to `ids` when given.
  LastEntryMap LastEntries(LastEntryIds* ids = nullptr);

  // The writes throw HistoryWriteError.
  void Begin();
  void Commit();
  void Rollback();  // no-op outside a transaction; never throws
  // Returns the new row's id. `restored_from`: the id of the entry this one
  // is a restore of.
  std::int64_t Insert(unsigned int device, const unsigned char* data, std::size_t length,
                      std::int64_t saved_at,
                      std::optional<std::int64_t> restored_from = std::nullopt);
  // When the live pages hold more than `max_bytes` (less room for `incoming`
  // more bytes), deletes the oldest entries that are not a device's last,
  // at most `limit` of them. Returns how many went.
  std::size_t Trim(std::uint64_t max_bytes, std::size_t incoming, std::size_t limit);

  // Entries in id order. Throws HistoryDamaged when a page cannot be read.
  void ForEach(const HistoryFilter& filter, const std::function<void(const HistoryRow&)>& visit);

  std::uint64_t FileBytes();  // pages in the database file (the WAL apart)
  std::uint64_t LiveBytes();  // pages in use, free ones apart

 private:
  HistoryDatabase(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  void Prepare();
  void CreateSchema();
  void AddRestoredFrom();
  void Exec(const char* sql);
  std::int64_t PragmaValue(const char* name);
  [[noreturn]] void ThrowRead(const char* doing);
  [[noreturn]] void ThrowWrite(const char* doing);

  std::string path_;
  int lock_fd_ = -1;  // holds the flock; closed after the connection
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* trim_ = nullptr;
  bool marks_restores_ = false;  // has restored_from: false only for version 1 opened to read
};

struct HistoryOptions {
  std::uint64_t max_bytes = kDefaultHistoryMaxBytes;  // 0: no bound
  // A damaged database does not stop the run: the store keeps nothing
  // (keeps() is false), says so, and leaves the file as it is.
  bool ignore_damage = false;
  // Entries waiting for the writer; past it Save drops them and counts.
  std::size_t queue_limit = 4096;
  // How long Close may take to store what is still queued.
  std::chrono::milliseconds drain_limit{5000};
  // Receives the store's messages, one line each without a line end, from
  // the thread that opens, the writer thread and the one that closes.
  // Unset: they go to std::cerr.
  std::function<void(const std::string&)> message;
  // saved_at for new entries; unset: the wall clock.
  std::function<std::int64_t()> clock;
  // Called on the writer thread after each entry is committed, and for each
  // entry whose write failed (metrics, tests).
  std::function<void(std::int64_t id, unsigned int device)> stored;
  std::function<void(unsigned int device)> lost;
};

struct HistoryCounts {
  std::uint64_t stored = 0;   // committed
  std::uint64_t dropped = 0;  // the queue was full, or Close ran out of time
  std::uint64_t lost = 0;     // the write failed (full disk, I/O error)
  std::uint64_t trimmed = 0;  // old entries deleted to keep within max_bytes
};

// The runner's history: opened before polling, its last entries restored,
// Save called from the polling threads, closed at the end of the run.
//
//   HistoryOptions o;
//   o.max_bytes = mb << 20;
//   o.ignore_damage = ignore;
//   o.message = [&console](const std::string& m) { console.Err("zkm-host: " + m); };
//   auto history = HistoryStore::Open(path, o);      // throws RunnerError
//   history->LastEntries().find(device_number)       // restore through LoadFromCache
//   history->Save(device.number(), data, length);    // OnSaveDeviceHistory, any thread
//   history->Save(number, data, length, history->LastEntryId(number));  // the restore's copy
//   history->Close();                                 // after the pollers are joined
class HistoryStore {
 public:
  // Opens or creates the database and reads each device's last entry; the
  // writer thread starts. A history well past max_bytes (a lowered bound,
  // an import) is first trimmed to it, which is said and takes a while. Throws as HistoryDatabase::Open does, except that
  // with ignore_damage a damaged file gives a store that keeps nothing.
  static std::unique_ptr<HistoryStore> Open(const std::string& path, HistoryOptions options);
  ~HistoryStore();  // Close()
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::string& path() const { return path_; }
  bool keeps() const { return keeps_; }
  // As read at Open: each device's last entry, and its id (none for a
  // device without an entry).
  const LastEntryMap& LastEntries() const { return last_; }
  std::optional<std::int64_t> LastEntryId(unsigned int device) const;

  // Queues one entry for the writer thread and returns at once; it never
  // waits on the disk. A full queue drops the entry (counted, said once).
  // Safe from any number of threads. `restored_from` marks the copy a
  // restore of entry `restored_from` makes.
  void Save(unsigned int device, const unsigned char* data, std::size_t length,
            std::optional<std::int64_t> restored_from = std::nullopt);

  // Stores what is queued (for at most drain_limit; the rest is dropped),
  // stops the writer, closes the database and releases the lock. Says how
  // many entries were dropped or lost in the run, if any. Idempotent.
  void Close();

  HistoryCounts counts() const;

 private:
  struct Pending {
    unsigned int device;
    std::int64_t saved_at;
    std::vector<unsigned char> data;
    std::optional<std::int64_t> restored_from;
  };

  HistoryStore(std::string path, HistoryOptions options);
  void Say(const std::string& line) const;
  void TrimToBound();
  void WriterLoop();
  void Store(const Pending& entry);
  void ReportWriteFailure(const HistoryWriteError& e);

  std::string path_;
  HistoryOptions options_;
  std::unique_ptr<HistoryDatabase> db_;  // writer thread, then Close
  bool keeps_ = false;                   // set by Open
  LastEntryMap last_;
  LastEntryIds last_ids_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point drain_deadline_;  // set by Close
  std::atomic<std::uint64_t> dropped_{0};
  bool drop_reported_ = false;  // writer thread only

  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> trimmed_{0};
  std::optional<int> failing_;  // writer thread only: the error being reported
  std::thread writer_;
  bool closed_ = false;
};

}  // namespace zkm_host
