// The metrics server's reading of requests and making of answers, as pure
// functions: requests go through Beast's parser with the server's limits, the
// answers are checked byte for byte, with no socket. The server end to end
// (connections, TLS, the cap) is in metrics_http_test and metrics_tls_test.
#include <zlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "http/answer.h"
#include "http/basic_auth.h"
#include "http/request.h"
#include "http/server.h"

namespace kelvor::http {
namespace {

namespace http = boost::beast::http;

// What the server's parser makes of `bytes`, received whole: the request,
// or the error that ends the connection.
struct Parsed {
  // Set only when the parser finished without an error; otherwise it stays a default Request.
  Request request;
  // The first error from put or put_eof. It is empty only when the parser reached is_done, so a
  // test can read a failure straight from it.
  boost::beast::error_code ec;
};

// Feeds `bytes` to a parser set up as the server sets up its own, as if the whole input had
// arrived at once. Bytes past the end of a complete message are left unread.
Parsed Parse(std::string_view bytes) {
  RequestParser parser;
  // The server's header and body limits apply here too, so the 431 and 413 cases below are
  // rejected by the same parser the server uses.
  LimitRequest(parser);
  // Eager lets a single put run on from the header into the body, instead of stopping once the
  // header is done.
  parser.eager(true);
  Parsed parsed;
  // Stops at the first error or at a complete message. Each turn hands over whatever input put has
  // not taken yet.
  while (!parsed.ec && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), parsed.ec);
    bytes.remove_prefix(used);
    // need_more is not a failure: the parser just wants bytes it has not seen.
    if (parsed.ec == http::error::need_more) {
      parsed.ec = {};
      // If put took nothing, all the input has been given and nothing more will come, so put_eof
      // stands for the client closing. That ends a body read until close, or turns a cut-off
      // request, as in ClientLeftMidRequest, into an error instead of looping forever.
      if (used == 0) parser.put_eof(parsed.ec);
    }
  }
  // The request is released only on success, so a failed parse never hands a half-built request to
  // AnswerTo.
  if (!parsed.ec) parsed.request = parser.release();
  return parsed;
}

// A minimal GET with a Host field. Each line of `fields` brings its own CRLF, and the blank line
// is added here; for example, Get("/m", "A: b\r\n") gives "GET /m HTTP/1.1\r\nHost: x\r\nA:
// b\r\n\r\n".
std::string Get(const std::string& target, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

// Inflates a gzip stream in one call. Window bits 15 + 16 make zlib take the gzip wrapper only.
// Anything that is not gzip, or that inflates past 64 KiB, yields a marker text that can never
// equal kPage.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::bad_alloc();
  // inflateEnd runs on every way out, the early return included.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &inflateEnd);
  std::string out(64 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) return "(not a gzip stream)";
  // total_out is how many bytes inflate wrote, so the buffer is cut to exactly the inflated page.
  out.resize(z.total_out);
  return out;
}

// ---- what a request asks for ----

TEST(RequestTarget, PathLeavesOutQueryFragmentAndAbsoluteFormsAuthority) {
  // PathOf drops the query and the fragment, and drops the scheme and authority of an absolute
  // form; an absolute form with no path gives "/". The asterisk form, the authority form and a
  // bare word come back as they are.
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"/metrics", "/metrics"},
      {"/metrics?x=1&y", "/metrics"},
      {"/metrics#top", "/metrics"},
      {"/?x", "/"},
      {"", ""},
      {"http://127.0.0.1:9900/metrics", "/metrics"},
      {"https://host/metrics?x=/y", "/metrics"},
      {"http://host/other/metrics", "/other/metrics"},
      {"http://127.0.0.1:9900", "/"},
      {"http://host?x=/metrics", "/"},
      {"http://host#/metrics", "/"},
      {"*", "*"},
      {"host:9900", "host:9900"},
      {"metrics", "metrics"},
  };
  for (const auto& [target, path] : cases) {
    EXPECT_EQ(PathOf(target), path) << "target '" << target << "'";
  }
}

TEST(RequestGzip, AcceptEncodingTakesGzipByNameAndWeightOrByStar) {
  // Each field is inserted on its own, so several Accept-Encoding lines are tested as separate
  // fields, not as one joined list.
  struct Case {
    std::vector<std::string> fields;  // one Accept-Encoding field each
    bool gzip;
  };
  // Any spelling of a zero weight refuses gzip, while an unknown parameter such as level leaves
  // the weight at 1. An explicit gzip entry outweighs "*" whichever comes first, and across fields
  // the later gzip entry wins.
  const std::vector<Case> cases{
      {{}, false},
      {{"gzip"}, true},
      {{"GZIP"}, true},
      {{"x-gzip"}, true},
      {{"gzipx"}, false},
      {{"identity"}, false},
      {{""}, false},
      {{"deflate, gzip"}, true},
      {{"  gzip  ,deflate"}, true},
      {{"gzip;q=0.5"}, true},
      {{"gzip ; Q=0.001"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip;q=0.000"}, false},
      {{"gzip;level=9"}, true},  // not a weight: 1
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"*, gzip;q=0"}, false},
      {{"gzip;q=0, *"}, false},
      {{"identity", "gzip"}, true},
      {{"gzip", "gzip;q=0"}, false},  // the last word on gzip counts
  };
  for (const Case& c : cases) {
    http::fields fields;
    std::string shown;
    for (const std::string& value : c.fields) {
      fields.insert(http::field::accept_encoding, value);
      // Brackets make an empty value visible in the failure message.
      shown += "[" + value + "]";
    }
    EXPECT_EQ(AcceptsGzip(fields), c.gzip) << "Accept-Encoding " << shown;
  }
}

// ---- requests that cannot be read ----

TEST(RequestReadError, EachFaultGetsItsStatusThroughTheServersParser) {
  // A status of 0 means the connection is closed with no answer at all.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // The 17 KiB padding is past the 16 KB header limit that the 431 answer names, and a 20000-byte
  // body is past the body limit, which gives 413.
  const std::vector<Case> cases{
      {"HeaderOver16KB", Get("/metrics", "X-Padding: " + std::string(17 * 1024, 'a') + "\r\n"),
       431},
      {"BodyOverTheLimit",
       "POST /metrics HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'), 413},
      {"Http2", "GET /metrics HTTP/2.0\r\n\r\n", 505},
      {"Http12", "GET /metrics HTTP/1.2\r\n\r\n", 505},
      {"Http09", "GET /metrics HTTP/0.9\r\n\r\n", 505},
      {"VersionWithATail", "GET /metrics HTTP/1.1x\r\n\r\n", 400},
      {"VersionNotDigits", "GET /metrics HTTP/a.b\r\n\r\n", 400},
      {"LowerCaseVersion", "GET /metrics http/1.1\r\n\r\n", 400},
      {"NoVersion", "GET /metrics\r\n\r\n", 400},
      {"EmptyTarget", "GET  HTTP/1.1\r\n\r\n", 400},
      {"NoRequestLine", "GARBAGE\r\n\r\n", 400},
      {"BadField", "GET /metrics HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"ConflictingContentLengths",
       "GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400},
      {"ContentLengthNotANumber", "GET /metrics HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"TwoTransferEncodings",
       "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"ClientLeftMidRequest", "GET /metrics HTTP/1.1\r\nHost:", 0},
  };
  for (const Case& c : cases) {
    // Each case must first be rejected by the parser; only then is its error mapped to a status.
    const Parsed parsed = Parse(c.bytes);
    ASSERT_TRUE(parsed.ec) << c.name << ": the parser took it";
    // The raw bytes go along with the error so the version in the request line can be inspected;
    // that is how an unsupported version gets 505 while a malformed one gets 400.
    EXPECT_EQ(StatusForReadError(parsed.ec, c.bytes), c.status)
        << c.name << " (" << parsed.ec.message() << ")";
  }
  // What the parser takes, it takes with these limits.
  EXPECT_FALSE(Parse(Get("/metrics", "X-Padding: " + std::string(15 * 1024, 'a') + "\r\n")).ec);
  // HTTP/1.0 is read even without a Host field.
  EXPECT_FALSE(Parse("GET /metrics HTTP/1.0\r\n\r\n").ec);
}

TEST(RequestReadError, ErrorsOfTheConnectionGetNoAnswer) {
  // A header that fills the read buffer is 431 even when no bytes are given.
  EXPECT_EQ(StatusForReadError(http::error::buffer_overflow, ""), 431);
  for (const boost::beast::error_code ec :
       {boost::beast::error_code(http::error::end_of_stream),
        boost::beast::error_code(boost::asio::error::operation_aborted),
        boost::beast::error_code(boost::asio::error::connection_reset),
        boost::beast::error_code(boost::asio::error::eof)}) {
    // Errors of the connection itself map to 0 even though these bytes hold an HTTP/2.0 request
    // line, so the error decides before the bytes are looked at.
    EXPECT_EQ(StatusForReadError(ec, "GET /metrics HTTP/2.0\r\n"), 0) << ec.message();
  }
}

TEST(RequestReadError, OnlyAVersionOfHttpsSyntaxEndsTheRequestLine) {
  // True only for a method, a target, then "HTTP/" with a single digit, a dot and a single digit.
  // A two-digit major, a tail after the version, a comma, "HTTPS" or a missing target all give
  // false.
  const std::vector<std::pair<std::string_view, bool>> cases{
      {"GET / HTTP/2.0\r\nHost: x\r\n", true},
      {"GET / HTTP/9.9", true},  // the line need not have ended yet
      {"GET / HTTP/10.0\r\n", false},
      {"GET / HTTP/1.1x\r\n", false},
      {"GET / HTTP/1,1\r\n", false},
      {"GET / HTTPS/1.1\r\n", false},
      {"GET HTTP/2.0\r\n", false},  // no target
      {"HTTP/2.0\r\n", false},
      {"", false},
  };
  for (const auto& [received, ends] : cases) {
    EXPECT_EQ(EndsInHttpVersion(received), ends) << "'" << received << "'";
  }
}

// ---- basic auth ----

std::string Base64(std::string_view bytes) {
  // The standard base64 alphabet with '+' and '/', not the URL-safe one, which is why "YW-j" and
  // "YW_j" are rejected below.
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of up to three bytes makes four characters, and the missing bytes become '='. For
  // example, "a" (0x61) gives v = 0x610000, so (v >> 18) is 24, giving 'Y', and (v >> 12) & 63 is
  // 16, giving 'Q': the result is "YQ==".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned int v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The round trip covers lengths 0 to 4 and all 256 byte values, each both with its padding and
// with the '=' stripped.
TEST(BasicAuthorization, Base64DecodesEveryByteWithOrWithoutPadding) {
  // Bytes 0 through 255 in order, so every value, NUL included, passes through the decoder.
  const std::string all_bytes = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
  }();
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"),
                                   std::string("abc"), std::string("abcd"), all_bytes}) {
    std::string padded;
    std::string bare;
    std::string encoded = Base64(bytes);
    EXPECT_TRUE(DecodeBase64(encoded, padded)) << encoded;
    EXPECT_EQ(padded, bytes) << encoded;
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    EXPECT_TRUE(DecodeBase64(encoded, bare)) << encoded;
    EXPECT_EQ(bare, bytes) << encoded;
  }
  // These are rejected: a space inside, a trailing newline, URL-safe characters, characters
  // outside the alphabet, and data after padding.
  for (const std::string_view bad : {"YW Jj", "YWJj\n", "YW-j", "YW_j", "!!!!", "YQ=a"}) {
    std::string out;
    EXPECT_FALSE(DecodeBase64(bad, out)) << "'" << bad << "'";
  }
}

TEST(BasicAuthorization, TheHeaderGivesUserAndPasswordOnlyWhenWellFormed) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> given;
  };
  using Given = std::pair<std::string, std::string>;
  // "alice:right" is 11 bytes, so its encoding has 16 characters ending in one '='. The substr
  // case below removes that '=' to check that padding is optional.
  const std::string alice = Base64("alice:right");
  // The scheme is matched in any case, must be followed by at least one space, and trailing spaces
  // are dropped. The password runs from the first colon to the end, and NUL bytes are kept. A tab,
  // a leading space or no separator at all gives nothing.
  const std::vector<Case> cases{
      {"Basic " + alice, Given{"alice", "right"}},
      {"basic " + alice, Given{"alice", "right"}},
      {"BASIC " + alice, Given{"alice", "right"}},
      {"Basic    " + alice + "  ", Given{"alice", "right"}},
      {"Basic " + alice.substr(0, alice.find('=')), Given{"alice", "right"}},
      {"Basic " + Base64("alice:ri:ght:"), Given{"alice", "ri:ght:"}},
      {"Basic " + Base64("alice:"), Given{"alice", ""}},
      {"Basic " + Base64(":right"), Given{"", "right"}},
      {"Basic " + Base64(std::string("al\0ce:r\0ght", 11)),
       Given{std::string("al\0ce", 5), std::string("r\0ght", 5)}},
      {"Basic " + Base64("alice"), std::nullopt},  // no colon
      {"Basic ", std::nullopt},
      {"Basic !!!!", std::nullopt},
      {"Basic " + alice + "!", std::nullopt},
      {"Basic\t" + alice, std::nullopt},
      {"Basic", std::nullopt},
      {"Basic" + alice, std::nullopt},
      {"Bearer " + alice, std::nullopt},
      {" Basic " + alice, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<UserPassword> given = ParseBasicAuthorization(c.header);
    ASSERT_EQ(given.has_value(), c.given.has_value()) << "'" << c.header << "'";
    if (given) {
      EXPECT_EQ(given->user, c.given->first) << "'" << c.header << "'";
      EXPECT_EQ(given->password, c.given->second) << "'" << c.header << "'";
    }
  }
}

using Users = std::map<std::string, std::string>;

// bcrypt of "right", cost 4.
constexpr char kRightHash[] = "$2y$04$e2jZPz9lqXwBhHeRWvy38uzBxtv1kLwdJp/xKSNoQOtJU1rgVfATa";

std::string Header(const std::string& user, const std::string& password) {
  return "Basic " + Base64(user + ":" + password);
}

TEST(BasicAuthCheck, OnlyAKnownUserWithItsPasswordPasses) {
  // Both users share one bcrypt hash, so each one passes only with the password that hash was made
  // from.
  const BasicAuth auth(Users{{"alice", kRightHash}, {"bob", kRightHash}});
  ASSERT_TRUE(auth.enabled());
  // With no users, enabled() is false.
  EXPECT_FALSE(BasicAuth(Users{}).enabled());
  struct Case {
    std::string user;
    std::string password;
    bool passes;
  };
  // Every header here is well formed, so Parse must succeed and only Verify decides. User and
  // password are both case-sensitive, a trailing space counts, and unknown or empty users fail.
  for (const Case& c : {Case{"alice", "right", true}, Case{"bob", "right", true},
                        Case{"alice", "wrong", false}, Case{"alice", "Right", false},
                        Case{"alice", "right ", false}, Case{"Alice", "right", false},
                        Case{"carol", "right", false}, Case{"", "right", false}}) {
    const auto credentials = auth.Parse(Header(c.user, c.password));
    ASSERT_TRUE(credentials) << c.user;
    EXPECT_EQ(auth.Verify(*credentials), c.passes) << c.user << ":" << c.password;
  }
}

TEST(BasicAuthCheck, WhatPassedIsRememberedByUserAndPasswordTogether) {
  BasicAuth auth(Users{{"alice", kRightHash}});
  const auto right = auth.Parse(Header("alice", "right"));
  ASSERT_TRUE(right);
  // Parsing alone remembers nothing; only Remember adds credentials.
  EXPECT_FALSE(auth.Remembered(*right));
  auth.Remember(*right);
  EXPECT_TRUE(auth.Remembered(*auth.Parse(Header("alice", "right"))));
  // Another spelling of the header that decodes to the same user and password is remembered too.
  EXPECT_TRUE(auth.Remembered(*auth.Parse("basic  " + Base64("alice:right"))));
  // The same characters split otherwise are other credentials.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"alicer", "ight"}, {"alic", "eright"}, {"alice", "righ"}, {"bob", "right"}}) {
    // "alicer" with "ight" joins to the same characters as "alice" with "right", so the digest
    // must keep user and password apart, not just hash their concatenation.
    EXPECT_FALSE(auth.Remembered(*auth.Parse(Header(user, password)))) << user << ":" << password;
  }
  // Another server's digests are under another key.
  BasicAuth other(Users{{"alice", kRightHash}});
  // Two BasicAuth objects with the same users still give different digests for the same
  // credentials.
  EXPECT_NE(other.Parse(Header("alice", "right"))->digest, right->digest);
}

TEST(BasicAuthCheck, AFloodOfCredentialsForgetsAllAtOnceAndStaysBounded) {
  BasicAuth auth(Users{{"alice", kRightHash}});
  auth.Remember(*auth.Parse(Header("alice", "right")));
  // Together with the first Remember, this fills the set to exactly kRememberedLimit entries, and
  // all of them are still remembered.
  for (std::size_t i = 1; i < BasicAuth::kRememberedLimit; ++i) {
    auth.Remember(*auth.Parse(Header("alice", "made-up " + std::to_string(i))));
  }
  EXPECT_TRUE(auth.Remembered(*auth.Parse(Header("alice", "right"))));
  const auto last = auth.Parse(Header("alice", "one too many"));
  // One past the limit clears the whole set and keeps only the newest entry, so the set never
  // grows beyond the limit.
  auth.Remember(*last);
  EXPECT_TRUE(auth.Remembered(*last));
  EXPECT_FALSE(auth.Remembered(*auth.Parse(Header("alice", "right"))));
  EXPECT_FALSE(auth.Remembered(*auth.Parse(Header("alice", "made-up 1"))));
}

// ---- answers ----

constexpr char kPage[] =
    "# TYPE kelvor_up gauge\nkelvor_up{device=\"1\"} 1\nkelvor_up{device=\"2\"} 1\n";

// The pages a connection asked for.
struct Pages {
  // Starts with the text of kPage and no gzip copy; AnswerTo fills in gzip the first time a scrape
  // takes it.
  std::shared_ptr<Page> page = std::make_shared<Page>(Page{kPage, std::nullopt});
  // Counts how many times the page callback was called, that is, how many renders an answer asked
  // for.
  int asked = 0;
  // The callback hands out the same shared page every time, so answers can be checked for sharing
  // its bytes.
  std::function<std::shared_ptr<Page>()> Current() {
    return [this] {
      ++asked;
      return page;
    };
  }
};

// Rebuilds the bytes on the wire. The body is the shared page copy when there is one, else the
// answer's own text. A HEAD answer gets a Content-Length for that body but no body.
std::string Whole(const Answer& answer, bool keep_alive_10 = false) {
  const std::string& body = answer.body != nullptr ? *answer.body : answer.text;
  return ResponseHead(answer, body.size(), keep_alive_10) + (answer.head ? "" : body);
}

// Length is the decimal byte count, as it appears in Content-Length.
std::string Length(std::string_view s) { return std::to_string(s.size()); }

// A connection within the cap and its client's share.
const Connection kServed{false, 40, false, 10, "127.0.0.1"};

TEST(Answers, EachRequestGetsItsAnswerByteForByte) {
  // The blank line that ends the header is left off, so a case can add a Connection field before
  // it.
  const std::string page_head =
      "HTTP/1.1 200 OK\r\nServer: zkm-host\r\n"
      "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
      "Content-Length: " + Length(kPage) + "\r\nVary: Accept-Encoding\r\n";
  // Builds a plain-text answer from its status, any extra fields and its body, the way error
  // answers look.
  const auto text = [](const std::string& status, const std::string& fields,
                       const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nServer: zkm-host\r\nContent-Type: text/plain; " +
           "charset=utf-8\r\nContent-Length: " + Length(body) + "\r\n" + fields + "\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    bool renders;
  };
  const std::vector<Case> cases{
      {"Get", Get("/metrics"), page_head + "\r\n" + kPage, true},
      {"QueryAndAbsoluteForm", Get("http://h:1/metrics?x"), page_head + "\r\n" + kPage, true},
      {"Head", "HEAD /metrics HTTP/1.1\r\n\r\n", page_head + "\r\n", true},
      {"ConnectionClose", Get("/metrics", "Connection: close\r\n"),
       page_head + "Connection: close\r\n\r\n" + kPage, true},
      {"Http10", "GET /metrics HTTP/1.0\r\n\r\n",
       page_head + "Connection: close\r\n\r\n" + kPage, true},
      {"Http10KeepAlive", "GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       page_head + "Connection: keep-alive\r\n\r\n" + kPage, true},
      {"OtherPath", Get("/index.html"),
       text("404 Not Found", "", "zkm-host serves its metrics at /metrics\n"), false},
      {"OtherMethod", "DELETE /metrics HTTP/1.1\r\n\r\n",
       text("405 Method Not Allowed", "Allow: GET, HEAD\r\n",
            "zkm-host answers GET and HEAD /metrics only\n"),
       false},
      {"PostWithABody", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       text("405 Method Not Allowed", "Allow: GET, HEAD\r\n",
            "zkm-host answers GET and HEAD /metrics only\n"),
       false},
      {"TwoContentLengths",
       "GET /metrics HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       text("400 Bad Request", "Connection: close\r\n",
            "zkm-host: the request has more than one Content-Length\n"),
       false},
      // A body whose end is not known: closed, never read as a next request.
      {"ChunkedThenIdentity",
       "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\nGET /x "
       "HTTP/1.1\r\n\r\n",
       text("400 Bad Request", "Connection: close\r\n",
            "zkm-host: the request's Transfer-Encoding is neither absent nor chunked alone\n"),
       false},
      // The length of the body it would have, and no body.
      {"HeadOfAPathNotServed", "HEAD /index.html HTTP/1.1\r\n\r\n",
       text("404 Not Found", "", "zkm-host serves its metrics at /metrics\n")
           .substr(0, text("404 Not Found", "", "zkm-host serves its metrics at /metrics\n")
                              .rfind("\r\n\r\n") + 4),
       false},
      {"LoneChunked",
       "GET /metrics HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       page_head + "\r\n" + kPage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = Parse(c.request);
    ASSERT_FALSE(parsed.ec) << parsed.ec.message();
    Pages pages;
    const Answer answer = AnswerTo(parsed.request, kServed, pages.Current());
    // Keep-alive is passed on only for an HTTP/1.0 request that is not closed; that is what puts
    // "Connection: keep-alive" into the Http10KeepAlive answer.
    EXPECT_EQ(Whole(answer, parsed.request.version() == 10 && !answer.close), c.answer);
    // A page answer renders exactly once, and an error answer never does.
    EXPECT_EQ(pages.asked, c.renders ? 1 : 0);
  }
}

// A client's share is counted by its IPv4 address, or by the /64 of its IPv6
// address; an IPv4 client on an IPv6 listener is its IPv4 address.
TEST(Answers, AClientIsItsIpv4AddressOrItsIpv6Slash64) {
  const struct {
    const char* peer;
    const char* client;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    // The /64 prefix of an IPv6 peer counts as one client. For example, ::1 becomes ::/64, and an
    // IPv4-mapped address is shown as plain IPv4.
    EXPECT_EQ(ShowClient(ClientOf(boost::asio::ip::make_address(c.peer))), c.client) << c.peer;
  }
}

// Past the cap, or past the client's share of it: every request is 503
// and closes, with no page rendered.
TEST(Answers, PastTheCapEveryRequestIs503AndCloses) {
  struct Refused {
    Connection connection;
    std::string body;
  };
  // The first refusal is for the whole cap of 7, the second for one client holding its share of 2.
  // Each body names these numbers from the Connection.
  const std::vector<Refused> refusals{
      {Connection{true, 7, false, 2, "192.0.2.7"},
       "zkm-host serves 7 metrics connections at most, and every one of them is being "
       "answered; try again shortly\n"},
      {Connection{false, 7, true, 2, "2001:db8:1:2::/64"},
       "zkm-host serves 7 metrics connections at most, 2 of them to one client address, and "
       "2001:db8:1:2::/64 holds its 2; close one of them or try again later\n"},
  };
  for (const Refused& refused : refusals) {
    // The refusal does not depend on path or method: a served path, another path and another
    // method all get the same 503.
    for (const std::string& request :
         {Get("/metrics"), Get("/"), std::string("DELETE /metrics HTTP/1.1\r\n\r\n")}) {
      Pages pages;
      const Answer answer =
          AnswerTo(Parse(request).request, refused.connection, pages.Current());
      EXPECT_EQ(Whole(answer),
                "HTTP/1.1 503 Service Unavailable\r\nServer: zkm-host\r\n"
                "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    Length(refused.body) + "\r\nConnection: close\r\n\r\n" + refused.body)
          << request;
      EXPECT_EQ(pages.asked, 0);
    }
  }
}

TEST(Answers, GzipIsMadeOnceAPageAndSharedByTheScrapesThatTakeIt) {
  Pages pages;
  const Request plain = Parse(Get("/metrics")).request;
  const Request gzip = Parse(Get("/metrics", "Accept-Encoding: deflate, gzip\r\n")).request;
  const Request head = Parse("HEAD /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n").request;

  // The first gzip scrape makes the compressed copy, stores it in the page, and points its body at
  // it.
  const Answer first = AnswerTo(gzip, kServed, pages.Current());
  ASSERT_TRUE(pages.page->gzip);
  ASSERT_EQ(first.body, &*pages.page->gzip);
  EXPECT_EQ(Gunzip(*first.body), kPage);
  const std::string head_fields = "Vary: Accept-Encoding\r\nContent-Encoding: gzip\r\n\r\n";
  EXPECT_EQ(ResponseHead(first, first.body->size(), false),
            "HTTP/1.1 200 OK\r\nServer: zkm-host\r\n"
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: " + Length(*first.body) + "\r\n" + head_fields);

  // The first answer is still being sent from the gzip copy while the next
  // scrapes come: they take that copy, not one made again in its place.
  const char* sending = first.body->data();
  // The stored copy must not be rebuilt while the first answer is still being sent from it;
  // comparing the data pointer checks this.
  const Answer again = AnswerTo(gzip, kServed, pages.Current());
  EXPECT_EQ(first.body->data(), sending);
  const Answer heads = AnswerTo(head, kServed, pages.Current());
  EXPECT_EQ(again.body, first.body);
  // A HEAD request that accepts gzip points at the same copy, so its Content-Length matches what a
  // GET would send.
  EXPECT_EQ(heads.body, first.body);
  EXPECT_TRUE(heads.head);
  // A scrape without gzip points at the page's text, not at a copy of it.
  EXPECT_EQ(AnswerTo(plain, kServed, pages.Current()).body, &pages.page->text);
  // Four owners: pages.page plus first, again and heads. The plain answer was a temporary and is
  // already gone.
  EXPECT_EQ(pages.page.use_count(), 4);  // the three answers that point into it
}

TEST(Answers, ErrorsAndRefusalsSayWhatWentWrong) {
  const auto expect = [](const Answer& answer, const std::string& status,
                         const std::string& fields, const std::string& body) {
    EXPECT_EQ(Whole(answer), "HTTP/1.1 " + status +
                                 "\r\nServer: zkm-host\r\nContent-Type: text/plain; "
                                 "charset=utf-8\r\nContent-Length: " +
                                 Length(body) + "\r\n" + fields + "\r\n" + body);
  };
  // Every unreadable request closes the connection, since what follows it on the wire cannot be
  // trusted to be a request.
  expect(UnreadableAnswer(400), "400 Bad Request", "Connection: close\r\n",
         "zkm-host: the request is not HTTP/1.1 it can read\n");
  expect(UnreadableAnswer(413), "413 Payload Too Large", "Connection: close\r\n",
         "zkm-host: a scrape request has no body\n");
  expect(UnreadableAnswer(431), "431 Request Header Fields Too Large", "Connection: close\r\n",
         "zkm-host: the request header is over 16 KB\n");
  expect(UnreadableAnswer(505), "505 HTTP Version Not Supported", "Connection: close\r\n",
         "zkm-host answers HTTP/1.0 and HTTP/1.1\n");
  const std::string need = "zkm-host: the metrics need a user name and password\n";
  const std::string challenge = "WWW-Authenticate: Basic realm=\"zkm-host\"\r\n";
  // 401 always carries the Basic challenge, and adds Connection: close only when asked to.
  expect(Unauthorized(/*close=*/false), "401 Unauthorized", challenge, need);
  expect(Unauthorized(/*close=*/true), "401 Unauthorized", challenge + "Connection: close\r\n",
         need);
}

}  // namespace
}  // namespace kelvor::http
