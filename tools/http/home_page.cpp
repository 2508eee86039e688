#include "http/home_page.h"

namespace zkm_host::metrics_http {

std::string EscapeHtml(const std::string& text) {
  std::string out;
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

std::string HomePage(const std::string& version) {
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

}  // namespace zkm_host::metrics_http
