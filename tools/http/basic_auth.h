// Basic auth against bcrypt hashes. bcrypt takes tens of milliseconds by
// design, so the server never runs it on its own thread: a connection hands
// its credentials to a thread of their own and waits, the others are served
// on. A (user, password) that passed is remembered by a keyed SHA-256 of it,
// so a scraper pays bcrypt once, not at every scrape.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/request.h"

namespace kelvor::http {

class BasicAuth {
 public:
  using Digest = std::array<unsigned char, 32>;
  struct Credentials {
    UserPassword given;
    Digest digest{};
  };

  // (user, password) pairs that passed, remembered; forgotten all at once
  // when there are more, so a flood of made-up ones cannot grow the set.
  static constexpr std::size_t kRememberedLimit = 256;

  // `users`: name -> bcrypt hash; none turns basic auth off. Throws
  // std::bad_alloc when no random key can be had for the digests.
  explicit BasicAuth(std::map<std::string, std::string> users);
  bool enabled() const { return !users_.empty(); }

  // The user and password of an Authorization header, when it holds them,
  // with their digest under this object's key.
  std::optional<Credentials> Parse(std::string_view authorization) const;

  bool Remembered(const Credentials& c) const { return remembered_.count(c.digest) != 0; }
  void Remember(const Credentials& c);

  // bcrypt: on the verifying thread only. An unknown user costs the same
  // as a known one, so timing does not tell which names exist.
  bool Verify(const Credentials& c) const;

 private:
  const std::map<std::string, std::string> users_;
  Digest key_{};
  std::set<Digest> remembered_;
};

// Whether `password` is the one `hash` (a bcrypt hash) was made from; the
// hashes are compared in constant time. Slow by design: tens of milliseconds.
bool PasswordMatches(const std::string& password, const std::string& hash);

// The seconds one check of a bcrypt hash of `cost` takes on this machine,
// now: one check timed.
double TimeOneCheck(int cost);

}  // namespace kelvor::http
