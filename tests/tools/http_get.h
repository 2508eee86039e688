// A plain HTTP/1.1 GET to a server on this machine, for tests that talk to
// zkm-host's metrics endpoint and to Prometheus.
#pragma once

#include <chrono>
#include <string>

namespace kelvor::testing {

struct HttpResponse {
  int status = 0;  // 0: no answer; `error` says why
  std::string content_type;
  std::string body;
  std::string error;
};

// GET http://127.0.0.1:PORT/TARGET; gives up after `limit`.
HttpResponse HttpGet(int port, const std::string& target,
                     std::chrono::seconds limit = std::chrono::seconds(10));

// A query parameter value, percent-encoded.
std::string UrlEncode(const std::string& text);

}  // namespace kelvor::testing
