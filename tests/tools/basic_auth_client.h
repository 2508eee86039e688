// The client's side of basic auth for the metrics tests: a bcrypt hash made
// with libcrypt, as htpasswd makes one, and the Authorization header value.
#pragma once

#include <crypt.h>

#include <memory>
#include <stdexcept>
#include <string>

inline std::string Bcrypt(const std::string& password, int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The "$2y$" prefix selects bcrypt; a null source of random bytes with zero length lets libcrypt
  // draw the salt's randomness itself.
  if (crypt_gensalt_rn("$2y$", cost, nullptr, 0, salt, sizeof salt) == nullptr) {
    throw std::runtime_error("crypt_gensalt_rn");
  }
  // crypt_data is large, so it lives on the heap.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  // A result starting with '*' is libcrypt's failure token, not a hash.
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_r");
  return hash;
}

inline std::string Basic(const std::string& user, const std::string& password) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  // Base64: each three input bytes become four characters, '=' standing for bytes past the end;
  // "ab" (0x61, 0x62) gives v = 0x616200 and "YWI=".
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return "Basic " + out;
}
