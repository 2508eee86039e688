// What the history tests share (with a scratch folder, scratch_dir.h): records with a pattern
// that tells a whole one from a damaged one, entries of the old flat history,
// a database of the first schema, a message collector, and a small tmpfs
// that can be filled.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "history/history_database.h"
#include "history/history_import.h"
#include "record/kelvor_3_data.h"
#include "support/scratch_dir.h"

namespace kelvor::testing {

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using HistoryRecord = std::array<unsigned char, kRecordSize>;

// A record whose data id is `data_id`, whose time stamp is 2026-12-13
// hh:mm:ss for `second` seconds past midnight, and whose body holds `seq`
// and a pattern made from it.
inline HistoryRecord MakeRecord(std::uint32_t data_id, std::uint32_t seq, unsigned second = 0) {
  HistoryRecord r{};
  std::memcpy(r.data() + kHeaderOffset, &data_id, sizeof data_id);
  std::memcpy(r.data() + 4, &seq, sizeof seq);
  for (std::size_t i = 8; i < kTimeStampOffset; ++i) {
    r[i] = static_cast<unsigned char>(seq * 7 + i);
  }
  const unsigned char stamp[kTimeStampSize] = {0xEA, 0x07, 12, 13,
                                               static_cast<unsigned char>(second / 3600 % 24),
                                               static_cast<unsigned char>(second / 60 % 60),
                                               static_cast<unsigned char>(second % 60)};
  std::memcpy(r.data() + kTimeStampOffset, stamp, sizeof stamp);
  return r;
}

// The sequence number of a record made by MakeRecord, or -1 when its body
// does not hold the pattern.
inline long long RecordSeq(const std::vector<unsigned char>& data) {
  if (data.size() != kRecordSize) return -1;
  std::uint32_t seq;
  std::memcpy(&seq, data.data() + 4, sizeof seq);
  for (std::size_t i = 8; i < kTimeStampOffset; ++i) {
    if (data[i] != static_cast<unsigned char>(seq * 7 + i)) return -1;
  }
  return seq;
}

// One entry of the flat history that `zkm-host history import` reads,
// header and data.
inline std::vector<unsigned char> OldHistoryEntry(unsigned int number, const unsigned char* data,
                                                  std::uint32_t length) {
  using kelvor::history::kOldHistoryHeaderSize;
  using kelvor::history::kOldHistoryMagic;
  std::vector<unsigned char> entry(kOldHistoryHeaderSize + length);
  std::memcpy(entry.data(), kOldHistoryMagic, sizeof kOldHistoryMagic);
  for (int i = 0; i < 4; ++i) {  // little-endian
    entry[4 + i] = static_cast<unsigned char>(number >> (8 * i));
    entry[8 + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  if (length > 0) std::memcpy(entry.data() + kOldHistoryHeaderSize, data, length);
  return entry;
}

// Runs `sql` on the SQLite database `path` (created if missing) and returns
// the first column of its last row, "" when there is none; throws with
// SQLite's message when a statement fails.
inline std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string last, error;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    char* message = nullptr;
    const auto keep = [](void* out, int, char** values, char**) {
      *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
      return 0;
    };
    if (sqlite3_exec(db, sql.c_str(), keep, &last, &message) != SQLITE_OK) {
      error = message != nullptr ? message : "error";
    }
    sqlite3_free(message);
  } else {
    error = sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error(path + ": " + sql + ": " + error);
  return last;
}

// A history as zkm-host wrote it before entries were marked as restores
// (user_version 1, no restored_from column): `entries` records of devices 1
// and 2 by turns, MakeRecord(100 + i % 2, i, 60 + i) saved at
// 1'800'000'000 + i. Closed, so the file holds them all without its WAL.
inline void MakeVersionOneHistory(const std::string& path, std::uint32_t entries) {
  std::string sql =
      "PRAGMA page_size=8192;PRAGMA journal_mode=WAL;BEGIN;"
      "CREATE TABLE entries(id INTEGER PRIMARY KEY, device INTEGER NOT NULL, data_id INTEGER,"
      " time_stamp TEXT, saved_at INTEGER NOT NULL, data BLOB NOT NULL);"
      "CREATE INDEX entries_by_device ON entries(device, id);"
      "PRAGMA application_id=1514884424;"  // 0x5A4B4D48, "ZKMH"
      "PRAGMA user_version=1;";
  for (std::uint32_t i = 0; i < entries; ++i) {
    const HistoryRecord r = MakeRecord(100 + i % 2, i, 60 + i);
    std::string hex;
    char byte[3];
    for (const unsigned char c : r) {
      std::snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-12-13 00:%02u:%02u", (60 + i) / 60, (60 + i) % 60);
    sql += "INSERT INTO entries(device, data_id, time_stamp, saved_at, data) VALUES(" +
           std::to_string(1 + i % 2) + ", " + std::to_string(100 + i % 2) + ", '" + stamp +
           "', " + std::to_string(1'800'000'000 + i) + ", x'" + hex + "');";
  }
  Sql(path, sql + "COMMIT;");
}

// Every row of the history, read as `zkm-host history` reads it.
// How many entries the history at `path` holds; -1 when it cannot be read.
inline std::int64_t HistoryEntries(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  sqlite3_stmt* count = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT count(*) FROM entries", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    n = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return n;
}

inline std::vector<kelvor::history::HistoryRow> ReadAll(const std::string& path) {
  std::vector<kelvor::history::HistoryRow> rows;
  kelvor::history::HistoryDatabase::Open(path, kelvor::history::HistoryDatabase::Mode::kRead)
      ->ForEach({}, [&](const kelvor::history::HistoryRow& r) { rows.push_back(r); });
  return rows;
}

// A history of `entries` records for devices 1..3 by turns, MakeRecord(1000
// + i % 3, i, i) saved at 1'800'000'000 + i, written in one go and closed.
inline void MakeHistory(const std::string& path, int entries) {
  using kelvor::history::HistoryDatabase;
  auto db = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
  db->Begin();
  for (int i = 0; i < entries; ++i) {
    const auto r = MakeRecord(1000 + i % 3, i, i);
    db->Insert(1 + i % 3, r.data(), r.size(), 1'800'000'000 + i);
  }
  db->Commit();
}

// SQLite's own verdict on the whole file: "ok", or its findings one a line.
inline std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    result.clear();
    const auto keep = [](void* out, int, char** values, char**) {
      auto& text = *static_cast<std::string*>(out);
      text += (text.empty() ? "" : "\n") + std::string(values[0] ? values[0] : "");
      return 0;
    };
    if (sqlite3_exec(db, "PRAGMA integrity_check", keep, &result, nullptr) != SQLITE_OK) {
      result += (result.empty() ? "" : "\n") + std::string(sqlite3_errmsg(db));
    }
  }
  sqlite3_close(db);
  return result;
}

// The page number where the b-tree of `object` (a table or an index) starts.
inline int RootPage(const std::string& path, const std::string& object) {
  return std::stoi(
      Sql(path, "SELECT rootpage FROM sqlite_schema WHERE name = '" + object + "'"));
}

// The child pages of an interior b-tree page, left to right (none for a
// leaf), read from the file's bytes.
inline std::vector<int> ChildPages(const std::string& bytes, int page, int page_size = 8192) {
  const std::size_t at = static_cast<std::size_t>(page - 1) * page_size + (page == 1 ? 100 : 0);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
  const auto u16 = [&](std::size_t i) { return byte(i) << 8 | byte(i + 1); };
  const auto u32 = [&](std::size_t i) {
    return static_cast<int>(std::uint32_t{byte(i)} << 24 | std::uint32_t{byte(i + 1)} << 16 |
                            std::uint32_t{byte(i + 2)} << 8 | byte(i + 3));
  };
  if (byte(at) != 0x02 && byte(at) != 0x05) return {};  // index or table interior pages
  const std::size_t page_start = static_cast<std::size_t>(page - 1) * page_size;
  std::vector<int> children;
  for (int cell = 0; cell < u16(at + 3); ++cell) {
    children.push_back(u32(page_start + u16(at + 12 + 2 * cell)));
  }
  children.push_back(u32(at + 8));  // the right-most child
  return children;
}

// Where `part` last appears in the file; throws when it does not. The last:
// a page split moves cells to new pages, at the end of a growing file, and
// leaves stale copies of them in the page they left.
inline std::size_t OffsetOf(const std::string& path, const std::string& part) {
  const std::size_t at = ReadFile(path).rfind(part);
  if (at == std::string::npos) throw std::runtime_error(path + ": the bytes looked for are not in it");
  return at;
}

// XORs the byte at `offset` of the file with 0x5A, in place.
inline void FlipByte(const std::string& path, std::size_t offset) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path + ": cannot open to flip a byte");
  unsigned char b = 0;
  const bool done = ::pread(fd, &b, 1, static_cast<off_t>(offset)) == 1 &&
                    (b ^= 0x5A, ::pwrite(fd, &b, 1, static_cast<off_t>(offset)) == 1);
  ::close(fd);
  if (!done) throw std::runtime_error(path + ": cannot flip the byte at " + std::to_string(offset));
}

// Collects the store's messages; waits for a condition on them or on
// anything else the writer thread changes.
class Messages {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }
  // True once a line holds `part`; false after a guard time that only a
  // hung writer exceeds.
  bool WaitFor(const std::string& part) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& line : lines_) {
        if (line.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A counter the writer thread bumps and the test waits on.
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++n_;
    changed_.notify_all();
  }
  // True when the count reached `n`; false after a guard time that only a
  // hung writer exceeds.
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return n_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t n_ = 0;
};

// A tmpfs of `size` mounted on a fresh folder, unmounted with the object.
// mounted() is false where mounting is not permitted (not root, no
// CAP_SYS_ADMIN); error() says why.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& size) {
    const std::string options = "size=" + size;
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  // Writes `name` until the file system is full.
  void Fill(const std::string& name) const {
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create the filler");
    const std::vector<char> block(4096, 'x');
    std::size_t size = block.size();
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n > 0) continue;
      if (n < 0 && errno == ENOSPC && size > 1) {
        size = 1;  // the last bytes of the last page
        continue;
      }
      break;
    }
    ::close(fd);
  }

 private:
  ScratchDir dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace kelvor::testing
