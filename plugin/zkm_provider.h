// Device factories that a plug-in hands to the host through get_providers.
//
// Both sides compile these classes from this header: every body is inline,
// so a plug-in carries its own copy (hidden, like the rest of it) and imports
// nothing for them, and the host needs no library of ours to call them. What
// they share is the layout: an object is its virtual-table pointer only, with
// the two destructors first and create after them. Never reorder, insert or
// remove a virtual operation here.
#pragma once

#include <memory>
#include <vector>

class ZKMSocketDevice;

class Provider {
 public:
  virtual ~Provider() = default;
};

class ZKMSocketDeviceProvider : public Provider {
 public:
  // A new device; the caller owns it and destroys it through its virtual
  // destructor.
  virtual ZKMSocketDevice* create() const = 0;
};

// The one entry point of a plug-in library, looked up by this plain name.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
inline constexpr const char* kGetProvidersSymbol = "get_providers";
