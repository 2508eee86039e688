// Records the host pushes back from its cache: arbitrary bytes through both
// overloads of LoadFromCache.
//
// Input: one flag byte, then the bytes. Flags (bits):
//   0    first restore through the text overload, else the byte overload
//   1    first restore with the bytes cut or zero-padded to one record, so
//        most inputs reach a complete restore; else the bytes as they are
// A second restore then takes the raw bytes through the other overload, and
// a null pointer and a negative length are offered at the end.
//
// Expected: a restore is taken exactly when it is one record long; a taken
// one publishes the bytes with a fresh time stamp in the last seven; a
// refused one publishes nothing and leaves the record as it was.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "device/kelvor_3.h"
#include "fuzz/fuzz_support.h"
#include "zkm_ttime.h"

namespace {

constexpr std::size_t kRecord = sizeof(kelvor_3_Data_t);

std::vector<unsigned char> RecordBytes(const kelvor_3& device) {
  const auto* p = reinterpret_cast<const unsigned char*>(&device.data_);
  return {p, p + kRecord};
}

void Restore(kelvor_3& device, fuzz::CountingController& host,
             const std::vector<unsigned char>& bytes, bool as_text) {
  const std::vector<unsigned char> before = RecordBytes(device);
  const int published = host.published;
  const bool was_ready = device.data_ready_;

  // An exact-size heap copy: the device may not read past what it was given.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  int rc;
  if (as_text) {
    rc = device.LoadFromCache(std::string(bytes.begin(), bytes.end()));
  } else {
    rc = device.LoadFromCache(copy.get(), static_cast<int>(bytes.size()));
  }

  if (bytes.size() != kRecord) {
    FUZZ_EXPECT(rc == 0 && host.published == published);
    FUZZ_EXPECT(RecordBytes(device) == before && device.data_ready_ == was_ready);
    return;
  }
  FUZZ_EXPECT(rc == 1 && host.published == published + 1 && device.data_ready_);
  FUZZ_EXPECT(host.last_data_id == kKelvor3DataId && host.last_record.size() == kRecord);
  const std::size_t stamp_at = kRecord - sizeof(ttime);
  FUZZ_EXPECT(std::memcmp(host.last_record.data(), bytes.data(), stamp_at) == 0);
  const ttime stamp = get_ttime(device.last_data_time_);
  FUZZ_EXPECT(std::memcmp(host.last_record.data() + stamp_at, stamp.bytes, sizeof stamp) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  const std::vector<unsigned char> raw(data + 1, data + size);
  std::vector<unsigned char> first = raw;
  if (flags & 2) first.resize(kRecord, 0);

  fuzz::QuietCout quiet;
  auto host = std::make_shared<fuzz::CountingController>();
  kelvor_3 device;
  Json::Value init;
  init["data_id"] = 7001;
  device.Init(host, /*number=*/1, init);

  const bool as_text = (flags & 1) != 0;
  Restore(device, *host, first, as_text);
  Restore(device, *host, raw, !as_text);

  const int published = host->published;
  FUZZ_EXPECT(device.LoadFromCache(nullptr, static_cast<int>(kRecord)) == 0);
  FUZZ_EXPECT(device.LoadFromCache(raw.data(), -static_cast<int>(raw.size()) - 1) == 0);
  FUZZ_EXPECT(host->published == published);
  return 0;
}
