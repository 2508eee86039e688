// The page at / of the metrics port: who serves there and where to go. Whole
// in itself (no script, style sheet, font or image from elsewhere), so that
// it needs nothing but the port, and its answer carries a
// Content-Security-Policy that allows nothing more.
#pragma once

#include <string>
#include <string_view>

namespace kelvor::http {

inline constexpr char kHtmlType[] = "text/html; charset=utf-8";
inline constexpr char kHomePagePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'";

// The page of a runner of `version`.
std::string HomePage(const std::string& version);

// What a Content-Security-Policy names an inline script by, so that it runs
// and no other does: 'sha256-' and the base64 of the SHA-256 of its text.
std::string ScriptHashSource(std::string_view script);

// `text` with &, <, >, " and ' written as HTML's references.
std::string EscapeHtml(const std::string& text);

}  // namespace kelvor::http
