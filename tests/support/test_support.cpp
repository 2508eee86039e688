/*
 * Parses test JSON with jsoncpp, makes the fixed manual clock the device tests run from, and
 * builds the configuration object a device's Init gets; the functions share no state.
 */
#include "support/test_support.h"

#include <memory>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "support/wired_device.h"

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // A syntax error is recorded as a test failure without ending the test, and root is still
  // returned.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    ADD_FAILURE() << "bad JSON in test: " << errors << "\n" << text;
  }
  return root;
}

kelvor::ManualClock FixedClock() {
  using namespace boost::posix_time;
  return kelvor::ManualClock(time_from_string("2026-03-14 09:26:53"), 1700000000);
}

namespace kelvor::testing {

Json::Value DeviceConfig(std::uint32_t data_id, const std::string& ip, int port) {
  Json::Value config;
  config["data_id"] = data_id;
  // An empty ip or a zero port leaves that key out of the object.
  if (!ip.empty()) config["ip"] = ip;
  if (port != 0) config["port"] = port;
  return config;
}

}  // namespace kelvor::testing
