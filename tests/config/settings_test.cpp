// InitSetting as the host drives it: the mode from appSetting, the signal
// file of mode 1 found in the working directory, the threshold settings of
// modes 3 and 5, and what a configuration or a file of the wrong shape does.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "device/kelvor_3.h"
#include "support/lock_probe.h"
#include "support/scratch_dir.h"
#include "support/stdout_capture.h"
#include "support/test_support.h"
#include "support/wired_device.h"

namespace {

namespace pt = boost::property_tree;
using kelvor::testing::LockedElsewhere;
using kelvor::testing::OutputCapture;
using kelvor::testing::ScratchWorkDir;
using kelvor::testing::WiredDevice;

// The data id the wired device is built with. It also names the signal files looked for
// (ini/7001.ini) and appears in the expected output ("AI 7001", "InitSetting 7001 b_mode_:5").
constexpr std::uint32_t kDataId = 7001;
// The fake host's InitSetting returns this value, so a result of 42 shows that InitSetting passed
// the host's result back rather than one of its own.
constexpr int kHostResult = 42;

// What one InitSetting call did.
struct Outcome {
  // Stays -1 when InitSetting throws, because the assignment never runs.
  int result = -1;
  std::string out;           // standard output, exactly
  // Keeps the exception past the end of the capture, so Holds can test its type afterwards.
  std::exception_ptr error;  // what left InitSetting, if anything
};

// Rethrows the stored exception and reports whether it is an E or derives from one. A null pointer
// gives false, and any other type is swallowed by catch (...) and also gives false.
template <typename E>
bool Holds(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Every bit of a float: nine significant digits.
std::string Exact(float v) {
  // Nine digits tell any two floats apart, so 30.5f prints "30.5", a float infinity "inf" and a
  // NaN "nan", as the threshold cases expect.
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
  return text;
}

// One "name=alarm_id,threshold,recovery,on|off,level;" per entry. For example, S with A001, 30.5,
// 28, inactive, level 2 gives "S=A001,30.5,28,off,2;".
std::string Dump(const ThresholdMap& map) {
  std::ostringstream s;
  for (const auto& [name, e] : map) {
    s << name << "=" << e.alarm_id << "," << Exact(e.threshold) << "," << Exact(e.recovery) << ","
      << (e.active ? "on" : "off") << "," << e.level << ";";
  }
  return s.str();
}

// One "key=first|second;" per entry in key order. For example, abc mapped to {"A", "B,C"} gives
// "abc=A|B,C;".
std::string Dump(const std::map<std::string, std::pair<std::string, std::string>>& map) {
  std::string s;
  for (const auto& [key, v] : map) s += key + "=" + v.first + "|" + v.second + ";";
  return s;
}

// For maps of streamable values; the non-template pair overload above wins for pair maps. Floats
// stream at the default six digits, so 1234567.0f prints "1.23457e+06".
template <typename V>
std::string Dump(const std::map<std::string, V>& map) {
  std::ostringstream s;
  for (const auto& [key, v] : map) s << key << "=" << v << ";";
  return s.str();
}

// Members are built in declaration order: the scratch directory first, then the device, then the
// reference into it. Each test therefore gets an empty working directory and a device of its own.
class SettingsTest : public testing::Test {
 protected:
  SettingsTest() { dut.host->init_setting_result = kHostResult; }

  // Calls InitSetting as the host does, stdout captured. The header starts
  // out different from the data id, so every call has to write it.
  Outcome Init(const Json::Value& config) {
    const std::uint32_t stale = 0xFFFFFFFFu;
    std::memcpy(&device.data_, &stale, sizeof stale);
    // Clears the host's log, so ops() shows only the calls made during this InitSetting.
    dut.host->clear();
    Outcome o;
    OutputCapture out;
    // Any exception type is recorded, whether from jsoncpp or the property-tree reader, instead of
    // failing the test here. The header check below still runs, so even a call that throws must
    // have written the header before throwing.
    try {
      o.result = device.InitSetting(config);
    } catch (...) {
      o.error = std::current_exception();
    }
    // Taken before the capture goes out of scope, so the text holds exactly what InitSetting
    // wrote.
    o.out = out.Take();
    std::uint32_t header = 0;
    // The header is the first four record bytes (data_id at offset 0).
    std::memcpy(&header, &device.data_, sizeof header);
    EXPECT_EQ(header, kDataId) << "record header";
    return o;
  }
  Outcome InitJson(const std::string& json) { return Init(ParseJson(json)); }

  // The host's own settings ran, as the only host call, and their result came back.
  void ExpectHostSettingsRan(const Outcome& o) {
    EXPECT_FALSE(o.error);
    // Exactly one host call, and it is InitSetting: no round was sent and the host's settings were
    // not asked for twice.
    EXPECT_EQ(dut.host->ops(), std::vector<std::string>{"InitSetting"});
    EXPECT_EQ(o.result, kHostResult);
  }

  // An exception ended the call before the host's own settings, and the lock
  // that rounds take is free again.
  void ExpectStoppedBeforeHost(const Outcome& o) {
    EXPECT_TRUE(o.error);
    // No host call at all: the exception left before the host's own settings were reached.
    EXPECT_TRUE(dut.host->ops().empty());
    // An exception that escapes must still release mutex_; otherwise the next round would block.
    EXPECT_FALSE(LockedElsewhere(device.mutex_)) << "mutex_ still held";
  }

  // The four maps in a fixed order, each prefixed even when empty; all empty gives "up: up2: low:
  // low2:".
  std::string ThresholdDump() const {
    return "up:" + Dump(device.up_threshold_map_) + " up2:" + Dump(device.up2_threshold_map_) +
           " low:" + Dump(device.low_threshold_map_) + " low2:" + Dump(device.low2_threshold_map_);
  }

  ScratchWorkDir dir;
  WiredDevice<> dut{kDataId};
  kelvor_3& device = dut.device;
};

// ---------------------------------------------------------------- the mode

struct ModeCase {
  const char* name;
  const char* app;  // appSetting as JSON, nullptr for none
  int mode;
  std::string out;
  std::size_t ai, up, refs;  // entries read into the mode 1, 5 and 3 maps
};

// The mode comes from appSetting.b_mode. A missing or non-object appSetting, or a null b_mode,
// gives 1; text such as "x" that holds no number gives 0; numbers and numeric texts give their
// value, with 5.0 giving 5; mode 7 reads nothing at all.
TEST_F(SettingsTest, ModeDecidesWhatIsRead) {
  // Every source is there; the mode alone decides which one is read.
  dir.Write("ini/7001.ini", "[AI]\nt=0001001001,Temp\n[ALARM]\nx=1\n");
  // The member has ID and SignalName but neither NMAlarmID nor SignalNumber, so mode 5 reads it
  // into the up map, while mode 3 records it and reports the two missing fields.
  const std::string setting =
      R"({"m":{"ID":"A","SignalName":"S","UpValue":"1","UpReconverValue":"0","UpAlarmLevel":"1"}})";
  const std::string mode1 =
      "parse ini/yaml filename:./ini/7001.ini\nAI 7001\nfirst:t second:0001001001 name:Temp\n";
  // ID is present, so no warning names it. The reference text is "NMAlarmID;ID;SignalNumber;" with
  // empty text for missing fields, and level and value are 0 because the host tables hold no m.
  const std::string mode3 =
      "InitSetting 7001 b_mode_:3\nhere 1\nhere 2\nhere m\n7001 NMAlarmID is missing\n"
      "7001 SignalNumber is missing\nAlarmRef:m:;A;; level:0 value:0\n";
  const ModeCase cases[] = {
      {"no appSetting", nullptr, 1, mode1, 1, 0, 0},
      {"appSetting not an object", R"("5")", 1, mode1, 1, 0, 0},
      {"b_mode null", R"({"b_mode":null})", 1, mode1, 1, 0, 0},
      {"b_mode \"5\"", R"({"b_mode":"5"})", 5, "InitSetting 7001 b_mode_:5\n", 0, 1, 0},
      {"b_mode 5", R"({"b_mode":5})", 5, "InitSetting 7001 b_mode_:5\n", 0, 1, 0},
      {"b_mode \"x\"", R"({"b_mode":"x"})", 0, "InitSetting 7001 b_mode_:0\n", 0, 0, 0},
      {"b_mode 5.0", R"({"b_mode":5.0})", 5, "InitSetting 7001 b_mode_:5\n", 0, 1, 0},
      {"b_mode \"3\"", R"({"b_mode":"3"})", 3, mode3, 0, 0, 1},
      // Read as atoi reads text: leading blanks skipped, trailing rest ignored.
      {"b_mode \" 3\"", R"({"b_mode":" 3"})", 3, mode3, 0, 0, 1},
      {"b_mode \"3abc\"", R"({"b_mode":"3abc"})", 3, mode3, 0, 0, 1},
      {"b_mode \"7\"", R"({"b_mode":"7"})", 7, "InitSetting 7001 b_mode_:7\n", 0, 0, 0},
  };
  // A fresh device per case, so no map, mode or header carries over from an earlier case.
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    WiredDevice<> fresh{kDataId};
    fresh.host->init_setting_result = kHostResult;
    kelvor_3& d = fresh.device;
    Json::Value config;
    config["thresholdSetting"] = ParseJson(setting);
    if (c.app != nullptr) config["appSetting"] = ParseJson(c.app);

    // What the maps held when the host's own settings were asked for.
    std::string at_host_call;
    // A text snapshot of the three maps that modes 1, 5 and 3 fill.
    const auto maps = [&d] {
      return Dump(d.ai_signal_map_) + "/" + Dump(d.up_threshold_map_) + "/" +
             Dump(d.alarm_ref_map_);
    };
    // Records the maps at the moment the host is asked. Comparing this with the maps after return
    // shows that nothing changes them once the host's settings have run.
    fresh.host->on_call = [&](const HostCall& call) {
      if (call.op == "InitSetting") at_host_call = maps();
    };

    OutputCapture out;
    const int result = d.InitSetting(config);
    EXPECT_EQ(out.Take(), c.out);
    EXPECT_EQ(d.b_mode_, c.mode);
    EXPECT_EQ(d.ai_signal_map_.size(), c.ai);
    EXPECT_EQ(d.ini_alarm_map_.size(), c.ai);
    EXPECT_EQ(d.up_threshold_map_.size(), c.up);
    EXPECT_EQ(d.alarm_ref_map_.size(), c.refs);
    EXPECT_EQ(d.signal_name_map_.size(), c.refs);
    // The host's settings come last, once, and have the last word.
    EXPECT_EQ(fresh.host->ops(), std::vector<std::string>{"InitSetting"});
    EXPECT_EQ(at_host_call, maps());
    EXPECT_EQ(result, kHostResult);
    std::uint32_t header = 0;
    std::memcpy(&header, &d.data_, sizeof header);
    EXPECT_EQ(header, kDataId);
  }
}

// ----------------------------------------------------------- signal files

// Where a signal file is looked for, in the order of looking.
const char* const kCandidates[] = {
    "ini/7001.yaml",        "ini/7001.ini",        "ini/kelvor_3.yaml",
    "ini/kelvor_3.ini",     "ini/brisel/7001.yaml", "ini/brisel/7001.ini",
    "ini/brisel/kelvor_3.yaml", "ini/brisel/kelvor_3.ini",
};

// No candidate exists, so the filename line comes out empty. The existing AI map is kept, not
// cleared, and the host still runs.
TEST_F(SettingsTest, NoSignalFile) {
  device.ai_signal_map_["kept"] = {"K", "L"};
  const Outcome o = InitJson("{}");
  EXPECT_EQ(o.out,
            "data_id:7001 model:kelvor_3 b ini not found\n"
            "parse ini/yaml filename:\n");
  EXPECT_EQ(Dump(device.ai_signal_map_), "kept=K|L;");
  ExpectHostSettingsRan(o);
}

// Each .yaml candidate holds text that the INI reader would reject, so a chosen .yaml that got
// read would show up as an exception. For first = 0, ini/7001.yaml is chosen; for first = 1,
// ini/7001.ini is chosen and its single value without a comma serves as both second and name.
TEST_F(SettingsTest, FirstExistingCandidateIsChosen) {
  // Candidate i and every one after it exist; i is chosen. Each .ini names
  // itself, so what was read shows which file it was.
  for (std::size_t first = 0; first < std::size(kCandidates); ++first) {
    SCOPED_TRACE(kCandidates[first]);
    // A fresh working directory per iteration, so no file from an earlier iteration is still a
    // candidate.
    ScratchWorkDir work;
    for (std::size_t i = first; i < std::size(kCandidates); ++i) {
      const std::string path = kCandidates[i];
      work.Write(path, path.size() > 5 && path.substr(path.size() - 5) == ".yaml"
                           ? "not: [ini"
                           : "[AI]\nsrc=" + path + "\n[ALARM]\nx=1\n");
    }
    // Emptied so that the listing shows only what this call read; after a .yaml it stays empty and
    // there are no entry lines.
    device.ai_signal_map_.clear();
    const Outcome o = InitJson("{}");
    const std::string chosen = kCandidates[first];
    const bool yaml = chosen.substr(chosen.size() - 5) == ".yaml";
    std::string expected = "parse ini/yaml filename:./" + chosen + "\nAI 7001\n";
    if (!yaml) expected += "first:src second:" + chosen + " name:" + chosen + "\n";
    EXPECT_EQ(o.out, expected);
    EXPECT_EQ(Dump(device.ai_signal_map_), yaml ? "" : "src=" + chosen + "|" + chosen + ";");
    ExpectHostSettingsRan(o);
  }
}

// The first call fills the maps from the .ini. Once the .yaml appears, it is chosen but not read:
// the listing after "AI 7001" prints the map as it already stands (A1, Old), and neither map takes
// the .ini's new content.
TEST_F(SettingsTest, YamlBeforeIniIsChosenButNeverRead) {
  dir.Write("ini/7001.ini", "[AI]\na=A1,Old\n[ALARM]\nx=X\n");
  InitJson("{}");

  // A .yaml that the INI reader would reject, and an .ini with new content.
  dir.Write("ini/7001.yaml", "[AI\nnot ini at all");
  dir.Write("ini/7001.ini", "[AI]\na=A2,New\nb=B,N\n[ALARM]\nx=Y\n");
  const Outcome o = InitJson("{}");
  EXPECT_EQ(o.out,
            "parse ini/yaml filename:./ini/7001.yaml\n"
            "AI 7001\n"
            "first:a second:A1 name:Old\n");
  EXPECT_EQ(Dump(device.ai_signal_map_), "a=A1|Old;");
  EXPECT_EQ(Dump(device.ini_alarm_map_), "x=X;");
  ExpectHostSettingsRan(o);
}

// The reader trims blanks around '=' but not around the comma, so "P , Q" gives "P " and " Q". A
// value without a comma serves as both parts, and a leading comma leaves the first part empty. The
// ALARM values keep only the text before the first comma, so "X,Y" gives X. The listing comes out
// in key order (abc, lead, one, space), not in file order.
TEST_F(SettingsTest, SignalFileValuesSplitAtFirstComma) {
  dir.Write("ini/brisel/kelvor_3.ini",
            "; comment\n"
            "[AI]\n"
            "abc = A,B,C\n"
            "one = A\n"
            "lead = ,B\n"
            "# comment\n"
            "space = P , Q\n"
            "[OTHER]\n"
            "z = ignored\n"
            "[ALARM]\n"
            "x = X,Y\n"
            "y = X\n");
  Outcome o = InitJson("{}");
  EXPECT_EQ(o.out,
            "parse ini/yaml filename:./ini/brisel/kelvor_3.ini\n"
            "AI 7001\n"
            "first:abc second:A name:B,C\n"
            "first:lead second: name:B\n"
            "first:one second:A name:A\n"
            "first:space second:P  name: Q\n");
  EXPECT_EQ(Dump(device.ai_signal_map_), "abc=A|B,C;lead=|B;one=A|A;space=P | Q;");
  EXPECT_EQ(Dump(device.ini_alarm_map_), "x=X;y=X;");
  ExpectHostSettingsRan(o);

  // A later file adds and replaces but never removes.
  dir.Write("ini/brisel/kelvor_3.ini", "[AI]\nabc = D,E\nnew = N\n[ALARM]\ny = Z\n");
  o = InitJson("{}");
  EXPECT_EQ(Dump(device.ai_signal_map_), "abc=D|E;lead=|B;new=N|N;one=A|A;space=P | Q;");
  EXPECT_EQ(Dump(device.ini_alarm_map_), "x=X;y=Z;");
  ExpectHostSettingsRan(o);
}

struct BadFile {
  const char* name;
  const char* path;
  const char* content;  // nullptr: a directory stands where the file is looked for
  bool missing_section;  // ptree_bad_path, not the reader's ini_parser_error
  const char* ai_after;
};

// Each bad file makes the reader's exception escape InitSetting. A malformed file leaves the AI
// map untouched, while a missing ALARM section fails after the AI entries were already merged in
// (a=I|N joins old). The reader rejects repeated sections and keys as parse errors.
TEST_F(SettingsTest, BadSignalFileEndsWithReaderException) {
  const BadFile cases[] = {
      {"line without =", "ini/7001.ini", "[AI]\na=I,N\nno equals sign\n[ALARM]\nx=1\n", false,
       "old=O|P;"},
      {"line without key", "ini/7001.ini", "[AI]\n=I,N\n[ALARM]\nx=1\n", false, "old=O|P;"},
      {"unmatched [", "ini/7001.ini", "[AI\na=I,N\n[ALARM]\nx=1\n", false, "old=O|P;"},
      {"repeated section", "ini/7001.ini", "[AI]\na=I,N\n[ALARM]\nx=1\n[AI]\nb=J,M\n", false,
       "old=O|P;"},
      {"repeated key", "ini/7001.ini", "[AI]\na=I,N\na=J,M\n[ALARM]\nx=1\n", false, "old=O|P;"},
      {"unreadable (a directory)", "ini/kelvor_3.ini", nullptr, false, "old=O|P;"},
      {"no AI", "ini/7001.ini", "[ALARM]\nx=1\n", true, "old=O|P;"},
      {"no ALARM", "ini/7001.ini", "[AI]\na=I,N\n", true, "a=I|N;old=O|P;"},
      {"ALARM without keys", "ini/7001.ini", "[AI]\na=I,N\n[ALARM]\n; none\n", true,
       "a=I|N;old=O|P;"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchWorkDir work;
    // The directory exists, so it is chosen like a file, and reading it fails.
    if (c.content == nullptr) {
      std::filesystem::create_directories(c.path);
    } else {
      work.Write(c.path, c.content);
    }
    // The preset entry shows whether a failed reading merged anything into the map.
    device.ai_signal_map_ = {{"old", {"O", "P"}}};
    device.ini_alarm_map_.clear();

    const Outcome o = InitJson("{}");
    if (c.missing_section) {
      EXPECT_TRUE(Holds<pt::ptree_bad_path>(o.error));
    } else {
      EXPECT_TRUE(Holds<pt::ini_parser::ini_parser_error>(o.error));
    }
    // Output stops after the filename line; the "AI 7001" listing is never reached.
    EXPECT_EQ(o.out, std::string("parse ini/yaml filename:./") + c.path + "\n");
    EXPECT_EQ(Dump(device.ai_signal_map_), c.ai_after);
    EXPECT_TRUE(device.ini_alarm_map_.empty());
    ExpectStoppedBeforeHost(o);
  }
}

// Only existence decides the choice: a file that is there but cannot be
// read is chosen all the same, and reading it fails, though a readable file
// comes later in the order.
TEST_F(SettingsTest, UnreadableSignalFileIsChosenAndFailsToRead) {
  // The owner permissions set below would not stop root from reading the file.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which reads a file whatever its permissions; "
                    "run as another user to cover this";
  }
  dir.Write("ini/7001.ini", "[AI]\na=A,Locked\n[ALARM]\nx=1\n");
  // The file still exists but no one can read it. Because ini/7001.ini comes before
  // ini/kelvor_3.ini among the candidates, it is chosen and the readable file is never tried.
  std::filesystem::permissions("ini/7001.ini", std::filesystem::perms::none);
  dir.Write("ini/kelvor_3.ini", "[AI]\nb=B,Open\n[ALARM]\nx=1\n");

  const Outcome o = InitJson("{}");
  EXPECT_TRUE(Holds<pt::ini_parser::ini_parser_error>(o.error));
  EXPECT_EQ(o.out, "parse ini/yaml filename:./ini/7001.ini\n");
  EXPECT_TRUE(device.ai_signal_map_.empty());
  ExpectStoppedBeforeHost(o);
}

// ------------------------------------------------------ threshold settings

struct ThresholdCase {
  const char* name;
  const char* setting;  // thresholdSetting as JSON
  const char* maps;     // the four maps afterwards, as ThresholdDump writes them
};

// Mode 5 builds each alarm id as ID followed by 001, 002, 003 or 004 for up, up2, low and low2; ID
// 17 gives "17001". Every entry comes out inactive. A kind is read only when its value, recovery
// value and level are all present and non-empty. Texts are read as atof and atoi read them: "abc"
// gives 0 and "7.9" gives 7.
TEST_F(SettingsTest, ThresholdMapsFromSettings) {
  const ThresholdCase cases[] = {
      {"one kind from texts",
       R"({"e":{"ID":"A","SignalName":"S",
               "UpValue":"30.5","UpReconverValue":"28","UpAlarmLevel":"2"}})",
       "up:S=A001,30.5,28,off,2; up2: low: low2:"},
      {"a kind from JSON numbers",
       R"({"e":{"ID":"A","SignalName":"S",
               "UpValue":"30.5","UpReconverValue":"28","UpAlarmLevel":"2",
               "LowValue":10,"LowReconverValue":12,"LowAlarmLevel":3}})",
       "up:S=A001,30.5,28,off,2; up2: low:S=A003,10,12,off,3; low2:"},
      {"each kind to its own map",
       R"({"e":{"ID":17,"SignalName":"T","UpValue":1,"UpReconverValue":2,"UpAlarmLevel":3,
               "Up2Value":4,"Up2ReconverValue":5,"Up2AlarmLevel":6,
               "LowValue":7.5,"LowReconverValue":8,"LowAlarmLevel":9,
               "Low2Value":-10,"Low2ReconverValue":11,"Low2AlarmLevel":12}})",
       "up:T=17001,1,2,off,3; up2:T=17002,4,5,off,6; low:T=17003,7.5,8,off,9; "
       "low2:T=17004,-10,11,off,12;"},
      {"empty, null or missing key skips that kind only",
       R"({"e":{"ID":"A","SignalName":"S","UpValue":"","UpReconverValue":"28","UpAlarmLevel":"2",
               "Up2Value":"40","Up2ReconverValue":"38","Up2AlarmLevel":null,
               "LowValue":"1","LowReconverValue":"2","LowAlarmLevel":"3",
               "Low2Value":"1","Low2ReconverValue":"2"}})",
       "up: up2: low:S=A003,1,2,off,3; low2:"},
      {"entries without usable ID or SignalName are skipped",
       R"({"a":{"ID":"A","SignalName":"","UpValue":1,"UpReconverValue":0,"UpAlarmLevel":1},
           "b":{"SignalName":"S","UpValue":1,"UpReconverValue":0,"UpAlarmLevel":1},
           "c":{"ID":"","SignalName":"S","UpValue":1,"UpReconverValue":0,"UpAlarmLevel":1},
           "d":{"ID":null,"SignalName":"S","UpValue":1,"UpReconverValue":0,"UpAlarmLevel":1},
           "e":5,
           "f":{"ID":"F","SignalName":"G","UpValue":1,"UpReconverValue":0,"UpAlarmLevel":1}})",
       "up:G=F001,1,0,off,1; up2: low: low2:"},
      {"number texts read as atof and atoi read them",
       R"({"e":{"ID":"A","SignalName":"S",
               "UpValue":"abc","UpReconverValue":" -1e2x","UpAlarmLevel":"7.9",
               "LowValue":"+2.5e1","LowReconverValue":"0","LowAlarmLevel":"abc"}})",
       "up:S=A001,0,-100,off,7; up2: low:S=A003,25,0,off,0; low2:"},
      // Hexadecimal, infinities and NaN as atof reads them; beyond float range
      // an infinity. The double is rounded to a float: 1 + 2^-24 (to which
      // the LowValue text rounds as a double) goes to even, to 1, where
      // reading the text as a float directly would round up.
      {"number texts read as atof reads them, then rounded to float",
       R"({"e":{"ID":"A","SignalName":"S",
               "UpValue":"0x1A","UpReconverValue":"1e39","UpAlarmLevel":"0x1A",
               "Up2Value":"nan","Up2ReconverValue":" -INF","Up2AlarmLevel":" 12abc",
               "LowValue":"1.0000000596046448","LowReconverValue":"-1e39","LowAlarmLevel":"1"}})",
       "up:S=A001,26,inf,off,0; up2:S=A002,nan,-inf,off,12; low:S=A003,1,-inf,off,1; low2:"},
      {"same SignalName twice: the greater member name wins per kind",
       R"({"b":{"ID":"B","SignalName":"S","UpValue":2,"UpReconverValue":1,"UpAlarmLevel":2},
           "a":{"ID":"A","SignalName":"S","UpValue":1,"UpReconverValue":0,"UpAlarmLevel":1,
                "LowValue":5,"LowReconverValue":6,"LowAlarmLevel":1}})",
       "up:S=B001,2,1,off,2; up2: low:S=A003,5,6,off,1; low2:"},
      {"not an object",
       R"([{"ID":"A","SignalName":"S","UpValue":1,"UpReconverValue":0,"UpAlarmLevel":1}])",
       "up: up2: low: low2:"},
  };
  for (const ThresholdCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Left from an earlier reading: mode 5 starts from empty maps.
    device.up_threshold_map_["old"] = {"O001", 1, 1, true, 1};
    device.low2_threshold_map_["old"] = {"O004", 1, 1, true, 1};
    // Mode 5 prints only its mode line and nothing per entry.
    Json::Value config = ParseJson(R"({"appSetting":{"b_mode":5}})");
    config["thresholdSetting"] = ParseJson(c.setting);
    const Outcome o = Init(config);
    EXPECT_EQ(o.out, "InitSetting 7001 b_mode_:5\n");
    EXPECT_EQ(ThresholdDump(), c.maps);
    ExpectHostSettingsRan(o);
  }
}

// Setting active by hand stands in for a round raising the alarm. Reading the same setting again
// resets it to off, and a mode 5 configuration without thresholdSetting empties all four maps.
TEST_F(SettingsTest, EveryModeFiveReadingStartsAfresh) {
  const std::string with_setting =
      R"({"appSetting":{"b_mode":5},"thresholdSetting":{"e":{"ID":"A","SignalName":"S",
          "UpValue":"30.5","UpReconverValue":"28","UpAlarmLevel":"2"}}})";
  InitJson(with_setting);
  device.up_threshold_map_["S"].active = true;  // raised by a round since

  InitJson(with_setting);
  EXPECT_EQ(ThresholdDump(), "up:S=A001,30.5,28,off,2; up2: low: low2:");

  device.up_threshold_map_["S"].active = true;
  const Outcome o = InitJson(R"({"appSetting":{"b_mode":5}})");
  EXPECT_EQ(ThresholdDump(), "up: up2: low: low2:");
  ExpectHostSettingsRan(o);
}

TEST_F(SettingsTest, ModeThreeRecordsAlarmReferences) {
  // These stand in for the host's signal tables. F and P are found there, while K is not and gets
  // 0.
  device.signal_level_map_["F"] = 2;
  device.signal_value_map_["F"] = 1234567.0f;
  device.signal_level_map_["P"] = 4;
  device.up_threshold_map_["S"] = {"A001", 30.5f, 28, true, 2};  // not mode 3's business
  // Members are handled in key order F, K, N, P. N is not an object, so only its "here N" line
  // appears. Each missing field prints its own warning and leaves its slot in the reference empty;
  // SignalNumber "3" as text and 7 as a number both end up as text.
  Outcome o = InitJson(R"({"appSetting":{"b_mode":"3"},"thresholdSetting":{
      "P":{"NMAlarmID":"N2","SignalNumber":7},
      "N":5,
      "K":{},
      "F":{"NMAlarmID":"N1","ID":12,"SignalNumber":"3","SignalName":"Flow"}}})");
  EXPECT_EQ(o.out,
            "InitSetting 7001 b_mode_:3\n"
            "here 1\n"
            "here 2\n"
            "here F\n"
            "AlarmRef:F:N1;12;3; level:2 value:1.23457e+06\n"
            "here K\n"
            "7001 NMAlarmID is missing\n"
            "7001 ID is missing\n"
            "7001 SignalNumber is missing\n"
            "AlarmRef:K:;;; level:0 value:0\n"
            "here N\n"
            "here P\n"
            "7001 ID is missing\n"
            "AlarmRef:P:N2;;7; level:4 value:0\n");
  EXPECT_EQ(Dump(device.alarm_ref_map_), "F=N1;12;3;;K=;;;;P=N2;;7;;");
  // Only members that carry a SignalName enter this map.
  EXPECT_EQ(Dump(device.signal_name_map_), "F=Flow;");
  // The summary extends the host's tables with 0 for signals they lacked.
  EXPECT_EQ(Dump(device.signal_level_map_), "F=2;K=0;P=4;");
  EXPECT_EQ(Dump(device.signal_value_map_), "F=1.23457e+06;K=0;P=0;");
  // The up map keeps its active entry, because mode 3 reads no thresholds.
  EXPECT_EQ(ThresholdDump(), "up:S=A001,30.5,28,on,2; up2: low: low2:");
  ExpectHostSettingsRan(o);

  // Later readings add and replace, never remove.
  o = InitJson(
      R"({"appSetting":{"b_mode":3},"thresholdSetting":{"K":{"ID":"Z","SignalName":"Kay"}}})");
  EXPECT_EQ(Dump(device.alarm_ref_map_), "F=N1;12;3;;K=;Z;;;P=N2;;7;;");
  EXPECT_EQ(Dump(device.signal_name_map_), "F=Flow;K=Kay;");

  // Without thresholdSetting, only "here 1" is printed and every map keeps its entries.
  o = InitJson(R"({"appSetting":{"b_mode":3}})");
  EXPECT_EQ(o.out, "InitSetting 7001 b_mode_:3\nhere 1\n");
  EXPECT_EQ(Dump(device.alarm_ref_map_), "F=N1;12;3;;K=;Z;;;P=N2;;7;;");
  ExpectHostSettingsRan(o);
}

// -------------------------------------------- configurations of odd shapes

struct ShapeCase {
  const char* name;
  const char* config;
  bool throws;  // a jsoncpp exception, else a normal return
};

// Cases marked true expect a Json::Exception, raised where jsoncpp cannot read a value as the
// object, number or text it is asked for; the call then stops before the host is reached. A null
// configuration, a Boolean b_mode, and a mode 3 or mode 5 thresholdSetting that is not an object
// all return normally.
TEST_F(SettingsTest, OddShapesGiveValuesOrACatchableException) {
  const ShapeCase cases[] = {
      {"configuration an array", R"([{"appSetting":{"b_mode":5}}])", true},
      {"configuration a string", R"("appSetting")", true},
      {"configuration a number", "5", true},
      {"configuration null", "null", false},
      {"appSetting an array", R"({"appSetting":[5]})", false},
      {"b_mode an array", R"({"appSetting":{"b_mode":[5]}})", true},
      {"b_mode an object", R"({"appSetting":{"b_mode":{"v":5}}})", true},
      {"b_mode a Boolean", R"({"appSetting":{"b_mode":true}})", false},
      {"mode 5, thresholdSetting a string", R"({"appSetting":{"b_mode":5},"thresholdSetting":"S"})",
       false},
      {"mode 5, ID an array",
       R"({"appSetting":{"b_mode":5},"thresholdSetting":{"e":{"ID":["A"],"SignalName":"S"}}})",
       true},
      {"mode 5, SignalName an object",
       R"({"appSetting":{"b_mode":5},"thresholdSetting":{"e":{"ID":"A","SignalName":{}}}})",
       true},
      {"mode 5, UpValue an array",
       R"({"appSetting":{"b_mode":5},"thresholdSetting":{"e":{"ID":"A","SignalName":"S",
           "UpValue":[1],"UpReconverValue":0,"UpAlarmLevel":1}}})",
       true},
      {"mode 5, LowAlarmLevel an object",
       R"({"appSetting":{"b_mode":5},"thresholdSetting":{"e":{"ID":"A","SignalName":"S",
           "LowValue":1,"LowReconverValue":0,"LowAlarmLevel":{"x":1}}}})",
       true},
      {"mode 3, thresholdSetting an array",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":[{"ID":"A"},7]})", false},
      {"mode 3, thresholdSetting a string", R"({"appSetting":{"b_mode":3},"thresholdSetting":"S"})",
       false},
      {"mode 3, thresholdSetting a number", R"({"appSetting":{"b_mode":3},"thresholdSetting":3})",
       false},
      {"mode 3, SignalName an array",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":{"K":{"SignalName":["x"]}}})", true},
      {"mode 3, NMAlarmID an object",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":{"K":{"NMAlarmID":{}}}})", true},
      {"mode 3, SignalNumber an empty array",
       R"({"appSetting":{"b_mode":3},"thresholdSetting":{"K":{"SignalNumber":[]}}})", true},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the signal-file mode, whatever mode the previous case left behind.
    // The scratch directory is empty here, so that mode finds no file and goes on.
    device.b_mode_ = kModeSignalFile;
    const Outcome o = InitJson(c.config);
    if (c.throws) {
      EXPECT_TRUE(Holds<Json::Exception>(o.error));
      ExpectStoppedBeforeHost(o);
    } else {
      ExpectHostSettingsRan(o);
    }
  }
}

}  // namespace
