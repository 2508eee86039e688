#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/errors.h"
#include "http/web_config.h"

namespace kelvor::http {

using common::RunnerError;

// TlsServerConfig numbers the versions as OpenSSL does.
static_assert(TLS1_VERSION == 0x0301 && TLS1_2_VERSION == 0x0303 && TLS1_3_VERSION == 0x0304);

namespace {

// The messages of the web configuration file: "FILE: tls_server_config: ...".
class Problems {
 public:
  explicit Problems(const std::string& file) : file_(file) {}
  [[noreturn]] void Fail(const std::string& what) const {
    throw RunnerError(file_ + ": tls_server_config: " + what);
  }

 private:
  const std::string& file_;
};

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
  if (f == nullptr) problems.Fail(key + " " + path + ": " + std::strerror(errno));
  return {f, &std::fclose};
}

// The certificate chain and its key. Both are read here first, so that a
// file that is not what its key says is named as such, and a key that
// belongs to another certificate is caught.
void UseCertificate(SSL_CTX* ctx, const Problems& problems, const TlsServerConfig& tls) {
  std::unique_ptr<X509, void (*)(X509*)> cert(
      PEM_read_X509(OpenPem(problems, "cert_file", tls.cert_file).get(), nullptr, nullptr,
                    nullptr),
      &X509_free);
  if (!cert) {
    problems.Fail("cert_file " + tls.cert_file + ": not a PEM certificate (" + SslError() + ")");
  }
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(OpenPem(problems, "key_file", tls.key_file).get(), nullptr, nullptr,
                          nullptr),
      &EVP_PKEY_free);
  if (!key) {
    problems.Fail("key_file " + tls.key_file + ": not an unencrypted PEM private key (" +
                  SslError() + ")");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    problems.Fail("key_file " + tls.key_file + " does not match cert_file " + tls.cert_file);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    problems.Fail("cert_file " + tls.cert_file + ": " + SslError());
  }
}

// Which client certificates are asked for, and the CAs that sign them.
void CheckClients(SSL_CTX* ctx, const Problems& problems, const TlsServerConfig& tls) {
  if (!tls.client_ca_file.empty()) {
    OpenPem(problems, "client_ca_file", tls.client_ca_file);
    if (SSL_CTX_load_verify_locations(ctx, tls.client_ca_file.c_str(), nullptr) != 1) {
      problems.Fail("client_ca_file " + tls.client_ca_file + ": " + SslError());
    }
    // The CAs the server names when it asks for a certificate.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.client_ca_file.c_str());
    if (names == nullptr) {
      problems.Fail("client_ca_file " + tls.client_ca_file + ": no certificate in it");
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

// Versions, cipher suites (TLS 1.2 and below: TLS 1.3 keeps OpenSSL's) and
// curves, in the file's order of preference.
void ChooseProtocol(SSL_CTX* ctx, const Problems& problems, const TlsServerConfig& tls) {
  SSL_CTX_set_min_proto_version(ctx, tls.min_version);
  SSL_CTX_set_max_proto_version(ctx, tls.max_version);
  const auto join = [](const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ":") + name;
    return list;
  };
  // OpenSSL skips the names it no longer offers (RC4, 3DES) and refuses
  // only a list of which it offers none.
  if (!tls.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, join(tls.ciphers).c_str()) != 1) {
    ERR_clear_error();
    problems.Fail("cipher_suites: this OpenSSL (" + std::string(OpenSSL_version(OPENSSL_VERSION)) +
                  ") offers none of them (" + join(tls.ciphers) +
                  "): list at least one it offers (openssl ciphers -v)");
  }
  if (!tls.groups.empty() && SSL_CTX_set1_groups_list(ctx, join(tls.groups).c_str()) != 1) {
    problems.Fail("curve_preferences: this OpenSSL cannot use " + join(tls.groups) + " (" +
                  SslError() + ")");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (tls.prefer_server_ciphers) {
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  } else {
    SSL_CTX_clear_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  }
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const WebConfig& config) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  const Problems problems(config.file);
  const TlsServerConfig& tls = *config.tls;
  ERR_clear_error();
  UseCertificate(ctx, problems, tls);
  ChooseProtocol(ctx, problems, tls);
  // Sessions resumed with a client certificate need to know whose they are.
  static const unsigned char kContext[] = "zkm-host metrics";
  SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1);
  CheckClients(ctx, problems, tls);
  return context;
}

}  // namespace kelvor::http
