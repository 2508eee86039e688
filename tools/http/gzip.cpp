/*
 * Compresses a whole string into one gzip stream with a single deflate call at the fastest level.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace kelvor::http {

std::string Gzip(const std::string& data) {
  z_stream z{};
  // 15 window bits, +16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  // deflateEnd runs on every exit, including the throw below.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &deflateEnd);
  // deflateBound sizes the output for the worst case, so one Z_FINISH call is expected to end the
  // stream, and any other result throws.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.shrink_to_fit();
  return out;
}

}  // namespace kelvor::http
