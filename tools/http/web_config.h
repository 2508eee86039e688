// `zkm-host --web-config FILE`: TLS, basic auth and response headers for the
// metrics server, in the web configuration file format of the Prometheus
// exporters (YAML), the one node_exporter reads:
//
//   tls_server_config:
//     cert_file: server.crt            # relative paths: from FILE's folder
//     key_file: server.key
//     client_ca_file: ca.crt           # optional
//     client_auth_type: RequireAndVerifyClientCert   # or NoClientCert (the
//                                      # default), VerifyClientCertIfGiven
//     min_version: TLS12               # TLS10 .. TLS13 (default TLS12)
//     max_version: TLS13               # TLS10 .. TLS13 (default TLS13)
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]  # TLS 1.2 and below
//     curve_preferences: [X25519, CurveP256]
//     prefer_server_cipher_suites: true  # the default
//   http_server_config:
//     http2: true                      # read, without effect: HTTP/1.1 only
//     headers:                         # added to every answer
//       X-Frame-Options: deny
//   basic_auth_users:
//     alice: $2y$10$...                # bcrypt hash of alice's password
//
// Any part may be left out. A file that says anything else, a user listed
// twice, a hash of a cost over kMaxBcryptCost, a cipher suite, curve or
// header the format does not know, or a certificate and key that cannot be
// used, ends the start with `FILE: what is wrong`. Passwords and hashes never
// appear in a message.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvor::http {

// The highest bcrypt cost a password hash may have. Each step doubles a
// check's time; at 12 one takes some 0.2 s on a current x86 core, several
// times that on a small ARM unit, and the checks are made one at a time, so
// a client's login waits for the one in progress.
inline constexpr int kMaxBcryptCost = 12;

struct TlsServerConfig {
  enum class ClientAuth { kNone, kVerifyIfGiven, kRequireAndVerify };
  std::string cert_file;       // absolute
  std::string key_file;        // absolute
  std::string client_ca_file;  // absolute; empty: none
  ClientAuth client_auth = ClientAuth::kNone;
  // TLS1_VERSION .. TLS1_3_VERSION as OpenSSL numbers them (0x0301 ..
  // 0x0304); min_version <= max_version.
  int min_version = 0x0303;
  int max_version = 0x0304;
  // OpenSSL's names, in the file's order, for TLS 1.2 and below (TLS 1.3's
  // suites are not chosen by the format); empty: OpenSSL's defaults.
  std::vector<std::string> ciphers;
  // OpenSSL's group names ("P-256", "X25519"), in the file's order; empty:
  // OpenSSL's defaults.
  std::vector<std::string> groups;
  bool prefer_server_ciphers = true;
};

// The response headers the format lets a file set, in its spelling. Any
// other (Authorization, Content-Type, Content-Length, Date, Server, ...) is
// refused; X-Content-Type-Options and X-Frame-Options only with the values
// the format knows for them.
inline constexpr const char* kSettableHeaders[] = {
    "Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options",
    "X-XSS-Protection", "Content-Security-Policy"};

struct WebConfig {
  std::string file;  // as given on the command line, for messages
  std::optional<TlsServerConfig> tls;
  std::map<std::string, std::string> users;  // name -> bcrypt hash
  // http_server_config.headers: name (as kSettableHeaders spells it) and
  // value, added to every answer.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads and checks FILE; throws RunnerError("FILE: what is wrong").
WebConfig ReadWebConfig(const std::string& file);

// Whether `hash` is a bcrypt hash as crypt(3) writes it ($2a$, $2b$ or $2y$,
// a cost from 04 to 31, 53 characters of salt and hash).
bool IsBcryptHash(const std::string& hash);
// The cost of a hash IsBcryptHash accepts.
int BcryptCost(const std::string& hash);

}  // namespace kelvor::http
