// What the metrics server reads from a request, as functions of the bytes and
// fields received: no socket, no state, so each can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kelvor::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A scrape request is a request line and a few headers.
inline constexpr std::uint32_t kHeaderLimit = 16 * 1024;
inline constexpr std::uint64_t kBodyLimit = 16 * 1024;
// What a connection buffers of a request at most.
inline constexpr std::size_t kReadBufferLimit = 64 * 1024;

// Sets the limits above on a parser about to read a request.
void LimitRequest(RequestParser& parser);

// The path of a request target in origin form (/metrics?x) or absolute
// form (http://host:9900/metrics), without query or fragment.
std::string_view PathOf(std::string_view target);

// Whether the Accept-Encoding fields (each a comma-separated list of
// codings, each with an optional ;q= weight) take gzip: named with a weight
// above 0, or not named while * is.
bool AcceptsGzip(const boost::beast::http::fields& fields);

// Whether the request line that `received` starts with ends in a version
// of HTTP's syntax (HTTP/d.d), which the parser refuses alike when it is not
// 1.0 or 1.1 and when it is malformed.
bool EndsInHttpVersion(std::string_view received);

// The status a request that could not be read gets before its connection
// closes; 0 when there is nobody to answer (the client went or timed out).
// `received` is what the connection had read of it.
int StatusForReadError(const boost::beast::error_code& ec, std::string_view received);

// Appends to `out` the bytes that base64 `text` (with or without its =
// padding) stands for; false when `text` holds a character outside the
// base64 alphabet.
bool DecodeBase64(std::string_view text, std::string& out);

// A user name and password as a client sent them. The password is wiped
// from memory with the object; copies are wiped alike (it declares no move,
// which could leave the characters behind in a string's own buffer).
struct UserPassword {
  std::string user;
  std::string password;
  ~UserPassword();
};

// The user and password of an Authorization header, when it holds them:
// "Basic" in any case, a space, and base64 of user:password (the password
// may hold colons, the user cannot).
std::optional<UserPassword> ParseBasicAuthorization(std::string_view authorization);

}  // namespace kelvor::http
