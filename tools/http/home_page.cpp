/*
 * Builds the home page's HTML with the version escaped, and gives the hash-source form that a
 * Content-Security-Policy uses to allow an inline script.
 */
#include "http/home_page.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kelvor::http {

std::string EscapeHtml(const std::string& text) {
  std::string out;
  // The input size is reserved because escaping only grows the text: "a<b" becomes "a&lt;b".
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ScriptHashSource(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL cannot compute a SHA-256 digest");
  }
  // Base64 takes 4 bytes for every 3, rounded up, plus the NUL that EVP_EncodeBlock writes. For
  // SHA-256's 32 bytes that is 44 characters.
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), written) + "'";
}

std::string HomePage(const std::string& version) {
  // The version is escaped once and used in both the title and the text. It is the only part of
  // the page that comes from outside.
  const std::string shown = EscapeHtml(version);
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>zkm-host " + shown + "</title>\n"
         "<style>\n"
         "body { font-family: sans-serif; margin: 2em; max-width: 40em; }\n"
         "li { margin: 0.3em 0; }\n"
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<h1>zkm-host</h1>\n"
         "<p>Version " + shown + ": polls kelvor equipment over Modbus TCP.</p>\n"
         "<ul>\n"
         "<li><a href=\"/metrics\">/metrics</a>: the devices' metrics and the runner's own</li>\n"
         "<li><a href=\"/-/healthy\">/-/healthy</a>: 200 while the runner runs</li>\n"
         "<li><a href=\"/-/ready\">/-/ready</a>: 200 once every device is set up</li>\n"
         "</ul>\n"
         "</body>\n"
         "</html>\n";
}

}  // namespace kelvor::http
