// Reading a tool's command line: options from a table of the program's own,
// given as --name VALUE, --name=VALUE or --name; numbers taken whole and
// within bounds. Every problem is a UsageError whose text names the argument;
// the program prints it after its own name.
//
// A program declares each option once, as a row of an OptionTable: its name,
// the name of its value, its help and what it sets. The table reads the
// command line and writes the option list of the help.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvor::common {

// A command line that cannot be run.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string_view name;  // with its dashes: "--port", "-h"
  bool takes_value;
};

using OptionNames = std::set<std::string, std::less<>>;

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
  const OptionNames& given() const { return given_; }

 private:
  const OptionSpec* Find(std::string_view name) const;

  int argc_;
  const char* const* argv_;
  int next_;
  std::vector<OptionSpec> table_;
  Repeats repeats_;
  OptionNames given_;
};

// Whole-string unsigned decimal in [min, max]: signs, spaces and trailing
// characters are refused, so a typo does not quietly become a number.
// Throws UsageError "OPTION: 'TEXT' is not WHAT (MIN..MAX)".
std::uint64_t ParseUnsigned(std::string_view option, std::string_view text, std::uint64_t min,
                            std::uint64_t max, const char* what);

// Whole-string decimal in [-limit, limit], with an optional leading '-'.
// Throws UsageError "OPTION: 'TEXT' is not WHAT (-LIMIT..LIMIT)".
int ParseSigned(std::string_view option, std::string_view text, int limit, const char* what);

// How the help is laid out: the option column from column 2, the help
// column from kHelpColumn on, both wrapped at `width`.
inline constexpr std::size_t kHelpColumn = 22;
struct HelpLayout {
  std::size_t width = 79;          // the longest line, indent included
  std::string_view joiner = ", ";  // between options shown in one entry
};

// One entry of an option list: "  COLUMN", then `help` from kHelpColumn on
// (on a line of its own when the column reaches it), its words wrapped at
// layout.width. A '\n' in `help` ends a line there; spaces after it indent
// the next one further.
std::string HelpEntry(std::string_view column, std::string_view help, const HelpLayout& layout);

// A paragraph within an option list, from column 2, wrapped as HelpEntry's.
std::string HelpNote(std::string_view text, const HelpLayout& layout);

// How a row appears in the help.
enum class Shown {
  kEntry,         // an entry of its own
  kWithPrevious,  // after the row before in its entry ("-h, --help"), which
                  // holds the help of both
  kNot,           // read but not listed: the help says it in other words
  kNote,          // no option: its help is a paragraph of the list (HelpNote)
};

// One option of a program.
template <typename Config>
struct Option {
  using Set = std::function<void(Config&, const Argument&)>;

  Option(std::string name, std::string value, std::string help, Set set)
      : name(std::move(name)),
        value(std::move(value)),
        help(std::move(help)),
        set(std::move(set)) {}

  std::string name;   // with its dashes: "--port", "-h"
  std::string value;  // the value's name in the help, "PORT"; empty: none is taken
  std::string help;
  Set set;
  Shown shown = Shown::kEntry;
  // --help, --version: the rest of the command line is left unread, and the
  // rules between options are not checked.
  bool stops = false;
  // Another option this one does nothing without: "NAME needs OTHER".
  std::string needs;

  Option Joined() const { return With(&Option::shown, Shown::kWithPrevious); }
  Option Unlisted() const { return With(&Option::shown, Shown::kNot); }
  Option Stops() const { return With(&Option::stops, true); }
  Option Needs(std::string other) const { return With(&Option::needs, std::move(other)); }

  static Option Note(std::string text) {
    return Option({}, {}, std::move(text), {}).With(&Option::shown, Shown::kNote);
  }

 private:
  template <typename Field, typename Value>
  Option With(Field Option::*field, Value value) const {
    Option copy = *this;
    copy.*field = std::move(value);
    return copy;
  }
};

// What a command does with what is not one of its options.
template <typename Config>
struct OperandRules {
  // Takes an operand (Argument::Kind::kOperand); empty: operands are refused.
  std::function<void(Config&, const Argument&)> take;
  // A lone "-" is an operand, standard input, rather than an unknown option.
  bool dash_is_operand = false;
  // Before "unrecognized option" and "unexpected argument": "check: ".
  std::string context;
};

// The rows of one command, read and listed in their order.
template <typename Config>
class OptionTable {
 public:
  OptionTable(std::vector<Option<Config>> rows, OperandRules<Config> operands = {},
              OptionReader::Repeats repeats = OptionReader::Repeats::kAllowed)
      : rows_(std::move(rows)), operands_(std::move(operands)), repeats_(repeats) {}

  // Reads argv[first..argc) into `config`: each option by its row's `set`,
  // in the order given, then each row's `needs`, in the rows' order. Throws
  // UsageError as OptionReader does, "unrecognized option 'TEXT'" and
  // "unexpected argument 'TEXT'" after the context, and "NAME needs OTHER".
  // Returns the names given, for rules between options that a row cannot
  // state.
  OptionNames Read(int argc, const char* const* argv, int first, Config& config) const {
    std::vector<OptionSpec> specs;
    for (const Option<Config>& row : rows_) {
      if (row.shown != Shown::kNote) specs.push_back({row.name, !row.value.empty()});
    }
    OptionReader reader(argc, argv, first, std::move(specs), repeats_);
    while (std::optional<Argument> arg = reader.Next()) {
      if (operands_.dash_is_operand && arg->text == "-") arg->kind = Argument::Kind::kOperand;
      const Option<Config>* row = arg->kind == Argument::Kind::kOption ? Find(arg->name) : nullptr;
      if (row != nullptr) {
        row->set(config, *arg);
        if (row->stops) return reader.given();
      } else if (arg->kind == Argument::Kind::kOperand && operands_.take) {
        operands_.take(config, *arg);
      } else {
        throw arg->Rejected(operands_.context);
      }
    }
    for (const Option<Config>& row : rows_) {
      if (!row.needs.empty() && reader.Given(row.name) && !reader.Given(row.needs)) {
        throw UsageError(row.name + " needs " + row.needs);
      }
    }
    return reader.given();
  }

  // The option list of the help: an entry per listed row, in the rows' order.
  std::string Help(const HelpLayout& layout) const {
    std::string text;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Option<Config>& row = rows_[i];
      if (row.shown == Shown::kNote) text += HelpNote(row.help, layout);
      if (row.shown != Shown::kEntry) continue;
      std::string column = Column(row);
      while (i + 1 < rows_.size() && rows_[i + 1].shown == Shown::kWithPrevious) {
        column += std::string(layout.joiner) + Column(rows_[++i]);
      }
      text += HelpEntry(column, row.help, layout);
    }
    return text;
  }

 private:
  static std::string Column(const Option<Config>& row) {
    return row.value.empty() ? row.name : row.name + " " + row.value;
  }
  const Option<Config>* Find(std::string_view name) const {
    for (const Option<Config>& row : rows_) {
      if (row.shown != Shown::kNote && row.name == name) return &row;
    }
    return nullptr;
  }

  std::vector<Option<Config>> rows_;
  OperandRules<Config> operands_;
  OptionReader::Repeats repeats_;
};

}  // namespace kelvor::common
