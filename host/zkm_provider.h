// Device factories that plug-ins hand to the host.
#pragma once

#include <memory>
#include <vector>

#include "zkm_api.h"

class ZKMSocketDevice;

class ZKM_HOST_API Provider {
 public:
  virtual ~Provider();
};

class ZKM_HOST_API ZKMSocketDeviceProvider : public Provider {
 public:
  ~ZKMSocketDeviceProvider() override;
  // A new device; the caller owns it and destroys it through its virtual
  // destructor.
  virtual ZKMSocketDevice* create() const = 0;
};

// The one entry point of a plug-in library, looked up by this plain name.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
inline constexpr const char* kGetProvidersSymbol = "get_providers";
