#include "http/hash_password.h"

#include <crypt.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "http/web_config.h"

namespace kelvor::http {

namespace {

// bcrypt uses the first 72 bytes of a password and ignores the rest.
constexpr std::size_t kBcryptMaxBytes = 72;

// A password in memory, wiped when it goes.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { ::explicit_bzero(text.data(), text.size()); }
  std::string text;
};

// The terminal's settings while echo is off; the signal handlers put them
// back before the signal ends the program, so that a Ctrl-C does not leave
// the terminal silent.
struct termios saved_terminal;
int terminal_fd = -1;

extern "C" void RestoreAndRaise(int signal) {
  ::tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
  ::raise(signal);  // the handler was reset: the signal's own end
}

// Echo off on a terminal for as long as it lives.
class NoEcho {
 public:
  explicit NoEcho(int fd) {
    if (::tcgetattr(fd, &saved_terminal) != 0) return;
    terminal_fd = fd;
    struct sigaction action {};
    action.sa_handler = RestoreAndRaise;
    action.sa_flags = SA_RESETHAND;
    for (int i = 0; i < kSignals; ++i) ::sigaction(kCaught[i], &action, &old_[i]);
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
  ~NoEcho() {
    if (terminal_fd < 0) return;
    ::tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
    for (int i = 0; i < kSignals; ++i) ::sigaction(kCaught[i], &old_[i], nullptr);
    terminal_fd = -1;
  }

 private:
  static constexpr int kSignals = 4;
  static constexpr int kCaught[kSignals] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction old_[kSignals] {};
};

// The lines of `fd`, read in blocks; what was read past a line waits in
// `pending_` for the next, and is wiped with it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, without its newline (the end of the input ends it too);
  // false, with errno, when `fd` cannot be read.
  bool Next(Secret& line) {
    for (;;) {
      if (const auto end = pending_.text.find('\n'); end != std::string::npos) {
        line.text.assign(pending_.text, 0, end);
        Forget(end + 1);
        return true;
      }
      if (ended_) {
        line.text.assign(pending_.text);
        Forget(pending_.text.size());
        return true;
      }
      char block[4096];
      const ssize_t n = ::read(fd_, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      ended_ = n == 0;
      pending_.text.append(block, static_cast<std::size_t>(n));
      ::explicit_bzero(block, sizeof block);
    }
  }

 private:
  void Forget(std::size_t bytes) {
    ::explicit_bzero(pending_.text.data(), bytes);
    pending_.text.erase(0, bytes);
  }

  int fd_;
  Secret pending_;
  bool ended_ = false;
};

// What is wrong with `password` as a bcrypt password; empty: nothing.
std::string Fault(const std::string& password) {
  if (password.empty()) {
    return "the password is empty: type one, or give it on standard input "
           "(printf '%s\\n' \"$PASSWORD\" | zkm-host hash-password)";
  }
  if (!password.empty() && password.back() == '\r') {
    return "the password ends with a carriage return, as a line ends in a Windows file: give "
           "the password with a newline alone (printf '%s\\n' \"$PASSWORD\" | zkm-host "
           "hash-password), or type it";
  }
  if (password.find('\0') != std::string::npos) {
    return "the password holds a NUL byte, where crypt(3) would cut it short: choose another";
  }
  if (password.size() > kBcryptMaxBytes) {
    return "the password is " + std::to_string(password.size()) +
           " bytes long, and bcrypt checks only the first 72: choose one of 72 bytes or fewer";
  }
  return {};
}

// The password: from a terminal, asked twice without echo; otherwise the
// first line. Says what is wrong on `err` and gives false.
bool ReadPassword(int input, Secret& password, std::ostream& err) {
  const bool terminal = ::isatty(input) == 1;
  std::optional<NoEcho> quiet;
  if (terminal) quiet.emplace(input);
  LineReader lines(input);
  const auto ask = [&](const char* prompt, Secret& line) {
    if (terminal) err << prompt << std::flush;
    if (lines.Next(line)) return true;
    err << "zkm-host hash-password: cannot read the password from standard input: "
        << std::strerror(errno) << "\n";
    return false;
  };
  if (!ask("Password: ", password)) return false;
  if (const std::string fault = Fault(password.text); !fault.empty()) {
    err << "zkm-host hash-password: " << fault << "\n";
    return false;
  }
  if (!terminal) return true;
  Secret again;
  if (!ask("Password again: ", again)) return false;
  if (again.text != password.text) {
    err << "zkm-host hash-password: the two passwords differ: nothing was hashed; run it again\n";
    return false;
  }
  return true;
}

}  // namespace

int HashPasswordCommand(const HashPasswordOptions& options, int input, std::ostream& out,
                        std::ostream& err) {
  Secret password;
  if (!ReadPassword(input, password, err)) return 1;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2y$", static_cast<unsigned long>(options.cost), nullptr, 0, salt,
                         sizeof salt) == nullptr) {
    err << "zkm-host hash-password: libcrypt cannot make a bcrypt salt of cost " << options.cost
        << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  auto data = std::make_unique<struct crypt_data>();
  const char* hash = ::crypt_r(password.text.c_str(), salt, data.get());
  if (hash == nullptr || !IsBcryptHash(hash)) {
    err << "zkm-host hash-password: libcrypt cannot make a bcrypt hash: "
        << std::strerror(errno) << "\n";
    return 1;
  }
  out << hash << "\n";
  out.flush();
  ::explicit_bzero(data.get(), sizeof *data);
  if (!out) {
    err << "zkm-host hash-password: cannot write the hash to standard output\n";
    return 1;
  }
  return 0;
}

}  // namespace kelvor::http
