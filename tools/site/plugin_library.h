// A plug-in library loaded the way a host loads it: dlopen, then the
// get_providers entry point looked up by its plain name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugin/zkm_provider.h"

namespace kelvor::site {

class PluginLibrary {
 public:
  // Throws RunnerError with the loader's own message and what to check.
  explicit PluginLibrary(const std::string& path);
  // Everything made by the library (providers, devices) must be gone first:
  // their code and virtual tables live in it.
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& path() const { return path_; }
  // Calls get_providers; throws RunnerError when it throws.
  std::vector<std::shared_ptr<Provider>> GetProviders() const;

 private:
  std::string path_;
  void* handle_ = nullptr;
  GetProvidersFn get_providers_ = nullptr;
};

// Where an installation of this runner put the plug-in: relative to the
// folder of the running program, as the install layout places the two; for
// the zkm-host of a build tree, the plug-in that build made
// (BUILD/plugin/kelvor_3.so) when it is there.
std::string InstalledPluginPath();

// The first provider that makes socket devices, or a RunnerError.
ZKMSocketDeviceProvider& SocketDeviceProvider(const std::vector<std::shared_ptr<Provider>>& all,
                                              const std::string& plugin_path);

}  // namespace kelvor::site
