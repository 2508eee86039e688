// The files a run writes and checks: the record file (--record-out), the
// refusal of files that are not regular or serve two roles, and the signal
// file a device reads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvor::common {

// A file opened for appending, shared by the polling threads. An append
// that fails part way (a full disk, an I/O error) is cut off again, so the
// file only ever grows by whole appends: a reader of fixed-size records
// never finds the ones after it shifted.
class AppendFile {
 public:
  // Throws RunnerError when the file cannot be opened.
  AppendFile(const std::string& path, const char* what);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  const std::string& path() const { return path_; }
  // Writes the bytes as one piece; false (with errno set to why) when it
  // fails, the file then cut back to its size before. A cut that fails is
  // tried again before the next append, which fails until it succeeds.
  bool Append(const unsigned char* data, std::size_t length);

 private:
  bool CutBack();

  std::string path_;
  int fd_ = -1;
  std::mutex mutex_;
  off_t whole_size_ = 0;  // the size before the append under way; guarded by mutex_
  bool torn_ = false;     // bytes past whole_size_ that a cut did not remove; guarded by mutex_
};

// Throws RunnerError naming the file and its role when `path` exists and is
// not a regular file (a FIFO, a device, a socket, a folder): opening such a
// file can wait for ever or read without end. A missing file is fine.
void RefuseUnlessRegular(const std::string& path, const std::string& role);

// Throws RunnerError when two of the given files (role, path) are the same
// file: the same inode when they exist, the same absolute path when not.
// Empty paths are not given.
void RefuseSharedFiles(const std::vector<std::pair<std::string, std::string>>& files);

// The signal file the plug-in reads for a device in the site folder `site`,
// found by the plug-in's own search (config/signal_file_paths.h); empty when
// none exists or the first found is a ".yaml" file, which the plug-in never
// opens.
std::string SignalFileRead(const std::string& site, std::uint32_t data_id,
                           const std::string& device_type);

}  // namespace kelvor::common
