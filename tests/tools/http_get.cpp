#include "http_get.h"

#include <cctype>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kelvor::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// Asynchronous underneath: the stream's time limit applies to asynchronous
// operations only.
HttpResponse HttpGet(int port, const std::string& target, std::chrono::seconds limit) {
  HttpResponse result;
  net::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  beast::error_code error;

  stream.expires_after(limit);
  const net::ip::tcp::endpoint server(net::ip::make_address_v4("127.0.0.1"),
                                      static_cast<unsigned short>(port));
  stream.async_connect(server, [&](beast::error_code ec) {
    if (ec) {
      error = ec;
      return;
    }
    http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        error = ec;
        return;
      }
      http::async_read(stream, buffer, parser,
                       [&](beast::error_code ec, std::size_t) { error = ec; });
    });
  });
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
  return result;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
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
