#include "history/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <iostream>

namespace kelvor::history {

namespace {

using Clock = std::chrono::steady_clock;

// Rows deleted per transaction while trimming down to the bound: about 30 ms
// of work on an idle machine, which is what an entry may wait for one step;
// smaller steps pay a commit for too few rows (200: half the speed).
constexpr std::size_t kTrimStepRows = 1000;
// While the writer has entries queued, a trim step still goes this often.
constexpr std::chrono::milliseconds kTrimStepEvery{50};
constexpr std::chrono::seconds kTrimReportEvery{10};
// The shortest wait of an idle writer, whatever checkpoint_interval is.
constexpr std::chrono::milliseconds kShortestTick{10};

std::string LocalTime(std::int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  char text[32] = "?";
  if (::localtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string Seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

HistoryStore::HistoryStore(std::string path, HistoryOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
}

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, HistoryOptions options) {
  std::unique_ptr<HistoryStore> store(new HistoryStore(path, std::move(options)));
  std::vector<HistoryRow> passed_over;
  try {
    store->db_ = HistoryDatabase::Open(path, HistoryDatabase::Mode::kWrite);
    store->last_ = store->db_->LastEntries(&store->last_ids_, &passed_over);
  } catch (const HistoryDamaged& e) {
    if (!store->options_.ignore_damage) throw;
    store->db_.reset();
    store->Say("history " + std::string(e.what()) +
               "; this run keeps no history and restores nothing (--history-ignore-damage)");
    return store;
  }
  store->SayPassedOver(passed_over);
  store->StartTrimming();
  store->keeps_ = true;
  store->storing_ = true;
  store->writer_ = std::thread(&HistoryStore::WriterLoop, store.get());
  return store;
}

HistoryStore::~HistoryStore() { Close(); }

void HistoryStore::SayPassedOver(const std::vector<HistoryRow>& passed_over) const {
  for (const HistoryRow& row : passed_over) {
    const std::string device = "device " + std::to_string(row.device);
    const auto restored = last_ids_.find(row.device);
    Say("history " + path_ + ": entry " + std::to_string(row.id) + " of " + device + ", saved " +
        LocalTime(row.saved_at) +
        ", does not match its checksum (its data changed on disk since it was written): not "
        "restored; " +
        (restored != last_ids_.end()
             ? device + " restores entry " + std::to_string(restored->second) + " instead"
             : device + " has no intact entry to restore"));
  }
}

void HistoryStore::StartTrimming() {
  const std::uint64_t live = db_->LiveBytes();
  if (options_.max_bytes == 0 || live <= options_.max_bytes + options_.max_bytes / 16) return;
  // A lowered bound or an imported history: deleting down to the bound takes
  // minutes for a large file, so it goes on between the entries of the run.
  trimming_.active = true;
  trimming_.start = Clock::now();
  trimming_.next_report = trimming_.start + kTrimReportEvery;
  Note("history " + path_ + ": " + std::to_string(live >> 20) +
       " MB of entries, past the bound of " + std::to_string(options_.max_bytes >> 20) +
       " MB; deleting the oldest in small steps while the devices poll");
}

void HistoryStore::TrimStep() {
  const auto now = Clock::now();
  trimming_.last_step = now;
  std::size_t n = 0;
  try {
    db_->Begin();
    n = db_->Trim(options_.max_bytes, 0, kTrimStepRows);
    db_->Commit();
  } catch (const HistoryWriteError& e) {
    db_->Rollback();
    trimming_.active = false;
    if (e.damage()) return StopForDamage(e.what());
    Say("history " + std::string(e.what()) + "; the file stays past its bound of " +
        std::to_string(options_.max_bytes >> 20) + " MB for this run");
    return;
  }
  uncheckpointed_ += n > 0;
  trimmed_ += n;
  trimming_.deleted += n;
  if (n == 0) {
    trimming_.active = false;
    Note("history " + path_ + ": " + std::to_string(trimming_.deleted) +
         " old entries deleted in " + Seconds(now - trimming_.start) +
         "; the file keeps its size and reuses the room (`sqlite3 " + path_ +
         " VACUUM` shrinks it while no run uses it)");
  } else if (now >= trimming_.next_report) {
    trimming_.next_report = now + kTrimReportEvery;
    Note("history " + path_ + ": deleting old entries: " + std::to_string(trimming_.deleted) +
         " so far in " + Seconds(now - trimming_.start) + ", " +
         std::to_string((db_->LiveBytes() - std::min(db_->LiveBytes(), options_.max_bytes)) >> 20) +
         " MB to go");
  }
}

void HistoryStore::Note(const std::string& line) const {
  if (options_.notice) {
    options_.notice(line);
  } else {
    Say(line);
  }
}

void HistoryStore::Say(const std::string& line) const {
  if (options_.message) {
    options_.message(line);
  } else {
    std::cerr << "zkm-host: " << line << std::endl;
  }
}

std::optional<std::int64_t> HistoryStore::LastEntryId(unsigned int device) const {
  const auto it = last_ids_.find(device);
  if (it == last_ids_.end()) return std::nullopt;
  return it->second;
}

void HistoryStore::Save(unsigned int device, const unsigned char* data, std::size_t length,
                        std::optional<std::int64_t> restored_from) {
  if (!keeps_) return;
  if (!storing_.load(std::memory_order_relaxed)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Pending entry{device, options_.clock(), std::vector<unsigned char>(data, data + length),
                restored_from};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_ || queue_.size() >= options_.queue_limit) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(entry));
  }
  wake_.notify_one();
}

bool HistoryStore::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closing_ && Clock::now() >= drain_deadline_;
}

// Before the first write, every page is read once (on this thread, while
// the entries saved meanwhile wait in the queue): damage that the start did
// not meet would otherwise be written into and spread by the first trim.
void HistoryStore::Verify() {
  const auto start = Clock::now();
  bool stopped = false;
  const std::string finding = db_->Verify([this] { return Stopping(); }, &stopped);
  if (stopped) return;  // Close ran out of time: nothing is written
  if (!finding.empty()) {
    return StopForDamage(path_ + ": SQLite's check of its pages before the first write says \"" +
                         finding + "\"");
  }
  verified_ = true;
  const auto took = Clock::now() - start;
  // Entries dropped while the check held them are not the rounds outrunning
  // the disk: said here, and the later report counts from here.
  checked_drops_ = dropped_.load(std::memory_order_relaxed);
  if (checked_drops_ > 0) {
    Say("history " + path_ + ": " + std::to_string(checked_drops_) +
        " entries dropped while the file was checked for damage (" + Seconds(took) +
        "; the queue holds " + std::to_string(options_.queue_limit) + " entries)");
  }
  if (took >= std::chrono::seconds(1)) {
    Note("history " + path_ + ": no damage found in its " + std::to_string(db_->FileBytes() >> 20) +
         " MB (checked in " + Seconds(took) +
         " before the first write, the entries held meanwhile)");
  }
}

void HistoryStore::WriterLoop() {
  Verify();
  next_tick_ = Clock::now() + options_.checkpoint_interval;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto report_drops = [this] {
    const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == checked_drops_ || drop_reported_) return;
    drop_reported_ = true;
    Say("history " + path_ + ": entries come faster than they can be stored; " +
        std::to_string(dropped) + " dropped so far (said once; the count comes at the end)");
  };
  for (;;) {
    const bool trim = verified_ && trimming_.active && storing_;
    wake_.wait_until(lock, std::max(next_tick_, Clock::now() + kShortestTick),
                     [&] { return closing_ || !queue_.empty() || trim; });
    if (closing_ && queue_.empty()) break;
    if (closing_ && (Clock::now() >= drain_deadline_ || !verified_)) {
      (storing_ ? dropped_ : refused_).fetch_add(queue_.size(), std::memory_order_relaxed);
      queue_.clear();
      break;
    }
    std::optional<Pending> entry;
    if (!queue_.empty()) {
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    const bool idle = queue_.empty();
    lock.unlock();
    report_drops();
    if (entry) {
      if (storing_) {
        Store(*entry);
      } else {
        refused_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (trim && (idle || Clock::now() - trimming_.last_step >= kTrimStepEvery)) TrimStep();
    Tick(false);
    lock.lock();
  }
  lock.unlock();
  Tick(true);  // a file replaced since the last tick is not checkpointed over
}

// Every checkpoint_interval: the path still names the file, and the WAL is
// copied into it when something was committed since the last time.
void HistoryStore::Tick(bool now) {
  if (!now && Clock::now() < next_tick_) return;
  next_tick_ = Clock::now() + options_.checkpoint_interval;
  if (!db_ || !storing_) return;
  const HistoryDatabase::AtPath at = db_->FileAtPath();
  if (at != HistoryDatabase::AtPath::kSame) return StopForPath(at);
  if (uncheckpointed_ == 0 || now) return;  // Close checkpoints by itself
  try {
    db_->Checkpoint();
    uncheckpointed_ = 0;
  } catch (const HistoryWriteError& e) {
    // Anything but damage (a full disk) leaves the entries in the WAL,
    // where they are safe from a kill; the next tick tries again.
    if (e.damage()) StopForDamage(e.what());
  }
}

void HistoryStore::Store(const Pending& entry) {
  std::int64_t id = 0;
  try {
    db_->Begin();
    if (options_.max_bytes > 0 && !trimming_.active) {
      trimmed_ += db_->Trim(options_.max_bytes, entry.data.size(), /*limit=*/2000);
    }
    id = db_->Insert(entry.device, entry.data.data(), entry.data.size(), entry.saved_at,
                     entry.restored_from);
    db_->Commit();
  } catch (const HistoryWriteError& e) {
    db_->Rollback();
    lost_.fetch_add(1, std::memory_order_relaxed);
    writes_failing_ = true;
    if (e.damage()) {
      StopForDamage(e.what());
    } else {
      ReportWriteFailure(e);
    }
    if (options_.lost) options_.lost(entry.device);
    return;
  }
  ++uncheckpointed_;
  stored_.fetch_add(1, std::memory_order_relaxed);
  writes_failing_ = false;
  if (failing_) {
    failing_.reset();
    Note("history " + path_ + ": entries are stored again (" + std::to_string(lost_.load()) +
         " lost so far)");
  }
  if (options_.stored) options_.stored(id, entry.device);
}

void HistoryStore::ReportWriteFailure(const HistoryWriteError& e) {
  if (failing_) return;  // said once, until entries are stored again
  failing_ = e.code;
  const std::string lost = std::to_string(lost_.load());
  if ((e.code & 0xFF) == SQLITE_FULL) {
    Say("history " + path_ + ": the disk is full; entries are being lost until there is room (" +
        lost + " lost so far)");
  } else {
    Say("history " + std::string(e.what()) + "; entries are being lost (" + lost + " lost so far)");
  }
}

// Writing on into a damaged file spreads the damage (a trim deleting through
// a broken index frees pages still in use): nothing more goes to it.
void HistoryStore::StopForDamage(const std::string& what) {
  storing_ = false;
  db_->LeaveFileAsItIs();
  Say("history " + what + "; the file is damaged: nothing more is written to it, and this run's " +
      "entries are refused from now on (polling goes on). Recover what it holds with `sqlite3 " +
      path_ + " .recover | sqlite3 NEW` and give NEW to --history, or move " + path_ +
      " and its -wal aside to start a new history");
}

// The path no longer names the file this store writes: what the run stored
// stays with the file it opened (moved aside, or gone), and nothing of it is
// laid over the file now at the path.
void HistoryStore::StopForPath(HistoryDatabase::AtPath at) {
  storing_ = false;
  db_->LeaveFileAsItIs();
  db_.reset();  // its WAL leaves the path now, not at the end of the run
  Say("history " + path_ + ": " +
      (at == HistoryDatabase::AtPath::kGone
           ? "the file was deleted or moved while this run was writing it (the path names no "
             "file now)"
           : "the path names another file now (the history was replaced or moved while this "
             "run was writing it); that file is left as it is") +
      "; storing stopped, and this run's entries are refused from now on (polling goes on). "
      "Restart zkm-host to keep a history at " +
      path_ + " again");
}

void HistoryStore::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    drain_deadline_ = Clock::now() + options_.drain_limit;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  storing_ = false;
  const HistoryCounts c = counts();
  if (keeps_ && (c.dropped > 0 || c.lost > 0 || c.refused > 0)) {
    Say("history " + path_ + ": " + std::to_string(c.stored) + " entries stored in this run, " +
        std::to_string(c.dropped) + " dropped (queue full), " + std::to_string(c.lost) +
        " lost (not written)" +
        (c.refused > 0 ? ", " + std::to_string(c.refused) + " refused (storing stopped)" : ""));
  }
  db_.reset();
}

HistoryCounts HistoryStore::counts() const {
  HistoryCounts c;
  c.stored = stored_.load();
  c.dropped = dropped_.load();
  c.lost = lost_.load();
  c.trimmed = trimmed_.load();
  c.refused = refused_.load();
  c.storing = storing_.load();
  c.writes_failing = writes_failing_.load();
  return c;
}

}  // namespace kelvor::history
