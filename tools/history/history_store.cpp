#include "history/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include "common/descriptors.h"
#include "modbus/kelvor_3_data.h"
#include "modbus/record_fields.h"

namespace zkm_host {

namespace {

constexpr std::int64_t kApplicationId = 0x5A4B4D48;  // "ZKMH"
constexpr std::int64_t kSchemaVersion = 2;
constexpr std::int64_t kFirstMarkingVersion = 2;  // the first with restored_from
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

}  // namespace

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
    if (pages == 0) {
      if (mode == Mode::kRead) throw RunnerError(path + ": an empty file, not a history database");
      db->CreateSchema();
    } else {
      const std::int64_t app = db->PragmaValue("application_id");
      if (app != kApplicationId) {
        throw RunnerError(path + ": a SQLite database of another program (application_id " +
                          std::to_string(app) + "), not a zkm-host history");
      }
      const std::int64_t v = db->PragmaValue("user_version");
      if (v > kSchemaVersion) {
        throw RunnerError(path + ": a history of a newer zkm-host (version " + std::to_string(v) +
                          "); this one reads version " + std::to_string(kSchemaVersion));
      }
      db->marks_restores_ = v >= kFirstMarkingVersion;
    }
    if (mode == Mode::kWrite) {
      // Each device's last entry reads the index and the newest rows: a
      // damaged file is refused before anything is written to it.
      db->LastEntries();
      if (!db->marks_restores_) db->AddRestoredFrom();
      db->Exec("PRAGMA journal_mode=WAL");
      db->Exec("PRAGMA synchronous=NORMAL");
      db->Exec("PRAGMA secure_delete=OFF");  // history holds no secrets; saves writes
      db->Exec(("PRAGMA journal_size_limit=" + std::to_string(kWalLimit)).c_str());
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
  throw RunnerError(message);
}

void HistoryDatabase::ThrowWrite(const char* doing) {
  throw HistoryWriteError(sqlite3_errcode(db_), path_ + ": " + doing + ": " + sqlite3_errmsg(db_));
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
        " restored_from INTEGER);"
        "CREATE INDEX entries_by_device ON entries(device, id);"
        "PRAGMA application_id=" +
        std::to_string(kApplicationId) + ";PRAGMA user_version=" + std::to_string(kSchemaVersion) +
        ";COMMIT;")
           .c_str());
  marks_restores_ = true;
}

void HistoryDatabase::AddRestoredFrom() {
  // ADD COLUMN rewrites the schema, not the rows: as quick for a large
  // history as for a small one. The version goes in the same transaction;
  // should it fail, closing the connection rolls both back.
  const std::string sql =
      "BEGIN IMMEDIATE;ALTER TABLE entries ADD COLUMN restored_from INTEGER;PRAGMA user_version=" +
      std::to_string(kFirstMarkingVersion) + ";COMMIT";
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    ThrowRead("cannot add the column restored_from to this history of version 1");
  }
  marks_restores_ = true;
}

void HistoryDatabase::Prepare() {
  // A version 1 history opened to read has no restored_from: nothing is
  // inserted through this one, which only proves the table is the history's.
  const char* insert =
      marks_restores_
          ? "INSERT INTO entries(device, data_id, time_stamp, saved_at, data, restored_from) "
            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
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

LastEntryMap HistoryDatabase::LastEntries(LastEntryIds* ids) {
  // Walks the (device, id) index: the next device number, then its newest
  // row. No step reads more than one path down the index.
  Statement next(db_, "SELECT device FROM entries WHERE device > ?1 ORDER BY device LIMIT 1");
  Statement last(db_, "SELECT data, id FROM entries WHERE device = ?1 ORDER BY id DESC LIMIT 1");
  if (next.prepared() != SQLITE_OK || last.prepared() != SQLITE_OK) ThrowRead("not a history");
  LastEntryMap entries;
  std::int64_t after = -1;
  for (;;) {
    sqlite3_reset(next.get());
    sqlite3_bind_int64(next.get(), 1, after);
    const int rc = sqlite3_step(next.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) ThrowRead("cannot read the last entries");
    after = sqlite3_column_int64(next.get(), 0);
    sqlite3_reset(last.get());
    sqlite3_bind_int64(last.get(), 1, after);
    if (sqlite3_step(last.get()) != SQLITE_ROW) ThrowRead("cannot read the last entries");
    const auto device = static_cast<unsigned int>(after);
    entries[device] = ColumnBlob(last.get(), 0);
    if (ids != nullptr) (*ids)[device] = sqlite3_column_int64(last.get(), 1);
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
  if (marks_restores_ && restored_from) sqlite3_bind_int64(insert_, 6, *restored_from);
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
  sql += marks_restores_ ? "restored_from" : "NULL";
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

// The store.

HistoryStore::HistoryStore(std::string path, HistoryOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, HistoryOptions options) {
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, std::move(options)));
  try {
    store->db_ = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
    store->last_ = store->db_->LastEntries(&store->last_ids_);
  } catch (const HistoryDamaged& e) {
    if (!store->options_.ignore_damage) throw;
    store->db_.reset();
    store->Say("history " + std::string(e.what()) +
               "; this run keeps no history and restores nothing (--history-ignore-damage)");
    return store;
  }
  store->TrimToBound();
  store->keeps_ = true;
  store->writer_ = std::thread(&HistoryStore::WriterLoop, store.get());
  return store;
}

HistoryStore::~HistoryStore() { Close(); }

void HistoryStore::TrimToBound() {
  const std::uint64_t live = db_->LiveBytes();
  if (options_.max_bytes == 0 || live <= options_.max_bytes + options_.max_bytes / 16) return;
  // A lowered bound or an imported history: trimming it entry by entry
  // would hold up the writer for minutes, so it goes before polling starts.
  const auto start = std::chrono::steady_clock::now();
  Say("history " + path_ + ": " + std::to_string(live >> 20) + " MB of entries, past the bound of " +
      std::to_string(options_.max_bytes >> 20) + " MB; deleting the oldest before polling starts");
  std::uint64_t deleted = 0;
  for (;;) {
    db_->Begin();
    const std::size_t n = db_->Trim(options_.max_bytes, 0, /*limit=*/20000);
    db_->Commit();
    deleted += n;
    if (n == 0) break;
  }
  trimmed_ += deleted;
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - start);
  Say("history " + path_ + ": " + std::to_string(deleted) + " old entries deleted in " +
      std::to_string(took.count()) + " s; the file keeps its size and reuses the room (`sqlite3 " +
      path_ + " VACUUM` shrinks it while no run uses it)");
}

void HistoryStore::Say(const std::string& line) const {
  if (options_.message) {
    options_.message(line);
  } else {
    std::cerr << "zkm-host: " << line << std::endl;
  }
}

std::optional<std::int64_t> HistoryStore::LastEntryId(unsigned int device) const {
  const auto it = last_ids_.find(device);
  if (it == last_ids_.end()) return std::nullopt;
  return it->second;
}

void HistoryStore::Save(unsigned int device, const unsigned char* data, std::size_t length,
                        std::optional<std::int64_t> restored_from) {
  if (!keeps_) return;
  Pending entry{device, options_.clock(), std::vector<unsigned char>(data, data + length),
                restored_from};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || queue_.size() >= options_.queue_limit) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

void HistoryStore::WriterLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto report_drops = [this] {
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == 0 || drop_reported_) return;
    drop_reported_ = true;
    Say("history " + path_ + ": entries come faster than they can be stored; " +
        std::to_string(dropped) + " dropped so far (said once; the count comes at the end)");
  };
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) break;  // and closing
    if (closing_ && std::chrono::steady_clock::now() >= drain_deadline_) {
      dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
      queue_.clear();
      break;
    }
    Pending entry = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    report_drops();
    Store(entry);
    lock.lock();
  }
}

void HistoryStore::Store(const Pending& entry) {
  std::int64_t id = 0;
  try {
    db_->Begin();
    if (options_.max_bytes > 0) {
      trimmed_ += db_->Trim(options_.max_bytes, entry.data.size(), /*limit=*/2000);
    }
    id = db_->Insert(entry.device, entry.data.data(), entry.data.size(), entry.saved_at,
                     entry.restored_from);
    db_->Commit();
  } catch (const HistoryWriteError& e) {
    db_->Rollback();
    lost_.fetch_add(1, std::memory_order_relaxed);
    ReportWriteFailure(e);
    if (options_.lost) options_.lost(entry.device);
    return;
  }
  stored_.fetch_add(1, std::memory_order_relaxed);
  if (failing_) {
    failing_.reset();
    Say("history " + path_ + ": entries are stored again (" + std::to_string(lost_.load()) +
        " lost so far)");
  }
  if (options_.stored) options_.stored(id, entry.device);
}

void HistoryStore::ReportWriteFailure(const HistoryWriteError& e) {
  if (failing_) return;  // said once, until entries are stored again
  failing_ = e.code;
  const std::string lost = std::to_string(lost_.load());
  if ((e.code & 0xFF) == SQLITE_FULL) {
    Say("history " + path_ + ": the disk is full; entries are being lost until there is room (" +
        lost + " lost so far)");
  } else {
    Say("history " + std::string(e.what()) + "; entries are being lost (" + lost + " lost so far)");
  }
}

void HistoryStore::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    drain_deadline_ = std::chrono::steady_clock::now() + options_.drain_limit;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  const HistoryCounts c = counts();
  if (keeps_ && (c.dropped > 0 || c.lost > 0)) {
    Say("history " + path_ + ": " + std::to_string(c.stored) + " entries stored in this run, " +
        std::to_string(c.dropped) + " dropped (queue full), " + std::to_string(c.lost) +
        " lost (not written)");
  }
  db_.reset();
}

HistoryCounts HistoryStore::counts() const {
  HistoryCounts c;
  c.stored = stored_.load();
  c.dropped = dropped_.load();
  c.lost = lost_.load();
  c.trimmed = trimmed_.load();
  return c;
}

}  // namespace zkm_host
