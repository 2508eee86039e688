// Random control codes, payloads, output buffers and cached records from the
// host. Every buffer is exactly as long as the length handed with it, so under
// AddressSanitizer a read or write past what the host promised fails the run.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/device_fixtures.h"
#include "support/stdout_capture.h"
#include "support/test_support.h"
#include "support/wired_device.h"
#include "zkm_ttime.h"

namespace {

using kelvor::testing::OutputCapture;
using kelvor::testing::WiredDevice;

// Length of one whole cache record; a restore accepts no other length.
constexpr int kRecord = 1579;
constexpr int kIterations = 4000;

// Wraps a seeded Mersenne Twister so a failing iteration can be replayed from the seed. Every
// helper draws from the same stream, so adding or reordering a draw changes all later values.
class Fuzz {
 public:
  explicit Fuzz(unsigned seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool OneIn(int n) { return Int(1, n) == 1; }
  unsigned char Byte() { return static_cast<unsigned char>(Int(0, 255)); }

  // 310 and 320 each come up a third of the time, and INT_MIN or INT_MAX a sixth. The last sixth
  // is a spread from -1000 to 1000 that can also land on 310 or 320.
  int Code() {
    switch (Int(0, 5)) {
      case 0:
      case 1: return 310;
      case 2:
      case 3: return 320;
      case 4: return OneIn(2) ? INT_MIN : INT_MAX;
      default: return Int(-1000, 1000);
    }
  }

  // Text that is JSON, nearly JSON or noise.
  std::string Payload() {
    // The 18 pieces match the index range Int(0, 17) below; changing the list means changing that
    // bound.
    static const char* const kPieces[] = {"{", "}", "[", "]", "\"signal_id\"", ":", ",",
                                          "\"AAABBBCCCD\"", "1", "-2.5e3", "null", "true",
                                          " ", "/*c*/", "//x\n", "\"\\u00e9\"", "\\", "\""};
    std::string text;
    // The three kinds are equally likely: a valid object, a mix of JSON tokens, or raw bytes.
    switch (Int(0, 2)) {
      case 0:
        text = R"({"signal_id":"AAABBBCCCD"})";
        break;
      case 1:
        for (int n = Int(0, 12); n > 0; --n) text += kPieces[Int(0, 17)];
        break;
      default:
        for (int n = Int(0, 48); n > 0; --n) text += static_cast<char>(Byte());
        break;
    }
    return text;
  }

 private:
  std::mt19937 rng_;
};

// A heap block of exactly `size` bytes (possibly none), filled with `fill`.
std::unique_ptr<unsigned char[]> Block(int size, unsigned char fill) {
  // A negative size gives a zero-byte block, so any read through its pointer is out of bounds for
  // AddressSanitizer.
  const std::size_t n = static_cast<std::size_t>(std::max(size, 0));
  std::unique_ptr<unsigned char[]> block(new unsigned char[n]);
  std::memset(block.get(), fill, n);
  return block;
}

TEST(HostInputFuzz, ControlCodesStayWithinTheirBuffers) {
  Fuzz fuzz(20260314);
  WiredDevice<kelvor_3> w;
  w.host->io_control_result = 42;
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    w.host->clear();
    w.device.poll_flag_ = 0;
    const int code = fuzz.Code();

    const std::string text = fuzz.Payload();
    // A length up to 4 past the text stays inside the block, where the extra bytes are zero. About
    // one draw in eight is -1..-3, and one in sixteen is then forced to INT_MIN.
    int in_length = fuzz.OneIn(8) ? fuzz.Int(-3, -1) : fuzz.Int(0, static_cast<int>(text.size()) + 4);
    if (fuzz.OneIn(16)) in_length = INT_MIN;
    auto in = Block(in_length, 0);
    std::memcpy(in.get(), text.data(), std::min<std::size_t>(text.size(), std::max(in_length, 0)));
    const bool null_in = fuzz.OneIn(8);

    // A negative length makes a zero-byte block, so any write into it is caught. The 0xAA fill
    // shows which bytes were written.
    const int out_length = fuzz.OneIn(8) ? fuzz.Int(INT_MIN / 2, -1) : fuzz.Int(0, 12);
    auto out = Block(std::min(out_length, 64), 0xAA);
    const bool null_out = fuzz.OneIn(8);
    // 77 marks out_written as never assigned.
    int out_written = 77;

    const int result = w.device.DeviceIoControl(code, null_in ? nullptr : in.get(), in_length,
                                                null_out ? nullptr : out.get(), out_length,
                                                out_written);

    const bool forwarded = !w.host->calls_of("DeviceIoControl").empty();
    // Forwarded calls return the host's 42, and refused ones return -1.
    EXPECT_EQ(result, forwarded ? 42 : -1);
    EXPECT_EQ(w.device.control_status_, -1);
    const int room = std::max(std::min(out_length, 64), 0);
    int touched = 0;
    for (int b = 0; b < room; ++b) touched += out[b] != 0xAA;
    // 310 and 320 never write the output buffer or out_written. 320 sets poll_flag_ to 320 even
    // when the call is refused. A negative in_length, or a null `in` with a positive length, is
    // never forwarded.
    if (code == 310 || code == 320) {
      EXPECT_EQ(w.device.poll_flag_.load(), code == 320 ? 320 : 0);
      EXPECT_EQ(touched, 0);
      EXPECT_EQ(out_written, 77);
      if (in_length < 0 || (null_in && in_length > 0)) {
        EXPECT_FALSE(forwarded);
      }
    } else {
      EXPECT_TRUE(forwarded);
      EXPECT_EQ(w.device.poll_flag_.load(), 0);
      // Other codes are always forwarded and write a 4-byte status only into a non-null buffer of
      // at least 4 bytes.
      const bool has_room = !null_out && out_length >= 4;
      EXPECT_EQ(out_written, has_room ? 4 : 0);
      EXPECT_EQ(touched, has_room ? 4 : 0);
    }
  }
}

TEST(HostInputFuzz, CacheRestoresTakeOnlyWholeRecords) {
  Fuzz fuzz(1579);
  kelvor::ManualClock clock = FixedClock();
  kelvor::ScopedClock use(clock);
  WiredDevice<kelvor_3> w;
  int taken = 0;
  OutputCapture quiet;
  for (int i = 0; i < kIterations; ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    w.host->clear();
    // Each iteration runs a second later, so every accepted restore carries a different stamp.
    clock.advance(1);
    int length;
    switch (fuzz.Int(0, 5)) {
      case 0: length = kRecord; break;
      case 1: length = kRecord + fuzz.Int(-2, 2); break;
      case 2: length = fuzz.Int(INT_MIN, -1); break;
      default: length = fuzz.Int(0, 2 * kRecord); break;
    }
    auto bytes = Block(length, 0);
    for (int b = 0; b < length; ++b) bytes[b] = fuzz.Byte();
    std::vector<unsigned char> before(kRecord);
    std::memcpy(before.data(), &w.device.data_, kRecord);

    // Only a non-negative length can form a std::string, so the text form is drawn only then.
    const bool as_text = fuzz.OneIn(3) && length >= 0;
    const int result =
        as_text ? w.device.LoadFromCache(std::string(reinterpret_cast<char*>(bytes.get()),
                                                     static_cast<std::size_t>(length)))
                : w.device.LoadFromCache(bytes.get(), length);

    // Any other length leaves the host uncalled and data_ byte-for-byte as it was.
    if (length != kRecord) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(w.host->calls().empty());
      EXPECT_EQ(std::memcmp(&w.device.data_, before.data(), kRecord), 0);
      continue;
    }
    ++taken;
    EXPECT_EQ(result, 1);
    std::vector<unsigned char> expected(bytes.get(), bytes.get() + kRecord);
    const ttime stamp = get_ttime(clock.local_now());
    // The published record is the input with its last 7 bytes replaced by the stamp for the
    // current local time.
    std::memcpy(expected.data() + kRecord - 7, stamp.bytes, 7);
    const auto published = w.host->calls_of("SendSP");
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].data, expected);
  }
  quiet.Take();
  // Guards against a draw that rarely reaches kRecord, which would leave the accept path almost
  // unexercised.
  EXPECT_GT(taken, kIterations / 10);  // the draw hit whole records often enough to mean something
}

}  // namespace
