// The tools' shared helpers on their own: the option reader's rules that
// every program inherits (what takes a value, what is an option at all,
// repeats), the option tables that read a command line and write its help,
// the number and address parsers' bounds and messages, the descriptor limit
// and the null stream buffer.
#include <sys/resource.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/address.h"
#include "common/command_line.h"
#include "common/descriptor_limit.h"
#include "common/null_buffer.h"

namespace kelvor::common {
namespace {

// Every argument of `args` as read against a small table, one line each
// ("option NAME=VALUE", "unknown NAME (TEXT)", "operand TEXT"), or the
// message of the UsageError that stopped the reading.
std::vector<std::string> Read(std::vector<const char*> args,
                              OptionReader::Repeats repeats = OptionReader::Repeats::kAllowed) {
  // The reader starts at index 1, the slot that holds the program's name, so every case's
  // arguments need this placeholder in front of them.
  args.insert(args.begin(), "program");
  // Of the three rows, only --value takes a value; --flag and -h take none. That split is what the
  // cases below exercise.
  OptionReader reader(static_cast<int>(args.size()), args.data(), 1,
                      {{"--value", true}, {"--flag", false}, {"-h", false}}, repeats);
  std::vector<std::string> seen;
  // A UsageError ends the reading partway through, so each case's lines are what was read before
  // it, followed by the error line.
  try {
    // Next yields an empty optional once the arguments run out, which ends the loop.
    while (const std::optional<Argument> arg = reader.Next()) {
      switch (arg->kind) {
        case Argument::Kind::kOption:
          // A row that takes no value leaves value empty, so --flag shows as "option --flag=".
          seen.push_back("option " + std::string(arg->name) + "=" + std::string(arg->value));
          break;
        case Argument::Kind::kUnknownOption:
          // For an unknown long option, name stops at the '=' while text keeps the whole argument.
          // For example, "--nope=3" gives name "--nope" and text "--nope=3".
          seen.push_back("unknown " + std::string(arg->name) + " (" + std::string(arg->text) + ")");
          break;
        case Argument::Kind::kOperand:
          seen.push_back("operand " + std::string(arg->text));
          break;
      }
    }
  } catch (const UsageError& e) {
    seen.push_back(std::string("error: ") + e.what());
  }
  return seen;
}

using Lines = std::vector<std::string>;

TEST(OptionReader, SplitsArgumentsByTheTable) {
  struct Case {
    std::vector<const char*> args;
    Lines expected;
  };
  // Each case lists every argument's line in order; when an error is the last entry, nothing after
  // the failing argument was read.
  const Case cases[] = {
      {{"--value", "x", "--flag"}, {"option --value=x", "option --flag="}},
      {{"--value=x=y"}, {"option --value=x=y"}},
      {{"--value="}, {"option --value="}},
      // The next argument is the value, whatever it looks like.
      {{"--value", "--flag"}, {"option --value=--flag"}},
      {{"--value"}, {"error: --value: needs a value"}},
      {{"--flag=1"}, {"error: --flag: takes no value"}},
      {{"--flag="}, {"error: --flag: takes no value"}},
      // Only long options carry "=VALUE".
      {{"-h=1"}, {"unknown -h=1 (-h=1)"}},
      {{"--nope=3", "-x"}, {"unknown --nope (--nope=3)", "unknown -x (-x)"}},
      {{"-", "file"}, {"unknown - (-)", "operand file"}},
      {{"file", "--flag"}, {"operand file", "option --flag="}},
  };
  for (const Case& c : cases) {
    // The first argument labels which case failed.
    EXPECT_EQ(Read(c.args), c.expected) << c.args.front();
  }
}

// With kRefused, the repeat check comes before the value is checked. "--flag=1" would otherwise
// fail as "takes no value", and a lone second "--value" as "needs a value", but both report "given
// twice" instead.
TEST(OptionReader, RefusesARepeatOnlyWhenAskedAndBeforeItsValue) {
  EXPECT_EQ(Read({"--flag", "--flag"}), (Lines{"option --flag=", "option --flag="}));
  EXPECT_EQ(Read({"--flag", "--flag=1"}, OptionReader::Repeats::kRefused),
            (Lines{"option --flag=", "error: --flag: given twice"}));
  EXPECT_EQ(Read({"--value=a", "--value"}, OptionReader::Repeats::kRefused),
            (Lines{"option --value=a", "error: --value: given twice"}));
  // A lone "-" is no option name: it may stand twice, as two operands would.
  EXPECT_EQ(Read({"-", "-"}, OptionReader::Repeats::kRefused),
            (Lines{"unknown - (-)", "unknown - (-)"}));
  // A value taken from the next argument is not an option given.
  EXPECT_EQ(Read({"--value", "--flag", "--flag"}, OptionReader::Repeats::kRefused),
            (Lines{"option --value=--flag", "option --flag="}));
}

// Given records every option name seen, known or not, but never operands. Rejected builds the
// UsageError that a program throws itself, with an optional prefix.
TEST(OptionReader, SaysWhichOptionsWereGivenAndRejectsInTheProgramsWords) {
  const char* args[] = {"program", "--value=1", "--other", "stray"};
  OptionReader reader(4, args, 1, {{"--value", true}, {"--flag", false}});
  const Argument value = *reader.Next();
  const Argument other = *reader.Next();
  const Argument stray = *reader.Next();
  EXPECT_FALSE(reader.Next());
  EXPECT_TRUE(reader.Given("--value"));
  EXPECT_TRUE(reader.Given("--other"));
  EXPECT_FALSE(reader.Given("--flag"));
  EXPECT_FALSE(reader.Given("stray"));
  EXPECT_TRUE(value.Is("--value"));
  // Is matches only rows of the table, so an unknown option never matches, even its own name.
  EXPECT_FALSE(other.Is("--other"));  // not one of the table's
  // Unknown options are worded "unrecognized option" and operands "unexpected argument", each
  // after the prefix passed.
  EXPECT_STREQ(other.Rejected("check: ").what(), "check: unrecognized option '--other'");
  EXPECT_STREQ(stray.Rejected().what(), "unexpected argument 'stray'");
}

// What a table's rows and operand rules did, in order.
struct Seen {
  std::vector<std::string> events;
};
using Row = Option<Seen>;

// Each setter records its label followed by the argument's value. A row without a value therefore
// leaves just the label, e.g. "a".
Row::Set Note(std::string what) {
  return [what](Seen& s, const Argument& a) { s.events.push_back(what + std::string(a.value)); };
}

// In this table --b and --c need each other, --d needs --a, and --stop ends the reading. The note
// row carries text only and has an empty name. Repeats are refused.
OptionTable<Seen> SmallTable(OperandRules<Seen> operands) {
  return OptionTable<Seen>(
      {{"--a", "", "", Note("a")},
       Row{"--b", "N", "", Note("b=")}.Needs("--c"),
       Row{"--c", "N", "", Note("c=")}.Needs("--b"),
       Row{"--d", "", "", Note("d")}.Needs("--a"),
       Row{"--stop", "", "", Note("stop")}.Stops(),
       Row::Note("not an option")},
      std::move(operands), OptionReader::Repeats::kRefused);
}

// The events, then the message of the UsageError that ended the reading.
Lines ReadTable(const OptionTable<Seen>& table, std::vector<const char*> args) {
  args.insert(args.begin(), "program");
  Seen seen;
  try {
    // The reading starts at index 1, after the placeholder name.
    table.Read(static_cast<int>(args.size()), args.data(), 1, seen);
  } catch (const UsageError& e) {
    seen.events.push_back(std::string("error: ") + e.what());
  }
  return seen.events;
}

// Setters run in argument order, and needs are checked only after the whole line. The needs go row
// by row and the first unmet one throws. For example, with "--d --b 1", --a and --c are both
// missing, but the --b row precedes the --d row, so only "--b needs --c" is reported.
TEST(OptionTable, SetsInTheOrderGivenThenChecksWhatEachRowNeeds) {
  // The operand rules here are a setter, true, and the "cmd: " prefix for rejections. With these
  // rules a lone "-" reaches the setter as an operand, as the second case shows.
  const OptionTable<Seen> table = SmallTable(
      {[](Seen& s, const Argument& a) { s.events.push_back("operand " + std::string(a.text)); },
       true, "cmd: "});
  struct Case {
    std::vector<const char*> args;
    Lines expected;
  };
  const Case cases[] = {
      {{"--c=2", "x", "--a", "--b", "1"}, {"c=2", "operand x", "a", "b=1"}},
      {{"-", "--a"}, {"operand -", "a"}},
      // Each row's needs, in the rows' order, once the whole line is read.
      {{"--d", "--b", "1"}, {"d", "b=1", "error: --b needs --c"}},
      {{"--c", "1", "--d"}, {"c=1", "d", "error: --c needs --b"}},
      {{"--d"}, {"d", "error: --d needs --a"}},
      // A row that stops leaves the rest unread and the needs unchecked.
      {{"--d", "--stop", "--nope", "--a", "--a"}, {"d", "stop"}},
      {{"--nope", "--stop"}, {"error: cmd: unrecognized option '--nope'"}},
      {{"--a", "--a"}, {"a", "error: --a: given twice"}},
      // A note's empty name is no option.
      {{"--"}, {"error: cmd: unrecognized option '--'"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadTable(table, c.args), c.expected) << c.args.front();
  }
}

TEST(OptionTable, RefusesOperandsItIsNotGiven) {
  // With no operand setter and false, operands are refused and a lone "-" is reported as an
  // unknown option, both under the prefix.
  const OptionTable<Seen> table = SmallTable({{}, false, "cmd: "});
  EXPECT_EQ(ReadTable(table, {"--a", "x"}), (Lines{"a", "error: cmd: unexpected argument 'x'"}));
  EXPECT_EQ(ReadTable(table, {"-"}), (Lines{"error: cmd: unrecognized option '-'"}));
  // Default operand rules carry no prefix.
  EXPECT_EQ(ReadTable(SmallTable({}), {"x"}), (Lines{"error: unexpected argument 'x'"}));

  const char* args[] = {"program", "--c", "1", "--b=2", "--other"};
  Seen seen;
  const OptionTable<Seen> lenient(
      {{"--b", "N", "", Note("b=")}, {"--c", "N", "", Note("c=")}},
      {[](Seen&, const Argument&) {}, true, ""});
  // The unknown --other throws even though operands are accepted.
  EXPECT_THROW(lenient.Read(5, args, 1, seen), UsageError);
  // Read returns the names of the options given. Here that is {"--b", "--c"}, although --c came
  // first on the line.
  EXPECT_EQ(lenient.Read(4, args, 1, seen), (OptionNames{"--b", "--c"}));
}

// Entries start two spaces in, and descriptions start at column 22. An option text of 19
// characters still fits before that column with one space to spare, while 20 characters push the
// description onto its own line. Wrapping keeps every line within 60: "  --column-of-19-ch N "
// plus the 38 characters up to "leaves" is exactly 60. Unlisted rows are left out, a Joined row
// shares its predecessor's entry after the " | " separator, and a line break inside a text keeps
// its own indent on top of the column.
TEST(OptionTable, ListsItsRowsInTheHelpColumns) {
  const Row::Set none;
  const OptionTable<Seen> table({
      {"--short", "N", "fits beside its option", none},
      {"--column-of-19-ch", "N", "a column of 19 characters still leaves a space", none},
      {"--column-of-20-chars", "", "a column of 20: a line of its own", none},
      Row{"--hidden", "", "never shown", none}.Unlisted(),
      {"-a", "", "a pair in one entry, wrapped at the width, the next word where it fits", none},
      Row{"--b", "B", "", none}.Joined(),
      Row::Note("A paragraph of the list:\n  indented after a break."),
      {"--log", "FILE", "a line broken here:\n  then indented by two", none},
  });
  EXPECT_EQ(table.Help(HelpLayout{60, " | "}),
            "  --short N           fits beside its option\n"
            "  --column-of-19-ch N a column of 19 characters still leaves\n"
            "                      a space\n"
            "  --column-of-20-chars\n"
            "                      a column of 20: a line of its own\n"
            "  -a | --b B          a pair in one entry, wrapped at the\n"
            "                      width, the next word where it fits\n"
            "  A paragraph of the list:\n"
            "    indented after a break.\n"
            "  --log FILE          a line broken here:\n"
            "                        then indented by two\n");
  // An empty description leaves the option on a line by itself.
  EXPECT_EQ(HelpEntry("x", "", HelpLayout{}), "  x\n");
}

// Only plain decimal digits are accepted: no sign, space, hex prefix or fraction. Both bounds are
// inclusive, a value past UINT64_MAX is refused rather than wrapped, and the message names the
// option, the text, what it should be, and the range.
TEST(NumberParsing, TakesOnlyWholeNumbersWithinTheBounds) {
  EXPECT_EQ(ParseUnsigned("--n", "1", 1, 65535, "a port"), 1u);
  EXPECT_EQ(ParseUnsigned("--n", "65535", 1, 65535, "a port"), 65535u);
  EXPECT_EQ(ParseUnsigned("--n", "18446744073709551615", 0, UINT64_MAX, "x"), UINT64_MAX);
  for (const char* bad : {"0", "65536", "", "+1", "-1", " 1", "1 ", "1x", "0x10", "1.0",
                          "18446744073709551616"}) {
    EXPECT_THROW(ParseUnsigned("--n", bad, 1, 65535, "a port"), UsageError) << "'" << bad << "'";
  }
  try {
    ParseUnsigned("--port", "70000", 1, 65535, "a TCP port");
    ADD_FAILURE() << "70000 taken as a port";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--port: '70000' is not a TCP port (1..65535)");
  }

  // A single bound gives the symmetric range -255..255. A leading '-' is accepted but '+' is not.
  EXPECT_EQ(ParseSigned("--o", "-255", 255, "an offset"), -255);
  EXPECT_EQ(ParseSigned("--o", "255", 255, "an offset"), 255);
  EXPECT_EQ(ParseSigned("--o", "0", 255, "an offset"), 0);
  for (const char* bad : {"-256", "256", "--5", "-", "+5", "", "- 5"}) {
    EXPECT_THROW(ParseSigned("--o", bad, 255, "an offset"), UsageError) << "'" << bad << "'";
  }
  try {
    ParseSigned("--o", "-256", 255, "an offset");
    ADD_FAILURE() << "-256 taken";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "--o: '-256' is not an offset (-255..255)");
  }
}

TEST(AddressParsing, Ipv4AndListenAddresses) {
  EXPECT_TRUE(IsIpv4Address("192.168.1.20"));
  EXPECT_TRUE(IsIpv4Address("0.0.0.0"));
  // Only a dotted quad with every part at most 255 is accepted; addresses with trailing spaces,
  // IPv6 forms and host names are refused.
  for (const char* bad : {"192.168.1", "::1", "localhost", "", "1.2.3.4 ", "256.1.1.1"}) {
    EXPECT_FALSE(IsIpv4Address(bad)) << bad;
  }
  const std::optional<in_addr> parsed = ParseIpv4Address("127.0.0.1");
  ASSERT_TRUE(parsed);
  // s_addr holds the address in network byte order, hence the ntohl before comparing.
  EXPECT_EQ(ntohl(parsed->s_addr), 0x7F000001u);

  using Listen = std::pair<std::string, std::uint16_t>;
  // An IPv6 host must be bracketed and is returned without its brackets. An IPv4 host must not be
  // bracketed, and host names are refused. Port 0 is accepted, 65536 is not.
  EXPECT_EQ(ParseListenAddress("--m", "127.0.0.1:9900"), (Listen{"127.0.0.1", 9900}));
  EXPECT_EQ(ParseListenAddress("--m", "[::1]:0"), (Listen{"::1", 0}));
  EXPECT_EQ(ParseListenAddress("--m", "0.0.0.0:65535"), (Listen{"0.0.0.0", 65535}));
  for (const char* bad : {"127.0.0.1", ":9900", "[::1]", "::1:9900", "[]:1", "[1.2.3.4]:1",
                          "localhost:9900", "1.2.3.4:", "1.2.3.4:65536"}) {
    EXPECT_THROW(ParseListenAddress("--m", bad), UsageError) << bad;
  }
}

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The hard limit has to stand well above 64, so that raising the soft limit from 64 is visible.
  if (saved.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  // The saved limits go back before the expectations, so later tests run with the process's own
  // limits.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
}

TEST(QuietCout, SwallowsWhatIsWrittenAndLeavesStdCoutAsItWas) {
  std::streambuf* const before = std::cout.rdbuf();
  {
    QuietCout quiet;
    EXPECT_NE(std::cout.rdbuf(), before);
    std::cout << 'x' << "a line" << 42 << std::endl;
    // A null rdbuf would set badbit. Staying good shows that the quiet buffer accepts the writes
    // rather than refusing them.
    EXPECT_TRUE(std::cout.good());
  }
  // Leaving the scope puts back the very buffer that std::cout had before.
  EXPECT_EQ(std::cout.rdbuf(), before);
  EXPECT_TRUE(std::cout.good());
}

}  // namespace
}  // namespace kelvor::common
