#include "history/history_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/descriptors.h"
#include "record/kelvor_3_data.h"
#include "record/record_fields.h"

namespace kelvor::history {

using common::MoveAboveSelectRange;
using common::RunnerError;

namespace {

constexpr std::int64_t kApplicationId = 0x5A4B4D48;  // "ZKMH"
constexpr std::int64_t kSchemaVersion = 3;
constexpr std::int64_t kFirstMarkingVersion = 2;   // the first with restored_from
constexpr std::int64_t kFirstChecksumVersion = 3;  // the first with checksum
// Five 1579-byte records fill an 8 KiB page; 4 KiB pages would hold two
// and waste a fifth of the file.
constexpr int kPageSize = 8192;
// Past a checkpoint the WAL is cut back to this.
constexpr std::int64_t kWalLimit = 4 << 20;

// SQLite opens its files (the database, the WAL, the shared-memory index)
// through this, so that they stay out of the devices' select() range like
// every other descriptor of the runner.
int OpenAboveSelectRange(const char* path, int flags, int mode) {
  return MoveAboveSelectRange(::open(path, flags, mode));
}

void KeepSqliteDescriptorsHigh() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs != nullptr && vfs->iVersion >= 3 && vfs->xSetSystemCall != nullptr) {
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&OpenAboveSelectRange));
    }
  });
}

// A prepared statement, finalized with the object.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int prepared() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

bool IsDamage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ||
         code == SQLITE_IOERR_SHORT_READ;
}

std::optional<std::uint32_t> DataId(const unsigned char* data, std::size_t length) {
  if (length < 4) return std::nullopt;
  return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
         std::uint32_t{data[3]} << 24;
}

// The record's own time stamp, as `zkm-host decode` shows it; empty when the
// data is not a record or the stamp not a time.
std::string StampText(const unsigned char* data, std::size_t length) {
  if (length != kRecordSize) return {};
  return RecordStampText(data).value_or(std::string());
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

std::vector<unsigned char> ColumnBlob(sqlite3_stmt* stmt, int column) {
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
  return std::vector<unsigned char>(blob, blob + sqlite3_column_bytes(stmt, column));
}

// The data of a row against its checksum column.
HistoryRow::Check CheckData(sqlite3_stmt* stmt, int checksum_column,
                            const std::vector<unsigned char>& data) {
  if (sqlite3_column_type(stmt, checksum_column) == SQLITE_NULL) {
    return HistoryRow::Check::kUnchecked;
  }
  const auto stored = static_cast<std::uint32_t>(sqlite3_column_int64(stmt, checksum_column));
  return stored == HistoryChecksum(data.data(), data.size()) ? HistoryRow::Check::kIntact
                                                             : HistoryRow::Check::kMismatch;
}

// The first bytes of the file, read before SQLite sees it.
std::string FileStart(int fd) {
  char head[16];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  return n > 0 ? std::string(head, static_cast<std::size_t>(n)) : std::string();
}

std::string OldFormatMessage(const std::string& path) {
  return path +
         ": a history in the old format (ZKMH entries), not a SQLite database; convert it with "
         "`zkm-host history import " +
         path + " NEW` and give NEW to --history";
}

// SQLite says "attempt to write a readonly database" when it cannot make the
// WAL or its index beside the file: this finds which and why. Empty when
// both can be made (the trouble is elsewhere).
std::string CannotMakeBeside(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string name = path + suffix;
    struct stat st {};
    const bool exists = ::stat(name.c_str(), &st) == 0;
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | (exists ? 0 : O_CREAT | O_EXCL), 0644);
    if (fd >= 0) {
      ::close(fd);
      if (!exists) ::unlink(name.c_str());
      continue;
    }
    const std::string why = std::strerror(errno);
    return path + ": " +
           (exists ? "cannot open " + name + " for writing: " + why
                   : "cannot create " + name + " in " + folder + ": " + why) +
           "; a history needs to write its journal (" + path + "-wal) and its index (" + path +
           "-shm) beside it: let zkm-host write to " + folder +
           ", or give --history a file in a folder where it can";
  }
  return {};
}

// What the file at `path` is now: its device and inode, or none.
std::optional<std::pair<dev_t, ino_t>> Identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

bool HistoryWriteError::damage() const { return IsDamage(code); }

std::uint32_t HistoryChecksum(const unsigned char* data, std::size_t length) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // crc32_z takes a size_t, but not every zlib has it; a record is small.
  while (length > 0) {
    const auto part = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
    crc = ::crc32(crc, data, part);
    data += part;
    length -= part;
  }
  return static_cast<std::uint32_t>(crc);
}

std::unique_ptr<HistoryDatabase> HistoryDatabase::Open(const std::string& path, Mode mode) {
  KeepSqliteDescriptorsHigh();
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw RunnerError(path + ": a folder, not a history database");
  if (exists && !S_ISREG(st.st_mode)) throw RunnerError(path + ": not a regular file");
  if (!exists && mode == Mode::kRead) throw RunnerError(path + ": " + std::strerror(errno));

  const int fd = MoveAboveSelectRange(
      ::open(path.c_str(), (mode == Mode::kWrite ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644));
  if (fd < 0) throw RunnerError(path + ": cannot open: " + std::strerror(errno));
  // From here the object owns the descriptor and closes it last.
  std::unique_ptr<HistoryDatabase> db(new HistoryDatabase(path, fd));
  try {
    if (mode == Mode::kWrite && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      throw RunnerError(path + ": " +
                        (errno == EWOULDBLOCK
                             ? std::string("in use by another process (another zkm-host writing "
                                           "this history?); a history has one writer")
                             : std::string("cannot lock: ") + std::strerror(errno)));
    }
    if (FileStart(fd).compare(0, 4, "ZKMH") == 0) throw RunnerError(OldFormatMessage(path));

    const int flags = mode == Mode::kWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    if (sqlite3_open_v2(path.c_str(), &db->db_, flags, nullptr) != SQLITE_OK) {
      db->ThrowRead("cannot open");
    }
    sqlite3_extended_result_codes(db->db_, 1);
    const std::int64_t pages = db->PragmaValue("page_count");  // reads the header
    std::int64_t version = kSchemaVersion;
    if (pages == 0) {
      if (mode == Mode::kRead) throw RunnerError(path + ": an empty file, not a history database");
      db->CreateSchema();
    } else {
      const std::int64_t app = db->PragmaValue("application_id");
      if (app != kApplicationId) {
        throw RunnerError(path + ": a SQLite database of another program (application_id " +
                          std::to_string(app) + "), not a zkm-host history");
      }
      version = db->PragmaValue("user_version");
      if (version > kSchemaVersion) {
        throw RunnerError(path + ": a history of a newer zkm-host (version " +
                          std::to_string(version) + "); this one reads version " +
                          std::to_string(kSchemaVersion));
      }
      db->marks_restores_ = version >= kFirstMarkingVersion;
      db->has_checksums_ = version >= kFirstChecksumVersion;
    }
    if (mode == Mode::kWrite) {
      // Each device's last entry reads the index and the newest rows: a
      // damaged file is refused before anything is written to it.
      db->LastEntries();
      if (version < kSchemaVersion) db->Upgrade(version);
      db->SetUpWriting();
    }
    db->Prepare();  // reads the schema
  } catch (const RunnerError&) {
    if (!exists && mode == Mode::kWrite) ::unlink(path.c_str());  // a failed open leaves no file
    throw;
  }
  return db;
}

HistoryDatabase::~HistoryDatabase() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(trim_);
  sqlite3_close(db_);
  // Closing any descriptor of the file drops the process' POSIX locks on
  // it, SQLite's included: this one goes only after the connection.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void HistoryDatabase::ThrowRead(const char* doing) {
  const int code = db_ == nullptr ? SQLITE_NOMEM : sqlite3_extended_errcode(db_);
  const std::string message = path_ + ": " + doing + ": " +
                              (db_ == nullptr ? "out of memory" : sqlite3_errmsg(db_));
  if (IsDamage(code)) {
    throw HistoryDamaged(message + "; the file is left as it is");
  }
  const int primary = code & 0xFF;
  if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN) {
    const std::string beside = CannotMakeBeside(path_);
    if (!beside.empty()) throw RunnerError(beside);
  }
  throw RunnerError(message);
}

void HistoryDatabase::ThrowWrite(const char* doing) {
  throw HistoryWriteError(sqlite3_extended_errcode(db_),
                          path_ + ": " + doing + ": " + sqlite3_errmsg(db_));
}

void HistoryDatabase::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowRead(sql);
}

std::int64_t HistoryDatabase::PragmaValue(const char* name) {
  const std::string sql = std::string("PRAGMA ") + name;
  Statement stmt(db_, sql.c_str());
  if (stmt.prepared() != SQLITE_OK) ThrowRead("cannot be read as a SQLite database");
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) ThrowRead("cannot be read as a SQLite database");
  return sqlite3_column_int64(stmt.get(), 0);
}

void HistoryDatabase::CreateSchema() {
  Exec(("PRAGMA page_size=" + std::to_string(kPageSize)).c_str());
  Exec("PRAGMA journal_mode=WAL");
  Exec(("BEGIN;"
        "CREATE TABLE entries("
        " id INTEGER PRIMARY KEY,"
        " device INTEGER NOT NULL,"
        " data_id INTEGER,"
        " time_stamp TEXT,"
        " saved_at INTEGER NOT NULL,"
        " data BLOB NOT NULL,"
        " restored_from INTEGER,"
        " checksum INTEGER);"
        "CREATE INDEX entries_by_device ON entries(device, id);"
        "PRAGMA application_id=" +
        std::to_string(kApplicationId) + ";PRAGMA user_version=" + std::to_string(kSchemaVersion) +
        ";COMMIT;")
           .c_str());
  marks_restores_ = true;
  has_checksums_ = true;
}

void HistoryDatabase::Upgrade(std::int64_t from_version) {
  // ADD COLUMN rewrites the schema, not the rows: as quick for a large
  // history as for a small one. The version goes in the same transaction;
  // should it fail, closing the connection rolls both back.
  std::string sql = "BEGIN IMMEDIATE;";
  if (from_version < kFirstMarkingVersion) sql += "ALTER TABLE entries ADD COLUMN restored_from INTEGER;";
  sql += "ALTER TABLE entries ADD COLUMN checksum INTEGER;PRAGMA user_version=" +
         std::to_string(kSchemaVersion) + ";COMMIT";
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string doing = "cannot add the columns of version " +
                              std::to_string(kSchemaVersion) + " to this history of version " +
                              std::to_string(from_version);
    ThrowRead(doing.c_str());
  }
  marks_restores_ = true;
  has_checksums_ = true;
}

void HistoryDatabase::SetUpWriting() {
  Exec("PRAGMA journal_mode=WAL");
  Exec("PRAGMA synchronous=NORMAL");
  Exec("PRAGMA secure_delete=OFF");  // history holds no secrets; saves writes
  Exec(("PRAGMA journal_size_limit=" + std::to_string(kWalLimit)).c_str());
  // The store checkpoints by time, each time after checking the path.
  sqlite3_wal_autocheckpoint(db_, 0);
  PragmaValue("page_count");  // a read: the WAL and its index exist from here
  ::stat((path_ + "-wal").c_str(), &wal_);
  ::stat((path_ + "-shm").c_str(), &shm_);
}

void HistoryDatabase::Prepare() {
  // A version 1 or 2 history opened to read lacks columns: nothing is
  // inserted through this one, which only proves the table is the history's.
  const char* insert =
      has_checksums_
          ? "INSERT INTO entries(device, data_id, time_stamp, saved_at, data, restored_from, "
            "checksum) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"
          : "INSERT INTO entries(device, data_id, time_stamp, saved_at, data) "
            "VALUES(?1, ?2, ?3, ?4, ?5)";
  if (sqlite3_prepare_v2(db_, insert, -1, &insert_, nullptr) != SQLITE_OK ||
      // The oldest entries that a later one of the same device replaces.
      sqlite3_prepare_v2(db_,
                         "DELETE FROM entries WHERE id IN ("
                         " SELECT e.id FROM entries AS e WHERE EXISTS ("
                         "  SELECT 1 FROM entries AS later"
                         "  WHERE later.device = e.device AND later.id > e.id)"
                         " ORDER BY e.id LIMIT ?1)",
                         -1, &trim_, nullptr) != SQLITE_OK) {
    ThrowRead("not a zkm-host history");
  }
}

LastEntryMap HistoryDatabase::LastEntries(LastEntryIds* ids, std::vector<HistoryRow>* passed_over) {
  // Walks the (device, id) index: the next device number, then its rows from
  // the newest, which is the only one read unless its data mismatches.
  Statement next(db_, "SELECT device FROM entries WHERE device > ?1 ORDER BY device LIMIT 1");
  Statement last(db_, has_checksums_ ? "SELECT data, id, checksum, saved_at FROM entries "
                                       "WHERE device = ?1 ORDER BY id DESC"
                                     : "SELECT data, id, NULL, saved_at FROM entries "
                                       "WHERE device = ?1 ORDER BY id DESC LIMIT 1");
  if (next.prepared() != SQLITE_OK || last.prepared() != SQLITE_OK) ThrowRead("not a history");
  LastEntryMap entries;
  std::int64_t after = -1;
  for (;;) {
    sqlite3_reset(next.get());
    sqlite3_bind_int64(next.get(), 1, after);
    int rc = sqlite3_step(next.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) ThrowRead("cannot read the last entries");
    after = sqlite3_column_int64(next.get(), 0);
    const auto device = static_cast<unsigned int>(after);
    sqlite3_reset(last.get());
    sqlite3_bind_int64(last.get(), 1, after);
    while ((rc = sqlite3_step(last.get())) == SQLITE_ROW) {
      std::vector<unsigned char> data = ColumnBlob(last.get(), 0);
      if (CheckData(last.get(), 2, data) != HistoryRow::Check::kMismatch) {
        entries[device] = std::move(data);
        if (ids != nullptr) (*ids)[device] = sqlite3_column_int64(last.get(), 1);
        break;
      }
      if (passed_over != nullptr) {
        HistoryRow row;
        row.id = sqlite3_column_int64(last.get(), 1);
        row.device = device;
        row.saved_at = sqlite3_column_int64(last.get(), 3);
        row.check = HistoryRow::Check::kMismatch;
        passed_over->push_back(std::move(row));
      }
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) ThrowRead("cannot read the last entries");
  }
  return entries;
}

void HistoryDatabase::Begin() {
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ThrowWrite("cannot begin a transaction");
  }
}

void HistoryDatabase::Commit() {
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ThrowWrite("cannot commit");
}

void HistoryDatabase::Rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t HistoryDatabase::Insert(unsigned int device, const unsigned char* data,
                                     std::size_t length, std::int64_t saved_at,
                                     std::optional<std::int64_t> restored_from) {
  sqlite3_reset(insert_);
  sqlite3_bind_int64(insert_, 1, device);
  if (const auto id = DataId(data, length)) {
    sqlite3_bind_int64(insert_, 2, *id);
  } else {
    sqlite3_bind_null(insert_, 2);
  }
  const std::string stamp = StampText(data, length);
  if (stamp.empty()) {
    sqlite3_bind_null(insert_, 3);
  } else {
    sqlite3_bind_text(insert_, 3, stamp.c_str(), static_cast<int>(stamp.size()), SQLITE_TRANSIENT);
  }
  sqlite3_bind_int64(insert_, 4, saved_at);
  sqlite3_bind_blob64(insert_, 5, length > 0 ? data : reinterpret_cast<const unsigned char*>(""),
                      length, SQLITE_STATIC);
  if (has_checksums_) {
    if (restored_from) sqlite3_bind_int64(insert_, 6, *restored_from);
    sqlite3_bind_int64(insert_, 7, HistoryChecksum(data, length));
  }
  const int rc = sqlite3_step(insert_);
  sqlite3_clear_bindings(insert_);
  if (rc != SQLITE_DONE) ThrowWrite("cannot store an entry");
  return sqlite3_last_insert_rowid(db_);
}

std::size_t HistoryDatabase::Trim(std::uint64_t max_bytes, std::size_t incoming,
                                  std::size_t limit) {
  const std::uint64_t live = LiveBytes();
  if (live + incoming <= max_bytes) return 0;
  // Entries go in batches of about 1/64 of the bound, so that the pages they
  // free take the next entries and trimming is not paid on every one.
  const std::uint64_t row = (incoming > 0 ? incoming : kRecordSize) + 64;  // with its overhead
  const std::uint64_t rows = (live + incoming - max_bytes) / row + max_bytes / 64 / row + 1;
  sqlite3_reset(trim_);
  sqlite3_bind_int64(trim_, 1, static_cast<sqlite3_int64>(std::min<std::uint64_t>(rows, limit)));
  if (sqlite3_step(trim_) != SQLITE_DONE) ThrowWrite("cannot delete old entries");
  return static_cast<std::size_t>(sqlite3_changes(db_));
}

void HistoryDatabase::ForEach(const HistoryFilter& filter,
                              const std::function<void(const HistoryRow&)>& visit) {
  std::string sql = "SELECT id, device, data_id, time_stamp, saved_at, data, ";
  sql += marks_restores_ ? "restored_from, " : "NULL, ";
  sql += has_checksums_ ? "checksum" : "NULL";
  sql += " FROM entries WHERE 1";
  if (filter.device) sql += " AND device = ?1";
  if (filter.since) sql += " AND saved_at >= ?2";
  if (filter.until) sql += " AND saved_at <= ?3";
  sql += " ORDER BY id";
  Statement stmt(db_, sql.c_str());
  if (stmt.prepared() != SQLITE_OK) ThrowRead("cannot list the entries");
  if (filter.device) sqlite3_bind_int64(stmt.get(), 1, *filter.device);
  if (filter.since) sqlite3_bind_int64(stmt.get(), 2, *filter.since);
  if (filter.until) sqlite3_bind_int64(stmt.get(), 3, *filter.until);
  HistoryRow row;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    row.id = sqlite3_column_int64(stmt.get(), 0);
    row.device = static_cast<unsigned int>(sqlite3_column_int64(stmt.get(), 1));
    row.data_id.reset();
    if (sqlite3_column_type(stmt.get(), 2) != SQLITE_NULL) {
      row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 2));
    }
    row.time_stamp = ColumnText(stmt.get(), 3);
    row.saved_at = sqlite3_column_int64(stmt.get(), 4);
    row.data = ColumnBlob(stmt.get(), 5);
    row.restored_from.reset();
    if (sqlite3_column_type(stmt.get(), 6) != SQLITE_NULL) {
      row.restored_from = sqlite3_column_int64(stmt.get(), 6);
    }
    row.check = CheckData(stmt.get(), 7, row.data);
    visit(row);
  }
  if (rc != SQLITE_DONE) ThrowRead("cannot list the entries");
}

std::uint64_t HistoryDatabase::FileBytes() {
  return static_cast<std::uint64_t>(PragmaValue("page_count") * PragmaValue("page_size"));
}

std::uint64_t HistoryDatabase::LiveBytes() {
  return static_cast<std::uint64_t>((PragmaValue("page_count") - PragmaValue("freelist_count")) *
                                    PragmaValue("page_size"));
}

std::string HistoryDatabase::Verify(const std::function<bool()>& stop, bool* stopped) {
  *stopped = false;
  struct Context {
    const std::function<bool()>* stop;
    bool* stopped;
  } context{&stop, stopped};
  sqlite3_progress_handler(
      db_, 100'000,
      [](void* p) {
        auto* c = static_cast<Context*>(p);
        *c->stopped = (*c->stop)();
        return *c->stopped ? 1 : 0;
      },
      &context);
  std::string finding;
  {
    // quick_check reads every page and checks its structure, in one pass;
    // integrity_check also matches each index row to its table row, which
    // takes minutes on a large file. A row missing from the index is met by
    // the delete that needs it, and stops the writing then.
    Statement stmt(db_, "PRAGMA quick_check(1)");
    int rc = stmt.prepared();
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      const std::string first = ColumnText(stmt.get(), 0);
      if (first != "ok") finding = first;
    } else if (!*stopped) {
      finding = sqlite3_errmsg(db_);
    }
  }
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  return *stopped ? std::string() : finding;
}

std::vector<std::string> HistoryDatabase::IntegrityFindings(int most) {
  const std::string sql = "PRAGMA integrity_check(" + std::to_string(most) + ")";
  Statement stmt(db_, sql.c_str());
  if (stmt.prepared() != SQLITE_OK) ThrowRead("cannot check the file");
  std::vector<std::string> findings;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::string finding = ColumnText(stmt.get(), 0);
    if (finding != "ok") findings.push_back(std::move(finding));
  }
  if (rc != SQLITE_DONE) ThrowRead("cannot check the file");
  return findings;
}

void HistoryDatabase::Checkpoint() {
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  // Busy: another process checkpoints now; the next one catches up.
  if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY) ThrowWrite("cannot checkpoint the WAL");
}

HistoryDatabase::AtPath HistoryDatabase::FileAtPath() const {
  struct stat open {};
  if (::fstat(lock_fd_, &open) != 0) return AtPath::kSame;  // cannot tell
  const auto now = Identity(path_);
  if (!now) return errno == ENOENT ? AtPath::kGone : AtPath::kSame;
  return now->first == open.st_dev && now->second == open.st_ino ? AtPath::kSame : AtPath::kOther;
}

bool HistoryDatabase::Owns(const std::string& file, const struct stat& made) const {
  const auto now = Identity(file);
  return made.st_ino != 0 && now && now->first == made.st_dev && now->second == made.st_ino;
}

void HistoryDatabase::LeaveFileAsItIs() {
  if (db_ == nullptr) return;
  // SQLite would checkpoint at the close and remove the WAL and its index
  // by their names: neither is done from here.
  int on = 1;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
  if (FileAtPath() == AtPath::kSame) return;  // damaged: its WAL stays with it for a recovery
  // The path names another file, or none. A checkpoint writes through this
  // connection's descriptor, to the file it opened, wherever that is now (a
  // file moved aside gets every entry); then its WAL and index leave the
  // path, where the next reader of the other file would take them for its own.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (Owns(path_ + "-wal", wal_)) ::unlink((path_ + "-wal").c_str());
  if (Owns(path_ + "-shm", shm_)) ::unlink((path_ + "-shm").c_str());
}

}  // namespace kelvor::history
