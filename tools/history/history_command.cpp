#include "history/history_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/errors.h"
#include "history/history_import.h"
#include "modbus/kelvor_3_data.h"

namespace zkm_host {

std::optional<std::int64_t> ParseHistoryTime(const std::string& text) {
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

namespace {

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

std::string Counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What --no-restored left out, for the line that ends the output.
std::string RestoresLeftOut(std::size_t n) {
  return n == 0 ? std::string() : "; " + Counted(n, "restore", "restores") + " left out";
}

int WriteRecords(HistoryDatabase& db, const HistoryCommandOptions& options, std::ostream& out) {
  const std::string& path = options.files.at(0);
  std::size_t written = 0, other_size = 0, restores = 0;
  RecordsOut file(*options.records, path);
  db.ForEach(options.filter, [&](const HistoryRow& row) {
    if (row.restored_from && !options.restored) {
      ++restores;
    } else if (row.data.size() != kRecordSize) {
      ++other_size;
    } else {
      file.Write(row.data);
      ++written;
    }
  });
  file.Close();
  out << path << ": " << Counted(written, "record", "records") << " written to "
      << *options.records;
  if (other_size > 0) {
    out << "; " << Counted(other_size, "entry", "entries") << " of another size left out";
  }
  out << RestoresLeftOut(restores) << "\n";
  return 0;
}

int ListEntries(HistoryDatabase& db, const HistoryCommandOptions& options, std::ostream& out) {
  std::size_t listed = 0, restores = 0;
  char line[160];
  std::snprintf(line, sizeof line, "%10s  %6s  %10s  %-19s  %s\n", "id", "device", "data id",
                "time stamp", "saved at");
  out << line;
  db.ForEach(options.filter, [&](const HistoryRow& row) {
    if (row.restored_from && !options.restored) {
      ++restores;
      return;
    }
    const std::string data_id = row.data_id ? std::to_string(*row.data_id) : "-";
    std::snprintf(line, sizeof line, "%10lld  %6u  %10s  %-19s  %s",
                  static_cast<long long>(row.id), row.device, data_id.c_str(),
                  row.time_stamp.empty() ? "-" : row.time_stamp.c_str(),
                  LocalTime(row.saved_at).c_str());
    out << line;
    // The stamp of a restore is the time of the restart, not the equipment's.
    if (row.restored_from) out << "  restored from entry " << *row.restored_from;
    out << "\n";
    ++listed;
  });
  out << Counted(listed, "entry", "entries") << RestoresLeftOut(restores) << "\n";
  return 0;
}

}  // namespace

int HistoryCommand(const HistoryCommandOptions& options, std::ostream& out, std::ostream& err) {
  try {
    if (options.action == HistoryCommandOptions::Action::kImport) {
      return ImportHistory(options.files.at(0), options.files.at(1), out);
    }
    auto db = HistoryDatabase::Open(options.files.at(0), HistoryDatabase::Mode::kRead);
    return options.records ? WriteRecords(*db, options, out) : ListEntries(*db, options, out);
  } catch (const RunnerError& e) {
    out.flush();
    err << "zkm-host: history: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zkm_host
