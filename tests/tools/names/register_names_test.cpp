// A register names file as operators meet it: its refusals, named values on
// /metrics (promtool, a real Prometheus), through a reload, on the device
// page in a browser and in the status JSON, and in decode and check.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "record/kelvor_3_data.h"
#include "record/register_map.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/site_file.h"
#include "tools/exposition.h"
#include "tools/headless_browser.h"
#include "tools/http_get.h"
#include "tools/metrics_fixtures.h"
#include "tools/tool_fixtures.h"

namespace {

using kelvor::testing::BrowserVisit;
using kelvor::testing::Eventually;
using kelvor::testing::HeadlessBrowser;
using kelvor::testing::HostResult;
using kelvor::testing::HttpGet;
using kelvor::testing::Installed;
using kelvor::testing::MetricSample;
using kelvor::testing::MetricsRunner;
using kelvor::testing::ParseExposition;
using kelvor::testing::PrometheusServer;
using kelvor::testing::PromtoolAccepts;
using kelvor::testing::ReadFile;
using kelvor::testing::RunHost;
using kelvor::testing::ScratchDir;
using kelvor::testing::SimulatorProcess;
using kelvor::testing::SiteDevice;
using kelvor::testing::SiteJson;
using kelvor::testing::kSignalFile;

// A record whose registers hold known words: a negative 16-bit value, a
// 32-bit one past 65535 and a negative 32-bit one, for the names below.
std::string KnownRecord() {
  // Each register is one 16-bit word, so register `reg` starts 2 × (reg − kFirstRegister) bytes
  // past the record's `unit` field; every other byte stays zero.
  std::string record(kRecordSize, '\0');
  const auto put = [&record](unsigned reg, std::uint16_t word) {
    // The word is copied in host byte order with memcpy.
    std::memcpy(&record[offsetof(kelvor_3_Data_t, unit) + 2 * (reg - kFirstRegister)], &word, 2);
  };
  put(836, 42);
  // A 32-bit value takes two registers with the low word first: 4464 + 1 × 65536 = 70000 for
  // Energy at 837.
  put(837, 4464);  // 837-838: 70000
  put(838, 1);
  // Low word 0xFFFB and high word 0xFFFF give 0xFFFFFFFB, which is −5 when read as signed; × scale
  // 2 gives the −10 expected for Pressure difference.
  put(839, 0xFFFB);  // 839-840: -5 as a signed 32-bit value
  put(840, 0xFFFF);
  // 0xFF38 is 65336 unsigned but −200 signed; × scale 0.1 gives −20 for Supply air temperature.
  put(885, 0xFF38);  // -200 as a signed 16-bit value
  const std::uint32_t id = 7001;
  // The data id 7001 at the header must match the id the site file gives device 1, and it appears
  // as the data_id label on every named value.
  std::memcpy(&record[kHeaderOffset], &id, sizeof id);
  return record;
}

// Names of the record's values, with what each one must read.
const char kNames[] =
    "# what the unit's registers are\n"
    "registers:\n"
    "  - register: 885\n"
    "    name: Supply air temperature\n"
    "    unit: \"\xC2\xB0" "C\"\n"
    "    scale: 0.1\n"
    "    signed: true\n"
    "  - register: 837\n"
    "    name: Energy\n"
    "    unit: kWh\n"
    "    scale: 0.001\n"
    "    offset: 5\n"
    "  - register: 836\n"
    "    name: Fan speed\n"
    "    unit: \"%\"\n"
    "    offset: -2\n"
    "  - register: 839\n"
    "    name: Pressure difference\n"
    "    scale: 2\n"
    "    signed: true\n"
    "    description: between supply and return\n";

// One named value as every output must show it: `value` is raw × scale + offset, `raw` is the
// register word(s) read signed or unsigned as the entry says, and `reg` is the first register of
// the value.
struct Expected {
  const char* name;
  const char* unit;
  double value;
  long raw;
  unsigned reg;
};
// Ordered by register (836, 837, 839, 885), not by their order in kNames, where 885 comes first.
// The tests compare outputs index by index, so each output must list named values in register
// order. Fan speed: 42 + (−2) = 40; Energy: 70000 × 0.001 + 5 = 75.
const std::vector<Expected> kExpected = {
    {"Fan speed", "%", 40, 42, 836},
    {"Energy", "kWh", 75, 70000, 837},
    {"Pressure difference", "", -10, -5, 839},
    {"Supply air temperature", "\xC2\xB0" "C", -20, -200, 885},
};

// ---- refusals ----

// Each refusal names the file, the line, the entry and its key, and why;
// decode reads the names before the records, so an empty record file will do.
TEST(RegisterNamesFile, IsRefusedWithFileLineKeyAndReason) {
  ScratchDir dir;
  // An empty record file, so the only error decode can report comes from the names file.
  dir.Write("none.bin", "");
  struct Case {
    const char* name;
    std::string file;    // the names file's text
    std::string says;    // stderr holds "zkm-host: decode: NAMES" + says
  };
  const std::string head = "registers:\n  - register: 836\n    name: Fan\n";
  const std::vector<Case> cases = {
      {"past the map", "registers:\n  - register: 1620\n    name: X\n",
       ":2: registers[0], key \"register\": 1620 is outside the register map, 836..1619"},
      {"before the map", "registers:\n  - register: 835\n    name: X\n",
       ":2: registers[0], key \"register\": 835 is outside the register map, 836..1619"},
      {"second word of a 32-bit value", "registers:\n  - register: 838\n    name: X\n",
       ":2: registers[0], key \"register\": 838 is the second word of the 32-bit value at "
       "register 837: name it by 837"},
      {"register twice", head + "  - register: 836\n    name: Other\n",
       ":4: registers[1]: register 836 is named twice, on line 2 (\"Fan\") and on line 4 "
       "(\"Other\"): keep one of them"},
      {"name twice", head + "  - register: 885\n    name: Fan\n",
       ":4: registers[1]: the name \"Fan\" is given twice, on line 2 and on line 4: each value "
       "needs a name of its own"},
      {"key twice", head + "    scale: 0.1\n    scale: 10\n",
       ":5: \"scale\" is given twice in registers[0], on line 4 and on line 5: keep one of them"},
      {"control character", "registers:\n  - register: 836\n    name: \"Fan\\tspeed\"\n",
       ":3: registers[0], key \"name\": holds a control character, U+0009 at character 4"},
      {"bidirectional character",
       "registers:\n  - register: 836\n    name: \"Fan \xE2\x80\xAE" "deeps\"\n",
       ":3: registers[0], key \"name\": holds a bidirectional formatting character, U+202E at "
       "character 5"},
      {"not UTF-8", "registers:\n  - register: 836\n    name: K\xE4lte\n",
       ":3: the line is not UTF-8: the byte 0xE4 at character 12"},
      {"empty name", "registers:\n  - register: 836\n    name: \"\"\n",
       ":3: registers[0], key \"name\": is empty"},
      {"scale infinite", head + "    scale: .inf\n",
       ":4: registers[0], key \"scale\": must be a finite number, not \".inf\""},
      {"scale not a number", head + "    scale: .nan\n",
       ":4: registers[0], key \"scale\": must be a finite number, not \".nan\""},
      {"scale past a double", head + "    scale: 1e400\n",
       ":4: registers[0], key \"scale\": must be a finite number, not \"1e400\""},
      {"scale a word", head + "    scale: ten\n",
       ":4: registers[0], key \"scale\": must be a finite number, not \"ten\""},
      {"scale 0", head + "    scale: 0\n",
       ":4: registers[0], key \"scale\": is 0, which makes every value 0"},
      {"offset infinite", head + "    offset: -.inf\n",
       ":4: registers[0], key \"offset\": must be a finite number, not \"-.inf\""},
      {"signed not a truth", head + "    signed: maybe\n",
       ":4: registers[0], key \"signed\": must be true or false, not \"maybe\""},
      {"unknown key", head + "    scal: 0.1\n",
       ":4: registers[0]: unknown key \"scal\" (known: register, name, unit, scale, offset, "
       "signed, description)"},
      {"no name", "registers:\n  - register: 836\n", ":2: registers[0]: has no name (name: TEXT)"},
      {"no list", "names:\n  - register: 836\n", ":1: expected a mapping with a non-empty"},
  };
  // Every case overwrites the same names.yml, so each run sees only that case's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("names.yml", c.file);
    const HostResult run = RunHost(dir, {"decode", dir / "none.bin", "--names", dir / "names.yml"});
    EXPECT_EQ(run.status, 1);
    // find() returning 0 means the message is a prefix of stderr: it must open with the program,
    // the command and the file path, followed immediately by ":LINE:".
    EXPECT_EQ(run.err.find("zkm-host: decode: " + dir / "names.yml" + c.says), 0u) << run.err;
  }

  // A FIFO would hold the reader for ever: it is refused, not opened.
  ASSERT_EQ(::mkfifo((dir / "fifo.yml").c_str(), 0600), 0);
  // Opening a FIFO for reading would block with no writer. The run only returns because the file
  // type is checked first.
  const HostResult fifo = RunHost(dir, {"decode", dir / "none.bin", "--names", dir / "fifo.yml"});
  EXPECT_EQ(fifo.status, 1);
  // Unlike the cases above, this message is only looked for somewhere in stderr, not at its start.
  EXPECT_NE(fifo.err.find("the register names file " + dir / "fifo.yml" +
                          " is a FIFO, not a regular file"),
            std::string::npos)
      << fifo.err;
}

// ---- the runner ----

// A unit serving the known record, polled by zkm-host with the names file
// the site file gives its device (relative to the site file's folder), only
// the named values on /metrics.
class NamedSite : public ::testing::Test {
 protected:
  // The order matters. The record file must exist before the simulator serves it, and the site
  // file needs the simulator's port. The runner starts last, once every file it reads is in place.
  void SetUp() override {
    dir_.Write("unit.bin", KnownRecord());
    unit_ = std::make_unique<SimulatorProcess>(std::vector<std::string>{"--serve-record",
                                                                        dir_ / "unit.bin"});
    std::string site = SiteJson({SiteDevice{1, 7001, unit_->port()}});
    // A replace of zero characters inserts the key just before "appSetting". The relative
    // "names.yml" is read from the site file's folder, where it is written below.
    site.replace(site.find("\"appSetting\""), 0, "\"register_names\": \"names.yml\", ");
    dir_.Write("site/site.json", site);
    dir_.Write("site/ini/kelvor_3.ini", kSignalFile);
    dir_.Write("site/names.yml", kNames);
    // With "--metrics-registers named", only named values reach /metrics, and the raw register
    // series is left out.
    runner_ = std::make_unique<MetricsRunner>(
        dir_, std::vector<std::string>{"--interval", "0.2", "--metrics-registers", "named"},
        MetricsRunner::Errors::kWithOutput);
  }

  // The kelvor_value samples once the page has `count` of them with
  // `name` reading `value`; the last page's when patience ran out.
  std::vector<MetricSample> ValuesOnceReading(const std::string& name, double value) {
    std::vector<MetricSample> values;
    // The samples are cleared on each try, so the vector returned holds one page's samples even
    // when Eventually gives up. Its result is not checked here.
    Eventually([&] {
      values.clear();
      const auto page = HttpGet(runner_->port(), "/metrics");
      for (MetricSample& s : ParseExposition(page.body)) {
        if (s.name == "kelvor_value") values.push_back(std::move(s));
      }
      for (const MetricSample& s : values) {
        // The first sample with that name decides the try: an exact match ends the wait, and any
        // other value means the page is polled again.
        if (s.labels.at("name") == name) return s.value == value;
      }
      return false;
    });
    return values;
  }

  // Members are destroyed in reverse order, so the runner stops before the simulator, and both
  // stop before the scratch folder is removed.
  ScratchDir dir_;
  std::unique_ptr<SimulatorProcess> unit_;
  std::unique_ptr<MetricsRunner> runner_;
};

TEST_F(NamedSite, ScaledValuesAreOnTheMetricsWithoutTheRawSeries) {
  // Waiting for −20 proves that a poll has been decoded with the names applied before any sample
  // is checked.
  const std::vector<MetricSample> values = ValuesOnceReading("Supply air temperature", -20);
  ASSERT_EQ(values.size(), kExpected.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(values[i].labels.at("name"), kExpected[i].name);
    EXPECT_EQ(values[i].labels.at("unit"), kExpected[i].unit);
    EXPECT_EQ(values[i].labels.at("device"), "1");
    EXPECT_EQ(values[i].labels.at("data_id"), "7001");
    EXPECT_DOUBLE_EQ(values[i].value, kExpected[i].value);
  }
  const std::string page = HttpGet(runner_->port(), "/metrics").body;
  // There is no raw series, because only named registers were asked for.
  EXPECT_EQ(page.find("kelvor_register{"), std::string::npos);

  ASSERT_TRUE(Installed(KELVOR_PROMTOOL_PATH, "promtool"));
  // promtool must accept the page as valid exposition text, including the UTF-8 unit label.
  EXPECT_TRUE(PromtoolAccepts(KELVOR_PROMTOOL_PATH, dir_, page));

  // A dashboard's query, through a real Prometheus.
  ASSERT_TRUE(Installed(KELVOR_PROMETHEUS_PATH, "prometheus"));
  PrometheusServer prometheus(dir_, runner_->port());
  ASSERT_TRUE(prometheus.WaitUntilReady());
  Json::Value result;
  ASSERT_TRUE(Eventually([&] {
    // −20 × 2 = −40. The query must return exactly one series, which shows that no other series
    // carries this name.
    result = prometheus.Query("kelvor_value{name=\"Supply air temperature\"} * 2");
    return result.size() == 1;
  })) << prometheus.Log();
  EXPECT_EQ(result[0]["metric"]["unit"].asString(), "\xC2\xB0" "C");
  // In an instant-vector result, "value" is [timestamp, "string value"], so index 1 holds the
  // number as text.
  EXPECT_EQ(result[0]["value"][1].asString(), "-40");
}

// A reload reads the names file again: a new scale shows without the device
// being set up anew, and a file that is refused keeps the names in use.
TEST_F(NamedSite, AReloadReadsTheNamesAgainAndKeepsThemWhenRefused) {
  ValuesOnceReading("Supply air temperature", -20);
  std::string names = kNames;
  // The first "scale: 0.1" in kNames belongs to Supply air temperature: −200 × 0.5 = −100 after
  // the reload.
  names.replace(names.find("scale: 0.1"), 10, "scale: 0.5");
  dir_.Write("site/names.yml", names);
  runner_->Signal(SIGHUP);
  // A changed names file counts the device as unchanged: it is not added, removed or set up anew,
  // yet the new scale is applied.
  ASSERT_TRUE(runner_->WaitForLine("site reloaded: 0 added, 0 removed, 0 changed, 1 unchanged"));
  const auto after = ValuesOnceReading("Supply air temperature", -100);
  ASSERT_FALSE(after.empty());
  EXPECT_DOUBLE_EQ(after.back().value, -100);

  names.replace(names.find("register: 836"), 13, "register: 838");
  dir_.Write("site/names.yml", names);
  runner_->Signal(SIGHUP);
  const auto refused = runner_->WaitForLine("reload failed");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find(dir_ / "site/names.yml" + ":13: registers[2], key \"register\": 838 is "
                                                     "the second word"),
            std::string::npos)
      << *refused;
  // The page is made at most once a second: the one after the refusal.
  std::string page;
  // The reload flag on the page turns 0 only on a page made after the refusal. Checking that first
  // ensures the value below is not from a stale page.
  EXPECT_TRUE(Eventually([&] {
    page = HttpGet(runner_->port(), "/metrics").body;
    return page.find("kelvor_config_last_reload_successful 0") != std::string::npos;
  }));
  // −100 is the scale from the first reload, so the refused file left the names that were in use
  // in place.
  EXPECT_NE(page.find("name=\"Supply air temperature\",unit=\"\xC2\xB0" "C\"} -100\n"),
            std::string::npos);
}

// The device page shows the named values first, each with its unit, as a
// browser renders it; the status JSON and the device's own carry them.
TEST_F(NamedSite, ThePageAndTheJsonShowTheNamedValuesFirst) {
  ValuesOnceReading("Supply air temperature", -20);
  // EXPECT rather than ASSERT is used inside the lambda, because gtest's ASSERT macros only work
  // in functions returning void.
  const Json::Value device = [&] {
    Json::Value parsed;
    std::istringstream in(HttpGet(runner_->port(), "/device/1.json").body);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &parsed, &errors)) << errors;
    return parsed;
  }();
  const Json::Value& named = device["named_values"];
  ASSERT_EQ(named.size(), kExpected.size());
  for (Json::ArrayIndex i = 0; i < named.size(); ++i) {
    SCOPED_TRACE(kExpected[i].name);
    EXPECT_EQ(named[i]["name"].asString(), kExpected[i].name);
    EXPECT_DOUBLE_EQ(named[i]["value"].asDouble(), kExpected[i].value);
    EXPECT_EQ(named[i]["unit"].asString(), kExpected[i].unit);
    // For Energy, both "register" and "raw" give the first word: 837 and the combined 70000.
    EXPECT_EQ(named[i]["register"].asUInt(), kExpected[i].reg);
    EXPECT_EQ(named[i]["raw"].asInt64(), kExpected[i].raw);
  }
  // The exact spacing of the status JSON is checked, with Fan speed first, since 836 is the lowest
  // named register.
  EXPECT_NE(HttpGet(runner_->port(), "/status.json").body.find("\"named_values\": [{\"name\": "
                                                               "\"Fan speed\", \"value\": 40"),
            std::string::npos);
  // Only device 1 is in the site file, so any other number gets 404.
  EXPECT_EQ(HttpGet(runner_->port(), "/device/2.json").status, 404);

  // The skip comes after the JSON checks, so they count even without a browser.
  if (!HeadlessBrowser::Installed()) {
    GTEST_SKIP() << kelvor::testing::kChromium
                 << " is not installed (scripts/deps chromium): the page was not rendered";
  }
  HeadlessBrowser browser;
  const BrowserVisit page =
      browser.DumpDom("http://127.0.0.1:" + std::to_string(runner_->port()) + "/device/1", 500);
  // A description becomes the name cell's title. An entry with no unit shows its value bare: −10,
  // then register 839 and raw −5.
  const std::string row =
      "<td title=\"between supply and return\">Pressure difference</td><td class=\"num\">-10</td>"
      "<td class=\"num\">839</td><td class=\"num\">-5</td>";
  // With a unit, the value cell holds the number, a space and the unit: "-20 °C".
  const auto named_at = page.dom.find("Supply air temperature</td><td class=\"num\">-20 \xC2\xB0"
                                      "C</td><td class=\"num\">885</td><td class=\"num\">-200</td>");
  EXPECT_NE(named_at, std::string::npos) << page.dom.substr(0, 4000);
  EXPECT_NE(page.dom.find(row), std::string::npos);
  // The named table must appear in the DOM before the element with id "unit-1".
  EXPECT_LT(named_at, page.dom.find("id=\"unit-1\"")) << "the named values come first";
}

// ---- the field tools ----

// decode --names and check --values --names print the same named lines,
// and check refuses a names file before it asks the unit anything.
TEST(RegisterNamesTools, DecodeAndCheckPrintTheNamedValues) {
  ScratchDir dir;
  dir.Write("unit.bin", KnownRecord());
  dir.Write("names.yml", kNames);
  // Columns are name, value with its unit, register, the value's width in bits (16 for a one-word
  // register) and the raw value.
  const std::string line =
      "    Supply air temperature  -20 \xC2\xB0" "C       885    16        -200\n";

  const HostResult decode = RunHost(dir, {"decode", dir / "unit.bin", "--names", dir / "names.yml"});
  ASSERT_EQ(decode.status, 0) << decode.err;
  EXPECT_NE(decode.out.find("  named values (" + dir / "names.yml" + "): raw x scale + offset\n"),
            std::string::npos)
      << decode.out;
  EXPECT_NE(decode.out.find(line), std::string::npos) << decode.out;
  // In the text output, the named block comes before the record's raw register listing.
  EXPECT_LT(decode.out.find(line), decode.out.find("unit 1: registers"));

  const HostResult json =
      RunHost(dir, {"decode", dir / "unit.bin", "--json", "--names", dir / "names.yml"});
  ASSERT_EQ(json.status, 0) << json.err;
  Json::Value records;
  std::istringstream in(json.out);
  Json::CharReaderBuilder builder;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(builder, in, &records, &errors)) << errors;
  // records[0] is the one record in unit.bin. Index 1 is Energy, following the register order of
  // kExpected.
  const Json::Value& named = records[0]["named_values"];
  ASSERT_EQ(named.size(), kExpected.size());
  EXPECT_EQ(named[1]["name"].asString(), "Energy");
  EXPECT_DOUBLE_EQ(named[1]["value"].asDouble(), 75);
  EXPECT_EQ(named[1]["raw"].asInt64(), 70000);

  SimulatorProcess unit({"--serve-record", dir / "unit.bin"});
  const std::string address = "127.0.0.1:" + std::to_string(unit.port());
  // check reads the same record over the network from the simulator and must print the same named
  // line as decode.
  const HostResult check = RunHost(dir, {"check", "--plugin", KELVOR_PLUGIN_PATH, "--values",
                                         "--names", dir / "names.yml", address});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find(line), std::string::npos) << check.out;

  dir.Write("bad.yml", "registers:\n  - register: 2000\n    name: X\n");
  const HostResult refused = RunHost(dir, {"check", "--plugin", KELVOR_PLUGIN_PATH, "--values",
                                           "--names", dir / "bad.yml", address});
  // check signals its refusals with status 3, where decode uses 1. The refusal goes to stdout, not
  // stderr.
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.out.find("the register names file is refused: " + dir / "bad.yml" +
                             ":2: registers[0], key \"register\": 2000 is outside the register "
                             "map, 836..1619"),
            std::string::npos)
      << refused.out;

  const HostResult alone = RunHost(dir, {"check", "--names", dir / "names.yml", address});
  EXPECT_EQ(alone.status, 3);
  // --names without --values is refused as a usage error on stderr, before any address is
  // contacted.
  EXPECT_NE(alone.err.find("--names needs --values"), std::string::npos) << alone.err;
}

}  // namespace
