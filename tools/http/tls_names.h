// The names of the web configuration format (Go's crypto/tls names) for TLS
// versions, cipher suites and curves, and OpenSSL's for the same.
#pragma once

#include <optional>
#include <string>

namespace kelvor::http {

// "TLS10" .. "TLS13": OpenSSL's version number (0x0301 .. 0x0304).
std::optional<int> TlsVersionNamed(const std::string& name);
// The name TlsVersionNamed takes for `version`.
std::string TlsVersionName(int version);

// What a cipher suite name of the format stands for.
struct CipherSuite {
  std::string openssl;  // OpenSSL's name; empty for a TLS 1.3 suite
  bool known = false;
};
// TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 -> ECDHE-RSA-AES128-GCM-SHA256. The
// TLS 1.3 suites (TLS_AES_128_GCM_SHA256, ...) are known, with no OpenSSL
// name: the format takes them and leaves TLS 1.3 to its defaults.
CipherSuite CipherSuiteNamed(const std::string& name);

// CurveP256, CurveP384, CurveP521, X25519 -> OpenSSL's group name.
std::optional<std::string> CurveNamed(const std::string& name);

// The names each of the above knows, for messages: "A, B, C".
std::string KnownVersions();
std::string KnownCurves();

}  // namespace kelvor::http
