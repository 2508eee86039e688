/*
 * Reads what the metrics server needs from a received request: its target's path, whether it takes
 * gzip, the status for a read that failed, and Basic credentials. Each function works only on the
 * bytes or Beast fields it is given. ParseBasicAuthorization decodes through DecodeBase64 and
 * wipes its decoded copy, just as UserPassword's destructor wipes the password it keeps.
 */
#include "http/request.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/beast/http/error.hpp>

namespace kelvor::http {

namespace {

namespace http = boost::beast::http;

// Strips only spaces and tabs, the whitespace HTTP allows around list items and parameters.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Strings of different lengths never match; otherwise it compares byte by byte after tolower on
  // unsigned char, so ASCII letters match in any case.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A character's index in the standard base64 alphabet, or -1 for anything else, '=' included.
int Base64Value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

}  // namespace

void LimitRequest(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
}

std::string_view PathOf(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return target;  // asterisk or authority form
    target.remove_prefix(scheme_end + 3);
    const auto path = target.find_first_of("/?#");
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
    if (target.empty() || target.front() != '/') return "/";
  }
  return target.substr(0, target.find_first_of("?#"));
}

bool AcceptsGzip(const http::fields& fields) {
  // A gzip or x-gzip entry outranks *: "gzip;q=0, *" gives false, "*" alone gives true, and no
  // header gives false.
  std::optional<bool> gzip;
  bool any = false;
  const auto range = fields.equal_range(http::field::accept_encoding);
  for (auto field = range.first; field != range.second; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      const auto semicolon = item.find(';');
      const std::string_view coding = Trim(item.substr(0, semicolon));
      double weight = 1;
      if (semicolon != std::string_view::npos) {
        const std::string_view param = Trim(item.substr(semicolon + 1));
        // "q=" needs at least one character after it. A weight strtod cannot read gives 0, which
        // counts as a refusal.
        if (param.size() > 2 && EqualNoCase(param.substr(0, 2), "q=")) {
          weight = std::strtod(std::string(param.substr(2)).c_str(), nullptr);
        }
      }
      // A later entry for the same coding overrides an earlier one, even across separate header
      // fields.
      if (EqualNoCase(coding, "gzip") || EqualNoCase(coding, "x-gzip")) gzip = weight > 0;
      if (coding == "*") any = weight > 0;
    }
  }
  return gzip.value_or(any);
}

bool EndsInHttpVersion(std::string_view received) {
  const std::string_view line = received.substr(0, received.find("\r\n"));
  // With no space, rfind gives npos and npos + 1 wraps to 0, so the version is the whole line. The
  // two-space test below then fails. "GET / HTTP/2.0" passes.
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.find(' ') != line.rfind(' ') && version.size() == 8 &&
         version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

int StatusForReadError(const boost::beast::error_code& ec, std::string_view received) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::body_limit) return 413;
  // A bad_version whose version is well formed, like HTTP/2.0, gets 505. A malformed one falls
  // through to 400.
  if (ec == http::error::bad_version && EndsInHttpVersion(received)) return 505;
  if (ec == http::error::bad_line_ending || ec == http::error::bad_method ||
      ec == http::error::bad_target || ec == http::error::bad_version ||
      ec == http::error::bad_field || ec == http::error::bad_value ||
      ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding ||
      ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
      ec == http::error::bad_obs_fold) {
    return 400;
  }
  // Any other error, such as the peer leaving or a timeout, leaves nobody to answer.
  return 0;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  unsigned int bits = 0;
  int count = 0;
  // Each character adds 6 bits, and a byte is emitted whenever 8 are held. Leftover bits are
  // dropped. "QQ==" → 12 bits → one byte 'A'.
  for (const char ch : text) {
    const int v = Base64Value(ch);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<unsigned int>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return true;
}

UserPassword::~UserPassword() { OPENSSL_cleanse(password.data(), password.size()); }

std::optional<UserPassword> ParseBasicAuthorization(std::string_view authorization) {
  const auto space = authorization.find(' ');
  // The scheme must end at the first space. "Basic" matches in any case.
  if (space == std::string_view::npos || !EqualNoCase(authorization.substr(0, space), "Basic")) {
    return std::nullopt;
  }
  std::string decoded;
  std::optional<UserPassword> given;
  if (DecodeBase64(Trim(authorization.substr(space + 1)), decoded)) {
    const auto colon = decoded.find(':');
    if (colon != std::string::npos) {
      // Splits at the first colon, so the password keeps any later colons. Bad base64 or no colon
      // gives nullopt.
      given.emplace();
      given->user.assign(decoded, 0, colon);
      given->password.assign(decoded, colon + 1);
    }
  }
  // decoded also holds the password, so it is wiped on every path before returning.
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return given;
}

}  // namespace kelvor::http
