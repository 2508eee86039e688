#include "common/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "record/kelvor_3_data.h"

namespace kelvor::common {

namespace {

// Throws the refusal of a file that is there but is no regular file.
void RefuseUnlessRegular(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    throw RecordFileError(RecordFileError::Reason::kFolder, 0,
                          path + " is a folder, not a record file");
  }
  if (!S_ISREG(st.st_mode)) {
    throw RecordFileError(RecordFileError::Reason::kNotRegular, 0,
                          path + " is not a regular file (a pipe, a device or a socket)");
  }
}

}  // namespace

RecordFile::RecordFile(const std::string& path) : path_(path) {
  // Looked at before opening, so that a device is not opened at all; and
  // again after, for a file replaced in between. O_NONBLOCK: opening a FIFO
  // then returns at once instead of waiting for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) RefuseUnlessRegular(path, st);
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw RecordFileError(RecordFileError::Reason::kCannotOpen, error,
                          "cannot open " + path + ": " + std::strerror(error));
  }
  try {
    RefuseUnlessRegular(path, st);
  } catch (...) {
    ::close(fd_);
    throw;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

RecordFile::~RecordFile() { ::close(fd_); }

std::uint64_t RecordFile::records() const { return size_ / kRecordSize; }

bool RecordFile::whole() const { return size_ % kRecordSize == 0; }

bool RecordFile::Read(std::uint64_t first, std::uint64_t count,
                      const std::function<void(std::uint64_t, const unsigned char*)>& each) const {
  constexpr std::uint64_t kChunk = 64;  // records per read
  std::vector<unsigned char> buffer(kChunk * kRecordSize);
  for (std::uint64_t r = first; r < first + count;) {
    const std::size_t want = static_cast<std::size_t>(std::min(kChunk, first + count - r)) *
                             kRecordSize;
    const off_t at = static_cast<off_t>(r * kRecordSize);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, buffer.data() + got, want - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an error, or the file shrank
      got += static_cast<std::size_t>(n);
    }
    for (std::size_t i = 0; i < want / kRecordSize; ++i, ++r) {
      each(r, buffer.data() + i * kRecordSize);
    }
  }
  return true;
}

}  // namespace kelvor::common
