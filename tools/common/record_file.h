// A file of kelvor_3 records (as `zkm-host --record-out` writes it) opened
// for reading: the one reader of record files, for `zkm-host decode` and for
// `kelvor-sim --serve-record`. Only regular files are read: opening a FIFO
// would wait for a writer, and a device or a folder has no records to count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace kelvor::common {

// A record file that cannot be read; what() names the file.
class RecordFileError : public std::runtime_error {
 public:
  enum class Reason {
    kCannotOpen,  // a missing file, no permission: error_number() says which
    kFolder,
    kNotRegular,  // a FIFO, a device or a socket
  };

  RecordFileError(Reason reason, int error_number, const std::string& message)
      : std::runtime_error(message), reason_(reason), error_number_(error_number) {}

  Reason reason() const { return reason_; }
  // The errno of a kCannotOpen; 0 for the others.
  int error_number() const { return error_number_; }

 private:
  Reason reason_;
  int error_number_;
};

class RecordFile {
 public:
  // Opens `path` without waiting on it. Throws RecordFileError, whose what()
  // is one of "PATH is a folder, not a record file", "PATH is not a regular
  // file (a pipe, a device or a socket)" and "cannot open PATH: WHY".
  explicit RecordFile(const std::string& path);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  const std::string& path() const { return path_; }
  // Its size when it was opened, in bytes.
  std::uint64_t size() const { return size_; }
  // The whole records in it; a file of another size has size() % kRecordSize
  // bytes left over after them.
  std::uint64_t records() const;
  bool whole() const;

  // Calls each(r, record) for the records `first` to `first + count - 1`
  // (counting from 0) in order, reading a few dozen at a time so that memory
  // does not grow with the file. False when a read fails or the file ends
  // before them (it shrank while it was read).
  bool Read(std::uint64_t first, std::uint64_t count,
            const std::function<void(std::uint64_t, const unsigned char*)>& each) const;

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace kelvor::common
