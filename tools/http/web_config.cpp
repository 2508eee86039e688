/*
 * Reads the web configuration file into a WebConfig and stops at the first problem with a
 * RunnerError that names the file and, where yaml-cpp gives a mark, the line. ReadWebConfig first
 * checks that the file opens and parses, then refuses any key given twice, then hands each
 * top-level section to its reader: ReadTls with ReadProtocolKey and ReadClientAuth, ReadHttp with
 * ReadHeaders and Settable, and ReadUsers. All readers share one Problems for their messages and
 * read values through Scalar, ReadBool and ReadNames. Checks that tie two keys together run after
 * a section's loop, so the order of keys in the file does not matter.
 */
#include "http/web_config.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <strings.h>

#include <yaml-cpp/yaml.h>

#include "common/errors.h"
#include "common/yaml_keys.h"
#include "http/basic_auth.h"
#include "http/tls_names.h"

namespace kelvor::http {

using common::RunnerError;

namespace {

namespace fs = std::filesystem;

// The messages of one file: "FILE: ..." and, where the YAML says, its line.
class Problems {
 public:
  explicit Problems(std::string file) : file_(std::move(file)) {}
  [[noreturn]] void Fail(const std::string& what) const {
    throw RunnerError(file_ + ": " + what);
  }
  // yaml-cpp counts lines from 0, hence the +1. A node with a null mark, such as one yaml-cpp
  // built rather than parsed, gives the message without a line.
  [[noreturn]] void Fail(const YAML::Node& at, const std::string& what) const {
    const YAML::Mark mark = at.Mark();
    Fail(mark.is_null() ? what : "line " + std::to_string(mark.line + 1) + ": " + what);
  }

 private:
  std::string file_;
};

// Lists and mappings are refused, so a caller always gets text. `key` names the setting in the
// message.
std::string Scalar(const Problems& problems, const YAML::Node& value, const std::string& key) {
  if (!value.IsScalar()) problems.Fail(value, key + " must be a string");
  return value.Scalar();
}

// Relative paths are taken from the folder of the configuration file.
std::string Resolve(const std::string& file, const std::string& path) {
  // lexically_normal folds "." and "..": a config at etc/web.yml with cert_file ../certs/a.crt
  // gives <cwd>/certs/a.crt. Nothing here looks at the disk.
  const fs::path p(path);
  if (p.is_absolute()) return p.lexically_normal().string();
  return (fs::absolute(file).parent_path() / p).lexically_normal().string();
}

// A list of names, each checked by `named`, which fails naming the entry.
template <class Named>
void ReadNames(const Problems& problems, const YAML::Node& value, const std::string& where,
               const Named& named) {
  // A key with no value leaves the list empty, so the OpenSSL defaults stay in force.
  if (value.IsNull()) return;
  if (!value.IsSequence()) problems.Fail(value, where + " must be a list");
  // An entry that is not a string fails in Scalar before `named` sees it.
  for (const auto& item : value) named(item, Scalar(problems, item, where));
}

int ReadVersion(const Problems& problems, const YAML::Node& value, const std::string& where) {
  const std::string name = Scalar(problems, value, where);
  const auto version = TlsVersionNamed(name);
  if (!version) {
    problems.Fail(value, where + " '" + name + "' is not one of " + KnownVersions());
  }
  return *version;
}

bool ReadBool(const Problems& problems, const YAML::Node& value, const std::string& where) {
  bool result = false;
  // Only the boolean spellings yaml-cpp's own conversion accepts pass; a list or mapping is
  // refused before decoding.
  if (!value.IsScalar() || !YAML::convert<bool>::decode(value, result)) {
    problems.Fail(value, where + " must be true or false");
  }
  return result;
}

// The keys of tls_server_config that choose the protocol: versions, cipher
// suites, curves. False for a key that is none of them.
bool ReadProtocolKey(const Problems& problems, const std::string& key, const YAML::Node& value,
                     TlsServerConfig& tls) {
  const std::string where = "tls_server_config: " + key;
  if (key == "min_version") {
    tls.min_version = ReadVersion(problems, value, where);
  } else if (key == "max_version") {
    tls.max_version = ReadVersion(problems, value, where);
  } else if (key == "cipher_suites") {
    ReadNames(problems, value, where, [&](const YAML::Node& item, const std::string& name) {
      const CipherSuite suite = CipherSuiteNamed(name);
      if (!suite.known) {
        problems.Fail(item, where + ": '" + name +
                                "' is not a cipher suite name of the format (such as "
                                "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256)");
      }
      // A suite the format knows but that has no OpenSSL name here passes the check and adds
      // nothing to the list.
      if (!suite.openssl.empty()) tls.ciphers.push_back(suite.openssl);
    });
  } else if (key == "curve_preferences") {
    ReadNames(problems, value, where, [&](const YAML::Node& item, const std::string& name) {
      const auto group = CurveNamed(name);
      if (!group) {
        problems.Fail(item, where + ": '" + name + "' is not one of " + KnownCurves());
      }
      // Duplicates are kept as given, in file order.
      tls.groups.push_back(*group);
    });
  } else if (key == "prefer_server_cipher_suites") {
    tls.prefer_server_ciphers = ReadBool(problems, value, where);
  } else {
    // Lets ReadTls report the unknown key, with the full list of known keys.
    return false;
  }
  return true;
}

TlsServerConfig::ClientAuth ReadClientAuth(const Problems& problems, const TlsServerConfig& tls,
                                           const std::string& client_auth) {
  using ClientAuth = TlsServerConfig::ClientAuth;
  ClientAuth result = ClientAuth::kNone;
  if (client_auth == "NoClientCert") {
    result = ClientAuth::kNone;
  } else if (client_auth == "VerifyClientCertIfGiven") {
    result = ClientAuth::kVerifyIfGiven;
  } else if (client_auth == "RequireAndVerifyClientCert") {
    result = ClientAuth::kRequireAndVerify;
  } else {
    // The match is exact, so case counts: "noclientcert" is refused.
    problems.Fail("tls_server_config: client_auth_type '" + client_auth +
                  "' is not NoClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert");
  }
  // Run once the whole section has been read, because client_ca_file may come after
  // client_auth_type in the file.
  if (result != ClientAuth::kNone && tls.client_ca_file.empty()) {
    problems.Fail("tls_server_config: client_auth_type " + client_auth +
                  " needs client_ca_file, the CA that signs the client certificates");
  }
  return result;
}

TlsServerConfig ReadTls(const Problems& problems, const YAML::Node& node,
                        const std::string& file) {
  if (!node.IsMap()) problems.Fail(node, "tls_server_config must be a mapping");
  TlsServerConfig tls;
  // Kept as text and turned into the enum after the loop, by ReadClientAuth, so that its check
  // sees client_ca_file wherever that key sits.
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
    } else if (!ReadProtocolKey(problems, key, entry.second, tls)) {
      problems.Fail(entry.first, "tls_server_config: unknown key '" + key +
                                     "' (known: cert_file, key_file, client_ca_file, "
                                     "client_auth_type, min_version, max_version, "
                                     "cipher_suites, curve_preferences, "
                                     "prefer_server_cipher_suites)");
    }
  }
  // Both are required. The loop alone cannot tell a missing key, since any value it reads is
  // resolved to a non-empty absolute path.
  if (tls.cert_file.empty()) problems.Fail("tls_server_config: cert_file is missing");
  if (tls.key_file.empty()) problems.Fail("tls_server_config: key_file is missing");
  // Compared after the loop so either key may come first. A missing key keeps its default, 0x0303
  // or 0x0304, so min_version TLS13 alone passes, while max_version TLS12 with the default minimum
  // passes too.
  if (tls.min_version > tls.max_version) {
    problems.Fail("tls_server_config: min_version " + TlsVersionName(tls.min_version) +
                  " is above max_version " + TlsVersionName(tls.max_version) +
                  ": no client could connect");
  }
  tls.client_auth = ReadClientAuth(problems, tls, client_auth);
  return tls;
}

enum class Setting { kRefused, kBadValue, kAllowed };

// Whether the format lets `header: value` be set; `header` is given the
// format's spelling. The format matches names as it spells them; here any
// case is taken, as HTTP does.
Setting Settable(std::string& header, const std::string& value) {
  // strcasecmp compares ASCII letters without regard to case, as HTTP header names are matched.
  const auto same = [](const std::string& a, const char* b) {
    return ::strcasecmp(a.c_str(), b) == 0;
  };
  for (const char* name : kSettableHeaders) {
    if (!same(header, name)) continue;
    // The file's spelling is replaced with the format's. Later comparisons and the duplicate check
    // then see "x-frame-options" and "X-Frame-Options" as one header.
    header = name;
    bool allowed = true;
    if (header == "X-Content-Type-Options") allowed = same(value, "nosniff");
    // Example: "x-frame-options: DENY" becomes X-Frame-Options and passes as deny. "allow-from"
    // gives kBadValue.
    if (header == "X-Frame-Options") allowed = same(value, "deny") || same(value, "sameorigin");
    return allowed ? Setting::kAllowed : Setting::kBadValue;
  }
  return Setting::kRefused;
}

std::string SettableList() {
  std::string text;
  // Gives "Strict-Transport-Security, X-Content-Type-Options, ..." with no leading separator.
  for (const char* name : kSettableHeaders) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

std::vector<std::pair<std::string, std::string>> ReadHeaders(const Problems& problems,
                                                             const YAML::Node& node) {
  const std::string where = "http_server_config: headers";
  // A headers key with no value sets no headers.
  if (node.IsNull()) return {};
  if (!node.IsMap()) problems.Fail(node, where + " must be a mapping of header to value");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& entry : node) {
    std::string name = Scalar(problems, entry.first, "a header name");
    const std::string value = Scalar(problems, entry.second, where + ": " + name);
    // The length of 3 keeps the NUL, which a plain literal would end at. A CR or LF in a value
    // would split the header in the answer.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      problems.Fail(entry.second, where + ": the value of " + name +
                                      " spans lines: give it on one line");
    }
    // The file's own spelling is kept for the refusal message, because Settable rewrites `name`
    // only when it matches.
    const std::string given = name;
    const Setting setting = Settable(name, value);
    for (const auto& earlier : headers) {
      // Refused names are left out of the duplicate check, since the switch below fails on them
      // anyway.
      if (setting != Setting::kRefused && earlier.first == name) {
        problems.Fail(entry.first, where + ": " + name + " is given twice: keep one");
      }
    }
    switch (setting) {
      // Fail never returns, so neither failing case falls through to kAllowed.
      case Setting::kRefused:
        problems.Fail(entry.first, where + ": '" + given +
                                       "' cannot be set: the format allows only " +
                                       SettableList());
      case Setting::kBadValue:
        problems.Fail(entry.second, where + ": " + name + ": '" + value +
                                        "' is not allowed (X-Content-Type-Options: nosniff; "
                                        "X-Frame-Options: deny or sameorigin)");
      case Setting::kAllowed:
        break;
    }
    headers.emplace_back(name, value);
  }
  return headers;
}

void ReadHttp(const Problems& problems, const YAML::Node& node, WebConfig& config) {
  if (node.IsNull()) return;
  if (!node.IsMap()) problems.Fail(node, "http_server_config must be a mapping");
  for (const auto& entry : node) {
    const std::string key = Scalar(problems, entry.first, "a key");
    if (key == "headers") {
      config.headers = ReadHeaders(problems, entry.second);
    } else if (key == "http2") {
      // The server speaks HTTP/1.1 only, which every scraper takes.
      ReadBool(problems, entry.second, "http_server_config: http2");
    } else {
      problems.Fail(entry.first, "http_server_config: unknown key '" + key +
                                     "' (known: headers, http2)");
    }
  }
}

// "0.21 s", "3.5 min", "35 h", "2.7 days", "120 days".
std::string ShowSeconds(double seconds) {
  const auto number = [](double v) {
    // At 10 or more the value is rounded to a whole number: 35.4 h gives "35 h".
    if (v >= 10) return std::to_string(std::llround(v));
    std::ostringstream out;
    // Two significant digits: 0.2134 gives "0.21", 3.46 gives "3.5".
    out.precision(2);
    out << v;
    return out.str();
  };
  if (seconds < 60) return number(seconds) + " s";
  if (seconds < 3600) return number(seconds / 60) + " min";
  // Hours are used up to two days, so 47 h stays in hours and 49 h becomes "2 days".
  if (seconds < 2 * 86400) return number(seconds / 3600) + " h";
  return number(seconds / 86400) + " days";
}

// Why a hash of `cost` is refused, with what a check costs here: one check
// at the limit is timed (once per run, and only for a file that needs it).
std::string OverCostReason(const std::string& user, int cost) {
  // A static local, so the timing runs once, on the first over-cost hash of the run, and later
  // calls reuse it.
  static const double at_limit = TimeOneCheck(kMaxBcryptCost);
  // Each step of cost doubles the time, so the factor is 2^(cost − limit). Cost 14 with 0.2 s at
  // the limit gives 0.8 s.
  const double at_cost = at_limit * std::ldexp(1.0, cost - kMaxBcryptCost);
  return "basic_auth_users: the hash of '" + user + "' has bcrypt cost " + std::to_string(cost) +
         ", over the limit of " + std::to_string(kMaxBcryptCost) + ": one check at cost " +
         std::to_string(kMaxBcryptCost) + " takes " + ShowSeconds(at_limit) +
         " on this machine, so one at " + std::to_string(cost) + " would take about " +
         ShowSeconds(at_cost) + " while other logins wait; make the hash again with a cost of " +
         std::to_string(kMaxBcryptCost) + " or less (zkm-host hash-password --cost 10)";
}

// A key given twice, at any depth, is refused before anything is read
// (common/yaml_keys.h): the second basic_auth_users of a file, empty, would
// serve everyone.
void CheckEachKeyOnce(const Problems& problems, const YAML::Node& root) {
  const auto twice = common::FindYamlKeyTwice(root);
  if (!twice) return;
  std::string where;
  for (const std::string& part : twice->where) {
    // Parts that begin with '[' are left out of the path, so the message names only the mapping
    // keys above the duplicate.
    if (part.front() != '[') where += part + ": ";
  }
  problems.Fail(where + "'" + twice->key + "' is given twice, on line " +
                std::to_string(twice->first_line) + " and on line " +
                std::to_string(twice->second_line) + ": keep one of them");
}

std::map<std::string, std::string> ReadUsers(const Problems& problems, const YAML::Node& key,
                                             const YAML::Node& node) {
  // Given, it guards the server: empty, it must not open it.
  if (node.IsNull() || (node.IsMap() && node.size() == 0)) {
    problems.Fail(key, "basic_auth_users lists no user: list one at least, or leave the key "
                        "out of the file to serve without passwords");
  }
  if (!node.IsMap()) problems.Fail(node, "basic_auth_users must be a mapping of user to hash");
  std::map<std::string, std::string> users;
  for (const auto& entry : node) {
    const std::string user = Scalar(problems, entry.first, "a user name");
    // HTTP basic auth splits user and password at the first colon, so a name that holds one could
    // never match.
    if (user.empty() || user.find(':') != std::string::npos) {
      problems.Fail(entry.first, "basic_auth_users: '" + user +
                                     "' cannot be a user name (empty, or with a colon)");
    }
    const std::string hash = Scalar(problems, entry.second, "basic_auth_users: " + user);
    if (!IsBcryptHash(hash)) {
      problems.Fail(entry.second, "basic_auth_users: the password of '" + user +
                                      "' is not a bcrypt hash ($2a$, $2b$ or $2y$)");
    }
    // Run only after IsBcryptHash, whose format check BcryptCost relies on.
    if (BcryptCost(hash) > kMaxBcryptCost) {
      problems.Fail(entry.second, OverCostReason(user, BcryptCost(hash)));
    }
    // A user listed twice cannot reach this point, because CheckEachKeyOnce already failed on the
    // repeated key.
    users[user] = hash;
  }
  return users;
}

}  // namespace

bool IsBcryptHash(const std::string& hash) {
  static const char kAlphabet[] =
      "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 60 characters: "$2y$10$" is 7, and the salt and hash make up the other 53.
  if (hash.size() != 60 || hash.compare(0, 2, "$2") != 0 ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$' ||
      hash[6] != '$') {
    return false;
  }
  // The first digit is limited to 0–3 and the second to 0–9, so "$2a$4x" fails here before any
  // arithmetic.
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  const int cost = BcryptCost(hash);
  // With 04–31 allowed, "$2b$03$" and "$2b$32$" are refused.
  if (cost < 4 || cost > 31) return false;
  // The search starts after the prefix, so every one of the 53 characters must come from the
  // bcrypt alphabet.
  return hash.find_first_not_of(kAlphabet, 7) == std::string::npos;
}

// Reads positions 4 and 5 with no checks of its own: "$2y$10$..." gives 1*10 + 0 = 10.
int BcryptCost(const std::string& hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

WebConfig ReadWebConfig(const std::string& file) {
  const Problems problems(file);
  WebConfig config;
  config.file = file;
  // The file is only opened and closed at once here. A missing or unreadable file then fails with
  // the system's reason (strerror) instead of a parse error.
  if (std::FILE* f = std::fopen(file.c_str(), "r")) {
    std::fclose(f);
  } else {
    problems.Fail(std::string("cannot read it: ") + std::strerror(errno));
  }
  YAML::Node root;
  try {
    root = YAML::LoadFile(file);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's line and column start at 0; both are shown from 1.
    problems.Fail("line " + std::to_string(e.mark.line + 1) + ", column " +
                  std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  // An empty file, or one holding only comments, gives a config with no TLS, no users and no
  // headers.
  if (root.IsNull()) return config;  // an empty file: neither TLS nor users
  if (!root.IsMap()) {
    problems.Fail(root, "not a mapping with tls_server_config, http_server_config and "
                        "basic_auth_users");
  }
  // Checked before any section is read, so no part of a file with a duplicate key is applied.
  CheckEachKeyOnce(problems, root);
  for (const auto& entry : root) {
    const std::string key = Scalar(problems, entry.first, "a key");
    if (key == "tls_server_config") {
      config.tls = ReadTls(problems, entry.second, file);
    } else if (key == "basic_auth_users") {
      config.users = ReadUsers(problems, entry.first, entry.second);
    } else if (key == "http_server_config") {
      ReadHttp(problems, entry.second, config);
    } else {
      problems.Fail(entry.first, "unknown key '" + key +
                                     "' (known: tls_server_config, http_server_config, "
                                     "basic_auth_users)");
    }
  }
  return config;
}

}  // namespace kelvor::http
