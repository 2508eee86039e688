// What the host asks of a device between rounds: value queries, cache
// restores, control codes, and the plain accessors of its interface.
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "device/device_fixtures.h"
#include "support/stdout_capture.h"
#include "support/test_support.h"
#include "support/wired_device.h"
#include "zkm_ttime.h"

namespace {

using kelvor::testing::OutputCapture;
using kelvor::testing::WiredDevice;
using Ops = std::vector<std::string>;
constexpr int kRecord = 1579;

// Returns the message of the std::out_of_range that Get_Value throws. The fixed arguments make no
// difference, because the expected messages depend only on whether a round was done and how long
// ago.
std::string QueryError(const VDeviceInterface& device) {
  try {
    device.Get_Value(1, "anything");
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "<no std::out_of_range>";
}

struct QueryCase {
  const char* name;
  bool round_done;
  long seconds_after_round;
  const char* message;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class ValueQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(ValueQuery, AlwaysFailsSayingWhy) {
  const QueryCase& c = GetParam();
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<kelvor_3> w;
  // A completed round sets data_ready_ and last_data_time_; without one the device has no data.
  if (c.round_done) CompleteRound(w.device);
  // Read before the clock moves, so the test can show a query leaves the round time alone.
  const auto round_time = w.device.last_data_time_;
  clock.advance(c.seconds_after_round);
  w.host->clear();

  EXPECT_EQ(QueryError(w.device), c.message);
  EXPECT_EQ(w.device.data_ready_, c.round_done);
  EXPECT_EQ(w.device.last_data_time_, round_time);
  EXPECT_TRUE(w.host->calls().empty());
}

// A round counts as recent up to 60 s, inclusive: the 60-second case gets the same message as
// JustAfterRound, and 61 s gets the later one. A round time ahead of the clock also counts as
// recent. Without a round the message stays the same however much time passes.
INSTANTIATE_TEST_SUITE_P(
    Ages, ValueQuery,
    testing::Values(QueryCase{"NewDevice", false, 0, "数据未就绪"},
                    QueryCase{"NewDeviceMuchLater", false, 100000, "数据未就绪"},
                    QueryCase{"JustAfterRound", true, 0, "不支持变量"},
                    QueryCase{"SixtySeconds", true, 60, "不支持变量"},
                    QueryCase{"SixtyOneSeconds", true, 61, "数据已超时"},
                    QueryCase{"ADayLater", true, 86400, "数据已超时"},
                    QueryCase{"RoundInTheFuture", true, -3600, "不支持变量"}),
    [](const testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

// The template's default query gives the NewDevice message even after a round has set data_ready_.
TEST(ValueQueryDefault, TemplateWithoutItsOwnQueryHasNoData) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<TemplateOnlyDevice> w;
  EXPECT_EQ(QueryError(w.device), "数据未就绪");
  CompleteRound(w.device);
  EXPECT_TRUE(w.device.data_ready_);
  EXPECT_EQ(QueryError(w.device), "数据未就绪");
}

std::vector<unsigned char> CachedRecord() {
  std::vector<unsigned char> bytes(kRecord);
  // i*13+5 truncated to a byte gives each position a different value from its neighbours, so a
  // shifted or partial copy shows up.
  for (int i = 0; i < kRecord; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + 5);
  // An old stamp: 2001-02-03 04:05:06.
  const unsigned char old_stamp[7] = {0xD1, 0x07, 2, 3, 4, 5, 6};
  // The stamp sits in the last 7 bytes, the same place a restore overwrites with the current time.
  std::memcpy(bytes.data() + kRecord - 7, old_stamp, 7);
  return bytes;
}

TEST(CacheRestore, CompletesARoundWithTheRestoredRecordAndANewStamp) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  // Both LoadFromCache overloads must behave identically, so each form runs on a fresh device.
  for (bool as_text : {false, true}) {
    WiredDevice<kelvor_3> w;
    const std::vector<unsigned char> cached = CachedRecord();
    OutputCapture out;
    const int result =
        as_text ? w.device.LoadFromCache(std::string(cached.begin(), cached.end()))
                : w.device.LoadFromCache(cached.data(), kRecord);
    // The restore prints exactly this line and nothing else.
    EXPECT_EQ(out.Take(), "rvSize is 0\n");
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(w.device.data_ready_);
    EXPECT_EQ(w.device.last_data_time_, clock.local_now());

    std::vector<unsigned char> expected = cached;
    const ttime stamp = get_ttime(clock.local_now());
    std::memcpy(expected.data() + kRecord - 7, stamp.bytes, 7);
    // In this order: the restamped record is published, then Reset, then the batch threshold
    // check, then the history save.
    EXPECT_EQ(w.host->ops(),
              (Ops{"SendSP", "Reset", "DoBatchCheckThreshold", "SaveDeviceHistory"}));
    EXPECT_EQ(w.host->calls_of("SendSP").at(0).data, expected) << "text form " << as_text;
    EXPECT_EQ(w.host->calls_of("SaveDeviceHistory").at(0).data, expected);
    // The device keeps the restamped record, not the cached bytes as given.
    EXPECT_EQ(std::memcmp(&w.device.data_, expected.data(), kRecord), 0);
  }
}

TEST(CacheRestore, RefusesAnythingButOneWholeRecord) {
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  // Covers empty, short, one-off and doubled lengths. None of them may touch the host, readiness,
  // the round time or data_.
  for (int length : {0, 1, 4, kRecord - 1, kRecord + 1, 2 * kRecord}) {
    for (bool as_text : {false, true}) {
      WiredDevice<kelvor_3> w;
      std::vector<unsigned char> before(kRecord);
      std::memcpy(before.data(), &w.device.data_, kRecord);
      const std::vector<unsigned char> bytes(static_cast<std::size_t>(length), 0x5A);
      const int result =
          as_text ? w.device.LoadFromCache(std::string(bytes.begin(), bytes.end()))
                  : w.device.LoadFromCache(bytes.data(), length);
      EXPECT_EQ(result, 0) << length << (as_text ? " as text" : " as bytes");
      EXPECT_TRUE(w.host->calls().empty());
      EXPECT_FALSE(w.device.data_ready_);
      EXPECT_TRUE(w.device.last_data_time_.is_not_a_date_time());
      EXPECT_EQ(std::memcmp(&w.device.data_, before.data(), kRecord), 0);
    }
  }
  WiredDevice<kelvor_3> w;
  // A null pointer is refused even when it claims a whole record.
  EXPECT_EQ(w.device.LoadFromCache(nullptr, kRecord), 0);
  EXPECT_EQ(w.device.LoadFromCache(nullptr, -1), 0);
  EXPECT_TRUE(w.host->calls().empty());
  EXPECT_FALSE(w.device.data_ready_);
}

// One control code. `payload` nullopt means a null `in`; `null_out` passes no
// output buffer at all.
struct ControlCase {
  const char* name;
  int code;
  std::optional<std::string> payload;
  int in_length;  // -2: the payload's length
  int out_length;
  bool null_out;
  int result;                    // with the host answering 42
  bool forwarded;
  std::vector<unsigned char> out;  // expected first bytes of the buffer
  int out_written;               // 77 when untouched
  int poll_flag;
};

// Replaced by the payload's length before the call, so no case passes -2 itself. Negative lengths
// are tested with -1 and INT_MIN.
constexpr int kWhole = -2;
// kStatus holds the four bytes written as status: -1 as a 32-bit two's-complement int, matching
// control_status_ staying -1.
const std::vector<unsigned char> kUntouched = {0xAA, 0xAA, 0xAA, 0xAA};
const std::vector<unsigned char> kStatus = {0xFF, 0xFF, 0xFF, 0xFF};
const std::string kSignalPayload = R"({"signal_id":"AAABBBCCCD","value":1})";

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class ControlCode : public testing::TestWithParam<ControlCase> {};

TEST_P(ControlCode, ChecksThePayloadOrWritesTheStatusThenAsksTheHost) {
  const ControlCase& c = GetParam();
  WiredDevice<kelvor_3> w;
  w.host->io_control_result = 42;
  // Exactly out_length bytes, so a write past them is caught; a length that
  // gives no room still gets a real buffer that has to stay untouched.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(c.out_length > 0 ? c.out_length : 8),
                                    0xAA);
  // A null payload with kWhole would give length 0.
  const int in_length =
      c.in_length == kWhole ? static_cast<int>(c.payload.value_or("").size()) : c.in_length;
  int out_written = 77;

  const int result =
      w.device.DeviceIoControl(c.code, c.payload ? c.payload->data() : nullptr, in_length,
                               c.null_out ? nullptr : buffer.data(), c.out_length, out_written);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(out_written, c.out_written);
  for (std::size_t i = 0; i < c.out.size() && i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], c.out[i]) << "byte " << i;
  }
  // Every byte past the expected prefix must keep the 0xAA fill.
  for (std::size_t i = c.out.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAA);
  EXPECT_EQ(w.device.poll_flag_.load(), c.poll_flag);
  EXPECT_EQ(w.device.control_status_, -1);

  const auto calls = w.host->calls_of("DeviceIoControl");
  if (!c.forwarded) {
    EXPECT_TRUE(calls.empty());
    return;
  }
  ASSERT_EQ(calls.size(), 1u);
  // The host gets every argument as the device got it, after the status was
  // written.
  EXPECT_EQ(calls[0].args, (Ops{std::to_string(c.code), std::to_string(in_length),
                                std::to_string(c.out_length), std::to_string(c.out_written)}));
  // When a status was written, the host sees exactly those four bytes as its data.
  if (c.out_written == 4) {
    EXPECT_EQ(calls[0].data, kStatus);
  }
}

// 310 and 320 forward only when the first in_length bytes parse as JSON of any kind, arrays
// included; otherwise they return -1 without calling the host. Other codes skip the payload
// entirely, even a null one with length 9. They write status only into a non-null buffer of at
// least 4 bytes and set out_written to 4 or 0.
INSTANTIATE_TEST_SUITE_P(
    Codes, ControlCode,
    testing::Values(
        ControlCase{"C310_Object", 310, kSignalPayload, kWhole, 4, false, 42, true, kUntouched, 77, 0},
        ControlCase{"C310_NotJson", 310, "signal_id=AAABBBCCCD", kWhole, 4, false, -1, false,
                    kUntouched, 77, 0},
        ControlCase{"C310_Empty", 310, "", kWhole, 4, false, -1, false, kUntouched, 77, 0},
        // Only in_length bytes count: a cut-off object does not parse.
        ControlCase{"C310_CutShort", 310, kSignalPayload, 20, 4, false, -1, false, kUntouched, 77,
                    0},
        ControlCase{"C310_NotAnObject", 310, "[1,2,3]", kWhole, 4, false, 42, true, kUntouched, 77,
                    0},
        ControlCase{"C310_NullPayload", 310, std::nullopt, 5, 4, false, -1, false, kUntouched, 77,
                    0},
        ControlCase{"C310_NullEmptyPayload", 310, std::nullopt, 0, 4, false, -1, false, kUntouched,
                    77, 0},
        ControlCase{"C310_NegativeLength", 310, kSignalPayload, -1, 4, false, -1, false,
                    kUntouched, 77, 0},
        ControlCase{"C310_TooDeep", 310, std::string(5000, '['), kWhole, 4, false, -1, false,
                    kUntouched, 77, 0},
        ControlCase{"C320_Object", 320, kSignalPayload, kWhole, 4, false, 42, true, kUntouched, 77,
                    320},
        ControlCase{"C320_NotJson", 320, "{oops", kWhole, 4, false, -1, false, kUntouched, 77, 320},
        ControlCase{"C320_NullPayload", 320, std::nullopt, 3, 4, false, -1, false, kUntouched, 77,
                    320},
        ControlCase{"C320_NegativeLength", 320, kSignalPayload, INT_MIN, 4, false, -1, false,
                    kUntouched, 77, 320},
        ControlCase{"Other_Room4", 7, "", kWhole, 4, false, 42, true, kStatus, 4, 0},
        ControlCase{"Other_Room8", 0, "", kWhole, 8, false, 42, true, kStatus, 4, 0},
        ControlCase{"Other_PayloadNotChecked", 311, std::nullopt, 9, 4, false, 42, true, kStatus,
                    4, 0},
        ControlCase{"Other_Room3", 7, "", kWhole, 3, false, 42, true, kUntouched, 0, 0},
        ControlCase{"Other_Room0", -310, "", kWhole, 0, false, 42, true, {}, 0, 0},
        ControlCase{"Other_NegativeRoom", 7, "", kWhole, -1, false, 42, true, {}, 0, 0},
        ControlCase{"Other_NoBuffer", 7, "", kWhole, 4, true, 42, true, {}, 0, 0}),
    [](const testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST(ControlCodeResult, IsWhateverTheHostReturns) {
  // The result passes through unchanged, including 0 and negative values, for both a checked and
  // an unchecked code.
  for (int host_result : {0, 1, -1, -7, 1000}) {
    WiredDevice<kelvor_3> w;
    w.host->io_control_result = host_result;
    unsigned char out[4];
    int written = 0;
    EXPECT_EQ(w.device.DeviceIoControl(310, kSignalPayload.data(),
                                       static_cast<int>(kSignalPayload.size()), out, 4, written),
              host_result);
    // A null payload is fine here because code 99 never reads it.
    EXPECT_EQ(w.device.DeviceIoControl(99, nullptr, 0, out, 4, written), host_result);
  }
}

// Records what reaches the host's socket, which the recording controller
// leaves to the default.
class SocketRecordingController : public RecordingController {
 public:
  // Each send as a (socket id, bytes) pair, in call order.
  std::vector<std::pair<int, std::string>> sent;
  int OnSendSocketData(ZKMVDevice&, int socket_id, const unsigned char* data,
                       unsigned int length) override {
    sent.emplace_back(socket_id, std::string(reinterpret_cast<const char*>(data), length));
    // 99 lets the test tell the host's answer apart from anything the device could produce itself.
    return 99;
  }
};

TEST(InterfaceDefaults, AccessorsAnswerFromTheHostMembers) {
  WiredDevice<kelvor_3> w;
  kelvor_3& d = w.device;
  for (unsigned n : {0u, 1u, 2u, 4u, UINT_MAX}) EXPECT_EQ(d.GetChildVDevice(n), nullptr) << n;
  EXPECT_TRUE(d.GetAllChildVDevices().empty());
  // DeviceType returns a reference to device_type_ itself, as the address check below shows, not a
  // copy.
  EXPECT_EQ(d.DataId(), 7001u);
  EXPECT_EQ(d.DeviceType(), "kelvor_3");
  EXPECT_EQ(&d.DeviceType(), &d.device_type_);
  EXPECT_FALSE(d.UseControllerDb());
  d.use_controller_db_ = true;
  EXPECT_TRUE(d.UseControllerDb());

  unsigned char bytes[] = {1, 2, 3};
  // process_data and process return 1 for any arguments, even a null buffer with a negative
  // length, and never call the host.
  EXPECT_EQ(d.process_data(0, nullptr, 0), 1);
  EXPECT_EQ(d.process_data(-1, nullptr, -5), 1);
  EXPECT_EQ(d.process_data(3, bytes, 3), 1);
  EXPECT_EQ(d.process(3, bytes, 3), 1);
  EXPECT_TRUE(w.host->calls().empty());
}

TEST(InterfaceDefaults, SocketDataGoesToTheHostOnTheDevicesSocket) {
  auto host = std::make_shared<SocketRecordingController>();
  kelvor_3 d;
  Json::Value config;
  config["data_id"] = 7001;
  // Init configures the device, and OnConnected(12) gives it socket 12, which every later send
  // must carry.
  d.Init(host, 1, config);
  d.OnConnected(12);

  // Calls go through the ZKMSocketDevice reference so that class's SendSocketData overloads are
  // the ones under test.
  ZKMSocketDevice& base = d;
  const unsigned char bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(base.SendSocketData(bytes, 3u), 99);
  const std::string first = "hel", second = "lo";
  const std::vector<boost::asio::const_buffer> buffers = {
      boost::asio::buffer(first), boost::asio::buffer(second)};
  // The two buffers arrive as one send holding their bytes joined in order, "hello", not as two
  // sends.
  EXPECT_EQ(base.SendSocketData(buffers), 99);

  ASSERT_EQ(host->sent.size(), 2u);
  EXPECT_EQ(host->sent[0], (std::pair<int, std::string>{12, "abc"}));
  EXPECT_EQ(host->sent[1], (std::pair<int, std::string>{12, "hello"}));
}

}  // namespace
