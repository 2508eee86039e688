#include "history/history_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "common/command_line.h"
#include "common/errors.h"
#include "common/files.h"
#include "history/history_store.h"
#include "modbus/kelvor_3_data.h"
#include "modbus/record_fields.h"

namespace zkm_host {

const char* const kHistoryUsage =
    R"(  history FILE [--device N] [--since TIME] [--until TIME] [--out RECORDS]
                      list a device history (--history FILE): id, device,
                      data id, the record's time stamp and when it was
                      saved; --out writes the entries' records (1579 bytes
                      each) to RECORDS for decode. TIME is when the entry
                      was saved: "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD" in
                      local time, or epoch seconds
  history import OLD NEW
                      convert a history in the old ZKMH format into a new
                      database NEW, skipping and reporting damaged entries
)";

namespace {

constexpr std::uint32_t kOldMaxEntryLength = 16u << 20;  // as the old reader allowed
constexpr std::size_t kImportBatch = 1000;              // entries per transaction

struct UsageProblem {
  std::string what;
};

std::optional<std::int64_t> ParseTime(const std::string& text) {
  std::int64_t epoch = 0;
  const char* end = text.data() + text.size();
  if (!text.empty() && std::from_chars(text.data(), end, epoch).ptr == end) return epoch;
  std::tm tm{};
  char rest = 0;
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                            &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &rest);
  if (n != 3 && n != 6) return std::nullopt;
  if (n == 3 && text.size() != 10) return std::nullopt;
  const std::tm given = tm;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime moves 31 February to March: such a date was not a date.
  if (t == -1 || tm.tm_mday != given.tm_mday || tm.tm_hour != given.tm_hour ||
      tm.tm_min != given.tm_min || tm.tm_sec != given.tm_sec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

std::string LocalTime(std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  char text[32];
  if (localtime_r(&t, &tm) == nullptr || std::strftime(text, sizeof text, "%F %T", &tm) == 0) {
    return std::to_string(epoch);
  }
  return text;
}

// A file of records, created or emptied; closed with the object.
class RecordsOut {
 public:
  RecordsOut(const std::string& path, const std::string& history) : path_(path) {
    struct stat out {}, in {};
    if (::stat(path.c_str(), &out) == 0 && ::stat(history.c_str(), &in) == 0 &&
        out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
      throw RunnerError(path + ": is the history itself");
    }
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw RunnerError(path + ": cannot write: " + std::strerror(errno));
  }
  ~RecordsOut() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Write(const std::vector<unsigned char>& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw RunnerError(path_ + ": cannot write: " + std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
  }
  void Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw RunnerError(path_ + ": cannot write: " + std::strerror(errno));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

int List(const std::string& path, const HistoryFilter& filter,
         const std::optional<std::string>& records, std::ostream& out) {
  auto db = HistoryDatabase::Open(path, HistoryDatabase::Mode::kRead);
  std::size_t listed = 0, left_out = 0;
  if (records) {
    RecordsOut file(*records, path);
    db->ForEach(filter, [&](const HistoryRow& row) {
      if (row.data.size() != kRecordSize) {
        ++left_out;
        return;
      }
      file.Write(row.data);
      ++listed;
    });
    file.Close();
    out << path << ": " << listed << (listed == 1 ? " record" : " records") << " written to "
        << *records;
    if (left_out > 0) {
      out << "; " << left_out << (left_out == 1 ? " entry" : " entries") << " of another size left out";
    }
    out << "\n";
    return 0;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%10s  %6s  %10s  %-19s  %s\n", "id", "device", "data id",
                "time stamp", "saved at");
  out << line;
  db->ForEach(filter, [&](const HistoryRow& row) {
    const std::string data_id = row.data_id ? std::to_string(*row.data_id) : "-";
    std::snprintf(line, sizeof line, "%10lld  %6u  %10s  %-19s  %s\n",
                  static_cast<long long>(row.id), row.device, data_id.c_str(),
                  row.time_stamp.empty() ? "-" : row.time_stamp.c_str(),
                  LocalTime(row.saved_at).c_str());
    out << line;
    ++listed;
  });
  out << listed << (listed == 1 ? " entry\n" : " entries\n");
  return 0;
}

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
    unsigned char head[kHistoryHeaderSize];
    if (size_ - at < kHistoryHeaderSize || !Read(at, head, sizeof head)) return std::nullopt;
    if (std::memcmp(head, kHistoryMagic, sizeof kHistoryMagic) != 0) return std::nullopt;
    const std::uint32_t length = Le32(head + 8);
    if (length > kOldMaxEntryLength || size_ - at - kHistoryHeaderSize < length) {
      return std::nullopt;
    }
    const std::uint64_t next = at + kHistoryHeaderSize + length;
    if (next == size_) return length;
    unsigned char magic[sizeof kHistoryMagic];
    if (size_ - next < sizeof magic || !Read(next, magic, sizeof magic) ||
        std::memcmp(magic, kHistoryMagic, sizeof magic) != 0) {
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
      for (std::size_t i = 0; i + sizeof kHistoryMagic <= n; ++i) {
        if (std::memcmp(chunk.data() + i, kHistoryMagic, sizeof kHistoryMagic) == 0 &&
            EntryAt(from + i)) {
          return from + i;
        }
      }
      if (n < sizeof kHistoryMagic) break;
      from += n - (sizeof kHistoryMagic - 1);  // a magic across two chunks
    }
    return size_;
  }

  std::vector<unsigned char> Data(std::uint64_t at, std::uint32_t length) const {
    std::vector<unsigned char> data(length);
    if (!Read(at + kHistoryHeaderSize, data.data(), length)) {
      throw RunnerError(path_ + ": cannot read: " + std::strerror(errno));
    }
    return data;
  }

  unsigned int Device(std::uint64_t at) const {
    unsigned char head[kHistoryHeaderSize];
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

int Import(const std::string& old_path, const std::string& new_path, std::ostream& out) {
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
        at += kHistoryHeaderSize + *length;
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

}  // namespace

int HistoryCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (!args.empty() && args[0] == "import") {
      if (args.size() != 3) throw UsageProblem{"import takes two files: OLD NEW"};
      return Import(args[1], args[2], out);
    }
    std::optional<std::string> file, records;
    HistoryFilter filter;
    const std::vector<kelvor::tools::OptionSpec> table{
        {"--device", true}, {"--since", true}, {"--until", true}, {"--out", true}};
    // A value-taking option with nothing after it, told in this command's
    // own words.
    if (!args.empty() && std::any_of(table.begin(), table.end(), [&](const auto& spec) {
          return spec.name == args.back();
        })) {
      throw UsageProblem{args.back() + " needs a value"};
    }
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    kelvor::tools::OptionReader reader(static_cast<int>(argv.size()), argv.data(), 0, table);
    while (const auto arg = reader.Next()) {
      const std::string name(arg->name);
      const std::string value(arg->value);
      if (arg->kind == kelvor::tools::Argument::Kind::kOperand) {
        const std::string word(arg->text);
        if (file) throw UsageProblem{"one history FILE only, found " + *file + " and " + word};
        file = word;
      } else if (arg->Is("--device")) {
        unsigned int n = 0;
        const char* end = value.data() + value.size();
        if (value.empty() || std::from_chars(value.data(), end, n).ptr != end) {
          throw UsageProblem{"--device: not a device number: " + value};
        }
        filter.device = n;
      } else if (arg->Is("--since") || arg->Is("--until")) {
        const auto t = ParseTime(value);
        if (!t) {
          throw UsageProblem{name + ": not a time: " + value +
                             " (\"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DD\" local time, or epoch "
                             "seconds)"};
        }
        (name == "--since" ? filter.since : filter.until) = *t;
      } else if (arg->Is("--out")) {
        records = value;
      } else {
        throw UsageProblem{"unknown option " + name};
      }
    }
    if (!file) throw UsageProblem{"which history? zkm-host history FILE"};
    return List(*file, filter, records, out);
  } catch (const UsageProblem& e) {
    err << "zkm-host: history: " << e.what << "\nUsage:\n" << kHistoryUsage;
    return 2;
  } catch (const kelvor::tools::UsageError& e) {
    err << "zkm-host: history: " << e.what() << "\nUsage:\n" << kHistoryUsage;
    return 2;
  } catch (const RunnerError& e) {
    out.flush();
    err << "zkm-host: history: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zkm_host
