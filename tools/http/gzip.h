#pragma once

#include <string>

namespace kelvor::http {

// A gzip stream (RFC 1952) of `data`, as a Content-Encoding: gzip body.
// Throws std::bad_alloc when zlib has no memory for it.
std::string Gzip(const std::string& data);

}  // namespace kelvor::http
