/*
 * Checks Basic credentials against the configured bcrypt hashes and remembers the ones that
 * passed. Parse splits the header and digests the user and password under a random key made in the
 * constructor. A caller can use Remembered to look up that digest and skip Verify's bcrypt run,
 * and can use Remember to store the digest after a pass.
 */
#include "http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace kelvor::http {

BasicAuth::BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {
  // The key belongs to this object, so digests made by two BasicAuth objects never match each
  // other.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) throw std::bad_alloc();
}

std::optional<BasicAuth::Credentials> BasicAuth::Parse(std::string_view authorization) const {
  std::optional<UserPassword> given = ParseBasicAuthorization(authorization);
  if (!given) return std::nullopt;
  Credentials c{std::move(*given), {}};
  // key, user, NUL, password: the user name holds no NUL (it was one of
  // the configured names to pass at all).
  std::string keyed(reinterpret_cast<const char*>(key_.data()), key_.size());
  keyed += c.given.user;
  // The NUL separator keeps ("ab", "c") and ("a", "bc") from giving the same digest.
  keyed += '\0';
  keyed += c.given.password;
  unsigned int length = 0;
  EVP_Digest(keyed.data(), keyed.size(), c.digest.data(), &length, EVP_sha256(), nullptr);
  // The copy that holds the plain password is wiped as soon as it has been digested.
  OPENSSL_cleanse(keyed.data(), keyed.size());
  return c;
}

void BasicAuth::Remember(const Credentials& c) {
  // At 256 entries the whole set is dropped before the insert, which leaves one entry.
  if (remembered_.size() >= kRememberedLimit) remembered_.clear();
  remembered_.insert(c.digest);
}

bool BasicAuth::Verify(const Credentials& c) const {
  const auto user = users_.find(c.given.user);
  const bool known = user != users_.end();
  // For an unknown name, bcrypt runs against the first user's hash, so both paths cost one
  // crypt_r.
  const bool match =
      PasswordMatches(c.given.password, known ? user->second : users_.begin()->second);
  return known && match;
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
  // crypt_data is some 32 kB: on the heap, zeroed as crypt_r asks.
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  // The length is compared first because CRYPTO_memcmp reads hash.size() bytes of both strings. A
  // null result from crypt_r counts as no match.
  const bool match = result != nullptr && std::strlen(result) == hash.size() &&
                     CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

double TimeOneCheck(int cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2y$", static_cast<unsigned long>(cost), nullptr, 0, salt,
                       sizeof salt) == nullptr) {
    return 0;
  }
  const auto start = std::chrono::steady_clock::now();
  // The bare salt stands in as the hash, so crypt_r does the full work of `cost` and the match
  // result is ignored.
  PasswordMatches("a password to time", salt);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kelvor::http
