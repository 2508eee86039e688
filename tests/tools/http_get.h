// HTTP/1.1 GET to a server on this machine, plain or over TLS, for tests that
// talk to zkm-host's metrics endpoint and to Prometheus.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvor::testing {

struct HttpResponse {
  int status = 0;  // 0: no answer; `error` says why
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;
};

struct HttpOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // HTTPS when `ca_file` is set: the server's certificate must be signed by
  // it and name 127.0.0.1. With `cert_file` and `key_file`, the client shows
  // that certificate when asked.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool tls12_only = false;  // no TLS 1.3
  std::string from;         // the loopback address to connect from; any when empty
  std::chrono::seconds limit{10};
};

// GET http(s)://127.0.0.1:PORT/TARGET; gives up after options.limit.
HttpResponse HttpGet(int port, const std::string& target, const HttpOptions& options);
HttpResponse HttpGet(int port, const std::string& target,
                     std::chrono::seconds limit = std::chrono::seconds(10));

// A query parameter value, percent-encoded.
std::string UrlEncode(const std::string& text);

}  // namespace kelvor::testing
