#include "tools/http_get.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace kelvor::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;

namespace {

// Writes the request and reads the answer on a connected stream (plain, or
// TLS after its handshake), then calls done.
template <class Stream>
void Exchange(Stream& stream, http::request<http::empty_body>& request,
              beast::flat_buffer& buffer, http::response_parser<http::string_body>& parser,
              beast::error_code& error) {
  // The captured references stay valid only because HttpGet blocks in io.run() until this chain
  // has finished.
  http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
    if (ec) {
      error = ec;
      return;
    }
    http::async_read(stream, buffer, parser,
                     [&](beast::error_code ec, std::size_t) { error = ec; });
  });
}

}  // namespace

// Asynchronous underneath: the stream's time limit applies to asynchronous
// operations only.
HttpResponse HttpGet(int port, const std::string& target, const HttpOptions& options) {
  HttpResponse result;
  net::io_context io;
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : options.headers) request.set(name, value);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 64 MiB ends the read with an error instead of a truncated body.
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code error;
  const net::ip::tcp::endpoint server(net::ip::make_address_v4("127.0.0.1"),
                                      static_cast<unsigned short>(port));

  // Only one of plain and secure is built, and lowest points at its TCP layer, so binding, the
  // deadline and connecting are written once. tls is declared before secure, so it is destroyed
  // after it.
  std::optional<ssl::context> tls;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::tcp_stream* lowest = nullptr;
  // With no CA file, cert_file, key_file and tls12_only have no effect.
  if (options.ca_file.empty()) {
    lowest = &plain.emplace(io);
  } else {
    tls.emplace(ssl::context::tls_client);
    tls->load_verify_file(options.ca_file);
    tls->set_verify_mode(ssl::verify_peer);
    if (!options.cert_file.empty()) {
      tls->use_certificate_chain_file(options.cert_file);
      tls->use_private_key_file(options.key_file, ssl::context::pem);
    }
    if (options.tls12_only) SSL_CTX_set_max_proto_version(tls->native_handle(), TLS1_2_VERSION);
    secure.emplace(io, *tls);
    // The certificate must be for the address connected to.
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(secure->native_handle()), nullptr, 0);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(secure->native_handle()), "127.0.0.1");
    lowest = &beast::get_lowest_layer(*secure);
  }

  // The socket is opened and bound before connecting, with port 0 so the kernel picks the local
  // port. A failure here returns with status 0.
  if (!options.from.empty()) {
    beast::error_code bound;
    net::ip::tcp::socket& socket = lowest->socket();
    socket.open(net::ip::tcp::v4(), bound);
    if (!bound) socket.bind({net::ip::make_address_v4(options.from), 0}, bound);
    if (bound) {
      result.error = "cannot connect from " + options.from + ": " + bound.message();
      return result;
    }
  }
  // The deadline is set once, so it bounds connect, handshake, write and read together. If it
  // passes, the pending operation fails and its code lands in error.
  lowest->expires_after(options.limit);
  lowest->async_connect(server, [&](beast::error_code ec) {
    if (ec) {
      error = ec;
      return;
    }
    if (!secure) return Exchange(*plain, request, buffer, parser, error);
    secure->async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
      if (ec) {
        error = ec;
        return;
      }
      Exchange(*secure, request, buffer, parser, error);
    });
  });
  // Returns once no handler is left: after the read completes or after the first failure.
  io.run();
  if (error) {
    result.error = "GET " + target + " from 127.0.0.1:" + std::to_string(port) + ": " +
                   error.message();
    return result;
  }
  const auto& response = parser.get();
  result.status = static_cast<int>(response.result_int());
  result.content_type = std::string(response[http::field::content_type]);
  result.body = response.body();
  // Names are lower-cased so lookups ignore case; if a name repeats, the last value wins.
  for (const auto& field : response) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    result.headers[name] = std::string(field.value());
  }
  return result;
}

HttpResponse HttpGet(int port, const std::string& target, std::chrono::seconds limit) {
  HttpOptions options;
  options.limit = limit;
  return HttpGet(port, target, options);
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // Only letters, digits and -_.~ pass unchanged. Any other byte becomes % and two upper-case
    // hex digits, for example '/' (0x2F) becomes %2F.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kelvor::testing
