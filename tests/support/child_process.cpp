/*
 * Starts a program with fork and execv, sends its standard output to a pipe or a file and its
 * standard error to a file, then reads that output a line at a time and collects how the program
 * ended. The constructor prepares every string and descriptor before fork, so the child does
 * nothing but reset signals, redirect and exec. The parent keeps only the pipe's read end, in
 * pipe_fd_. ReadLine gathers partial reads in buffer_ and returns whole lines. Wait stores the
 * decoded status in status_; after that, Signal and the destructor leave the process id alone,
 * since a reaped id may be reused.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelvor::testing {

namespace {

// Turns the time left into poll's timeout. A deadline already passed gives 0, so poll only checks
// and returns at once; a negative value would make it wait without limit.
int ToMillis(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 137. A status
// that is neither, such as a stopped child, gives -1.
int Decode(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Output out,
                           const std::string& stderr_file) {
  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed in a process that has threads.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of the exec'd program, except for the copy dup2 puts on stdout,
  // which dup2 leaves without the flag. The child therefore holds no read end, and end-of-file
  // reaches ReadLine once the child exits.
  if (out.pipe && ::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const char* out_file = (!out.pipe && !out.file.empty()) ? out.file.c_str() : nullptr;
  const char* err_file = stderr_file.empty() ? nullptr : stderr_file.c_str();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // A signal mask or an ignored signal inherited from the test process would survive exec;
    // resetting both lets the tests' SIGINT and SIGTERM stop the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaction(s, &dfl, nullptr);
    if (out.pipe) ::dup2(fds[1], STDOUT_FILENO);
    if (out_file != nullptr) {
      const int fd = ::open(out_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // _exit, not exit, so the fork's copies of the parent's stdio buffers and atexit handlers
      // never run. Wait then reports 126 for an output file that could not be opened and 127 for a
      // failed execv.
      if (fd < 0) ::_exit(126);
      ::dup2(fd, STDOUT_FILENO);
    }
    if (err_file != nullptr) {
      const int fd = ::open(err_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, STDERR_FILENO);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // The write end must be closed here too, or read would never see end-of-file after the child
  // exits.
  if (out.pipe) {
    ::close(fds[1]);
    pipe_fd_ = fds[0];
  }
}

ChildProcess::~ChildProcess() {
  // A set status_ means the child was already reaped, and its process id may belong to another
  // process by now.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    // This blocking wait reaps the killed child so no zombie is left; it retries only on EINTR.
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  ClosePipe();
}

void ChildProcess::ClosePipe() {
  if (pipe_fd_ >= 0) ::close(pipe_fd_);
  pipe_fd_ = -1;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::seconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  for (;;) {
    // A line already in the buffer is returned first, so lines that arrived together are handed
    // out one per call, even after the pipe has closed.
    if (const auto eol = buffer_.find('\n'); eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return line;
    }
    if (pipe_fd_ < 0) return std::nullopt;
    pollfd p{pipe_fd_, POLLIN, 0};
    // Each poll gets only the time left to the one deadline, so `guard` bounds the whole call
    // rather than each read.
    const int ready = ::poll(&p, 1, ToMillis(deadline - std::chrono::steady_clock::now()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(pipe_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the child closed its stdout. A last partial line without '\n' stays in
    // buffer_ and is never returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::Signal(int signal_number) const {
  if (!status_ && pid_ > 0) ::kill(pid_, signal_number);
}

int ChildProcess::Wait(std::chrono::seconds guard) {
  if (status_) return *status_;
  // A descriptor for the child lets the wait have a limit without polling.
  // (Called through syscall: some C libraries declare pidfd_open without C
  // linkage.) Without it (old kernels) the wait has no limit.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The pidfd becomes readable when the child ends. On timeout the child is killed and reaped, and
  // status_ stays -1, so a later Wait also returns -1 and cpu() stays zero.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    do {
      ready = ::poll(&p, 1, ToMillis(deadline - std::chrono::steady_clock::now()));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    if (ready == 0) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      status_ = -1;
      return -1;
    }
  }
  int raw = 0;
  rusage usage{};
  // wait4 both reaps the child and fills in its resource usage.
  while (::wait4(pid_, &raw, 0, &usage) < 0) {
    if (errno != EINTR) {
      status_ = -1;
      return -1;
    }
  }
  // Seconds plus microseconds: 1 s and 250000 µs give 1.25.
  cpu_.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
  cpu_.system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  status_ = Decode(raw);
  return *status_;
}

}  // namespace kelvor::testing
