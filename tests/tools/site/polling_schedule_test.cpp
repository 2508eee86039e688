// Where each device's calls fall in the polling interval: spread evenly over
// it, the same at every start, and a device set up later on the same beat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "site/polling.h"

namespace {

using namespace std::chrono_literals;
using kelvor::site::FirstCall;
using kelvor::site::SpreadFraction;

std::string AddressOf(unsigned int number) {
  return "10.0." + std::to_string(number / 250) + "." + std::to_string(number % 250 + 1);
}

TEST(SpreadFraction, AThousandDevicesCoverTheIntervalEvenly) {
  constexpr unsigned int kDevices = 1000;
  std::vector<double> places;
  for (unsigned int n = 1; n <= kDevices; ++n) {
    const double f = SpreadFraction(n, AddressOf(n), 502);
    ASSERT_GE(f, 0.0) << n;
    ASSERT_LT(f, 1.0) << n;
    places.push_back(f);
  }
  std::sort(places.begin(), places.end());
  double widest = 1.0 - places.back() + places.front();  // across the interval's end
  double narrowest = widest;
  for (std::size_t i = 1; i < places.size(); ++i) {
    widest = std::max(widest, places[i] - places[i - 1]);
    narrowest = std::min(narrowest, places[i] - places[i - 1]);
  }
  EXPECT_LT(widest * kDevices, 1.5);
  EXPECT_GT(narrowest * kDevices, 0.3);
  // Every tenth of the interval starts its share of the rounds, give or take two.
  std::array<int, 10> tenths{};
  for (const double f : places) ++tenths[static_cast<std::size_t>(f * 10)];
  for (std::size_t t = 0; t < tenths.size(); ++t) {
    EXPECT_NEAR(tenths[t], kDevices / 10, 2) << "tenth " << t;
  }
  // And the first ten devices alone each take a tenth of their own.
  std::array<int, 10> first_ten{};
  for (unsigned int n = 1; n <= 10; ++n) {
    ++first_ten[static_cast<std::size_t>(SpreadFraction(n, AddressOf(n), 502) * 10)];
  }
  EXPECT_EQ(std::count(first_ten.begin(), first_ten.end(), 1), 10);
}

// The places are the same at every start and on every build: pinned here.
TEST(SpreadFraction, IsTheSameAtEveryStart) {
  struct Pinned {
    unsigned int number;
    const char* ip;
    int port;
    double fraction;
  };
  for (const Pinned& p : {Pinned{1, "127.0.0.1", 1502, 0.61808293500092548},
                          Pinned{2, "127.0.0.1", 1502, 0.2361169237508205},
                          Pinned{2, "127.0.0.1", 1503, 0.23613078007545996},
                          Pinned{1000, "192.168.1.20", 502, 0.034050463285439037}}) {
    SCOPED_TRACE(std::to_string(p.number) + " " + p.ip + ":" + std::to_string(p.port));
    EXPECT_DOUBLE_EQ(SpreadFraction(p.number, p.ip, p.port), p.fraction);
    EXPECT_EQ(SpreadFraction(p.number, p.ip, p.port), SpreadFraction(p.number, p.ip, p.port));
  }
}

// Two sites numbered alike do not start in step; the address moves a device
// by much less than the even share.
TEST(SpreadFraction, TheAddressMovesTheDeviceALittle) {
  constexpr double kMostMoved = 1.0 / kelvor::site::kMaxSpreadDevices / 12;
  double lowest = 1, highest = 0;
  for (int port = 1500; port < 1600; ++port) {
    const double f = SpreadFraction(7, "10.0.0.1", port);
    lowest = std::min(lowest, f);
    highest = std::max(highest, f);
  }
  EXPECT_LT(highest - lowest, kMostMoved);
  // Ports next to each other land apart, not bunched at one place.
  EXPECT_GT(highest - lowest, kMostMoved / 2);
  EXPECT_NE(SpreadFraction(7, "10.0.0.1", 502), SpreadFraction(7, "10.0.0.2", 502));
}

TEST(FirstCall, IsTheNextMomentOnTheDevicesBeat) {
  const auto epoch = std::chrono::steady_clock::time_point(100s);
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    double fraction;
    std::chrono::milliseconds now;  // after the epoch
    std::chrono::milliseconds first;
  };
  for (const Case& c : {Case{"AtTheStart", 5000ms, 0.5, 0ms, 2500ms},
                        Case{"NoSpread", 5000ms, 0.0, 0ms, 0ms},
                        Case{"LaterInTheFirstInterval", 5000ms, 0.5, 1000ms, 2500ms},
                        Case{"JustPastItsPlace", 5000ms, 0.5, 2501ms, 7500ms},
                        Case{"OnItsPlace", 5000ms, 0.5, 7500ms, 7500ms},
                        Case{"ManyIntervalsOn", 5000ms, 0.2, 52000ms, 56000ms},
                        Case{"NoInterval", 0ms, 0.7, 3000ms, 0ms}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstCall(epoch, c.interval, c.fraction, epoch + c.now) - epoch, c.first);
  }
}

}  // namespace
