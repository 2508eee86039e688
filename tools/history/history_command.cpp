#include "history/history_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/command_line.h"
#include "common/errors.h"
#include "common/plural.h"
#include "history/history_import.h"
#include "record/kelvor_3_data.h"

namespace kelvor::history {

using common::Plural;
using common::RunnerError;

using common::UsageError;

namespace {

std::string LocalTime(std::int64_t epoch);

const char kTimeForms[] =
    "\"YYYY-MM-DD hh:mm:ss\" or \"YYYY-MM-DD\" local time, or epoch seconds";

// The number in text[from, from + n), all of it digits.
bool Digits(std::string_view text, std::size_t from, std::size_t n, int& value) {
  value = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

int DaysIn(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// What is wrong with the fields of a date and time, or "" when they are real.
std::string FieldProblem(const std::tm& given) {
  static const char* const kMonths[12] = {"January", "February", "March",     "April",
                                          "May",     "June",     "July",      "August",
                                          "September", "October", "November", "December"};
  const int year = given.tm_year, month = given.tm_mon;
  if (year < 1970) return "the year is 1970 to 9999";
  if (month < 1 || month > 12) return "the month is 01 to 12";
  const int days = DaysIn(year, month);
  if (given.tm_mday < 1 || given.tm_mday > days) {
    return std::string("the day of ") + kMonths[month - 1] + " " + std::to_string(year) +
           " is 01 to " + std::to_string(days);
  }
  if (given.tm_hour > 23) return "the hour is 00 to 23";
  if (given.tm_min > 59) return "the minute is 00 to 59";
  if (given.tm_sec > 59) return "the second is 00 to 59";
  return "";
}

// Sets `epoch` and returns "" for a TIME; else says what is expected.
std::string ParseTime(std::string_view text, std::int64_t& epoch) {
  const char* const end = text.data() + text.size();
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
    if (ec != std::errc() || ptr != end || seconds > kLatestHistoryTime) {
      return "epoch seconds are 0 to " + std::to_string(kLatestHistoryTime) +
             ", 9999-12-31 23:59:59 UTC";
    }
    epoch = static_cast<std::int64_t>(seconds);
    return "";
  }
  std::tm given{};
  const bool date = text.size() == 10 || (text.size() == 19 && text[10] == ' ');
  if (!date || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, given.tm_year) ||
      !Digits(text, 5, 2, given.tm_mon) || !Digits(text, 8, 2, given.tm_mday) ||
      (text.size() == 19 &&
       (text[13] != ':' || text[16] != ':' || !Digits(text, 11, 2, given.tm_hour) ||
        !Digits(text, 14, 2, given.tm_min) || !Digits(text, 17, 2, given.tm_sec)))) {
    return kTimeForms;
  }
  if (std::string problem = FieldProblem(given); !problem.empty()) return problem;
  std::tm tm = given;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno == EOVERFLOW) {
    // A 32-bit time_t (Debian's armhf before trixie) ends in 2038.
    return "this system's clock holds times up to " +
           LocalTime(std::numeric_limits<std::time_t>::max()) + " only";
  }
  // mktime moves a time that a clock change skips: it never happened here.
  if (tm.tm_year + 1900 != given.tm_year || tm.tm_mon + 1 != given.tm_mon ||
      tm.tm_mday != given.tm_mday || tm.tm_hour != given.tm_hour || tm.tm_min != given.tm_min ||
      tm.tm_sec != given.tm_sec) {
    return "the local clock skips it, at a change to summer time";
  }
  epoch = static_cast<std::int64_t>(t);
  return "";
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

}  // namespace

std::int64_t ReadHistoryTime(std::string_view option, std::string_view text) {
  std::int64_t epoch = 0;
  const std::string problem = ParseTime(text, epoch);
  if (!problem.empty()) {
    throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not a time (" +
                     problem + ")");
  }
  return epoch;
}

void CheckHistoryFilter(const HistoryFilter& filter) {
  if (filter.since && filter.until && *filter.since > *filter.until) {
    throw UsageError("--since " + LocalTime(*filter.since) + " is later than --until " +
                     LocalTime(*filter.until) + ": no entry is saved in between; give --since "
                     "the earlier time");
  }
}

namespace {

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

// What --no-restored left out, for the line that ends the output.
std::string RestoresLeftOut(std::size_t n) {
  return n == 0 ? std::string() : "; " + Plural(n, "restore", "restores") + " left out";
}

// The entries whose data does not match its checksum: a byte changed on the
// disk would otherwise pass for a value the equipment gave. Each is named as
// it is met and left out; the count ends the output and makes the status 1.
class Mismatches {
 public:
  Mismatches(const std::string& path, std::ostream& out, std::ostream& err)
      : path_(path), out_(out), err_(err) {}

  // True for an entry to leave out, said on the error stream.
  bool LeftOut(const HistoryRow& row) {
    if (row.check != HistoryRow::Check::kMismatch) return false;
    out_.flush();  // the line comes after the entries listed before it
    err_ << "zkm-host: history: " << path_ << ": entry " << row.id << " of device " << row.device
         << " saved " << LocalTime(row.saved_at) << " does not match its checksum; left out\n";
    ++count_;
    return true;
  }
  // For the line that ends the output.
  std::string Summary() const {
    return count_ == 0 ? std::string()
                       : "; " + Plural(count_, "damaged entry", "damaged entries") + " left out";
  }
  // The exit status, after the output is complete.
  int Finish(const char* rest) {
    if (count_ == 0) return 0;
    out_.flush();
    err_ << "zkm-host: history: " << path_ << ": "
         << Plural(count_, "entry does", "entries do") << " not match "
         << (count_ == 1 ? "its checksum" : "their checksums") << " and "
         << (count_ == 1 ? "was" : "were") << " left out; " << rest
         << ". Their data changed on the disk after saving: take them from a backup of "
         << path_ << " if they are needed\n";
    return 1;
  }

 private:
  const std::string& path_;
  std::ostream& out_;
  std::ostream& err_;
  std::size_t count_ = 0;
};

int WriteRecords(HistoryDatabase& db, const HistoryCommandOptions& options, std::ostream& out,
                 std::ostream& err) {
  const std::string& path = options.files.at(0);
  std::size_t written = 0, other_size = 0, restores = 0;
  Mismatches damaged(path, out, err);
  RecordsOut file(*options.records, path);
  db.ForEach(options.filter, [&](const HistoryRow& row) {
    if (damaged.LeftOut(row)) return;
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
  out << path << ": " << Plural(written, "record", "records") << " written to "
      << *options.records;
  if (other_size > 0) {
    out << "; " << Plural(other_size, "entry", "entries") << " of another size left out";
  }
  out << RestoresLeftOut(restores) << damaged.Summary() << "\n";
  return damaged.Finish("every other record is written");
}

int ListEntries(HistoryDatabase& db, const HistoryCommandOptions& options, std::ostream& out,
                std::ostream& err) {
  std::size_t listed = 0, restores = 0;
  Mismatches damaged(options.files.at(0), out, err);
  char line[160];
  std::snprintf(line, sizeof line, "%10s  %6s  %10s  %-19s  %s\n", "id", "device", "data id",
                "time stamp", "saved at");
  out << line;
  db.ForEach(options.filter, [&](const HistoryRow& row) {
    if (damaged.LeftOut(row)) return;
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
  out << Plural(listed, "entry", "entries") << RestoresLeftOut(restores) << damaged.Summary()
      << "\n";
  return damaged.Finish("every other entry is listed");
}

// SQLite's findings on a damaged file, said on `err`, and status 1; nothing
// of the file is listed or written then, since what it reads back may not be
// what was saved, and an index that lost rows would leave entries out of a
// filtered listing without a word. 0 for a sound file.
int CheckFile(HistoryDatabase& db, const std::string& path, std::ostream& err) {
  constexpr std::size_t kMostFindings = 5;
  const std::vector<std::string> findings =
      db.IntegrityFindings(static_cast<int>(kMostFindings));
  if (findings.empty()) return 0;
  err << "zkm-host: history: " << path << ": the file is damaged: SQLite's integrity check "
      << (findings.size() == kMostFindings ? "says, first of all" : "says") << ":\n";
  for (const std::string& finding : findings) err << "  " << finding << "\n";
  err << "zkm-host: history: " << path << ": nothing is listed from a damaged file. Recover "
      << "what it holds with `sqlite3 " << path << " .recover | sqlite3 NEW` and list NEW, or "
      << "take the file from a backup\n";
  return 1;
}

}  // namespace

int HistoryCommand(const HistoryCommandOptions& options, std::ostream& out, std::ostream& err) {
  try {
    if (options.action == HistoryCommandOptions::Action::kImport) {
      return ImportHistory(options.files.at(0), options.files.at(1), out);
    }
    auto db = HistoryDatabase::Open(options.files.at(0), HistoryDatabase::Mode::kRead);
    if (CheckFile(*db, options.files.at(0), err) != 0) return 1;
    return options.records ? WriteRecords(*db, options, out, err)
                           : ListEntries(*db, options, out, err);
  } catch (const RunnerError& e) {
    out.flush();
    err << "zkm-host: history: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kelvor::history
