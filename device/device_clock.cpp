/*
 * Sends time reads through one process-wide atomic pointer, asking an installed ClockSource and
 * otherwise the system clock.
 */
#include "device/device_clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace kelvor {
namespace {
std::atomic<const ClockSource*> g_source{nullptr};
}  // namespace

boost::posix_time::ptime local_now() {
  if (const ClockSource* s = g_source.load(std::memory_order_acquire)) return s->local_now();
  return boost::posix_time::second_clock::local_time();
}

std::time_t epoch_now() {
  if (const ClockSource* s = g_source.load(std::memory_order_acquire)) return s->epoch_now();
  return std::time(nullptr);
}

void set_clock_source(const ClockSource* source) {
  // Release pairs with the readers' acquire loads, so a source seen through the pointer is seen
  // fully built.
  g_source.store(source, std::memory_order_release);
}

}  // namespace kelvor
