#include "history/history_import.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "common/errors.h"
#include "common/plural.h"
#include "history/history_store.h"
#include "record/kelvor_3_data.h"
#include "record/record_fields.h"

namespace kelvor::history {

using common::Plural;
using common::RunnerError;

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

// The files of the database being built, for the signal handler: fixed
// buffers, filled before it is installed. One import at a time per process.
char g_unfinished[3][PATH_MAX + 8];
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void RemoveUnfinishedImport(int signal_number) {
  for (const char* path : g_unfinished) {
    if (path[0] != '\0') ::unlink(path);
  }
  // Ends the process as the signal would have: the status tells the shell.
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The database an import builds: a file of its own in NEW's folder, renamed
// to NEW by Publish once whole; removed with its WAL and index otherwise,
// also when a stop signal comes first.
class ImportTarget {
 public:
  explicit ImportTarget(const std::string& new_path) : new_path_(new_path) {
    const std::size_t slash = new_path.rfind('/');
    const std::string head = slash == std::string::npos ? "" : new_path.substr(0, slash + 1);
    const std::string base = new_path.substr(head.size());
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = head + "." + base + ".import-";
      for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
      // Not mkstemp: its mode 0600 would stay with NEW; this one is a history's.
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
        path_ = name;
        break;
      }
      if (errno != EEXIST) {
        throw RunnerError(new_path + ": cannot create " + name + " to import into: " +
                          std::strerror(errno));
      }
    }
    if (path_.empty()) throw RunnerError(new_path + ": no free name to import into beside it");
    Arm();
  }
  ~ImportTarget() {
    if (!published_) {
      for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
    }
    Disarm();
  }
  ImportTarget(const ImportTarget&) = delete;
  ImportTarget& operator=(const ImportTarget&) = delete;

  const std::string& path() const { return path_; }

  // After the database is closed: the file synced, renamed to NEW unless
  // NEW appeared meanwhile, and the rename synced into the folder.
  void Publish() {
    Sync(path_, O_RDONLY, path_);
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, new_path_.c_str(), RENAME_NOREPLACE) != 0) {
      // A file system that cannot rename without replacing can still link.
      const bool linked = (errno == EINVAL || errno == ENOSYS) &&
                          ::link(path_.c_str(), new_path_.c_str()) == 0;
      if (!linked && errno == EEXIST) {
        throw RunnerError(new_path_ + ": already exists; import writes a new history");
      }
      if (!linked) {
        throw RunnerError(new_path_ + ": cannot rename " + path_ + " to it: " +
                          std::strerror(errno));
      }
      ::unlink(path_.c_str());
    }
    published_ = true;
    Sync(Folder(new_path_), O_RDONLY | O_DIRECTORY, new_path_ + ": written, but its folder");
  }

 private:
  static void Sync(const std::string& path, int flags, const std::string& what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) {
      throw RunnerError(what + ": cannot be synced to the disk: " + std::strerror(error));
    }
  }
  void Arm() {
    int i = 0;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::snprintf(g_unfinished[i++], sizeof g_unfinished[0], "%s%s", path_.c_str(), suffix);
    }
    struct sigaction action {};
    action.sa_handler = RemoveUnfinishedImport;
    sigemptyset(&action.sa_mask);
    for (std::size_t s = 0; s < std::size(kStopSignals); ++s) {
      ::sigaction(kStopSignals[s], &action, &previous_[s]);
    }
  }
  void Disarm() {
    for (std::size_t s = 0; s < std::size(kStopSignals); ++s) {
      ::sigaction(kStopSignals[s], &previous_[s], nullptr);
    }
    for (char* path : g_unfinished) path[0] = '\0';
  }

  std::string new_path_;
  std::string path_;
  bool published_ = false;
  struct sigaction previous_[std::size(kStopSignals)] {};
};

struct ImportCounts {
  std::size_t imported = 0, skips = 0;
  std::uint64_t skipped_bytes = 0;
};

// Every whole entry of `old` into `db`, in its order; what is skipped is
// said on `out`.
ImportCounts ImportEntries(const OldLog& old, const std::string& old_path, HistoryDatabase& db,
                           std::ostream& out) {
  ImportCounts counts;
  db.Begin();
  for (std::uint64_t at = 0; at < old.size();) {
    if (const auto length = old.EntryAt(at)) {
      const auto data = old.Data(at, *length);
      db.Insert(old.Device(at), data.data(), data.size(), SavedAt(data, old.mtime()));
      if (++counts.imported % kImportBatch == 0) {
        db.Commit();
        db.Begin();
      }
      at += kOldHistoryHeaderSize + *length;
      continue;
    }
    const std::uint64_t next = old.NextEntry(at);
    out << old_path << ": bytes " << at << ".." << next - 1 << " (" << next - at
        << " bytes) are not a whole entry; skipped"
        << (next < old.size() ? ", the entries after them are kept" : "") << "\n";
    ++counts.skips;
    counts.skipped_bytes += next - at;
    at = next;
  }
  db.Commit();
  return counts;
}

}  // namespace

int ImportHistory(const std::string& old_path, const std::string& new_path, std::ostream& out) {
  OldLog old(old_path);
  struct stat st {};
  if (::lstat(new_path.c_str(), &st) == 0) {
    throw RunnerError(new_path + ": already exists; import writes a new history");
  }
  ImportTarget target(new_path);
  ImportCounts counts;
  try {
    auto db = HistoryDatabase::Open(target.path(), HistoryDatabase::Mode::kWrite);
    counts = ImportEntries(old, old_path, *db, out);
  } catch (const RunnerError& e) {
    throw RunnerError(new_path + ": not written, the import failed: " + e.what());
  }
  if (counts.imported == 0 && old.size() > 0) {
    throw RunnerError(old_path + ": no ZKMH entry in it; not a history in the old format");
  }
  target.Publish();
  out << old_path << ": " << Plural(counts.imported, "entry", "entries") << " imported into "
      << new_path;
  if (counts.skips > 0) {
    out << "; " << counts.skipped_bytes << " bytes in " << Plural(counts.skips, "place", "places")
        << " skipped";
  }
  out << "\n";
  return 0;
}

}  // namespace kelvor::history
