// The runner's console: output that nobody reads never holds up a caller,
// what is dropped is counted, and lines of different threads stay whole.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"

namespace {

using kelvor::console::Console;
using kelvor::console::DeviceLines;
using kelvor::console::LogLevel;

// Generous: every wait below takes milliseconds unless the console blocks.
constexpr auto kGuard = std::chrono::seconds(60);

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = fds[0];
    write_ = fds[1];
  }
  ~Pipe() {
    CloseRead();
    if (write_ >= 0) ::close(write_);
  }
  int write_end() const { return write_; }
  void CloseRead() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  // Everything written so far, once the write end is closed by the owner
  // or, with `now`, what is in the pipe at this moment.
  std::string Drain() {
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }
  std::string ReadAll() {
    ::close(write_);
    write_ = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `work` on a thread and says whether it ended within the guard.
bool EndsInTime(const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  return done.wait_for(kGuard) == std::future_status::ready;
}

TEST(Console, PiecesWrittenToStdCoutByManyThreadsArriveAsWholeLinesInOrder) {
  Pipe out, err;
  std::string read_out;
  std::thread reader;
  {
    Console console({out.write_end(), err.write_end(), 100000, {}, {}});
    console.CaptureStandardStreams();
    std::vector<std::thread> devices;
    for (int d = 0; d < 4; ++d) {
      devices.emplace_back([d] {
        for (int k = 0; k < 500; ++k) {
          // As the plug-in writes its line: in three pieces.
          std::cout << "rvSize is " << d << " " << k << std::endl;
          if (k % 100 == 0) std::cerr << "device " << d << " warning " << k << "\n";
        }
      });
    }
    for (auto& t : devices) t.join();
    console.Out(LogLevel::kInfo, "zkm-host: summary");
    console.Finish();
    EXPECT_EQ(console.dropped(), 0u);
  }
  const auto lines = Lines(out.ReadAll());
  ASSERT_EQ(lines.size(), 4u * 500 + 1);
  std::map<int, int> next;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    int d = -1, k = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "rvSize is %d %d", &d, &k), 2) << lines[i];
    EXPECT_EQ(k, next[d]++) << "device " << d << " lines out of order";
  }
  EXPECT_EQ(lines.back(), "zkm-host: summary");
  EXPECT_EQ(Lines(err.ReadAll()).size(), 4u * 5);
  // std::cout writes directly again.
  EXPECT_NE(std::cout.rdbuf(), nullptr);
}

TEST(Console, OutputNobodyReadsNeverHoldsUpACallerOrTheEnd) {
  Pipe out, err;
  constexpr int kLines = 20000;  // far more than a pipe holds
  const std::string line(200, 'x');
  std::uint64_t dropped = 0;
  {
    Console console({out.write_end(), err.write_end(), 256, {}, {}});
    EXPECT_TRUE(EndsInTime([&] {
      for (int i = 0; i < kLines; ++i) console.Out(LogLevel::kInfo, line);
    })) << "a line was waited for";
    EXPECT_GT(console.dropped(), 0u);
    EXPECT_TRUE(EndsInTime([&] { console.Finish(std::chrono::milliseconds(200)); }))
        << "the end waited for the reader";
    dropped = console.dropped();
  }
  // Whatever was not dropped is in the pipe, whole.
  const auto lines = Lines(out.Drain());
  for (const auto& l : lines) ASSERT_EQ(l, line);
  EXPECT_EQ(lines.size() + dropped, static_cast<std::size_t>(kLines));
}

TEST(Console, ReaderThatGoesAwayIsReportedOnceAndEndsNothing) {
  Pipe out, err;
  std::atomic<int> gone{0};
  std::atomic<const Console*> told{nullptr};
  {
    Console console({out.write_end(), err.write_end(), 1000, [&](Console& c) {
                       ++gone;
                       told = &c;
                     },
                     {}});
    out.CloseRead();
    // No SIGPIPE ends the test process: the writes fail instead.
    for (int i = 0; i < 50; ++i) console.Out(LogLevel::kInfo, "line " + std::to_string(i));
    EXPECT_TRUE(EndsInTime([&] { console.Finish(std::chrono::seconds(1)); }));
    EXPECT_EQ(console.dropped(), 50u);
    EXPECT_EQ(told.load(), &console);
  }
  EXPECT_EQ(gone.load(), 1);
}

// A full device: its lines are lost and counted, the failure is told once
// (the writer goes on trying), and the other stream is untouched.
TEST(Console, AWriteThatFailsIsToldOnceAndLosesOnlyItsStreamsLines) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Pipe err;
  std::atomic<int> told{0};
  std::atomic<bool> told_err{true};
  std::atomic<int> told_error{0};
  std::promise<void> first;
  {
    Console console({full, err.write_end(), 1000, {}, [&](Console& c, bool on_err, int error) {
                       c.Err(LogLevel::kWarning, "told");
                       if (told++ > 0) return;
                       told_err = on_err;
                       told_error = error;
                       first.set_value();
                     }});
    console.Out(LogLevel::kInfo, "lost 1");
    ASSERT_EQ(first.get_future().wait_for(kGuard), std::future_status::ready);
    console.Out(LogLevel::kInfo, "lost 2");
    console.Err(LogLevel::kWarning, "kept");
    EXPECT_TRUE(EndsInTime([&] { console.Finish(std::chrono::seconds(1)); }));
    EXPECT_EQ(console.dropped(), 2u);
  }
  ::close(full);
  EXPECT_EQ(told.load(), 1);
  EXPECT_FALSE(told_err.load());
  EXPECT_EQ(told_error.load(), ENOSPC);
  EXPECT_EQ(Lines(err.ReadAll()), (std::vector<std::string>{"told", "kept"}));
}

// A file that goes with the test, for a stream systemd could have given.
class ScratchFile {
 public:
  ScratchFile() : file_(std::tmpfile(), &std::fclose) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
  }
  int fd() const { return ::fileno(file_.get()); }
  // As systemd writes JOURNAL_STREAM for its stream.
  std::string DeviceAndInode() const {
    struct stat st {};
    if (::fstat(fd(), &st) != 0) throw std::runtime_error("fstat failed");
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string Text() const {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd(), buffer, sizeof buffer, at)) > 0; at += n) {
      text.append(buffer, n);
    }
    return text;
  }

 private:
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

// JOURNAL_STREAM as the test sets it, put back as it was when it goes.
class JournalStreamSetting {
 public:
  explicit JournalStreamSetting(const std::optional<std::string>& value) {
    if (const char* was = ::getenv("JOURNAL_STREAM")) was_ = was;
    value ? ::setenv("JOURNAL_STREAM", value->c_str(), 1) : ::unsetenv("JOURNAL_STREAM");
  }
  ~JournalStreamSetting() {
    was_ ? ::setenv("JOURNAL_STREAM", was_->c_str(), 1) : ::unsetenv("JOURNAL_STREAM");
  }

 private:
  std::optional<std::string> was_;
};

// Lines of each level to both streams, and what the console wrote of them.
struct Written {
  std::string out;
  std::string err;
};
Written WriteEveryLevel(Console::Options options, ScratchFile& out, ScratchFile& err) {
  options.out_fd = out.fd();
  options.err_fd = err.fd();
  {
    Console console(std::move(options));
    console.Out(LogLevel::kInfo, "zkm-host: polling 2 devices");
    console.Err(LogLevel::kWarning, "zkm-host: summary\n  device 1: down");
    console.Err(LogLevel::kError, "zkm-host: reload failed");
    console.Out(LogLevel::kWarning, "device 1: the device refused its last history record");
    console.Finish();
    EXPECT_EQ(console.dropped(), 0u);
  }
  return {out.Text(), err.Text()};
}

// journald reads a priority from the start of every line of the stream
// systemd gave, and only there: a stream that is not the journal's keeps its
// lines as they were.
TEST(Console, LinesBeginWithTheirPriorityOnlyOnTheJournalsStream) {
  ScratchFile elsewhere;
  const std::string bare_out =
      "zkm-host: polling 2 devices\n"
      "device 1: the device refused its last history record\n";
  const std::string bare_err =
      "zkm-host: summary\n  device 1: down\nzkm-host: reload failed\n";
  const std::string journal_out =
      "<6>zkm-host: polling 2 devices\n"
      "<4>device 1: the device refused its last history record\n";
  const std::string journal_err =
      "<4>zkm-host: summary\n<4>  device 1: down\n<3>zkm-host: reload failed\n";
  enum class Names { kNothing, kOut, kErr, kElsewhere, kNotANumber, kEmpty };
  const struct {
    const char* name;
    Names names;
    std::string out, err;
  } cases[] = {
      {"not set", Names::kNothing, bare_out, bare_err},
      {"standard output's", Names::kOut, journal_out, bare_err},
      {"standard error's", Names::kErr, bare_out, journal_err},
      {"another file's", Names::kElsewhere, bare_out, bare_err},
      {"not a device and inode", Names::kNotANumber, bare_out, bare_err},
      {"empty", Names::kEmpty, bare_out, bare_err},
  };
  for (const auto& c : cases) {
    ScratchFile o, e;
    std::optional<std::string> stream;
    switch (c.names) {
      case Names::kNothing: break;
      case Names::kOut: stream = o.DeviceAndInode(); break;
      case Names::kErr: stream = e.DeviceAndInode(); break;
      case Names::kElsewhere: stream = elsewhere.DeviceAndInode(); break;
      case Names::kNotANumber: stream = o.DeviceAndInode() + "x"; break;
      case Names::kEmpty: stream = ""; break;
    }
    const JournalStreamSetting journal(stream);
    EXPECT_EQ(kelvor::console::ForStream(LogLevel::kError, e.fd(), "zkm-host: a\n  b\n"),
              c.names == Names::kErr ? "<3>zkm-host: a\n<3>  b\n" : "zkm-host: a\n  b\n")
        << c.name;
    const Written w = WriteEveryLevel({}, o, e);
    EXPECT_EQ(w.out, c.out) << "JOURNAL_STREAM " << c.name;
    EXPECT_EQ(w.err, c.err) << "JOURNAL_STREAM " << c.name;
  }
}

// The least level: lines below it are left out (not counted as dropped),
// the plug-in's captured lines with the rest of their level.
TEST(Console, LinesBelowTheLeastLevelAreLeftOut) {
  const struct {
    LogLevel least;
    std::string out, err;
  } cases[] = {
      {LogLevel::kInfo,
       "zkm-host: polling 2 devices\ndevice 1: the device refused its last history record\n",
       "zkm-host: summary\n  device 1: down\nzkm-host: reload failed\n"},
      {LogLevel::kWarning, "device 1: the device refused its last history record\n",
       "zkm-host: summary\n  device 1: down\nzkm-host: reload failed\n"},
      {LogLevel::kError, "", "zkm-host: reload failed\n"},
  };
  const JournalStreamSetting no_journal(std::nullopt);
  for (const auto& c : cases) {
    ScratchFile out, err;
    Console::Options options;
    options.level = c.least;
    const Written w = WriteEveryLevel(options, out, err);
    EXPECT_EQ(w.out, c.out) << static_cast<int>(c.least);
    EXPECT_EQ(w.err, c.err) << static_cast<int>(c.least);
  }
  Pipe out, err;
  Console::Options options{out.write_end(), err.write_end(), 1000, {}, {}};
  options.level = LogLevel::kWarning;
  {
    Console console(options);
    console.CaptureStandardStreams();
    std::cout << "rvSize is " << 0 << std::endl;  // info: a plug-in's line
    std::cerr << "written to standard error" << std::endl;
    console.Finish();
    EXPECT_EQ(console.dropped(), 0u);
  }
  EXPECT_EQ(out.ReadAll(), "");
  EXPECT_EQ(err.ReadAll(), "written to standard error\n");
}

// What the plug-in writes inside a call of a device is that device's; what
// it or anything else writes outside one, and the runner's own lines, are
// not marked.
TEST(Console, ThePlugInsLinesSayTheDeviceWhoseCallWroteThem) {
  ScratchFile out, err;
  const JournalStreamSetting journal(out.DeviceAndInode());
  {
    Console console({out.fd(), err.fd(), 1000, {}, {}});
    console.CaptureStandardStreams();
    std::thread device_3([&console] {
      const DeviceLines lines(3);
      // In pieces, as the plug-in writes.
      std::cout << "rvSize is " << 0 << std::endl;
      console.Out(LogLevel::kInfo, "device 3: record 5156 published");
      {
        const DeviceLines inner(4);
        std::cout << "InitSetting 7004 b_mode_:1\n";
      }
      std::cerr << "warned" << std::endl;
    });
    device_3.join();
    std::cout << "parse ini/yaml filename:./ini/kelvor_3.ini" << std::endl;
    console.Finish();
  }
  EXPECT_EQ(out.Text(),
            "<6>device 3: rvSize is 0\n"
            "<6>device 3: record 5156 published\n"
            "<6>device 4: InitSetting 7004 b_mode_:1\n"
            "<6>parse ini/yaml filename:./ini/kelvor_3.ini\n");
  EXPECT_EQ(err.Text(), "device 3: warned\n");
}

}  // namespace
