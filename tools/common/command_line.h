// Reading a tool's command line: options from a table of the program's own,
// given as --name VALUE, --name=VALUE or --name; numbers taken whole and
// within bounds. Every problem is a UsageError whose text names the argument;
// the program prints it after its own name.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::tools {

// A command line that cannot be run.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string_view name;  // with its dashes: "--port", "-h"
  bool takes_value;
};

// One argument as read.
struct Argument {
  enum class Kind {
    kOption,         // one of the table's, with its value when it takes one
    kUnknownOption,  // starts with '-' (a lone "-" included) but is not in the table
    kOperand,        // anything else
  };
  Kind kind = Kind::kOperand;
  std::string_view text;   // as given, "=VALUE" included
  std::string_view name;   // an option's name: text up to a '=' after "--"
  std::string_view value;  // a kOption's value, inline or the next argument

  bool Is(std::string_view option) const { return kind == Kind::kOption && name == option; }
  // For an argument the program does not take here: "unrecognized option
  // 'TEXT'" for something that looks like an option, "unexpected argument
  // 'TEXT'" otherwise, after `context` (such as "check: ").
  UsageError Rejected(std::string_view context = {}) const;
};

// Reads argv[first..argc) one argument at a time against `table`. The
// strings viewed stay argv's.
class OptionReader {
 public:
  enum class Repeats { kAllowed, kRefused };

  OptionReader(int argc, const char* const* argv, int first, std::vector<OptionSpec> table,
               Repeats repeats = Repeats::kAllowed);

  // Empty after the last argument. Throws UsageError "NAME: needs a value"
  // (the last argument, no "=VALUE"), "NAME: takes no value", and with
  // Repeats::kRefused "NAME: given twice", which is checked first.
  std::optional<Argument> Next();

  // Whether an option of this name, in the table or not, has been read.
  bool Given(std::string_view name) const { return given_.count(name) != 0; }

 private:
  const OptionSpec* Find(std::string_view name) const;

  int argc_;
  const char* const* argv_;
  int next_;
  std::vector<OptionSpec> table_;
  Repeats repeats_;
  std::set<std::string, std::less<>> given_;
};

// Whole-string unsigned decimal in [min, max]: signs, spaces and trailing
// characters are refused, so a typo does not quietly become a number.
// Throws UsageError "OPTION: 'TEXT' is not WHAT (MIN..MAX)".
std::uint64_t ParseUnsigned(std::string_view option, std::string_view text, std::uint64_t min,
                            std::uint64_t max, const char* what);

// Whole-string decimal in [-limit, limit], with an optional leading '-'.
// Throws UsageError "OPTION: 'TEXT' is not WHAT (-LIMIT..LIMIT)".
int ParseSigned(std::string_view option, std::string_view text, int limit, const char* what);

}  // namespace kelvor::tools
