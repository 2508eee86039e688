#include "history/history_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "history/history_store.h"
#include "modbus/kelvor_3_data.h"
#include "modbus/record_fields.h"

namespace zkm_host {

namespace {

constexpr std::size_t kImportBatch = 1000;  // entries per transaction

// The old log, read entry by entry with pread: memory does not grow with
// the file.
class OldLog {
 public:
  explicit OldLog(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw RunnerError(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      throw RunnerError(path + ": not a regular file");
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    mtime_ = st.st_mtime;
  }
  ~OldLog() { ::close(fd_); }
  OldLog(const OldLog&) = delete;
  OldLog& operator=(const OldLog&) = delete;

  std::uint64_t size() const { return size_; }
  std::int64_t mtime() const { return mtime_; }

  // The length of the data of a whole, plausible entry at `at`: its magic,
  // a length that fits, and after it the end of the file or the next magic.
  std::optional<std::uint32_t> EntryAt(std::uint64_t at) const {
    unsigned char head[kOldHistoryHeaderSize];
    if (size_ - at < kOldHistoryHeaderSize || !Read(at, head, sizeof head)) return std::nullopt;
    if (std::memcmp(head, kOldHistoryMagic, sizeof kOldHistoryMagic) != 0) return std::nullopt;
    const std::uint32_t length = Le32(head + 8);
    if (length > kOldMaxEntryLength || size_ - at - kOldHistoryHeaderSize < length) {
      return std::nullopt;
    }
    const std::uint64_t next = at + kOldHistoryHeaderSize + length;
    if (next == size_) return length;
    unsigned char magic[sizeof kOldHistoryMagic];
    if (size_ - next < sizeof magic || !Read(next, magic, sizeof magic) ||
        std::memcmp(magic, kOldHistoryMagic, sizeof magic) != 0) {
      return std::nullopt;
    }
    return length;
  }

  // Where the next plausible entry after `at` starts; size() when none.
  std::uint64_t NextEntry(std::uint64_t at) const {
    std::vector<unsigned char> chunk(1 << 16);
    for (std::uint64_t from = at + 1; from < size_;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size_ - from));
      if (!Read(from, chunk.data(), n)) break;
      for (std::size_t i = 0; i + sizeof kOldHistoryMagic <= n; ++i) {
        if (std::memcmp(chunk.data() + i, kOldHistoryMagic, sizeof kOldHistoryMagic) == 0 &&
            EntryAt(from + i)) {
          return from + i;
        }
      }
      if (n < sizeof kOldHistoryMagic) break;
      from += n - (sizeof kOldHistoryMagic - 1);  // a magic across two chunks
    }
    return size_;
  }

  std::vector<unsigned char> Data(std::uint64_t at, std::uint32_t length) const {
    std::vector<unsigned char> data(length);
    if (!Read(at + kOldHistoryHeaderSize, data.data(), length)) {
      throw RunnerError(path_ + ": cannot read: " + std::strerror(errno));
    }
    return data;
  }

  unsigned int Device(std::uint64_t at) const {
    unsigned char head[kOldHistoryHeaderSize];
    Read(at, head, sizeof head);
    return Le32(head + 4);
  }

 private:
  static std::uint32_t Le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
  }
  bool Read(std::uint64_t at, unsigned char* to, std::size_t n) const {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      to += got;
      at += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ = 0;
};

// The old log kept no saving time: an entry gets its record's time stamp
// (local time), or the old file's modification time.
std::int64_t SavedAt(const std::vector<unsigned char>& data, std::int64_t fallback) {
  if (data.size() != kRecordSize) return fallback;
  return RecordStampSeconds(data.data()).value_or(fallback);
}

void RemoveDatabase(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

}  // namespace

int ImportHistory(const std::string& old_path, const std::string& new_path, std::ostream& out) {
  OldLog old(old_path);
  struct stat st {};
  if (::lstat(new_path.c_str(), &st) == 0) {
    throw RunnerError(new_path + ": already exists; import writes a new history");
  }
  std::size_t imported = 0, skips = 0;
  std::uint64_t skipped_bytes = 0;
  try {
    auto db = HistoryDatabase::Open(new_path, HistoryDatabase::Mode::kWrite);
    db->Begin();
    for (std::uint64_t at = 0; at < old.size();) {
      if (const auto length = old.EntryAt(at)) {
        const auto data = old.Data(at, *length);
        db->Insert(old.Device(at), data.data(), data.size(), SavedAt(data, old.mtime()));
        if (++imported % kImportBatch == 0) {
          db->Commit();
          db->Begin();
        }
        at += kOldHistoryHeaderSize + *length;
        continue;
      }
      const std::uint64_t next = old.NextEntry(at);
      out << old_path << ": bytes " << at << ".." << next - 1 << " (" << next - at
          << " bytes) are not a whole entry; skipped"
          << (next < old.size() ? ", the entries after them are kept" : "") << "\n";
      ++skips;
      skipped_bytes += next - at;
      at = next;
    }
    db->Commit();
  } catch (...) {
    RemoveDatabase(new_path);
    throw;
  }
  if (imported == 0 && old.size() > 0) {
    RemoveDatabase(new_path);
    throw RunnerError(old_path + ": no ZKMH entry in it; not a history in the old format");
  }
  out << old_path << ": " << imported << (imported == 1 ? " entry" : " entries")
      << " imported into " << new_path;
  if (skips > 0) {
    out << "; " << skipped_bytes << " bytes in " << skips << (skips == 1 ? " place" : " places")
        << " skipped";
  }
  out << "\n";
  return 0;
}

}  // namespace zkm_host
