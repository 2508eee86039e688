// One client connection of the metrics server.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace zkm_host::metrics_http {

class Server;

// Serves `socket`, just accepted, until the client or a deadline ends it:
// reads a request, writes its answer, and reads the next while the client
// keeps the connection alive. `over_cap`: the connection is past the cap,
// and every request of it is answered 503. `tls`: the server's context when
// the connection was accepted, which the connection keeps for as long as it
// lives; null for plain HTTP.
void StartSession(Server& server, bool over_cap, boost::asio::ip::tcp::socket socket,
                  std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace zkm_host::metrics_http
