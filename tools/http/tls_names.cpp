/*
 * Maps the configuration format's names for TLS versions, cipher suites and curves to OpenSSL's by
 * a linear scan of constant tables, and joins the accepted names into comma-separated lists for
 * error messages. The lookups and lists follow table order: a version's position gives its number,
 * and matching is exact and case-sensitive.
 */
#include "http/tls_names.h"

#include <cstddef>
#include <string_view>

namespace kelvor::http {

namespace {

// One name in the format and its OpenSSL counterpart; an empty openssl marks a name the format
// accepts but that maps to nothing given to OpenSSL.
struct Pair {
  std::string_view format;
  std::string_view openssl;
};

// Every suite Go's crypto/tls lists, the insecure ones included, as the
// format accepts them; whether this OpenSSL still offers one (RC4, 3DES) is
// its own matter, checked when the context is made.
constexpr Pair kCipherSuites[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256"},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256"},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA"},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    // TLS 1.3: listed by the format, chosen by neither.
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
};

constexpr Pair kCurves[] = {
    {"CurveP256", "P-256"}, {"CurveP384", "P-384"}, {"CurveP521", "P-521"}, {"X25519", "X25519"}};

// Kept in version order: each name's index added to kFirstVersion gives its number, so TLS12 at
// index 2 becomes 0x0301 + 2 = 0x0303.
constexpr std::string_view kVersions[] = {"TLS10", "TLS11", "TLS12", "TLS13"};
constexpr int kFirstVersion = 0x0301;

// Joins the names with ", " in table order; the first name gets no separator because text is still
// empty, so three names give "A, B, C".
template <std::size_t N>
std::string Known(const std::string_view (&names)[N]) {
  std::string text;
  for (const auto name : names) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

}  // namespace

std::optional<int> TlsVersionNamed(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kVersions); ++i) {
    if (name == kVersions[i]) return kFirstVersion + static_cast<int>(i);
  }
  return std::nullopt;
}

// Inverse of TlsVersionNamed by indexing the table; only 0x0301 through 0x0304 fall inside it, so
// 0x0304 gives TLS13.
std::string TlsVersionName(int version) {
  return std::string(kVersions[version - kFirstVersion]);
}

// A name not in the table returns known false; a TLS 1.3 suite returns known true with an empty
// OpenSSL name, so callers must test known rather than the name.
CipherSuite CipherSuiteNamed(const std::string& name) {
  for (const Pair& suite : kCipherSuites) {
    if (name == suite.format) return {std::string(suite.openssl), true};
  }
  return {};
}

// An unknown curve yields nullopt; since matching is case-sensitive, curvep256 is not found.
std::optional<std::string> CurveNamed(const std::string& name) {
  for (const Pair& curve : kCurves) {
    if (name == curve.format) return std::string(curve.openssl);
  }
  return std::nullopt;
}

std::string KnownVersions() { return Known(kVersions); }

// The same joining as Known, over the format names of kCurves, giving "CurveP256, CurveP384,
// CurveP521, X25519".
std::string KnownCurves() {
  std::string text;
  for (const Pair& curve : kCurves) text += (text.empty() ? "" : ", ") + std::string(curve.format);
  return text;
}

}  // namespace kelvor::http
