// The runner's console: output that nobody reads never holds up a caller,
// what is dropped is counted, and lines of different threads stay whole.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "site/console.h"

namespace {

using zkm_host::Console;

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
    console.Out("zkm-host: summary");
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
      for (int i = 0; i < kLines; ++i) console.Out(line);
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
    for (int i = 0; i < 50; ++i) console.Out("line " + std::to_string(i));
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
                       c.Err("told");
                       if (told++ > 0) return;
                       told_err = on_err;
                       told_error = error;
                       first.set_value();
                     }});
    console.Out("lost 1");
    ASSERT_EQ(first.get_future().wait_for(kGuard), std::future_status::ready);
    console.Out("lost 2");
    console.Err("kept");
    EXPECT_TRUE(EndsInTime([&] { console.Finish(std::chrono::seconds(1)); }));
    EXPECT_EQ(console.dropped(), 2u);
  }
  ::close(full);
  EXPECT_EQ(told.load(), 1);
  EXPECT_FALSE(told_err.load());
  EXPECT_EQ(told_error.load(), ENOSPC);
  EXPECT_EQ(Lines(err.ReadAll()), (std::vector<std::string>{"told", "kept"}));
}

}  // namespace
