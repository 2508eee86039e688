// The metrics server's password checks. bcrypt is slow by design, so the
// checks run on a thread of their own, one at a time, and are taken in turn
// from each client address: a client that floods the server with wrong
// passwords waits behind its own checks, while any other client's check
// waits for the one in progress at most.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "http/basic_auth.h"

namespace kelvor::http {

class Verifier {
 public:
  using Done = std::function<void(BasicAuth::Credentials credentials, bool passed)>;

  // `done` handlers run on `io`'s thread.
  explicit Verifier(boost::asio::io_context& io);
  // Answers nothing from now on and drops the checks not begun. The check in
  // progress, if any, is not waited for: it ends on its thread, whose
  // result goes nowhere, so a stop never waits for bcrypt.
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Checks `credentials` against `users` in `client`'s turn, then calls
  // done(credentials, passed) on the server's thread. On the server's thread.
  void Check(const boost::asio::ip::address& client, std::shared_ptr<const BasicAuth> users,
             BasicAuth::Credentials credentials, Done done);

 private:
  struct Queue;
  void Finish(std::uint64_t id, BasicAuth::Credentials credentials, bool passed);

  boost::asio::io_context& io_;
  std::shared_ptr<Queue> queue_;  // shared with the checking thread
  // Who waits for which check; on the server's thread only.
  std::map<std::uint64_t, Done> waiting_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kelvor::http
