// The TLS side of the metrics server: its OpenSSL context, as the
// tls_server_config of a web configuration file sets it.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "http/web_config.h"

namespace kelvor::http {

// A server context for `config.tls` (which must be set): certificate chain,
// key, client certificate checks, the TLS versions, cipher suites and curves. Throws
// RunnerError("FILE: what is wrong") when a file cannot be used.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const WebConfig& config);

}  // namespace kelvor::http
