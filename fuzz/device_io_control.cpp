// Control codes from the host: arbitrary codes, lengths and payloads, several
// calls on one device per input.
//
// Every buffer handed to the device is exactly as long as the length handed
// with it (or longer), so a read or write past what the host promised shows
// as an AddressSanitizer report. Null pointers and negative lengths are part
// of the input space: the device must refuse a payload it cannot have
// (code 310/320: -1, host not called) and must not write through an output it
// was not given room in (out_written 0, buffer untouched).
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>
#include <json/value.h>

#include "device/kelvor_3.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kOutWrittenUntouched = 0x5A5A5A5A;
constexpr unsigned char kOutFill = 0xA5;

int PickCode(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return 310;
    case 1: return 320;
    case 2: return in.ConsumeIntegralInRange(300, 330);
    case 3: return in.PickValueInArray({0, -1, INT_MIN, INT_MAX});
    default: return in.ConsumeIntegral<int>();
  }
}

bool Untouched(const std::vector<unsigned char>& buffer, std::size_t from) {
  for (std::size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] != kOutFill) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzz::QuietCout quiet;
  auto host = std::make_shared<fuzz::CountingController>();
  kelvor_3 device;
  Json::Value init;
  init["data_id"] = 7001;
  device.Init(host, /*number=*/1, init);

  while (in.remaining_bytes() > 0) {
    const int code = PickCode(in);

    // Payload: a buffer of exactly the bytes taken, a null pointer, or a
    // negative length.
    const int in_kind = in.ConsumeIntegralInRange(0, 5);
    const std::string text = in.ConsumeRandomLengthString(4000);
    std::unique_ptr<char[]> payload(new char[text.size()]);
    std::memcpy(payload.get(), text.data(), text.size());
    const void* in_ptr = payload.get();
    int in_length;
    if (in_kind <= 3) {
      in_length = in.ConsumeIntegralInRange<int>(0, static_cast<int>(text.size()));
    } else if (in_kind == 4) {
      in_ptr = nullptr;
      in_length = in.ConsumeIntegralInRange<int>(0, INT_MAX);
    } else {
      in_length = in.ConsumeIntegralInRange<int>(INT_MIN, -1);
    }

    // Output: a buffer with room for out_length bytes, a null pointer with
    // any length, or a buffer with a negative length.
    const int out_kind = in.ConsumeIntegralInRange(0, 4);
    std::vector<unsigned char> out(in.ConsumeIntegralInRange<std::size_t>(0, 16), kOutFill);
    void* out_ptr = out.data();
    int out_length;
    if (out_kind <= 2) {
      out_length = in.ConsumeIntegralInRange<int>(0, static_cast<int>(out.size()));
    } else if (out_kind == 3) {
      out_ptr = nullptr;
      out_length = in.ConsumeIntegral<int>();
    } else {
      out_length = in.ConsumeIntegralInRange<int>(INT_MIN, -1);
    }
    if (out_ptr != nullptr && out.empty()) out_ptr = nullptr;  // vector data() may be null

    int out_written = kOutWrittenUntouched;
    const int host_calls = host->io_controls;
    const int rc = device.DeviceIoControl(code, in_ptr, in_length, out_ptr, out_length,
                                          out_written);
    const bool host_called = host->io_controls == host_calls + 1;
    FUZZ_EXPECT(host->io_controls <= host_calls + 1);

    if (code == 310 || code == 320) {
      if (in_length < 0 || (in_ptr == nullptr && in_length > 0)) FUZZ_EXPECT(rc == -1);
      // Refused or handed on, never both.
      FUZZ_EXPECT(rc == -1 ? !host_called : (host_called && rc == host->kHostResult));
      if (rc == -1) FUZZ_EXPECT(out_written == kOutWrittenUntouched && Untouched(out, 0));
      if (code == 320) FUZZ_EXPECT(device.poll_flag_ == 320);
    } else {
      FUZZ_EXPECT(host_called && rc == host->kHostResult);
      if (out_ptr != nullptr && out_length >= 4) {
        std::int32_t status = 0;
        std::memcpy(&status, out.data(), sizeof status);
        FUZZ_EXPECT(out_written == 4 && status == -1 && Untouched(out, 4));
      } else {
        FUZZ_EXPECT(out_written == 0 && Untouched(out, 0));
      }
    }
    FUZZ_EXPECT(device.control_status_ == -1);
  }
  return 0;
}
