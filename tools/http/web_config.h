// `zkm-host --web-config FILE`: TLS and basic auth for the metrics server,
// in the web configuration file format of the Prometheus exporters (YAML):
//
//   tls_server_config:
//     cert_file: server.crt            # relative paths: from FILE's folder
//     key_file: server.key
//     client_ca_file: ca.crt           # optional
//     client_auth_type: RequireAndVerifyClientCert   # or NoClientCert (the
//                                      # default), VerifyClientCertIfGiven
//     min_version: TLS12               # or TLS13 (default TLS12)
//   basic_auth_users:
//     alice: $2y$10$...                # bcrypt hash of alice's password
//
// Either part may be left out. A file that says anything else, a user listed
// twice, a hash of a cost over kMaxBcryptCost, or a certificate and key that
// cannot be used, ends the start with `FILE: what is wrong`. Passwords and
// hashes never appear in a message.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace zkm_host {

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
  bool tls13_only = false;     // min_version TLS13; otherwise TLS 1.2 and up
};

struct WebConfig {
  std::string file;  // as given on the command line, for messages
  std::optional<TlsServerConfig> tls;
  std::map<std::string, std::string> users;  // name -> bcrypt hash
};

// Reads and checks FILE; throws RunnerError("FILE: what is wrong").
WebConfig ReadWebConfig(const std::string& file);

// Whether `hash` is a bcrypt hash as crypt(3) writes it ($2a$, $2b$ or $2y$,
// a cost from 04 to 31, 53 characters of salt and hash).
bool IsBcryptHash(const std::string& hash);
// The cost of a hash IsBcryptHash accepts.
int BcryptCost(const std::string& hash);

}  // namespace zkm_host
