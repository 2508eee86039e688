// `zkm-host hash-password [--cost N]`: the bcrypt hash of a password for the
// basic_auth_users of a web configuration file, made with libcrypt, so that
// no other package is needed.
#pragma once

#include <ostream>

#include "http/web_config.h"

namespace kelvor::http {

inline constexpr int kDefaultBcryptCost = 10;
inline constexpr int kMinBcryptCost = 4;  // the lowest bcrypt knows

struct HashPasswordOptions {
  int cost = kDefaultBcryptCost;  // kMinBcryptCost .. kMaxBcryptCost
};

// Reads the password from `input` (a descriptor): from a terminal without
// echo, prompted on `err` and asked twice; otherwise its first line. Prints
// the hash on `out` and gives 0, or says what is wrong on `err` and gives 1.
int HashPasswordCommand(const HashPasswordOptions& options, int input, std::ostream& out,
                        std::ostream& err);

}  // namespace kelvor::http
