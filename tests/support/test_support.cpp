#include "test_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>

DeviceUnderTest::DeviceUnderTest(std::uint32_t data_id, const std::string& ip, int port) {
  Json::Value config;
  config["data_id"] = data_id;
  if (!ip.empty()) config["ip"] = ip;
  if (port != 0) config["port"] = port;
  device->Init(host, /*number=*/1, config);
  host->clear();
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    ADD_FAILURE() << "bad JSON in test: " << errors << "\n" << text;
  }
  return root;
}

kelvor::ManualClock FixedClock() {
  using namespace boost::posix_time;
  return kelvor::ManualClock(time_from_string("2026-03-14 09:26:53"), 1700000000);
}

TempWorkDir::TempWorkDir() {
  char tmpl[] = "/tmp/kelvor-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

TempWorkDir::~TempWorkDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempWorkDir::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
