/*
 * Writes to files only by appending, through one open descriptor per file, with a mutex around
 * each write and each sync. It checks configured paths before use: each must be a regular file if
 * it exists, and no two roles may name the same file. It finds the signal file for a device, and
 * it builds and parses history entries. An entry is a magic, a 32-bit little-endian number at
 * offset 4 and a length at offset 8, followed by that many data bytes. ReadHistory keeps the last
 * entry of each number and cuts off a tail left unfinished.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <iterator>

#include "descriptors.h"
#include "errors.h"

namespace zkm_host {

namespace {

// Little-endian: bytes 01 00 00 00 give 1, and 00 01 00 00 give 256.
std::uint32_t ReadLe32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The inverse of ReadLe32: 256 is written as 00 01 00 00.
void WriteLe32(std::uint32_t v, unsigned char* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Larger than any record a device could reasonably save; a length beyond it
// means the bytes are not a history entry.
constexpr std::uint32_t kMaxEntryLength = 16u << 20;

}  // namespace

// O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor out
// of child processes. A failed open is reported through the fd_ check below as an exception.
AppendFile::AppendFile(const std::string& path, const char* what) : path_(path) {
  // Kept above the descriptors the devices' Modbus library can wait on.
  fd_ = MoveAboveSelectRange(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd_ < 0) {
    throw RunnerError(std::string("cannot open the ") + what + " " + path + ": " +
                      std::strerror(errno));
  }
}

// fdatasync pushes appended data to disk before the descriptor is closed.
AppendFile::~AppendFile() {
  if (fd_ >= 0) {
    ::fdatasync(fd_);
    ::close(fd_);
  }
}

// write may take only part of the data, so the loop goes on from where it stopped, and EINTR
// retries. Any other error returns false, possibly after part of the data was written. The lock
// keeps concurrent appends from interleaving.
bool AppendFile::Append(const unsigned char* data, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (length > 0) {
    const ssize_t n = ::write(fd_, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Takes the same lock, so a sync never runs in the middle of an Append.
void AppendFile::Sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  ::fdatasync(fd_);
}

// A missing path passes; anything else that is not a regular file is refused with its kind named.
void RefuseUnlessRegular(const std::string& path, const std::string& role) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // missing: created or reported later
  if (S_ISREG(st.st_mode)) return;
  const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                                            : "not a regular file";
  throw RunnerError("the " + role + " " + path + " is " + kind + ", not a regular file");
}

// Compares every pair of paths. When both exist they are matched by device and inode, which
// catches hard links and symlinks. Otherwise they are matched by their weakly canonical absolute
// paths, so "a/../h.db" and "h.db" match before either file exists.
void RefuseSharedFiles(const std::vector<std::pair<std::string, std::string>>& files) {
  struct Identity {
    bool exists;
    dev_t device;
    ino_t inode;
    std::string absolute;
  };
  std::vector<Identity> ids;
  for (const auto& [role, path] : files) {
    struct stat st {};
    std::error_code ignored;
    const bool exists = ::stat(path.c_str(), &st) == 0;
    ids.push_back({exists, st.st_dev, st.st_ino,
                   std::filesystem::weakly_canonical(std::filesystem::absolute(path), ignored)
                       .string()});
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      const bool same = ids[i].exists && ids[j].exists
                            ? ids[i].device == ids[j].device && ids[i].inode == ids[j].inode
                            : ids[i].absolute == ids[j].absolute;
      // The first matching pair found stops the check, and the message names the later path.
      if (same) {
        throw RunnerError("the " + files[i].first + " and the " + files[j].first +
                          " are the same file, " + files[j].second + "; give each a file of its own");
      }
    }
  }
}

// Searches /ini/ before /ini/brisel/, the data id before the device type, and .yaml before .ini.
// The first file that exists decides: an .ini gives its path and a .yaml gives an empty string. So
// if SITE/ini/7.yaml exists, the result is empty even when 7.ini also exists.
std::string SignalFileRead(const std::string& site, std::uint32_t data_id,
                           const std::string& device_type) {
  for (const char* folder : {"/ini/", "/ini/brisel/"}) {
    for (const std::string& name : {std::to_string(data_id), device_type}) {
      for (const char* extension : {".yaml", ".ini"}) {
        const std::string path = site + folder + name + extension;
        if (::access(path.c_str(), F_OK) == 0) {
          return std::string(extension) == ".ini" ? path : std::string();
        }
      }
    }
  }
  return {};
}

std::vector<unsigned char> HistoryEntry(unsigned int number, const unsigned char* data,
                                        std::uint32_t length) {
  std::vector<unsigned char> entry(kHistoryHeaderSize + length);
  std::memcpy(entry.data(), kHistoryMagic, sizeof kHistoryMagic);
  WriteLe32(number, entry.data() + 4);
  WriteLe32(length, entry.data() + 8);
  // An empty entry copies nothing, so data is not read when length is 0.
  if (length > 0) std::memcpy(entry.data() + kHistoryHeaderSize, data, length);
  return entry;
}

HistoryContents ReadHistory(const std::string& path) {
  HistoryContents contents;
  struct stat st {};
  // Only a missing file counts as an empty history; other stat failures go on to the error below.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return contents;
  std::ifstream in(path, std::ios::binary);
  if (!in || !S_ISREG(st.st_mode)) {
    throw RunnerError("cannot read the history " + path + ": " +
                      (S_ISDIR(st.st_mode) ? "it is a folder" : std::strerror(errno)));
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    const unsigned char* p = bytes.data() + at;
    // A tail shorter than the magic is compared only over the bytes it has, so a header cut short
    // by an interrupted write passes as an unfinished entry rather than as a foreign file.
    const bool magic_fits = left >= sizeof kHistoryMagic;
    if (std::memcmp(p, kHistoryMagic, magic_fits ? sizeof kHistoryMagic : left) != 0 ||
        (left >= kHistoryHeaderSize && ReadLe32(p + 8) > kMaxEntryLength)) {
      throw RunnerError(path + " is not a zkm-host history: no valid entry at byte " +
                        std::to_string(at) +
                        ". Give --history a file of its own (a new name starts a new history).");
    }
    // Subtracting the header from what is left, instead of adding length to the offset, avoids
    // overflow. Either a header or data that does not fit ends the loop.
    if (left < kHistoryHeaderSize || left - kHistoryHeaderSize < ReadLe32(p + 8)) break;
    const std::uint32_t length = ReadLe32(p + 8);
    // Later entries with the same number replace earlier ones, so each number keeps its latest
    // data.
    contents.last_entry[ReadLe32(p + 4)].assign(p + kHistoryHeaderSize,
                                                p + kHistoryHeaderSize + length);
    ++contents.entries;
    at += kHistoryHeaderSize + length;
  }
  // The unfinished tail is truncated so the next append follows the last whole entry. For example,
  // a 100-byte file whose last whole entry ends at 90 is cut to 90 bytes, and the warning reports
  // 10 bytes.
  if (at < bytes.size()) {
    if (::truncate(path.c_str(), static_cast<off_t>(at)) != 0) {
      throw RunnerError("the history " + path +
                        " ends in an entry cut short, and it cannot be "
                        "cut off: " +
                        std::strerror(errno));
    }
    contents.warning = "the history " + path + " ended in an entry cut short (" +
                       std::to_string(bytes.size() - at) + " bytes); it was cut off";
  }
  return contents;
}

}  // namespace zkm_host
