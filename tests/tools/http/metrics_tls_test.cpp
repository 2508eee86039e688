// zkm-host --metrics with --web-config: TLS (with and without client
// certificates) and basic auth against bcrypt hashes, as a real Prometheus
// scrapes it; and the start refused, naming the file and what is wrong in
// it, for every kind of bad web configuration. Certificates are made here
// with the openssl command, hashes with libcrypt.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "record/register_map.h"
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
using kelvor::testing::MetricsRunner;
using kelvor::testing::OpensslInstalled;
using kelvor::testing::PrometheusServer;
using kelvor::testing::RawConnection;
using kelvor::testing::ReadFile;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::WriteSite;

// A CA, a server certificate for 127.0.0.1 and a client certificate signed
// by it, a client certificate nobody signed, and a key of no certificate.
class Certificates {
 public:
  // Runs openssl five times in a fixed order: the CA first, since signing the server and client
  // certificates reads ca.crt and ca.key, then the two signed ones, the self-signed stranger and
  // the bare key. A failing step throws from Run, so a fixture whose certificates are incomplete
  // never reaches its test.
  explicit Certificates(const ScratchDir& dir) : dir_(dir) {
    // Every key made here is an EC key on the same curve, passed by this parameter to each key
    // generation.
    const std::string ec = "ec_paramgen_curve:prime256v1";
    // req -x509 makes the CA self-signed in one step; -nodes leaves its key unencrypted so the
    // later signing steps need no passphrase.
    Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir / "ca.key",
         "-out", dir / "ca.crt", "-days", "2", "-subj", "/CN=zkm-host test CA"});
    dir.Write("server.ext", "subjectAltName=IP:127.0.0.1\n");
    Signed("server", "/CN=127.0.0.1", dir / "server.ext");
    // An empty extension path makes Signed leave out -extfile.
    Signed("client", "/CN=scraper", "");
    // Self-signed and not by the CA, so a server that verifies client certificates against ca.crt
    // refuses it.
    Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout",
         dir / "stranger.key", "-out", dir / "stranger.crt", "-days", "2", "-subj",
         "/CN=stranger"});
    // A key with no certificate at all, later named as key_file beside server.crt to make a key
    // that does not match its certificate.
    Run({"genpkey", "-algorithm", "EC", "-pkeyopt", ec, "-out", dir / "other.key"});
  }

 private:
  // Makes a key and a certificate request for `name`, then has the CA sign the request;
  // -CAcreateserial lets openssl create the CA's serial file when it does not yet exist.
  void Signed(const std::string& name, const std::string& subject, const std::string& ext) {
    const std::string ec = "ec_paramgen_curve:prime256v1";
    Run({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", dir_ / (name + ".key"),
         "-out", dir_ / (name + ".csr"), "-subj", subject});
    std::vector<std::string> sign{"x509", "-req", "-in", dir_ / (name + ".csr"), "-CA",
                                  dir_ / "ca.crt", "-CAkey", dir_ / "ca.key", "-CAcreateserial",
                                  "-out", dir_ / (name + ".crt"), "-days", "2"};
    // Only the server passes an extension file.
    if (!ext.empty()) sign.insert(sign.end(), {"-extfile", ext});
    Run(sign);
  }
  // Takes the arguments by value, so putting the openssl path in front leaves the caller's vector
  // as it was; a nonzero exit throws with openssl's standard error in the message.
  void Run(std::vector<std::string> args) {
    args.insert(args.begin(), kOpenssl);
    ChildProcess openssl(args, {false, dir_ / "openssl.out"}, dir_ / "openssl.err");
    if (openssl.Wait() != 0) {
      // After the insertion args[0] is the openssl path, so args[1] is the subcommand that failed.
      throw std::runtime_error("openssl " + args[1] + " failed: " + ReadFile(dir_ / "openssl.err"));
    }
  }
  // A reference: the ScratchDir must outlive this object, which the fixture keeps by declaring
  // certs_ before certificates_.
  const ScratchDir& dir_;
};

// One device polled from a simulator that serves generation 7, its metrics
// served as the web configuration `web` (written to web/web.yml, next to the
// certificates, which it names by relative paths) says.
class SecureMetrics : public ::testing::Test {
 protected:
  // Fails the test at once where openssl is missing; the certificates are made anew for every
  // test, in certs_.
  void SetUp() override {
    ASSERT_TRUE(OpensslInstalled());
    certificates_ = std::make_unique<Certificates>(certs_);
  }
  // Writes web.yml and copies the three files it names into web/ beside it, since its relative
  // paths are resolved against the folder of web.yml, then starts the host polling device 1 from
  // the simulator every 0.2 s. Caller flags in `extra` come before the added ones.
  void Start(const std::string& web, std::vector<std::string> extra = {}) {
    dir_.Write("web/web.yml", web);
    // other.key is left out here; the test that needs it copies it in itself.
    for (const char* file : {"ca.crt", "server.crt", "server.key"}) {
      dir_.Write(std::string("web/") + file, ReadFile(certs_ / file));
    }
    WriteSite(dir_, {{1, 7001, sim_.port()}});
    extra.insert(extra.end(), {"--interval", "0.2", "--web-config", dir_ / "web/web.yml"});
    host_ = std::make_unique<MetricsRunner>(dir_, extra);
  }
  // Client options that trust the test CA and send `headers`; no client certificate is set, so a
  // server requiring one refuses these.
  HttpOptions Tls(std::vector<std::pair<std::string, std::string>> headers = {}) const {
    HttpOptions o;
    o.ca_file = certs_ / "ca.crt";
    o.headers = std::move(headers);
    return o;
  }
  int port() const { return host_->port(); }

  // The host's folder, holding site/ and web/.
  ScratchDir dir_;
  // The certificates' own folder, so that web/ holds only what a test copies into it.
  ScratchDir certs_;
  std::unique_ptr<Certificates> certificates_;
  // Started with the fixture, before SetUp; members are destroyed in reverse order, so host_ stops
  // before the simulator and certificates_ goes before certs_.
  SimulatorProcess sim_{{"--generation", "7"}};
  std::unique_ptr<MetricsRunner> host_;
};

const char kTlsOnly[] =
    "tls_server_config:\n"
    "  cert_file: server.crt\n"
    "  key_file: server.key\n";

// The hash is written in single quotes as a YAML string.
std::string WithUser(const std::string& hash) {
  return std::string(kTlsOnly) + "basic_auth_users:\n  alice: '" + hash + "'\n";
}

TEST_F(SecureMetrics, PrometheusScrapesOverHttpsWithBasicAuth) {
  // Fails rather than skips when no Prometheus binary is found at the configured path.
  ASSERT_TRUE(kelvor::testing::Installed(KELVOR_PROMETHEUS_PATH, "prometheus"));
  Start(WithUser(Bcrypt("s3cret pass", 10)));
  // The fragment is indented to sit inside a scrape job of the configuration PrometheusServer
  // writes.
  PrometheusServer prometheus(dir_, port(),
                              "    scheme: https\n"
                              "    basic_auth:\n"
                              "      username: alice\n"
                              "      password: 's3cret pass'\n"
                              "    tls_config:\n"
                              "      ca_file: " +
                                  certs_ / "ca.crt" + "\n");
  // Its API, asked until it has what the test needs: no waiting by time.
  ASSERT_TRUE(prometheus.WaitUntilReady()) << host_->Output();
  // Generation 7 fixes what the simulator serves, so the first register's expected value is known
  // before the scrape.
  const RegisterEntry& first = kRegisterMap[0];
  const std::uint32_t expected = kelvor::testing::ExpectedValue(first, 7);
  Json::Value up, value;
  // Both queries are repeated until each returns one series, since Prometheus has no sample until
  // its first scrape of the host has finished.
  ASSERT_TRUE(Eventually([&] {
    up = prometheus.Query("up{job=\"zkm-host\"}");
    value = prometheus.Query("kelvor_register{device=\"1\",register=\"" +
                             std::to_string(first.start) + "\"}");
    return up.size() == 1 && value.size() == 1;
  })) << prometheus.Log() << host_->Output();
  // In a Prometheus instant query result, value is a pair of timestamp and sample, the sample as a
  // string.
  EXPECT_EQ(up[0]["value"][1].asString(), "1") << prometheus.Log();
  // Compared as a number, since Prometheus renders the sample in its own float format.
  EXPECT_EQ(std::stod(value[0]["value"][1].asString()), expected);
}

// Cost 5 keeps each bcrypt check short, as this test makes several.
TEST_F(SecureMetrics, OnlyTheRightUserAndPasswordGetTheMetrics) {
  Start(WithUser(Bcrypt("right", 5)));
  // With no Authorization header the answer is a 401 carrying the Basic challenge; at() fails the
  // test here if the header is absent.
  const HttpResponse none = HttpGet(port(), "/metrics", Tls());
  EXPECT_EQ(none.status, 401) << none.error;
  EXPECT_EQ(none.headers.at("www-authenticate"), "Basic realm=\"zkm-host\"");
  struct Try {
    const char* name;
    std::string authorization;
    int status;
  };
  // PasswordWithAColon sends "right:" as the password, which matches only if the colon is not
  // dropped; RightAgain and WrongAfterRight show that a success does not let the same user in with
  // a password one letter off.
  for (const Try& t : {Try{"WrongPassword", Basic("alice", "wrong"), 401},
                       Try{"UnknownUser", Basic("bob", "right"), 401},
                       Try{"PasswordWithAColon", Basic("alice", "right:"), 401},
                       Try{"NotBase64", "Basic !!!!", 401},
                       Try{"OtherScheme", "Bearer right", 401},
                       Try{"Right", Basic("alice", "right"), 200},
                       Try{"RightAgain", Basic("alice", "right"), 200},
                       Try{"WrongAfterRight", Basic("alice", "righT"), 401}}) {
    SCOPED_TRACE(t.name);
    // Response header names are looked up in lower case here, as every check in this file does.
    HttpResponse r = HttpGet(port(), "/metrics", Tls({{"Authorization", t.authorization}}));
    EXPECT_EQ(r.status, t.status) << r.error;
    // A refusal must neither lack the challenge nor leak any metric, whatever made it a refusal.
    if (t.status == 401) {
      EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"zkm-host\"");
      EXPECT_EQ(r.body.find("kelvor_"), std::string::npos);
    } else {
      EXPECT_NE(r.body.find("kelvor_polling_calls_total{device=\"1\""), std::string::npos);
    }
  }
  // gzip over TLS as well.
  HttpResponse gz = HttpGet(
      port(), "/metrics",
      Tls({{"Authorization", Basic("alice", "right")}, {"Accept-Encoding", "gzip"}}));
  // The encoding is negotiated over TLS as over plain HTTP.
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers["content-encoding"], "gzip");
  // Plain HTTP to the TLS port is told, in plain HTTP, to use https://.
  const HttpResponse plain = HttpGet(port(), "/metrics");
  EXPECT_EQ(plain.status, 400) << plain.error;
  // The 400 body names the https URL with the actual port, which differs each run since the host
  // binds port 0.
  EXPECT_NE(plain.body.find("https://127.0.0.1:" + std::to_string(port()) + "/metrics"),
            std::string::npos)
      << plain.body;
  EXPECT_EQ(plain.body.find("kelvor_"), std::string::npos);
  const std::string output = host_->Output();
  // Searching the whole output for the password string also catches it inside any longer line.
  EXPECT_EQ(output.find("right"), std::string::npos) << "a password in the output";
  EXPECT_EQ(output.find("$2y$"), std::string::npos) << "a hash in the output";
}

// bcrypt runs beside the server's thread: while 30 connections each wait for
// a slow check of a wrong password, a scrape with a remembered password is
// answered at once, before those checks are all done.
TEST_F(SecureMetrics, WrongPasswordsDoNotHoldUpOtherScrapes) {
  // Users but no TLS, at cost 12, so each wrong password costs a long check.
  Start(std::string("basic_auth_users:\n  alice: '") + Bcrypt("right", 12) + "'\n");
  HttpOptions plain;
  plain.headers = {{"Authorization", Basic("alice", "right")}};
  // The first scrape may wait out a full cost-12 check.
  plain.limit = 60s;
  // The first right scrape is checked; later ones with the same password take the remembered
  // result.
  ASSERT_EQ(HttpGet(port(), "/metrics", plain).status, 200);  // now remembered

  std::vector<std::unique_ptr<RawConnection>> wrong;
  // Ten connections from each of three addresses, so no address exceeds its share of the cap.
  for (int i = 0; i < 30; ++i) {
    // From three addresses, each within its share of the connections.
    wrong.push_back(
        std::make_unique<RawConnection>(port(), 60s, 0, "127.0.0." + std::to_string(2 + i % 3)));
    // Each password differs, so each connection needs a check of its own.
    wrong.back()->Send("GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                       Basic("alice", "wrong" + std::to_string(i)) + "\r\n\r\n");
  }
  // Answered while wrong checks are still queued, which is the point of the test.
  EXPECT_EQ(HttpGet(port(), "/metrics", plain).status, 200);
  int unanswered = 0;
  // WaitForData(0s) polls without waiting: a connection with nothing to read yet still waits for
  // its check.
  for (auto& c : wrong) unanswered += c->WaitForData(0s) ? 0 : 1;
  EXPECT_GT(unanswered, 0) << "every wrong password was checked before the good scrape";
  // Each of them still gets its 401 once its check has run.
  for (auto& c : wrong) EXPECT_EQ(c->Read().status, 401);
}

TEST_F(SecureMetrics, ClientCertificatesAreRequiredWhenConfigured) {
  // client_ca_file names ca.crt in web/, copied there by Start.
  Start(std::string(kTlsOnly) +
        "  client_ca_file: ca.crt\n"
        "  client_auth_type: RequireAndVerifyClientCert\n");
  HttpOptions with = Tls();
  with.cert_file = certs_ / "client.crt";
  with.key_file = certs_ / "client.key";
  const HttpResponse accepted = HttpGet(port(), "/metrics", with);
  EXPECT_EQ(accepted.status, 200) << accepted.error;

  const HttpResponse without = HttpGet(port(), "/metrics", Tls());
  // Status 0: the handshake failed, so no HTTP answer came back.
  EXPECT_EQ(without.status, 0);
  HttpOptions stranger = Tls();
  stranger.cert_file = certs_ / "stranger.crt";
  stranger.key_file = certs_ / "stranger.key";
  // Signed by no one the server trusts, so refused like a missing certificate.
  EXPECT_EQ(HttpGet(port(), "/metrics", stranger).status, 0);
  // Refused handshakes cost their connection only.
  EXPECT_EQ(HttpGet(port(), "/metrics", with).status, 200);
}

// The cap counts a connection from its acceptance, handshake included, and
// the one past it gets its 503 over TLS.
TEST_F(SecureMetrics, TheCapHoldsOverTls) {
  // A cap of one connection in total.
  Start(kTlsOnly, {"--metrics-max-connections", "1"});
  // Holds the only place from its acceptance although it never speaks TLS.
  auto idle = std::make_unique<RawConnection>(port());  // never starts its handshake
  // The refusal is sent only after the handshake, which is why it is readable as an HTTPS answer.
  HttpResponse refused = HttpGet(port(), "/metrics", Tls());
  EXPECT_EQ(refused.status, 503) << refused.error;
  EXPECT_EQ(refused.headers["connection"], "close");
  // Closing the idle one is what gives its place back; the server learns of it only when it next
  // reads that socket.
  idle.reset();
  // Until the server has seen the idle one go, a connection is past the
  // cap: answered 503, or closed unanswered while the refused one before it
  // still drains (refusals are capped too). Asked until another answer.
  HttpResponse r;
  // Repeats until an answer that is neither a refusal nor a closed connection, with no fixed wait.
  ASSERT_TRUE(Eventually([&] {
    r = HttpGet(port(), "/metrics", Tls());
    return r.status != 503 && r.status != 0;
  })) << "the place was not given back";
  EXPECT_EQ(r.status, 200) << r.error;
}

// A client limited to TLS 1.2 fails the handshake; a default client negotiates 1.3 and is served.
TEST_F(SecureMetrics, MinVersionTls13RefusesTls12Clients) {
  Start(std::string(kTlsOnly) + "  min_version: TLS13\n");
  HttpOptions tls12 = Tls();
  tls12.tls12_only = true;
  EXPECT_EQ(HttpGet(port(), "/metrics", tls12).status, 0);
  EXPECT_EQ(HttpGet(port(), "/metrics", Tls()).status, 200);
}

// SIGHUP reads the web configuration again: the users and the certificate
// it names from then on, with passwords remembered under the old users
// forgotten; a file whose key cannot be used changes nothing.
TEST_F(SecureMetrics, SighupReadsTheWebConfigurationAgain) {
  Start(WithUser(Bcrypt("first", 4)));
  // Builds the Authorization header for alice with the given password.
  const auto alice = [](const char* password) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Authorization", Basic("alice", password)}};
  };
  // Also leaves "first" remembered under the old users, which the reload must forget.
  ASSERT_EQ(HttpGet(port(), "/metrics", Tls(alice("first"))).status, 200);

  dir_.Write("web/web.yml", WithUser(Bcrypt("second", 4)));
  host_->Signal(SIGHUP);
  // The reload line names the file; waiting for it keeps the next requests from racing the reload.
  ASSERT_TRUE(host_->WaitForLines("zkm-host: web configuration " + dir_ / "web/web.yml" +
                                      " read again",
                                  1))
      << host_->Output();
  // Refused although "first" was remembered before the signal.
  EXPECT_EQ(HttpGet(port(), "/metrics", Tls(alice("first"))).status, 401);
  EXPECT_EQ(HttpGet(port(), "/metrics", Tls(alice("second"))).status, 200);

  // A key of another certificate: reported, and the server goes on as it was.
  dir_.Write("web/other.key", ReadFile(certs_ / "other.key"));
  dir_.Write("web/web.yml", "tls_server_config:\n  cert_file: server.crt\n"
                            "  key_file: other.key\n");
  host_->Signal(SIGHUP);
  // A failed reload prints no success line, so its refusal text is waited for instead.
  ASSERT_TRUE(Eventually([&] {
    return host_->Output().find("zkm-host: reload failed, the devices poll on as they were: " +
                                dir_ / "web/web.yml") != std::string::npos;
  })) << host_->Output();
  // The failed file also dropped basic_auth_users, yet a request without a password is still
  // refused: the previous users stay.
  EXPECT_EQ(HttpGet(port(), "/metrics", Tls()).status, 401);
  EXPECT_EQ(HttpGet(port(), "/metrics", Tls(alice("second"))).status, 200);

  // No edit opens the server but taking basic_auth_users out as a whole: a
  // second one, empty or not, or an empty one, is refused.
  const std::string users = WithUser(Bcrypt("second", 4));
  const std::string refusal =
      "zkm-host: reload failed, the devices poll on as they were: " + dir_ / "web/web.yml";
  // Counts every refusal line so far, so each edit's wait can tell its own refusal from the
  // earlier ones; searching from at + 1 moves past each match.
  const auto refusals = [&] {
    const std::string output = host_->Output();
    std::size_t n = 0;
    for (auto at = output.find(refusal); at != std::string::npos; at = output.find(refusal, at + 1)) {
      ++n;
    }
    return n;
  };
  // Five edits: three add a second basic_auth_users section (empty, an empty map, another user),
  // two replace the users with an empty section; each must be refused.
  for (const std::string& edit :
       {users + "basic_auth_users:\n", users + "basic_auth_users: {}\n",
        users + "basic_auth_users:\n  mallory: '" + Bcrypt("open", 4) + "'\n",
        std::string(kTlsOnly) + "basic_auth_users:\n",
        std::string(kTlsOnly) + "basic_auth_users: {}\n"}) {
    SCOPED_TRACE(edit);
    const std::size_t before = refusals();
    dir_.Write("web/web.yml", edit);
    host_->Signal(SIGHUP);
    // Waits for one more refusal than before this edit.
    ASSERT_TRUE(Eventually([&] { return refusals() != before; })) << host_->Output();
    // After every edit the server behaves as with the last accepted file.
    EXPECT_EQ(HttpGet(port(), "/metrics", Tls()).status, 401);
    EXPECT_EQ(HttpGet(port(), "/metrics", Tls(alice("second"))).status, 200);
  }

  // No TLS and no users: plain HTTP from the next connection on.
  dir_.Write("web/web.yml", "");
  host_->Signal(SIGHUP);
  // The prefix matches the first "read again" line and this one, so two such lines means this
  // reload was taken; refusal lines start differently and do not count.
  ASSERT_TRUE(host_->WaitForLines("zkm-host: web configuration ", 2)) << host_->Output();
  EXPECT_EQ(HttpGet(port(), "/metrics").status, 200);
  // The server no longer speaks TLS, so a TLS client gets no answer.
  EXPECT_EQ(HttpGet(port(), "/metrics", Tls()).status, 0);
  const std::string output = host_->Output();
  EXPECT_EQ(output.find("$2y$"), std::string::npos) << "a hash in the output";
}

// ---- bad web configuration files ----

struct BadWebConfig {
  // The test's name, also used as the parameter's printed form.
  const char* name;
  // The string "@none" is a marker, not file content.
  std::string content;  // of web/web.yml; "@none": no such file
  // Only part of the message, matched by find, so a case may give just its start.
  std::string message;  // after "zkm-host: @dir/web/web.yml: "; "@dir/" the scratch folder
  std::string secret = {};  // must not appear in the output
};

// gtest prints a parameter by name only, so failure output shows no file content.
void PrintTo(const BadWebConfig& c, std::ostream* os) { *os << c.name; }

class WebConfigFile : public ::testing::TestWithParam<BadWebConfig> {};

// Each case starts the real host with a bad web.yml and expects it to stop before polling, with a
// message naming the file.
TEST_P(WebConfigFile, EndsTheStartNamingTheFileAndTheFault) {
  const BadWebConfig& c = GetParam();
  ASSERT_TRUE(OpensslInstalled());
  ScratchDir dir;
  ScratchDir certs;
  Certificates made(certs);
  // other.key is copied so KeyOfAnotherCertificate can name it.
  for (const char* file : {"ca.crt", "server.crt", "server.key", "other.key"}) {
    dir.Write(std::string("web/") + file, ReadFile(certs / file));
  }
  if (c.content != "@none") dir.Write("web/web.yml", c.content);
  // No simulator runs for these cases; the host must stop before it would poll anyway.
  WriteSite(dir, {{1, 7001, 1502}});
  ChildProcess host({KELVOR_RUNNER_PATH, "--plugin", KELVOR_PLUGIN_PATH, "--config",
                     dir / "site/site.json", "--metrics", "127.0.0.1:0", "--web-config",
                     dir / "web/web.yml"},
                    {false, dir / "host.out"}, dir / "host.err");
  EXPECT_EQ(host.Wait(), 78);  // a configuration error: the service unit does not restart it
  std::string message = c.message;
  // Replaces every "@dir/" marker with the scratch folder followed by a separator, rescanning from
  // the start after each replacement.
  for (auto at = message.find("@dir/"); at != std::string::npos; at = message.find("@dir/")) {
    message.replace(at, 5, dir / "");
  }
  const std::string err = ReadFile(dir / "host.err");
  // The message must follow the exact prefix of host name and file path.
  EXPECT_NE(err.find("zkm-host: " + dir / "web/web.yml" + ": " + message), std::string::npos)
      << err;
  // No polling output shows that the start ended before the devices were touched.
  EXPECT_EQ(ReadFile(dir / "host.out").find("polling"), std::string::npos);
  // Checked only where a case names a secret: the rejected hash or password must not be echoed.
  if (!c.secret.empty()) {
    EXPECT_EQ(err.find(c.secret), std::string::npos) << err;
  }
}

// A hash shared by the cases below, which cut it short or replace its cost prefix to make bad
// ones.
const char kHash[] = "$2y$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";

// Every key of the format given twice, each where it belongs: refused,
// naming both lines, whatever the second one says.
std::vector<BadWebConfig> KeysGivenTwice() {
  // The trailing comments give each entry's line number in the written file.
  const std::vector<std::string> lines{
      "tls_server_config:",                                        // 1
      "  cert_file: server.crt",                                   // 2
      "  key_file: server.key",                                    // 3
      "  client_ca_file: ca.crt",                                  // 4
      "  client_auth_type: VerifyClientCertIfGiven",               // 5
      "  min_version: TLS12",                                      // 6
      "  max_version: TLS13",                                      // 7
      "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]",  // 8
      "  curve_preferences: [X25519]",                             // 9
      "  prefer_server_cipher_suites: true",                       // 10
      "http_server_config:",                                       // 11
      "  http2: true",                                             // 12
      "  headers:",                                                // 13
      "    X-Frame-Options: deny",                                 // 14
      "basic_auth_users:",                                         // 15
      std::string("  alice: '") + kHash + "'",                     // 16
  };
  const auto file = [&](std::size_t after, const std::string& again) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += lines[i] + "\n";
      if (i + 1 == after) text += again + "\n";
    }
    return text;
  };
  // The cases keep pointers to their names.
  static std::vector<std::string> names;
  std::vector<BadWebConfig> cases;
  for (std::size_t line = 2; line <= 10; ++line) {
    // Skips the two-space indent and stops at the colon: "  min_version: TLS12" has its colon at
    // 13, so substr(2, 11) gives "min_version".
    const std::string key = lines[line - 1].substr(2, lines[line - 1].find(':') - 2);
    // Names are pushed in the same order as the cases, so index i names case i.
    names.push_back(key);
    // The name is filled in after all pushes.
    cases.push_back({"", file(line, lines[line - 1]),
                     "tls_server_config: '" + key + "' is given twice, on line " +
                         std::to_string(line) + " and on line " + std::to_string(line + 1) +
                         ": keep one of them"});
  }
  // Names for the seven cases pushed below, in their order.
  for (const char* name : {"http2", "headers", "user", "tls_server_config", "http_server_config",
                           "basic_auth_users", "basic_auth_users_empty_map"}) {
    names.push_back(name);
  }
  cases.push_back({"", file(12, "  http2: false"),
                   "http_server_config: 'http2' is given twice, on line 12 and on line 13"});
  cases.push_back({"", file(14, "  headers: {}"),
                   "http_server_config: 'headers' is given twice, on line 13 and on line 15"});
  // The same user with the same hash is still a duplicate.
  cases.push_back({"", file(16, "  alice: '" + std::string(kHash) + "'"),
                   "basic_auth_users: 'alice' is given twice, on line 16 and on line 17"});
  // A whole section again, the second one empty: the first must not be
  // replaced by it (basic_auth_users empty would serve everyone).
  cases.push_back({"", file(16, "tls_server_config:"),
                   "'tls_server_config' is given twice, on line 1 and on line 17"});
  // A second empty section is refused too, rather than left to replace the first.
  cases.push_back({"", file(16, "http_server_config:"),
                   "'http_server_config' is given twice, on line 11 and on line 17"});
  cases.push_back({"", file(16, "basic_auth_users:"),
                   "'basic_auth_users' is given twice, on line 15 and on line 17"});
  cases.push_back({"", file(16, "basic_auth_users: {}"),
                   "'basic_auth_users' is given twice, on line 15 and on line 17"});
  // The pointers are taken only after the last push, since a later push could reallocate names and
  // move strings short enough to live inside the string object.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    cases[i].name = names[i].c_str();
    cases[i].secret = "abcdefghijklmnop";
  }
  return cases;
}

// Each case's test name comes from its key, so a failure names the key given twice.
INSTANTIATE_TEST_SUITE_P(KeysGivenTwice, WebConfigFile, ::testing::ValuesIn(KeysGivenTwice()),
                         [](const ::testing::TestParamInfo<BadWebConfig>& info) {
                           return std::string(info.param.name);
                         });

// Each case pairs one fault with the start of the message that must name it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebConfigFile,
    ::testing::Values(
        BadWebConfig{"NoSuchFile", "@none", "cannot read it: No such file or directory"},
        BadWebConfig{"NotYaml", "tls_server_config: [cert_file\n", "line "},
        BadWebConfig{"NotAMapping", "- cert_file\n", "line 1: not a mapping"},
        BadWebConfig{"UnknownKey", "tls_config:\n  cert_file: server.crt\n",
                     "line 1: unknown key 'tls_config' (known: tls_server_config, "
                     "http_server_config, basic_auth_users)"},
        BadWebConfig{"UnknownTlsKey", std::string(kTlsOnly) + "  ciphers: []\n",
                     "line 4: tls_server_config: unknown key 'ciphers'"},
        BadWebConfig{"PlainPassword", "basic_auth_users:\n  alice: hunter2\n",
                     "line 2: basic_auth_users: the password of 'alice' is not a bcrypt hash "
                     "($2a$, $2b$ or $2y$)",
                     "hunter2"},
        BadWebConfig{"Sha512CryptHash",
                     "basic_auth_users:\n  alice: '$6$salt$IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz"
                     "5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.'\n",
                     "line 2: basic_auth_users: the password of 'alice' is not a bcrypt hash",
                     "salt"},
        BadWebConfig{"TruncatedBcryptHash",
                     std::string("basic_auth_users:\n  alice: '") +
                         std::string(kHash).substr(0, 40) + "'\n",
                     "line 2: basic_auth_users: the password of 'alice' is not a bcrypt hash",
                     "abcdefghijklmnop"},
        BadWebConfig{"CostOverTheLimit",
                     std::string("basic_auth_users:\n  alice: '$2y$13") +
                         std::string(kHash).substr(6) + "'\n",
                     "line 2: basic_auth_users: the hash of 'alice' has bcrypt cost 13, over "
                     "the limit of 12: one check at cost 12 takes ",
                     "abcdefghijklmnop"},
        BadWebConfig{"CostOf31",
                     std::string("basic_auth_users:\n  bob: '$2y$31") +
                         std::string(kHash).substr(6) + "'\n",
                     "line 2: basic_auth_users: the hash of 'bob' has bcrypt cost 31, over the "
                     "limit of 12",
                     "abcdefghijklmnop"},
        BadWebConfig{"UserListedTwice",
                     std::string("basic_auth_users:\n  alice: '") + kHash + "'\n  bob: '" +
                         kHash + "'\n  alice: '" + kHash + "'\n",
                     "basic_auth_users: 'alice' is given twice, on line 2 and on line 4: keep "
                     "one of them",
                     "abcdefghijklmnop"},
        BadWebConfig{"NoCertFile", "tls_server_config:\n  key_file: server.key\n",
                     "tls_server_config: cert_file is missing"},
        BadWebConfig{"UnreadableCert",
                     "tls_server_config:\n  cert_file: nowhere.crt\n  key_file: server.key\n",
                     "tls_server_config: cert_file @dir/web/nowhere.crt: No such file or "
                     "directory"},
        BadWebConfig{"CertIsAKey",
                     "tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n",
                     "tls_server_config: cert_file @dir/web/server.key: not a PEM certificate"},
        BadWebConfig{"UnreadableKey",
                     "tls_server_config:\n  cert_file: server.crt\n  key_file: none.key\n",
                     "tls_server_config: key_file @dir/web/none.key: No such file or directory"},
        BadWebConfig{"KeyOfAnotherCertificate",
                     "tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
                     "tls_server_config: key_file @dir/web/other.key does not match cert_file "
                     "@dir/web/server.crt"},
        BadWebConfig{"UnreadableClientCa",
                     std::string(kTlsOnly) + "  client_ca_file: none.crt\n"
                                             "  client_auth_type: RequireAndVerifyClientCert\n",
                     "tls_server_config: client_ca_file @dir/web/none.crt: No such file"},
        BadWebConfig{"RequireWithoutCa",
                     std::string(kTlsOnly) + "  client_auth_type: RequireAndVerifyClientCert\n",
                     "tls_server_config: client_auth_type RequireAndVerifyClientCert needs "
                     "client_ca_file"},
        BadWebConfig{"UnknownClientAuthType",
                     std::string(kTlsOnly) + "  client_auth_type: RequestClientCert\n",
                     "tls_server_config: client_auth_type 'RequestClientCert' is not "
                     "NoClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert"},
        BadWebConfig{"UnknownMinVersion", std::string(kTlsOnly) + "  min_version: SSL30\n",
                     "line 4: tls_server_config: min_version 'SSL30' is not one of TLS10, "
                     "TLS11, TLS12, TLS13"},
        BadWebConfig{"MinAboveMax",
                     std::string(kTlsOnly) + "  min_version: TLS13\n  max_version: TLS12\n",
                     "tls_server_config: min_version TLS13 is above max_version TLS12"},
        BadWebConfig{"UnknownCipherSuite",
                     std::string(kTlsOnly) +
                         "  cipher_suites:\n    - TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256\n"
                         "    - ECDHE-RSA-AES128-GCM-SHA256\n",
                     "line 6: tls_server_config: cipher_suites: 'ECDHE-RSA-AES128-GCM-SHA256' "
                     "is not a cipher suite name of the format"},
        BadWebConfig{"CipherSuitesNotAList",
                     std::string(kTlsOnly) + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
                     "line 4: tls_server_config: cipher_suites must be a list"},
        // Known to the format, but gone from OpenSSL 3.
        BadWebConfig{"NoCipherSuiteOffered",
                     std::string(kTlsOnly) + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
                     "tls_server_config: cipher_suites: this OpenSSL ("},
        BadWebConfig{"UnknownCurve", std::string(kTlsOnly) + "  curve_preferences: [P-256]\n",
                     "line 4: tls_server_config: curve_preferences: 'P-256' is not one of "
                     "CurveP256, CurveP384, CurveP521, X25519"},
        BadWebConfig{"PreferenceNotABool",
                     std::string(kTlsOnly) + "  prefer_server_cipher_suites: sometimes\n",
                     "line 4: tls_server_config: prefer_server_cipher_suites must be true or "
                     "false"},
        BadWebConfig{"UnknownHttpKey", "http_server_config:\n  http3: true\n",
                     "line 2: http_server_config: unknown key 'http3' (known: headers, http2)"},
        BadWebConfig{"ForbiddenHeader",
                     "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                     "    Content-Type: text/html\n",
                     "line 4: http_server_config: headers: 'Content-Type' cannot be set: the "
                     "format allows only Strict-Transport-Security, X-Content-Type-Options, "
                     "X-Frame-Options, X-XSS-Protection, Content-Security-Policy"},
        BadWebConfig{"AuthorizationHeader",
                     "http_server_config:\n  headers:\n    authorization: Basic eDp5\n",
                     "line 3: http_server_config: headers: 'authorization' cannot be set"},
        BadWebConfig{"HeaderValueTheFormatRefuses",
                     "http_server_config:\n  headers:\n    x-frame-options: allow-from x\n",
                     "line 3: http_server_config: headers: X-Frame-Options: 'allow-from x' is "
                     "not allowed"},
        BadWebConfig{"HeaderOnTwoLines",
                     "http_server_config:\n  headers:\n"
                     "    Content-Security-Policy: \"a\\r\\nb\"\n",
                     "line 3: http_server_config: headers: the value of "
                     "Content-Security-Policy spans lines"},
        BadWebConfig{"HeaderTwice",
                     "http_server_config:\n  headers:\n    X-Frame-Options: deny\n"
                     "    x-frame-options: sameorigin\n",
                     "line 4: http_server_config: headers: X-Frame-Options is given twice"}),
    [](const ::testing::TestParamInfo<BadWebConfig>& info) {
      // Each test is named by its case's name.
      return std::string(info.param.name);
    });

}  // namespace
