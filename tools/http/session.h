// One client connection of the metrics server.
#pragma once

#include <memory>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace kelvor::http {

class Server;
enum class Refusal;

// Serves `socket`, just accepted, until the client or a deadline ends it:
// reads a request, writes its answer, and reads the next while the client
// keeps the connection alive. `client`: what the connection counts against
// (ClientOf its peer). `refusal`: why every request of it is answered 503,
// if it is (past the cap, or past its client's share). `tls`: the server's context when
// the connection was accepted, which the connection keeps for as long as it
// lives; null for plain HTTP. A plain HTTP request on a TLS connection is
// answered 400 in plain HTTP, saying to use https://.
void StartSession(Server& server, const boost::asio::ip::address& client, Refusal refusal,
                  boost::asio::ip::tcp::socket socket,
                  std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace kelvor::http
