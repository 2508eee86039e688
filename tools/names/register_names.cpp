/*
 * Reads and checks a register names file, and turns record words into named values.
 * ReadRegisterNames refuses a non-regular file, checks each line for UTF-8 and parses the YAML. It
 * then rejects repeated keys and any top-level shape other than a non-empty "registers" list. Each
 * list item goes through Entry, which checks key by key and maps the register to its register map
 * entry. Repeated registers or names are then rejected and the values sorted by register. Every
 * check throws RunnerError through Fail, with "file:line:" in front whenever the YAML gives a
 * line.
 */
#include "names/register_names.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/text_fault.h"
#include "common/yaml_keys.h"
#include "record/record_fields.h"
#include "record/register_map.h"

namespace kelvor::names {

using common::RunnerError;
using common::TextFault;

bool NamedValue::operator==(const NamedValue& o) const {
  return reg == o.reg && name == o.name && unit == o.unit && scale == o.scale &&
         offset == o.offset && is_signed == o.is_signed && description == o.description;
}

namespace {

constexpr const char* kKnownKeys = "register, name, unit, scale, offset, signed, description";
constexpr std::size_t kLongestName = 200;  // bytes
constexpr std::size_t kLongestUnit = 40;

int LineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  // YAML marks count lines from 0; a node without a mark gives 0, which Fail leaves out of the
  // message.
  return mark.is_null() ? 0 : mark.line + 1;
}

// "FILE:LINE: WHAT" (the line left out when the YAML has none).
[[noreturn]] void Fail(const std::string& file, int line, const std::string& what) {
  throw RunnerError(file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what);
}

// The map's entry whose value starts at `reg`, or the one whose second word
// it is; none outside the map.
std::optional<std::size_t> EntryAt(unsigned long reg) {
  // The bounds test spares the scan of the map for numbers no entry could hold.
  if (reg < kFirstRegister || reg > kLastRegister) return std::nullopt;
  for (std::size_t i = 0; i < kRegisterMap.size(); ++i) {
    const RegisterEntry& e = kRegisterMap[i];
    // An entry covers start to start + count - 1, so an entry at 100 with count 2 answers for both
    // 100 and 101.
    if (reg >= e.start && reg < e.start + e.count) return i;
  }
  return std::nullopt;
}

// One entry of the list, read key by key.
class Entry {
 public:
  // Keeps references to the file name and the node, so an Entry may only live while both do, as it
  // does inside the reading loop.
  Entry(const std::string& file, std::size_t index, const YAML::Node& node)
      : file_(file), where_("registers[" + std::to_string(index) + "]"), node_(node) {}

  [[noreturn]] void Fail(const YAML::Node& at, const std::string& key,
                         const std::string& what) const {
    // Prefixes "registers[N]" and, when a key is given, ", key \"KEY\"". An empty key is used for
    // faults in the key itself.
    names::Fail(file_, LineOf(at), where_ + (key.empty() ? "" : ", key \"" + key + "\"") + ": " +
                                       what);
  }

  std::string Text(const YAML::Node& value, const std::string& key) const {
    if (!value.IsScalar()) Fail(value, key, "must be a text");
    const std::string text = value.Scalar();
    // The text is refused on any fault TextFault names, such as bytes that are not UTF-8 or a
    // control character.
    if (const auto fault = TextFault(text)) Fail(value, key, *fault);
    return text;
  }

  std::string Shown(const YAML::Node& value) const {
    if (!value.IsScalar()) return "a list or a mapping";
    std::string text = value.Scalar();
    if (TextFault(text)) return "a text that cannot be shown";
    // 37 bytes and "..." keep a shown value at 40 bytes at most.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return "\"" + text + "\"";
  }

  double Number(const YAML::Node& value, const std::string& key) const {
    const std::string text = value.IsScalar() ? value.Scalar() : std::string();
    char* end = nullptr;
    errno = 0;
    // Empty text is refused before strtod, which would otherwise read it as 0.
    const double number = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // The number is refused unless strtod used the whole text and the result is finite, which
    // rules out "inf" and "nan". An ERANGE with a non-zero result is refused too, while one that
    // gives 0 is let through.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(number) ||
        (errno == ERANGE && number != 0)) {
      Fail(value, key, "must be a finite number, not " + Shown(value));
    }
    return number;
  }

  NamedValue Read() const {
    if (!node_.IsMap()) {
      names::Fail(file_, LineOf(node_),
                  where_ + ": must be a mapping with register, name and the keys it needs (" +
                      kKnownKeys + ")");
    }
    NamedValue v;
    bool has_register = false, has_name = false;
    for (const auto& item : node_) {
      // Keys go through Text as well, so a non-text key or one with a bad byte fails with no key
      // named.
      const std::string key = Text(item.first, "");
      const YAML::Node& value = item.second;
      if (key == "register") {
        has_register = true;
        const std::string text = value.IsScalar() ? value.Scalar() : std::string();
        // Digits only, five at most, so stoul cannot throw or overflow, and signs, hex and spaces
        // are refused; "0836" reads as 836.
        if (text.empty() || text.size() > 5 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
          Fail(value, key, "must be a register number, not " + Shown(value));
        }
        const unsigned long number = std::stoul(text);
        const auto entry = EntryAt(number);
        if (!entry) {
          Fail(value, key, text + " is outside the register map, " +
                               std::to_string(kFirstRegister) + ".." +
                               std::to_string(kLastRegister));
        }
        const RegisterEntry& e = kRegisterMap[*entry];
        // Only an entry's first register names it; for an entry at 100 with count 2, register 101
        // is refused here.
        if (e.start != number) {
          Fail(value, key, text + " is the second word of the 32-bit value at register " +
                               std::to_string(e.start) + ": name it by " +
                               std::to_string(e.start));
        }
        v.reg = e.start;
        v.index = *entry;
        // One register gives 16 bits and two give 32.
        v.bits = 16u * e.count;
      } else if (key == "name") {
        has_name = true;
        v.name = Text(value, key);
        if (v.name.empty()) Fail(value, key, "is empty");
        if (v.name.size() > kLongestName) {
          Fail(value, key, "is " + std::to_string(v.name.size()) + " bytes long, over the " +
                               std::to_string(kLongestName) + " a name may take");
        }
        // The name is known to be non-empty here, so front() and back() are valid.
        if (v.name.front() == ' ' || v.name.back() == ' ') {
          Fail(value, key, "begins or ends with a space");
        }
      } else if (key == "unit") {
        v.unit = Text(value, key);
        if (v.unit.size() > kLongestUnit) {
          Fail(value, key, "is " + std::to_string(v.unit.size()) + " bytes long, over the " +
                               std::to_string(kLongestUnit) + " a unit may take");
        }
      } else if (key == "scale") {
        v.scale = Number(value, key);
        if (v.scale == 0) Fail(value, key, "is 0, which makes every value 0");
      } else if (key == "offset") {
        v.offset = Number(value, key);
      } else if (key == "signed") {
        // The spelling is whatever yaml-cpp's bool conversion accepts; anything else, or a list or
        // mapping, is refused.
        if (!value.IsScalar() || !YAML::convert<bool>::decode(value, v.is_signed)) {
          Fail(value, key, "must be true or false, not " + Shown(value));
        }
      } else if (key == "description") {
        v.description = Text(value, key);
      } else {
        // The fault points at the key's line rather than the value's.
        Fail(item.first, "", "unknown key \"" + key + "\" (known: " + kKnownKeys + ")");
      }
    }
    // Checked after the loop because keys come in any order; the keys left out keep the NamedValue
    // defaults.
    if (!has_register) {
      names::Fail(file_, LineOf(node_), where_ + ": names no register (register: N)");
    }
    if (!has_name) names::Fail(file_, LineOf(node_), where_ + ": has no name (name: TEXT)");
    return v;
  }

 private:
  const std::string& file_;
  std::string where_;
  const YAML::Node& node_;
};

// The file's bytes are UTF-8: a parser may take others as it likes.
void CheckUtf8(const std::string& file, const std::string& text) {
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const auto fault = TextFault(line);
    // Only faults that begin "is not UTF-8" stop the file here; other text faults are left to the
    // checks of each value. number counts lines from 1.
    if (fault && fault->rfind("is not UTF-8", 0) == 0) Fail(file, number, "the line " + *fault);
  }
}

}  // namespace

std::shared_ptr<const RegisterNames> ReadRegisterNames(const std::string& path) {
  // A FIFO would hold the reader (a reload, the runner's main loop) for ever.
  common::RefuseUnlessRegular(path, "register names file");
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, 0, std::string("cannot read the register names file: ") + std::strerror(errno));
  // Read in binary, so the bytes reach the UTF-8 check as they are in the file.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit and failbit; only badbit means the read itself failed.
  if (in.bad()) Fail(path, 0, "cannot read the register names file to its end");
  CheckUtf8(path, text);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines and columns from 0.
    Fail(path, e.mark.line + 1, "column " + std::to_string(e.mark.column + 1) + ": " + e.msg);
  }
  if (const auto twice = common::FindYamlKeyTwice(root)) {
    std::string where;
    // The path is joined with dots except before an index, so "registers" and "[3]" give
    // "registers[3]".
    for (const std::string& part : twice->where) {
      where += (where.empty() || part.front() == '[' ? "" : ".") + part;
    }
    Fail(path, twice->second_line,
         "\"" + twice->key + "\" is given twice" + (where.empty() ? "" : " in " + where) +
             ", on line " + std::to_string(twice->first_line) + " and on line " +
             std::to_string(twice->second_line) + ": keep one of them");
  }
  const YAML::Node list = root.IsMap() ? root["registers"] : YAML::Node();
  if (!root.IsMap() || !list.IsSequence() || list.size() == 0) {
    Fail(path, root.IsMap() ? LineOf(root) : 0,
         "expected a mapping with a non-empty \"registers\" list, such as\n  registers:\n    - "
         "register: 836\n      name: Supply air temperature\n      unit: \"°C\"\n      scale: "
         "0.1");
  }
  // "registers" is the only top-level key allowed. A key that cannot be shown is named only as "a
  // key".
  for (const auto& item : root) {
    const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string();
    if (key != "registers") {
      Fail(path, LineOf(item.first),
           (TextFault(key) ? std::string("a key") : "\"" + key + "\"") +
               " is not a key of the file: it holds \"registers\" alone");
    }
  }
  auto names = std::make_shared<RegisterNames>();
  names->file = path;
  // Each map keeps the first entry's line (and, for registers, its name), so that a repeat can
  // point at both places.
  std::map<std::uint16_t, std::pair<int, std::string>> by_register;  // line, name
  std::map<std::string, int> by_name;                                 // line
  std::size_t index = 0;
  for (const auto& node : list) {
    const Entry entry(path, index, node);
    NamedValue v = entry.Read();
    const int line = LineOf(node);
    // emplace leaves the map as it is on a repeat and returns the first entry, which the message
    // quotes.
    if (const auto [first, fresh] = by_register.emplace(v.reg, std::make_pair(line, v.name));
        !fresh) {
      Fail(path, line,
           "registers[" + std::to_string(index) + "]: register " + std::to_string(v.reg) +
               " is named twice, on line " + std::to_string(first->second.first) + " (\"" +
               first->second.second + "\") and on line " + std::to_string(line) + " (\"" +
               v.name + "\"): keep one of them");
    }
    if (const auto [first, fresh] = by_name.emplace(v.name, line); !fresh) {
      Fail(path, line,
           "registers[" + std::to_string(index) + "]: the name \"" + v.name +
               "\" is given twice, on line " + std::to_string(first->second) + " and on line " +
               std::to_string(line) + ": each value needs a name of its own");
    }
    names->values.push_back(std::move(v));
    ++index;
  }
  // Registers are unique by now, so the unstable sort still gives one order.
  std::sort(names->values.begin(), names->values.end(),
            [](const NamedValue& a, const NamedValue& b) { return a.reg < b.reg; });
  return names;
}

std::int64_t RawValue(const unsigned char* record, const NamedValue& value) {
  const std::uint32_t raw = RecordValue(record, kRegisterMap[value.index]);
  if (!value.is_signed) return raw;
  // A 16-bit value is read through int16_t, so a raw 65535 becomes -1; a 32-bit one is read
  // through int32_t.
  if (value.bits == 16) return static_cast<std::int16_t>(static_cast<std::uint16_t>(raw));
  return static_cast<std::int32_t>(raw);
}

double ScaledValue(const unsigned char* record, const NamedValue& value) {
  const double scaled = static_cast<double>(RawValue(record, value)) * value.scale + value.offset;
  char text[32];
  // The sum is rounded through 12 significant digits in text and read back as a double.
  std::snprintf(text, sizeof text, "%.12g", scaled);
  return std::strtod(text, nullptr);
}

std::string ValueText(double value) {
  char text[32];
  // std::to_chars with no format writes the shortest text that reads back as the same double, and
  // 32 bytes hold any double.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

}  // namespace kelvor::names
