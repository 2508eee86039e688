#include "http/web_config.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/errors.h"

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

std::map<std::string, std::string> ReadUsers(const Problems& problems, const YAML::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsMap()) problems.Fail(node, "basic_auth_users must be a mapping of user to hash");
  std::map<std::string, std::string> users;
  for (const auto& entry : node) {
    const std::string user = Scalar(problems, entry.first, "a user name");
    if (user.empty() || user.find(':') != std::string::npos) {
      problems.Fail(entry.first, "basic_auth_users: '" + user +
                                     "' cannot be a user name (empty, or with a colon)");
    }
    const std::string hash = Scalar(problems, entry.second, "basic_auth_users: " + user);
    if (!IsBcryptHash(hash)) {
      problems.Fail(entry.second, "basic_auth_users: the password of '" + user +
                                      "' is not a bcrypt hash ($2a$, $2b$ or $2y$)");
    }
    users[user] = hash;
  }
  return users;
}

// OpenSSL's first queued error, as text; the queue is emptied.
std::string SslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Opens a file that must be readable, naming the key that gave it.
std::unique_ptr<std::FILE, int (*)(std::FILE*)> OpenPem(const Problems& problems,
                                                      const std::string& key,
                                                      const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    problems.Fail("tls_server_config: " + key + " " + path + ": " + std::strerror(errno));
  }
  return {f, &std::fclose};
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
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return hash.find_first_not_of(kAlphabet, 7) == std::string::npos;
}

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

void ConfigureTls(SSL_CTX* ctx, const WebConfig& config) {
  const Problems problems(config.file);
  const TlsServerConfig& tls = *config.tls;
  ERR_clear_error();

  // Read here first, so that a file that is not what its key says is named
  // as such, and a key that belongs to another certificate is caught.
  std::unique_ptr<X509, void (*)(X509*)> cert(
      PEM_read_X509(OpenPem(problems, "cert_file", tls.cert_file).get(), nullptr, nullptr,
                    nullptr),
      &X509_free);
  if (!cert) {
    problems.Fail("tls_server_config: cert_file " + tls.cert_file +
                  ": not a PEM certificate (" + SslError() + ")");
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(OpenPem(problems, "key_file", tls.key_file).get(), nullptr, nullptr,
                          nullptr),
      &EVP_PKEY_free);
  if (!key) {
    problems.Fail("tls_server_config: key_file " + tls.key_file +
                  ": not an unencrypted PEM private key (" + SslError() + ")");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    problems.Fail("tls_server_config: key_file " + tls.key_file +
                  " does not match cert_file " + tls.cert_file);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    problems.Fail("tls_server_config: cert_file " + tls.cert_file + ": " + SslError());
  }

  SSL_CTX_set_min_proto_version(ctx, tls.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Sessions resumed with a client certificate need to know whose they are.
  static const unsigned char kContext[] = "zkm-host metrics";
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);

  if (!tls.client_ca_file.empty()) {
    OpenPem(problems, "client_ca_file", tls.client_ca_file);
    if (SSL_CTX_load_verify_locations(ctx, tls.client_ca_file.c_str(), nullptr) != 1) {
      problems.Fail("tls_server_config: client_ca_file " + tls.client_ca_file + ": " +
                    SslError());
    }
    // The CAs the server names when it asks for a certificate.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.client_ca_file.c_str());
    if (names == nullptr) {
      problems.Fail("tls_server_config: client_ca_file " + tls.client_ca_file +
                    ": no certificate in it");
    }
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  switch (tls.client_auth) {
    case TlsServerConfig::ClientAuth::kNone:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      break;
    case TlsServerConfig::ClientAuth::kVerifyIfGiven:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      break;
    case TlsServerConfig::ClientAuth::kRequireAndVerify:
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
  // crypt_data is some 32 kB: on the heap, zeroed as crypt_r asks.
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  const bool match = result != nullptr && std::strlen(result) == hash.size() &&
                     CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

}  // namespace zkm_host
