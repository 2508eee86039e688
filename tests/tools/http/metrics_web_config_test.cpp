// --web-config as node_exporter reads it, end to end: a certificate made
// with docs/running.md's own openssl command lines and a hash made by
// `zkm-host hash-password` serve a real Prometheus; a file with every key of
// the format is read, its headers sent and its versions, cipher suites and
// curves held to (checked with openssl s_client); plain HTTP to the TLS
// port is answered 400; and hash-password itself, from a pipe and from a
// terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tools/basic_auth_client.h"
#include "tools/metrics_fixtures.h"
#include "tools/tls_web_config.h"

namespace {

using namespace std::chrono_literals;
using kelvor::testing::ChildProcess;
using kelvor::testing::Eventually;
using kelvor::testing::HttpGet;
using kelvor::testing::HttpOptions;
using kelvor::testing::HttpResponse;
using kelvor::testing::kOpenssl;
using kelvor::testing::kPatience;
using kelvor::testing::MetricsRunner;
using kelvor::testing::OpensslInstalled;
using kelvor::testing::PrometheusServer;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::WriteSite;

// Single quotes for sh.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellResult {
  int status;
  std::string out;
  std::string err;
};

// `script` run by sh -e in `dir`, its output kept in files there.
ShellResult Shell(const ScratchDir& dir, const std::string& script) {
  ChildProcess sh({"/bin/sh", "-ec", "cd " + Quoted(dir / "") + "\n" + script},
                  {false, dir / "sh.out"}, dir / "sh.err");
  const int status = sh.Wait();
  return {status, ReadFile(dir / "sh.out"), ReadFile(dir / "sh.err")};
}

// The fenced sh block of docs/running.md (the document on running a site,
// which the README points to) that holds `marker`, without its line that
// sets IP and NAME: the test sets them.
std::string ReadmeRecipe(const std::string& marker) {
  const std::string readme = ReadFile(std::string(KELVOR_SOURCE_DIR) + "/docs/running.md");
  for (std::size_t at = readme.find("```sh\n"); at != std::string::npos;
       at = readme.find("```sh\n", at + 1)) {
    const std::size_t begin = at + 6;
    const std::size_t end = readme.find("```", begin);
    const std::string block = readme.substr(begin, end - begin);
    if (block.find(marker) == std::string::npos) continue;
    std::istringstream lines(block);
    std::string script;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("IP=", 0) != 0) script += line + "\n";
    }
    return script;
  }
  return {};
}

// The certificate and key of docs/running.md's recipe, for 127.0.0.1 and
// localhost, made in `dir`.
void MakeReadmeCertificate(const ScratchDir& dir) {
  ASSERT_TRUE(OpensslInstalled());
  const std::string recipe = ReadmeRecipe("openssl req -x509");
  ASSERT_FALSE(recipe.empty()) << "docs/running.md has no sh block with openssl req -x509";
  const ShellResult made = Shell(dir, "IP=127.0.0.1 NAME=localhost\n" + recipe);
  ASSERT_EQ(made.status, 0) << recipe << made.err;
  const ShellResult shown = Shell(dir, "openssl x509 -in server.crt -noout -ext subjectAltName");
  EXPECT_NE(shown.out.find("IP Address:127.0.0.1"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("DNS:localhost"), std::string::npos) << shown.out;
}

// zkm-host hash-password fed `input` through a pipe.
ShellResult HashPassword(const ScratchDir& dir, const std::string& input,
                         const std::string& args = "") {
  dir.Write("password.in", input);  // through a pipe, as a script gives it
  return Shell(dir, "cat " + Quoted(dir / "password.in") + " | " + KELVOR_RUNNER_PATH +
                        " hash-password " + args);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Whether `hash` is the crypt(3) hash of `password`.
bool Matches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();
  const char* again = crypt_r(password.c_str(), hash.c_str(), data.get());
  return again != nullptr && hash == again;
}

// One device polled from a simulator, its metrics served with web/web.yml,
// whose certificate and key are docs/running.md's.
class WebConfigRun : public ::testing::Test {
 protected:
  void SetUp() override { MakeReadmeCertificate(web_); }
  void Start(const std::string& web) {
    web_.Write("web.yml", web);
    WriteSite(dir_, {{1, 7001, sim_.port()}});
    host_ = std::make_unique<MetricsRunner>(
        dir_, std::vector<std::string>{"--interval", "0.2", "--web-config", web_ / "web.yml"});
  }
  HttpOptions Tls(const std::string& password = {}) const {
    HttpOptions o;
    o.ca_file = web_ / "server.crt";  // self-signed: its own CA; 127.0.0.1 must be its IP SAN
    if (!password.empty()) o.headers = {{"Authorization", Basic("prometheus", password)}};
    return o;
  }
  int port() const { return host_->port(); }

  ScratchDir dir_;
  ScratchDir web_;
  SimulatorProcess sim_{{"--generation", "7"}};
  std::unique_ptr<MetricsRunner> host_;
};

TEST_F(WebConfigRun, TheReadmeRecipesServePrometheus) {
  ASSERT_TRUE(kelvor::testing::Installed(KELVOR_PROMETHEUS_PATH, "prometheus"));
  const ShellResult hashed = HashPassword(web_, "s3cret pass\n", "--cost 5");
  ASSERT_EQ(hashed.status, 0) << hashed.err;
  const std::string hash = Trimmed(hashed.out);
  Start("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
        "basic_auth_users:\n  prometheus: '" + hash + "'\n");
  const HttpResponse scrape = HttpGet(port(), "/metrics", Tls("s3cret pass"));
  EXPECT_EQ(scrape.status, 200) << scrape.error;
  EXPECT_EQ(HttpGet(port(), "/metrics", Tls("s3cret pas")).status, 401);

  // Go's client, which checks the IP SAN of the address it scrapes.
  PrometheusServer prometheus(dir_, port(),
                              "    scheme: https\n"
                              "    basic_auth:\n"
                              "      username: prometheus\n"
                              "      password: 's3cret pass'\n"
                              "    tls_config:\n"
                              "      ca_file: " + web_ / "server.crt" + "\n");
  ASSERT_TRUE(prometheus.WaitUntilReady()) << host_->Output();
  Json::Value up;  // asked until it holds the target
  ASSERT_TRUE(Eventually([&] {
    up = prometheus.Query("up{job=\"zkm-host\"}");
    return up.size() == 1;
  })) << prometheus.Log() << host_->Output();
  ASSERT_EQ(up[0]["value"][1].asString(), "1")
      << "Prometheus could not scrape:\n" << prometheus.Log();
}

// What node_exporter's documentation shows, every key at once.
const char kNodeExporterStyle[] = R"(tls_server_config:
  cert_file: server.crt
  key_file: server.key
  client_auth_type: NoClientCert
  min_version: TLS12
  max_version: TLS12
  cipher_suites:
    - TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
    - TLS_AES_128_GCM_SHA256
  curve_preferences: [CurveP384]
  prefer_server_cipher_suites: true
http_server_config:
  http2: false
  headers:
    Strict-Transport-Security: max-age=31536000; includeSubDomains
    X-Content-Type-Options: nosniff
    x-frame-options: DENY
    X-XSS-Protection: "1; mode=block"
    Content-Security-Policy: default-src 'none'
basic_auth_users:
  prometheus: '@hash'
)";

TEST_F(WebConfigRun, ANodeExporterFileIsReadAndHeldTo) {
  std::string web = kNodeExporterStyle;
  web.replace(web.find("@hash"), 5, Bcrypt("pw", 4));
  Start(web);
  const auto expect_headers = [](const HttpResponse& r) {
    const auto header = [&r](const char* name) {
      const auto found = r.headers.find(name);
      return found == r.headers.end() ? std::string("(none)") : found->second;
    };
    EXPECT_EQ(header("strict-transport-security"), "max-age=31536000; includeSubDomains");
    EXPECT_EQ(header("x-content-type-options"), "nosniff");
    EXPECT_EQ(header("x-frame-options"), "DENY");
    EXPECT_EQ(header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(header("content-security-policy"), "default-src 'none'");
  };
  HttpOptions tls12 = Tls("pw");
  tls12.tls12_only = true;
  const HttpResponse scrape = HttpGet(port(), "/metrics", tls12);
  ASSERT_EQ(scrape.status, 200) << scrape.error;
  expect_headers(scrape);
  tls12.headers.clear();
  const HttpResponse unauthorized = HttpGet(port(), "/metrics", tls12);
  EXPECT_EQ(unauthorized.status, 401);
  expect_headers(unauthorized);
  const HttpResponse plain = HttpGet(port(), "/metrics");
  EXPECT_EQ(plain.status, 400) << plain.error;
  EXPECT_NE(plain.body.find("https://"), std::string::npos) << plain.body;
  expect_headers(plain);

  // What openssl s_client gets through: TLS 1.2 only, the listed suites
  // with the server's order first, P-384 only for the key exchange (the
  // client also names P-256, the curve of the certificate's key, which TLS
  // 1.2 needs).
  struct Try {
    const char* name;
    std::string args;
    bool connects;
    std::string shown = {};  // in what s_client -brief says: the suite, the curve
  };
  for (const Try& t : {
           Try{"ListedSuite", "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true,
               "Ciphersuite: ECDHE-ECDSA-AES256-GCM-SHA384"},
           Try{"ServerOrderWins",
               "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
               true, "Ciphersuite: ECDHE-ECDSA-AES256-GCM-SHA384"},
           Try{"UnlistedSuite", "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", false},
           Try{"Tls13OverTheMax", "-tls1_3", false},
           Try{"ListedCurve", "-tls1_2 -groups P-256:P-384", true,
               "secp384r1"},
           Try{"UnlistedCurve", "-tls1_2 -groups P-256", false},
       }) {
    SCOPED_TRACE(t.name);
    const ShellResult r =
        Shell(web_, std::string(kOpenssl) + " s_client -brief -connect 127.0.0.1:" +
                        std::to_string(port()) + " " + t.args + " </dev/null");
    EXPECT_EQ(r.status == 0, t.connects) << r.out << r.err;
    if (!t.shown.empty()) {
      EXPECT_NE(r.err.find(t.shown), std::string::npos) << r.err;
    }
  }
}

// ---- zkm-host hash-password ----

struct HashCase {
  const char* name;
  std::string input;
  std::string args;
  int status;
  std::string password;  // status 0: what the hash must be the hash of
  std::string cost;      // status 0: "$2y$NN$"
  std::string message = {};  // in the errors (status != 0) or the output
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class HashPasswordCommand : public ::testing::TestWithParam<HashCase> {};

TEST_P(HashPasswordCommand, HashesTheFirstLineOrSaysWhy) {
  const HashCase& c = GetParam();
  ScratchDir dir;
  const ShellResult r = HashPassword(dir, c.input, c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  if (c.status == 0 && !c.password.empty()) {
    const std::string hash = Trimmed(r.out);
    EXPECT_EQ(hash.substr(0, 7), c.cost) << hash;
    EXPECT_TRUE(Matches(c.password, hash)) << hash;
    EXPECT_EQ(r.err, "");
  }
  if (!c.message.empty()) {
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos)
        << r.out << r.err;
  }
  if (c.status != 0) {
    EXPECT_EQ(r.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HashPasswordCommand,
    ::testing::Values(
        HashCase{"DefaultCost", "pass word\n", "", 0, "pass word", "$2y$10$"},
        HashCase{"GivenCost", "pass word\n", "--cost 4", 0, "pass word", "$2y$04$"},
        HashCase{"NoNewline", "pw", "--cost 4", 0, "pw", "$2y$04$"},
        HashCase{"FirstLineOnly", "pw\nsecond line\n", "--cost 4", 0, "pw", "$2y$04$"},
        HashCase{"Utf8AndSymbols", "p\xc3\xa4ss:$'\\\n", "--cost 4", 0, "p\xc3\xa4ss:$'\\",
                 "$2y$04$"},
        HashCase{"SeventyTwoBytes", std::string(72, 'x') + "\n", "--cost 4", 0,
                 std::string(72, 'x'), "$2y$04$"},
        HashCase{"SeventyThreeBytes", std::string(73, 'x') + "\n", "--cost 4", 1, "", "",
                 "zkm-host hash-password: the password is 73 bytes long, and bcrypt checks "
                 "only the first 72"},
        HashCase{"Empty", "", "", 1, "", "", "zkm-host hash-password: the password is empty"},
        HashCase{"WindowsLineEnd", "pw\r\n", "--cost 4", 1, "", "",
                 "zkm-host hash-password: the password ends with a carriage return"},
        // Read in blocks: a long input is refused at once, not a byte at a time.
        HashCase{"TenMegabytes", std::string(10 << 20, 'x'), "--cost 4", 1, "", "",
                 "the password is 10485760 bytes long"},
        HashCase{"EmptyLine", "\nsecond\n", "", 1, "", "", "the password is empty"},
        HashCase{"CostOverTheLimit", "pw\n", "--cost 13", 2, "", "",
                 "--cost: '13' is not a bcrypt cost (4..12)"},
        HashCase{"CostUnderBcrypts", "pw\n", "--cost 3", 2, "", "", "--cost"},
        HashCase{"StrayArgument", "pw\n", "pw", 2, "", "", "hash-password: unexpected"},
        HashCase{"Help", "", "--help", 0, "", "", "Usage: zkm-host hash-password [--cost N]"}),
    [](const ::testing::TestParamInfo<HashCase>& info) { return std::string(info.param.name); });

// hash-password on a terminal (a pseudo-terminal here): asks twice, shows
// neither, and hashes only when both are the same.
class Terminal {
 public:
  explicit Terminal(const std::vector<std::string>& argv) {
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads until `text` has been shown (true) or the terminal closes or the
  // patience runs out (false). No pause between reads: each waits for
  // output itself.
  bool WaitFor(const std::string& text) {
    const auto seen = [&] { return shown_.find(text) != std::string::npos; };
    Eventually([&] { return seen() || !ReadMore(); }, kPatience, 0s);
    return seen();
  }
  void Type(const std::string& text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int Wait() {
    WaitFor("\x04 never shown");  // everything until the terminal closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }
  const std::string& shown() const { return shown_; }

 private:
  // What the terminal shows within a second, added to shown_: false once it
  // closed.
  bool ReadMore() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0) return false;
    if (p.revents == 0) return true;
    char buffer[256];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    shown_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string shown_;
  std::optional<int> status_;
};

TEST(HashPasswordOnATerminal, AsksTwiceWithoutEcho) {
  struct Try {
    const char* name;
    std::string second;
    int status;
  };
  for (const Try& t : {Try{"Same", "tty secret", 0}, Try{"Different", "tty secreT", 1}}) {
    SCOPED_TRACE(t.name);
    Terminal terminal({KELVOR_RUNNER_PATH, "hash-password", "--cost", "4"});
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.WaitFor("Password: ")) << terminal.shown();
    terminal.Type("tty secret\n");
    ASSERT_TRUE(terminal.WaitFor("Password again: ")) << terminal.shown();
    terminal.Type(t.second + "\n");
    EXPECT_EQ(terminal.Wait(), t.status) << terminal.shown();
    EXPECT_EQ(terminal.shown().find("secret"), std::string::npos)
        << "the password was echoed: " << terminal.shown();
    if (t.status == 0) {
      const std::string& shown = terminal.shown();
      const std::size_t at = shown.find("$2y$04$");
      ASSERT_NE(at, std::string::npos) << shown;
      EXPECT_TRUE(Matches("tty secret", shown.substr(at, 60))) << shown;
    } else {
      EXPECT_NE(terminal.shown().find("the two passwords differ"), std::string::npos)
          << terminal.shown();
      EXPECT_EQ(terminal.shown().find("$2y$"), std::string::npos) << terminal.shown();
    }
  }
}

}  // namespace
