/*
 * Walks the text one character at a time, decoding UTF-8 by hand, and returns the first fault it
 * finds: a malformed byte sequence, or a control, bidirectional or hidden character. A text with
 * none of these gives nothing.
 */
#include "common/text_fault.h"

#include <cstdio>

namespace kelvor::common {

std::optional<std::string> TextFault(const std::string& text) {
  char code[16];
  std::size_t position = 0;
  for (std::size_t i = 0; i < text.size();) {
    ++position;
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte sets the sequence length: 0xC3 has top bits 110, so 2; a continuation byte
    // such as 0x80, or 0xF8, gives 0 and is a fault.
    const int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    unsigned long c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    bool valid = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and what lies past U+10FFFF are not UTF-8.
    static const unsigned long kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below kLeast[2] = 0x80, so it is refused as overlong.
    if (valid && (c < kLeast[length] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)) {
      valid = false;
    }
    if (!valid) {
      // The fault names the lead byte of the bad sequence, not the continuation byte that failed.
      std::snprintf(code, sizeof code, "0x%02X", b);
      return std::string("is not UTF-8: the byte ") + code + " at character " +
             std::to_string(position);
    }
    // Where the character is, as the fault names it; only made for a fault:
    // a site file's texts are checked character by character at every start.
    const auto at = [&] {
      std::snprintf(code, sizeof code, "U+%04lX", c);
      return std::string(code) + " at character " + std::to_string(position);
    };
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return "holds a control character, " + at();
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      return "holds a bidirectional formatting character, " + at() +
             ", which changes the order in which the text is shown";
    }
    if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF) {
      return "holds a character that is not shown, " + at();
    }
    i += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

}  // namespace kelvor::common
