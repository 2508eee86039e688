// The runner's side of the device history: a writer thread that stores what
// the polling threads save, checks the file before writing into it, keeps it
// within its bound and stops at once when the file turns out damaged or is
// no longer at its path. The database itself is history_database.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/history_database.h"

namespace kelvor::history {

inline constexpr std::uint64_t kDefaultHistoryMaxBytes = 64ull << 20;  // --history-max-mb 64

struct HistoryOptions {
  std::uint64_t max_bytes = kDefaultHistoryMaxBytes;  // 0: no bound
  // A damaged database does not stop the run: the store keeps nothing
  // (keeps() is false), says so, and leaves the file as it is.
  bool ignore_damage = false;
  // Entries waiting for the writer; past it Save drops them and counts.
  std::size_t queue_limit = 4096;
  // How long Close may take to store what is still queued.
  std::chrono::milliseconds drain_limit{5000};
  // Receives the store's messages, one line each without a line end, from
  // the thread that opens, the writer thread and the one that closes.
  // Unset: they go to std::cerr.
  std::function<void(const std::string&)> message;
  // The same for the messages that tell of nothing lost (a trim's progress,
  // storing that works again); unset: they go to `message`.
  std::function<void(const std::string&)> notice;
  // saved_at for new entries; unset: the wall clock.
  std::function<std::int64_t()> clock;
  // Called on the writer thread after each entry is committed, and for each
  // entry whose write failed (metrics, tests).
  std::function<void(std::int64_t id, unsigned int device)> stored;
  std::function<void(unsigned int device)> lost;
  // How often the writer makes sure the path still names the file it
  // writes, and checkpoints the WAL when entries were committed since the
  // last time: what a damaged WAL frame can cost is the entries of about
  // this long. 0: after every entry (tests).
  std::chrono::milliseconds checkpoint_interval{1000};
};

struct HistoryCounts {
  std::uint64_t stored = 0;   // committed
  std::uint64_t dropped = 0;  // the queue was full, or Close ran out of time
  std::uint64_t lost = 0;     // the write failed (full disk, I/O error)
  std::uint64_t trimmed = 0;  // old entries deleted to keep within max_bytes
  std::uint64_t refused = 0;  // not written: storing has stopped (a damaged or replaced file)
  // Entries are taken to be written: true from Open (also while the file is
  // checked before the first write) until storing stops (damage, the file
  // deleted or replaced) or Close; false with no history.
  bool storing = false;
  // The last write failed (a full disk, an I/O error): entries are being
  // lost until one is written again.
  bool writes_failing = false;
};

// The runner's history: opened before polling, its last entries restored,
// Save called from the polling threads, closed at the end of the run.
//
//   HistoryOptions o;
//   o.max_bytes = mb << 20;
//   o.ignore_damage = ignore;
//   o.message = [&console](const std::string& m) {
//     console.Err(LogLevel::kWarning, "zkm-host: " + m);
//   };
//   auto history = HistoryStore::Open(path, o);      // throws RunnerError
//   history->LastEntries().find(device_number)       // restore through LoadFromCache
//   history->Save(device.number(), data, length);    // OnSaveDeviceHistory, any thread
//   history->Save(number, data, length, history->LastEntryId(number));  // the restore's copy
//   history->Close();                                 // after the pollers are joined
class HistoryStore {
 public:
  // Opens or creates the database and reads each device's last entry whose
  // data matches its checksum (each one passed over is said); the writer
  // thread starts. It checks the file's pages before its first write,
  // holding the entries saved meanwhile, and trims a history well past
  // max_bytes (a lowered bound, an import) in small steps between entries,
  // saying its progress. Throws as HistoryDatabase::Open does, except that
  // with ignore_damage a file found damaged here gives a store that keeps
  // nothing.
  static std::unique_ptr<HistoryStore> Open(const std::string& path, HistoryOptions options);
  ~HistoryStore();  // Close()
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::string& path() const { return path_; }
  bool keeps() const { return keeps_; }
  // As read at Open: each device's last entry that checks, and its id (none
  // for a device without one).
  const LastEntryMap& LastEntries() const { return last_; }
  std::optional<std::int64_t> LastEntryId(unsigned int device) const;

  // Queues one entry for the writer thread and returns at once; it never
  // waits on the disk. A full queue drops the entry (counted, said once);
  // once storing has stopped it is refused (counted). Safe from any number
  // of threads. `restored_from` marks the copy a restore of entry
  // `restored_from` makes.
  void Save(unsigned int device, const unsigned char* data, std::size_t length,
            std::optional<std::int64_t> restored_from = std::nullopt);

  // Stores what is queued (for at most drain_limit; the rest is dropped),
  // stops the writer, closes the database and releases the lock. Says how
  // many entries were dropped, lost or refused in the run, if any.
  // Idempotent.
  void Close();

  // Cheap and safe from any thread (atomics only).
  HistoryCounts counts() const;

 private:
  struct Pending {
    unsigned int device;
    std::int64_t saved_at;
    std::vector<unsigned char> data;
    std::optional<std::int64_t> restored_from;
  };
  // Deleting down to the bound, between entries (writer thread only).
  struct Trimming {
    bool active = false;
    std::chrono::steady_clock::time_point start, next_report, last_step;
    std::uint64_t deleted = 0;
  };

  HistoryStore(std::string path, HistoryOptions options);
  void Say(const std::string& line) const;
  void Note(const std::string& line) const;
  void SayPassedOver(const std::vector<HistoryRow>& passed_over) const;
  void StartTrimming();
  void TrimStep();
  void Verify();
  bool Stopping();
  void WriterLoop();
  void Tick(bool now);
  void Store(const Pending& entry);
  void ReportWriteFailure(const HistoryWriteError& e);
  void StopForDamage(const std::string& what);
  void StopForPath(HistoryDatabase::AtPath at);

  std::string path_;
  HistoryOptions options_;
  std::unique_ptr<HistoryDatabase> db_;  // writer thread, then Close
  bool keeps_ = false;                   // set by Open
  LastEntryMap last_;
  LastEntryIds last_ids_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point drain_deadline_;  // set by Close
  std::atomic<std::uint64_t> dropped_{0};
  bool drop_reported_ = false;  // writer thread only
  std::uint64_t checked_drops_ = 0;  // writer thread only: dropped before the first write

  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> trimmed_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<bool> storing_{false};
  std::atomic<bool> writes_failing_{false};
  std::optional<int> failing_;  // writer thread only: the error being reported
  // Writer thread only: the file's pages checked, commits since the last
  // checkpoint, when the next one is due, and the trimming under way.
  bool verified_ = false;
  std::uint64_t uncheckpointed_ = 0;
  std::chrono::steady_clock::time_point next_tick_;
  Trimming trimming_;
  std::thread writer_;
  bool closed_ = false;
};

}  // namespace kelvor::history
