#include "console/console.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

namespace kelvor::console {

namespace {

// "device N: " while the thread is inside a call of device N.
thread_local std::string device_prefix;

// Each line of `text` (which ends with a line end) begun with `prefix`.
std::string EachLineBegun(const std::string& prefix, const std::string& text) {
  std::string out;
  out.reserve(text.size() + prefix.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text, at, end - at);
    at = end;
  }
  return out;
}

bool IsRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

DeviceLines::DeviceLines(unsigned int number) : previous_(std::move(device_prefix)) {
  device_prefix = "device " + std::to_string(number) + ": ";
}

DeviceLines::~DeviceLines() { device_prefix = std::move(previous_); }

bool IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  std::uintmax_t dev = 0;
  std::uintmax_t ino = 0;
  char more = 0;
  if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &more) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == dev &&
         static_cast<std::uintmax_t>(st.st_ino) == ino;
}

std::string ForStream(LogLevel level, int fd, const std::string& text) {
  if (!IsJournalStream(fd)) return text;
  return EachLineBegun("<" + std::to_string(static_cast<int>(level)) + ">", text);
}

// What std::cout is pointed at while it is captured. It has no buffer of
// its own, so every piece reaches it; each thread's pieces are kept apart
// until the thread ends its line.
class Console::LineBuffer : public std::streambuf {
 public:
  explicit LineBuffer(Console& console, bool err) : console_(console), err_(err) {}

 protected:
  int overflow(int c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    Append(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  // The part of a line this thread has written so far, for each buffer.
  struct Pending {
    const LineBuffer* owner = nullptr;
    std::string text;
  };
  Pending& Mine() {
    thread_local Pending pending[2];
    Pending& p = pending[err_ ? 1 : 0];
    if (p.owner != this) {
      p.owner = this;
      p.text.clear();
    }
    return p;
  }
  void Append(const char* s, std::size_t n) {
    Pending& p = Mine();
    while (n > 0) {
      const char* end = static_cast<const char*>(std::memchr(s, '\n', n));
      if (end == nullptr) {
        p.text.append(s, n);
        return;
      }
      const std::size_t take = static_cast<std::size_t>(end - s) + 1;
      p.text.append(s, take);
      // The device is known once the line ends: the plug-in ends its lines
      // within the call that began them.
      if (!device_prefix.empty()) p.text.insert(0, device_prefix);
      console_.Push(err_, err_ ? LogLevel::kWarning : LogLevel::kInfo, std::move(p.text));
      p.text.clear();
      s += take;
      n -= take;
    }
  }

  Console& console_;
  const bool err_;
};

Console::Console() : Console(Options{}) {}

Console::Console(Options options) : options_(std::move(options)) {
  journal_[0] = IsJournalStream(options_.out_fd);
  journal_[1] = IsJournalStream(options_.err_fd);
  regular_file_[0] = IsRegularFile(options_.out_fd);
  regular_file_[1] = IsRegularFile(options_.err_fd);
  writer_ = std::thread([this] {
    // A reader that went away makes write() fail with EPIPE on this thread
    // instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    WriterLoop();
  });
}

Console::~Console() { Finish(std::chrono::milliseconds(500)); }

void Console::Out(LogLevel level, const std::string& line) { Push(false, level, line + "\n"); }

void Console::Err(LogLevel level, const std::string& line) { Push(true, level, line + "\n"); }

void Console::CaptureStandardStreams() {
  if (capture_out_ != nullptr || finished_) return;
  std::cout.flush();
  std::cerr.flush();
  capture_out_ = std::make_unique<LineBuffer>(*this, false);
  capture_err_ = std::make_unique<LineBuffer>(*this, true);
  previous_cout_ = std::cout.rdbuf(capture_out_.get());
  previous_cerr_ = std::cerr.rdbuf(capture_err_.get());
}

void Console::Push(bool err, LogLevel level, std::string text) {
  if (static_cast<int>(level) > static_cast<int>(options_.level)) return;
  if (journal_[err ? 1 : 0]) {
    // Every line: journald reads a prefix at the start of each.
    text = EachLineBegun("<" + std::to_string(static_cast<int>(level)) + ">", text);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gone_[err ? 1 : 0].load(std::memory_order_relaxed) && !finished_ &&
        queue_.size() < options_.queue_lines) {
      queue_.push_back({err, std::move(text)});
      wake_.notify_one();
      return;
    }
  }
  dropped_.fetch_add(1, std::memory_order_relaxed);
}

bool Console::GiveUp(bool err) {
  if (gone_[err ? 1 : 0].load(std::memory_order_relaxed)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return finishing_ && std::chrono::steady_clock::now() >= deadline_;
}

std::size_t Console::WriteAll(bool err, const std::string& text) {
  const int fd = err ? options_.err_fd : options_.out_fd;
  std::atomic<bool>& gone = gone_[err ? 1 : 0];
  std::size_t at = 0;
  while (at < text.size()) {
    if (GiveUp(err)) break;
    // poll() finds a regular file always ready, so a run whose output goes
    // to a file is written without asking: a system call less each batch.
    if (!regular_file_[err ? 1 : 0]) {
      pollfd ready{fd, POLLOUT, 0};
      const int n = ::poll(&ready, 1, 100);
      if (n == 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0) {
        // A pipe whose reader closed reports an error; anything else that
        // cannot be waited on cannot be written either.
        gone.store(true, std::memory_order_relaxed);
        break;
      }
    }
    // Room for at least PIPE_BUF bytes: a write of no more than that does
    // not block on a pipe. Whole lines where they fit, so that giving up
    // leaves no line cut short.
    std::size_t chunk = std::min<std::size_t>(text.size() - at, PIPE_BUF);
    if (at + chunk < text.size()) {
      const std::size_t end = text.rfind('\n', at + chunk - 1);
      if (end != std::string::npos && end >= at) chunk = end + 1 - at;
    }
    const ssize_t written = ::write(fd, text.data() + at, chunk);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE) {
        gone.store(true, std::memory_order_relaxed);
      } else if (write_error_[err ? 1 : 0] == 0) {
        write_error_[err ? 1 : 0] = errno;
      }
      break;  // a full disk or an I/O error loses the rest, not the run
    }
    at += static_cast<std::size_t>(written);
  }
  return at;
}

// Each stream's first failed write, told once.
void Console::TellWriteFailures(bool (&told)[2]) {
  for (const bool err : {false, true}) {
    const int error = write_error_[err ? 1 : 0];
    if (error == 0 || told[err ? 1 : 0]) continue;
    told[err ? 1 : 0] = true;
    if (options_.write_failed) options_.write_failed(*this, err, error);
  }
}

void Console::WriterLoop() {
  bool told = false;
  bool told_failed[2] = {false, false};
  for (;;) {
    std::deque<Line> batch;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || finishing_; });
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    // Consecutive lines for the same stream go out as one text.
    while (!batch.empty()) {
      const bool err = batch.front().err;
      std::string text;
      std::size_t lines = 0;
      while (!batch.empty() && batch.front().err == err && text.size() < (64u << 10)) {
        text += batch.front().text;
        batch.pop_front();
        ++lines;
      }
      const std::size_t written = WriteAll(err, text);
      if (written < text.size()) {
        const auto whole = static_cast<std::size_t>(
            std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(written), '\n'));
        dropped_.fetch_add(lines - whole, std::memory_order_relaxed);
      }
    }
    TellWriteFailures(told_failed);
    if (!told && (gone_[0].load(std::memory_order_relaxed) || gone_[1].load(std::memory_order_relaxed))) {
      told = true;
      if (options_.output_gone) options_.output_gone(*this);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (finishing_ && std::chrono::steady_clock::now() >= deadline_) {
      dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
      queue_.clear();
      return;
    }
  }
}

void Console::Finish(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finishing_ = true;
    deadline_ = std::chrono::steady_clock::now() + grace;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (capture_out_ != nullptr) {
    std::cout.rdbuf(previous_cout_);
    std::cerr.rdbuf(previous_cerr_);
    capture_out_.reset();
    capture_err_.reset();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
  queue_.clear();
  finished_ = true;
}

}  // namespace kelvor::console
