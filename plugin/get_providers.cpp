// Entry point of the kelvor_3 plug-in library.
#include <memory>
#include <vector>

#include "plugin/kelvor_3_provider.h"

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// The host looks the factory list up by this unmangled name; every call
// hands out a new provider.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<kelvor_3Provider>());
  return providers;
}
