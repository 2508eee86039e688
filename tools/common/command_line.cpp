/*
 * Reads command-line arguments one at a time, parses bounded decimal numbers and lays out help
 * text. OptionReader::Next splits "--name=value", records each name before looking it up in the
 * table, and takes a value from the next argument when the spec needs one. Both number parsers
 * share ParseDigits, so signs and stray characters are refused the same way. HelpEntry and
 * HelpNote both end in Wrap, which fills words up to the layout width.
 */
#include "common/command_line.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace kelvor::common {

namespace {

// Any leading '-' counts, so "-5" given as an operand is read as an unknown option.
bool LooksLikeOption(std::string_view text) { return text.substr(0, 1) == "-"; }

// `text` from the end of `first` on, the lines after it from `indent` on,
// each word on the line it fits, a line ended at each '\n'.
std::string Wrap(std::string first, std::string_view text, std::size_t indent, std::size_t width) {
  std::string out;
  std::string line = std::move(first);
  for (;;) {
    const std::string_view paragraph = text.substr(0, text.find('\n'));
    // Spaces that start a line are kept: they indent it.
    const std::size_t lead = std::min(paragraph.find_first_not_of(' '), paragraph.size());
    line.append(lead, ' ');
    bool empty = true;
    for (std::size_t at = lead; at < paragraph.size();) {
      const std::size_t end = std::min(paragraph.find(' ', at), paragraph.size());
      const std::string_view word = paragraph.substr(at, end - at);
      // A word moves to a new line only when the line already holds one, so a word longer than the
      // width sits alone on an overlong line instead of looping.
      if (!empty && line.size() + 1 + word.size() > width) {
        out += line + "\n";
        line.assign(indent, ' ');
        empty = true;
      }
      if (!empty) line += ' ';
      line += word;
      empty = false;
      at = end + 1;
    }
    out += line + "\n";
    // With no '\n' left, this was the last paragraph; a text ending in '\n' still gets one more
    // line of indent spaces.
    if (paragraph.size() == text.size()) return out;
    text.remove_prefix(paragraph.size() + 1);
    line.assign(indent, ' ');
  }
}

// Whole-string decimal digits only; false for anything else or an overflow.
bool ParseDigits(std::string_view text, std::uint64_t& value) {
  const char* last = text.data() + text.size();
  // from_chars takes no '+', '-' or whitespace and reports an overflow as an error; end == last
  // refuses trailing characters.
  const auto [end, ec] = std::from_chars(text.data(), last, value);
  return !text.empty() && ec == std::errc() && end == last;
}

}  // namespace

UsageError Argument::Rejected(std::string_view context) const {
  const char* what = kind == Kind::kOperand ? "unexpected argument '" : "unrecognized option '";
  return UsageError(std::string(context) + what + std::string(text) + "'");
}

OptionReader::OptionReader(int argc, const char* const* argv, int first,
                           std::vector<OptionSpec> table, Repeats repeats)
    : argc_(argc), argv_(argv), next_(first), table_(std::move(table)), repeats_(repeats) {}

const OptionSpec* OptionReader::Find(std::string_view name) const {
  for (const OptionSpec& spec : table_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::optional<Argument> OptionReader::Next() {
  if (next_ >= argc_) return std::nullopt;
  Argument arg;
  arg.text = argv_[next_++];
  if (!LooksLikeOption(arg.text)) {
    arg.kind = Argument::Kind::kOperand;
    return arg;
  }
  arg.name = arg.text;
  std::optional<std::string_view> inline_value;
  // Only long options carry "=VALUE"; "-x=1" is a name of its own.
  if (arg.text.substr(0, 2) == "--") {
    if (const auto eq = arg.text.find('='); eq != std::string_view::npos) {
      arg.name = arg.text.substr(0, eq);
      inline_value = arg.text.substr(eq + 1);
    }
  }
  // A lone "-" is usually an operand meaning stdin; the program decides.
  if (arg.text != "-" && !given_.emplace(arg.name).second && repeats_ == Repeats::kRefused) {
    throw UsageError(std::string(arg.name) + ": given twice");
  }
  const OptionSpec* spec = Find(arg.name);
  if (spec == nullptr) {
    arg.kind = Argument::Kind::kUnknownOption;
    return arg;
  }
  arg.kind = Argument::Kind::kOption;
  if (spec->takes_value) {
    if (inline_value) {
      arg.value = *inline_value;
    } else if (next_ < argc_) {
      arg.value = argv_[next_++];
    } else {
      throw UsageError(std::string(arg.name) + ": needs a value");
    }
  } else if (inline_value) {
    throw UsageError(std::string(arg.name) + ": takes no value");
  }
  return arg;
}

std::uint64_t ParseUnsigned(std::string_view option, std::string_view text, std::uint64_t min,
                            std::uint64_t max, const char* what) {
  std::uint64_t value = 0;
  if (!ParseDigits(text, value) || value < min || value > max) {
    throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not " + what + " (" +
                     std::to_string(min) + ".." + std::to_string(max) + ")");
  }
  return value;
}

std::string HelpEntry(std::string_view column, std::string_view help, const HelpLayout& layout) {
  std::string first = "  " + std::string(column);
  if (help.empty()) return first + "\n";
  // "  " plus a column of 20 characters reaches kHelpColumn, so its help starts on the next line,
  // indented to that column.
  if (first.size() < kHelpColumn) {
    first.resize(kHelpColumn, ' ');
  } else {
    first += "\n" + std::string(kHelpColumn, ' ');
  }
  // Only the last line of `first` counts against the width.
  const std::size_t head = first.rfind('\n') + 1;
  return first.substr(0, head) + Wrap(first.substr(head), help, kHelpColumn, layout.width);
}

std::string HelpNote(std::string_view text, const HelpLayout& layout) {
  return Wrap("  ", text, 2, layout.width);
}

int ParseSigned(std::string_view option, std::string_view text, int limit, const char* what) {
  const bool negative = text.substr(0, 1) == "-";
  std::uint64_t value = 0;
  if (!ParseDigits(negative ? text.substr(1) : text, value) ||
      value > static_cast<std::uint64_t>(limit)) {
    throw UsageError(std::string(option) + ": '" + std::string(text) + "' is not " + what + " (" +
                     std::to_string(-limit) + ".." + std::to_string(limit) + ")");
  }
  return negative ? -static_cast<int>(value) : static_cast<int>(value);
}

}  // namespace kelvor::common
