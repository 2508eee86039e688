/*
 * File helpers for the runner: an append-only file that cuts back its failed writes, checks that
 * refuse non-regular or shared paths, and the lookup of a device's signal file. AppendFile opens
 * its descriptor above the select() range. Each Append, under a mutex, takes the file size before
 * writing, so a torn write can be truncated back to it, then or on the next call. Shared files are
 * compared by device and inode when both exist, and by resolved path otherwise.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/descriptors.h"
#include "common/errors.h"
#include "config/signal_file_paths.h"

namespace kelvor::common {

AppendFile::AppendFile(const std::string& path, const char* what) : path_(path) {
  // Kept above the descriptors the devices' Modbus library can wait on.
  fd_ = MoveAboveSelectRange(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  struct stat st {};
  // errno still holds the failure of open or fstat, because MoveAboveSelectRange returns a
  // negative descriptor untouched.
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw RunnerError(std::string("cannot open the ") + what + " " + path + ": " +
                      std::strerror(error));
  }
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) {
    ::fdatasync(fd_);
    ::close(fd_);
  }
}

bool AppendFile::CutBack() {
  // Retries only when interrupted by a signal; any other failure leaves torn_ set, so the next
  // Append tries again.
  while (::ftruncate(fd_, whole_size_) != 0) {
    if (errno != EINTR) return false;
  }
  torn_ = false;
  return true;
}

bool AppendFile::Append(const unsigned char* data, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The torn tail of an earlier failed write is cut first; while that still fails, nothing more is
  // written.
  if (torn_ && !CutBack()) return false;
  // Taken anew each time: the file may have been emptied meanwhile (a log
  // rotation that copies and truncates), and a cut must never lengthen it.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  whole_size_ = st.st_size;
  std::size_t written = 0;
  while (written < length) {
    const ssize_t n = ::write(fd_, data + written, length - written);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const int error = n < 0 ? errno : EIO;
      // Even when nothing was written: a write that failed may still have
      // left bytes behind.
      torn_ = true;
      CutBack();
      // Restored after CutBack so the caller sees the write's error, not the truncation's.
      errno = error;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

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
      // Two existing paths match by device and inode, which catches hard links and symlinks;
      // otherwise the resolved paths are compared, so "a.db" and "./a.db" match before the file
      // exists.
      const bool same = ids[i].exists && ids[j].exists
                            ? ids[i].device == ids[j].device && ids[i].inode == ids[j].inode
                            : ids[i].absolute == ids[j].absolute;
      if (same) {
        throw RunnerError("the " + files[i].first + " and the " + files[j].first +
                          " are the same file, " + files[j].second + "; give each a file of its own");
      }
    }
  }
}

std::string SignalFileRead(const std::string& site, std::uint32_t data_id,
                           const std::string& device_type) {
  for (std::string& path : SignalFileCandidates(site, data_id, device_type)) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    const bool ini = path.size() >= 4 && path.compare(path.size() - 4, 4, ".ini") == 0;
    // The first existing candidate decides: if it is not a .ini file, the result is empty even
    // when a later candidate is one.
    return ini ? std::move(path) : std::string();
  }
  return {};
}

}  // namespace kelvor::common
