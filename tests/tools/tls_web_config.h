// The openssl command the TLS tests make their certificates with, and a web
// configuration for a server behind TLS and basic auth, as the page tests
// need one: a self-signed certificate for 127.0.0.1 (server.crt, also the
// client's CA file) and its key, and the user alice with the password
// "open sesame", all written into a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "tools/basic_auth_client.h"

namespace kelvor::testing {

constexpr char kOpenssl[] = "/usr/bin/openssl";

// Whether the openssl command is there: without it a test that makes
// certificates fails, saying why, rather than failing further on.
inline ::testing::AssertionResult OpensslInstalled() {
  if (::access(kOpenssl, X_OK) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the openssl command is not installed";
}

}  // namespace kelvor::testing

// Writes server.key, server.crt and web.yml into `dir`; returns web.yml's path.
inline std::string WriteTlsBasicAuthConfig(const kelvor::testing::ScratchDir& dir) {
  kelvor::testing::ChildProcess openssl(
      {kelvor::testing::kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / "server.key", "-out",
       dir / "server.crt", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"},
      {false, dir / "openssl.out"}, dir / "openssl.err");
  if (openssl.Wait() != 0) {
    throw std::runtime_error("openssl req failed: " +
                             kelvor::testing::ReadFile(dir / "openssl.err"));
  }
  dir.Write("web.yml",
            "tls_server_config:\n"
            "  cert_file: server.crt\n"
            "  key_file: server.key\n"
            "basic_auth_users:\n"
            "  alice: '" + Bcrypt("open sesame", 4) + "'\n");
  return dir / "web.yml";
}
