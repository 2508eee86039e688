// The device history (--history FILE) as a SQLite database: every entry a
// device saves is a row, and each device's last entry is found at start by
// an indexed look-up, whatever the size of the file.
//
// Schema (application_id 0x5A4B4D48 "ZKMH", user_version 3):
//   CREATE TABLE entries(
//     id         INTEGER PRIMARY KEY,  -- grows with every entry
//     device     INTEGER NOT NULL,     -- the device number
//     data_id    INTEGER,              -- first 4 bytes of the data, little-endian
//     time_stamp TEXT,                 -- the record's own "YYYY-MM-DD hh:mm:ss"
//                                      -- (host local time); NULL if not a time
//     saved_at   INTEGER NOT NULL,     -- wall clock at saving, epoch seconds
//     data       BLOB NOT NULL,        -- what the device saved (1579-byte record)
//     restored_from INTEGER,           -- set when the entry is the restore of an
//                                      -- earlier one: that entry's id
//     checksum   INTEGER);             -- zlib crc32() of data; NULL for an entry
//                                      -- written before version 3
//   CREATE INDEX entries_by_device ON entries(device, id);
//
// A restore publishes the device's last entry again with the time of the
// restart in its stamp, and the device saves that copy: without the mark it
// would pass for a record the equipment gave at that time.
//
// SQLite checks the structure of its pages, not what a blob holds: a byte
// changed inside a record would read back as a valid record with a wrong
// value. The checksum lets every reader tell such an entry (kMismatch).
//
// Version 1 lacked restored_from, version 2 the checksum. Opening such a
// file to write adds the missing columns and the version in one
// transaction, so a crash leaves the old version or the new one, never a
// column without its version; opening it to read leaves it as it is, reads
// no entry as a restore and checks none.
//
// Choices:
// - WAL journal with synchronous=NORMAL: a commit is a write to the WAL
//   without an fsync, so a killed process (kill -9, a crash) keeps every
//   committed entry; only a power cut or a kernel crash can take back the
//   last commits, and the file stays consistent then too. FULL would fsync
//   once per entry, 1,000 times a second on a large site, for a history
//   whose purpose is restoring the latest state.
// - No automatic checkpoint: the store checkpoints by time on its writer
//   thread (Checkpoint()), after making sure the file at the path is still
//   the one it opened. A damaged WAL frame ends the log there and every
//   commit after it is lost, so the WAL is kept short in time, not in size.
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

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvor::history {

// The database cannot be read: not a SQLite file, a damaged page, a file cut
// short. The file is left as it was.
struct HistoryDamaged : common::RunnerError {
  using common::RunnerError::RunnerError;
};

// A write that failed; `code` is SQLite's extended result code (its low
// byte SQLITE_FULL for a full disk). While the devices poll, the history
// store says it and the run goes on (storing stops for a damaged file); at
// the start it ends the run.
struct HistoryWriteError : common::RunnerError {
  HistoryWriteError(int code, const std::string& what) : common::RunnerError(what), code(code) {}
  // The file itself is damaged (SQLITE_CORRUPT, SQLITE_NOTADB, a short read):
  // writing on would make it worse.
  bool damage() const;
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
  // The data against the checksum stored with it; kUnchecked for an entry
  // written before entries carried one.
  enum class Check { kUnchecked, kIntact, kMismatch } check = Check::kUnchecked;
};

struct HistoryFilter {
  std::optional<unsigned int> device;
  std::optional<std::int64_t> since;  // saved_at >= since
  std::optional<std::int64_t> until;  // saved_at <= until
};

using LastEntryMap = std::map<unsigned int, std::vector<unsigned char>>;  // by device number
using LastEntryIds = std::map<unsigned int, std::int64_t>;  // their ids, by device number

// zlib's crc32() of the data: what the checksum column holds.
std::uint32_t HistoryChecksum(const unsigned char* data, std::size_t length);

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
  // another process holding the file, a folder, no permission, a folder
  // where the WAL cannot be made. Messages are "PATH: what is wrong".
  static std::unique_ptr<HistoryDatabase> Open(const std::string& path, Mode mode);
  ~HistoryDatabase();
  HistoryDatabase(const HistoryDatabase&) = delete;
  HistoryDatabase& operator=(const HistoryDatabase&) = delete;

  const std::string& path() const { return path_; }

  // Each device's newest entry whose data matches its checksum (or has
  // none): an indexed look-up per device, a step further back for each
  // mismatching entry, which goes to `passed_over` when given (id, device,
  // saved_at, check). Its id goes to `ids` when given.
  LastEntryMap LastEntries(LastEntryIds* ids = nullptr,
                           std::vector<HistoryRow>* passed_over = nullptr);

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

  // Entries in id order, each with its check. Throws HistoryDamaged when a
  // page cannot be read.
  void ForEach(const HistoryFilter& filter, const std::function<void(const HistoryRow&)>& visit);

  std::uint64_t FileBytes();  // pages in the database file (the WAL apart)
  std::uint64_t LiveBytes();  // pages in use, free ones apart

  // SQLite's check of every page of the file (`PRAGMA quick_check`): empty
  // when sound, else its first finding. `stop` is asked now and then; when
  // it says true the check ends early and Verify returns "" (unknown).
  // Throws HistoryDamaged for a page it cannot read, RunnerError otherwise.
  std::string Verify(const std::function<bool()>& stop, bool* stopped);

  // SQLite's full check of the file (`PRAGMA integrity_check`): every page,
  // and every index against its table, which quick_check leaves out (a key
  // changed in an index page passes it). Its first `most` findings, none when
  // the file is sound. Throws HistoryDamaged for a file it cannot read.
  std::vector<std::string> IntegrityFindings(int most);

  // Copies the WAL's committed pages into the file (a passive checkpoint:
  // readers are not waited for). Throws HistoryWriteError.
  void Checkpoint();

  enum class AtPath { kSame, kGone, kOther };
  // Whether the path still names the file this object opened.
  AtPath FileAtPath() const;

  // From here until it is destroyed, nothing is written to the file at the
  // path or beside it: no checkpoint at the close, and the WAL and its index
  // are left where they are unless they are this connection's own and the
  // path names another file now (they would be laid over that file by its
  // next reader). For a damaged file, and for one deleted or replaced.
  void LeaveFileAsItIs();

 private:
  HistoryDatabase(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  void Prepare();
  void CreateSchema();
  void Upgrade(std::int64_t from_version);
  void SetUpWriting();
  void Exec(const char* sql);
  std::int64_t PragmaValue(const char* name);
  bool Owns(const std::string& file, const struct stat& made) const;
  [[noreturn]] void ThrowRead(const char* doing);
  [[noreturn]] void ThrowWrite(const char* doing);

  std::string path_;
  int lock_fd_ = -1;  // holds the flock; closed after the connection
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* trim_ = nullptr;
  bool marks_restores_ = false;  // has restored_from: false only for version 1 opened to read
  bool has_checksums_ = false;   // has checksum: false for version 1 or 2 opened to read
  // The WAL and its index as this connection made them (kWrite): what is
  // ours to remove when the path names another file.
  struct stat wal_ {};
  struct stat shm_ {};
};

}  // namespace kelvor::history
