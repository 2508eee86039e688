#include "http/web_config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "common/errors.h"
#include "http/basic_auth.h"

namespace zkm_host {

namespace {

namespace fs = std::filesystem;

// The messages of one file: "FILE: ..." and, where the YAML says, its line.
class Problems {
 public:
  explicit Problems(std::string file) : file_(std::move(file)) {}
  [[noreturn]] void Fail(const std::string& what) const {
    throw RunnerError(file_ + ": " + what);
  }
  [[noreturn]] void Fail(const YAML::Node& at, const std::string& what) const {
    const YAML::Mark mark = at.Mark();
    Fail(mark.is_null() ? what : "line " + std::to_string(mark.line + 1) + ": " + what);
  }

 private:
  std::string file_;
};

std::string Scalar(const Problems& problems, const YAML::Node& value, const std::string& key) {
  if (!value.IsScalar()) problems.Fail(value, key + " must be a string");
  return value.Scalar();
}

// Relative paths are taken from the folder of the configuration file.
std::string Resolve(const std::string& file, const std::string& path) {
  const fs::path p(path);
  if (p.is_absolute()) return p.lexically_normal().string();
  return (fs::absolute(file).parent_path() / p).lexically_normal().string();
}

TlsServerConfig ReadTls(const Problems& problems, const YAML::Node& node,
                        const std::string& file) {
  if (!node.IsMap()) problems.Fail(node, "tls_server_config must be a mapping");
  TlsServerConfig tls;
  std::string client_auth = "NoClientCert";
  for (const auto& entry : node) {
    const std::string key = Scalar(problems, entry.first, "a key");
    const std::string where = "tls_server_config: " + key;
    if (key == "cert_file") {
      tls.cert_file = Resolve(file, Scalar(problems, entry.second, where));
    } else if (key == "key_file") {
      tls.key_file = Resolve(file, Scalar(problems, entry.second, where));
    } else if (key == "client_ca_file") {
      tls.client_ca_file = Resolve(file, Scalar(problems, entry.second, where));
    } else if (key == "client_auth_type") {
      client_auth = Scalar(problems, entry.second, where);
    } else if (key == "min_version") {
      const std::string version = Scalar(problems, entry.second, where);
      if (version != "TLS12" && version != "TLS13") {
        problems.Fail(entry.second,
                      "tls_server_config: min_version '" + version + "' is not TLS12 or TLS13");
      }
      tls.tls13_only = version == "TLS13";
    } else {
      problems.Fail(entry.first, "tls_server_config: unknown key '" + key +
                                     "' (known: cert_file, key_file, client_ca_file, "
                                     "client_auth_type, min_version)");
    }
  }
  if (tls.cert_file.empty()) problems.Fail("tls_server_config: cert_file is missing");
  if (tls.key_file.empty()) problems.Fail("tls_server_config: key_file is missing");
  if (client_auth == "NoClientCert") {
    tls.client_auth = TlsServerConfig::ClientAuth::kNone;
  } else if (client_auth == "VerifyClientCertIfGiven") {
    tls.client_auth = TlsServerConfig::ClientAuth::kVerifyIfGiven;
  } else if (client_auth == "RequireAndVerifyClientCert") {
    tls.client_auth = TlsServerConfig::ClientAuth::kRequireAndVerify;
  } else {
    problems.Fail("tls_server_config: client_auth_type '" + client_auth +
                  "' is not NoClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert");
  }
  if (tls.client_auth != TlsServerConfig::ClientAuth::kNone && tls.client_ca_file.empty()) {
    problems.Fail("tls_server_config: client_auth_type " + client_auth +
                  " needs client_ca_file, the CA that signs the client certificates");
  }
  return tls;
}

// "0.21 s", "3.5 min", "35 h", "2.7 days", "120 days".
std::string ShowSeconds(double seconds) {
  const auto number = [](double v) {
    if (v >= 10) return std::to_string(std::llround(v));
    std::ostringstream out;
    out.precision(2);
    out << v;
    return out.str();
  };
  if (seconds < 60) return number(seconds) + " s";
  if (seconds < 3600) return number(seconds / 60) + " min";
  if (seconds < 2 * 86400) return number(seconds / 3600) + " h";
  return number(seconds / 86400) + " days";
}

// Why a hash of `cost` is refused, with what a check costs here: one check
// at the limit is timed (once per run, and only for a file that needs it).
std::string OverCostReason(const std::string& user, int cost) {
  static const double at_limit = metrics_http::TimeOneCheck(kMaxBcryptCost);
  const double at_cost = at_limit * std::ldexp(1.0, cost - kMaxBcryptCost);
  return "basic_auth_users: the hash of '" + user + "' has bcrypt cost " + std::to_string(cost) +
         ", over the limit of " + std::to_string(kMaxBcryptCost) + ": one check at cost " +
         std::to_string(kMaxBcryptCost) + " takes " + ShowSeconds(at_limit) +
         " on this machine, so one at " + std::to_string(cost) + " would take about " +
         ShowSeconds(at_cost) + " while other logins wait; make the hash again with a cost of " +
         std::to_string(kMaxBcryptCost) + " or less (htpasswd -nBC 10 " + user + ")";
}

std::map<std::string, std::string> ReadUsers(const Problems& problems, const YAML::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) problems.Fail(node, "basic_auth_users must be a mapping of user to hash");
  std::map<std::string, std::string> users;
  std::map<std::string, YAML::Mark> listed;
  for (const auto& entry : node) {
    const std::string user = Scalar(problems, entry.first, "a user name");
    if (user.empty() || user.find(':') != std::string::npos) {
      problems.Fail(entry.first, "basic_auth_users: '" + user +
                                     "' cannot be a user name (empty, or with a colon)");
    }
    // YAML keeps both; the server would use one of them without a word.
    if (const auto first = listed.find(user); first != listed.end()) {
      problems.Fail("basic_auth_users: '" + user + "' is listed twice, on line " +
                    std::to_string(first->second.line + 1) + " and on line " +
                    std::to_string(entry.first.Mark().line + 1) + ": keep one of them");
    }
    listed.emplace(user, entry.first.Mark());
    const std::string hash = Scalar(problems, entry.second, "basic_auth_users: " + user);
    if (!IsBcryptHash(hash)) {
      problems.Fail(entry.second, "basic_auth_users: the password of '" + user +
                                      "' is not a bcrypt hash ($2a$, $2b$ or $2y$)");
    }
    if (BcryptCost(hash) > kMaxBcryptCost) {
      problems.Fail(entry.second, OverCostReason(user, BcryptCost(hash)));
    }
    users[user] = hash;
  }
  return users;
}

}  // namespace

bool IsBcryptHash(const std::string& hash) {
  static const char kAlphabet[] =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (hash.size() != 60 || hash.compare(0, 2, "$2") != 0 ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' ||
      hash[6] != '$') {
    return false;
  }
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = BcryptCost(hash);
  if (cost < 4 || cost > 31) return false;
  return hash.find_first_not_of(kAlphabet, 7) == std::string::npos;
}

int BcryptCost(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

WebConfig ReadWebConfig(const std::string& file) {
  const Problems problems(file);
  WebConfig config;
  config.file = file;
  if (std::FILE* f = std::fopen(file.c_str(), "r")) {
    std::fclose(f);
  } else {
    problems.Fail(std::string("cannot read it: ") + std::strerror(errno));
  }
  YAML::Node root;
  try {
    root = YAML::LoadFile(file);
  } catch (const YAML::Exception& e) {
    problems.Fail("line " + std::to_string(e.mark.line + 1) + ", column " +
                  std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  if (root.IsNull()) return config;  // an empty file: neither TLS nor users
  if (!root.IsMap()) {
    problems.Fail(root, "not a mapping with tls_server_config and basic_auth_users");
  }
  for (const auto& entry : root) {
    const std::string key = Scalar(problems, entry.first, "a key");
    if (key == "tls_server_config") {
      config.tls = ReadTls(problems, entry.second, file);
    } else if (key == "basic_auth_users") {
      config.users = ReadUsers(problems, entry.second);
    } else {
      problems.Fail(entry.first,
                    "unknown key '" + key + "' (known: tls_server_config, basic_auth_users)");
    }
  }
  return config;
}

}  // namespace zkm_host
