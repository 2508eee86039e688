/*
 * Loads the device plug-in with dlopen, looks up its get_providers entry point, and turns any
 * loader failure into a RunnerError that carries the loader's message and a hint about what to
 * check. InstalledPluginPath finds the default plug-in relative to the running program, and
 * SocketDeviceProvider picks the socket provider from what get_providers returned. The library
 * handle stays open until the PluginLibrary is destroyed.
 */
#include "site/plugin_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "common/errors.h"

namespace kelvor::site {

using common::RunnerError;

namespace {

// dlerror returns the last loader error and clears it; it gives null when there is none.
std::string LoaderMessage() {
  const char* text = dlerror();
  return text != nullptr ? text : "(the loader gave no reason)";
}

// What the person at the terminal should look at, from the loader's message.
std::string LoadHint(const std::string& path, const std::string& message) {
  struct stat st {};
  // The checks run from the plainest cause to the least certain: an unreachable path, then a path
  // that is not a regular file, then the loader's wording.
  if (::stat(path.c_str(), &st) != 0) {
    return "The file " + path + " cannot be reached (" + std::strerror(errno) +
           "): check the --plugin path. A build puts the plug-in at BUILD/plugin/kelvor_3.so, "
           "an installation at " + InstalledPluginPath() + ".";
  }
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file: check the --plugin path.";
  const std::string missing_suffix = ": cannot open shared object file";
  const auto at = message.find(missing_suffix);
  // In a message "X: cannot open shared object file", an X other than the plug-in's own path is
  // one of its dependencies.
  if (at != std::string::npos && message.compare(0, at, path) != 0) {
    return "A library the plug-in depends on is missing: " + message.substr(0, at) +
           ". Check that libmodbus (libmodbus.so.5) and jsoncpp are installed where the loader "
           "finds them (a system library folder). `ldd " +
           path + "` lists every library that cannot be found.";
  }
  if (message.find("undefined symbol") != std::string::npos) {
    return "The plug-in needs a symbol that neither this host nor the loaded libraries define. "
           "A plug-in binds to the host framework of the program that loads it: it was built "
           "against another version of the framework, or of one of its dependencies. Rebuild "
           "the plug-in against this host's framework headers.";
  }
  if (message.find("ELF") != std::string::npos || message.find("too short") != std::string::npos) {
    return "The file is not a shared library for this machine: check that --plugin names the "
           "plug-in (kelvor_3.so) built for this processor.";
  }
  return "Check the --plugin path, that the file is a plug-in built for this machine, and that "
         "the libraries it depends on (libmodbus, jsoncpp) can be found (`ldd " +
         path + "`).";
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
  // Clears any earlier error, so the message read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW resolves every symbol at load time, so an undefined symbol fails here rather than at
  // a later call; RTLD_LOCAL keeps the plug-in's symbols from being used by libraries loaded
  // later.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const std::string message = LoaderMessage();
    throw RunnerError("cannot load the plug-in " + path + "\n  loader: " + message + "\n  " +
                      LoadHint(path, message));
  }
  dlerror();
  void* symbol = dlsym(handle_, kGetProvidersSymbol);
  if (symbol == nullptr) {
    const std::string message = LoaderMessage();
    // Closed here because the destructor does not run when the constructor throws.
    dlclose(handle_);
    handle_ = nullptr;
    throw RunnerError(
        "the library " + path + " has no '" + kGetProvidersSymbol +
        "' entry point\n  loader: " + message +
        "\n  Check that --plugin names a device plug-in (kelvor_3.so) and not another library: "
        "a plug-in exports get_providers under that plain, unmangled name (`nm -D "
        "--defined-only " +
        path + " | grep get_providers` shows it).");
  }
  get_providers_ = reinterpret_cast<GetProvidersFn>(symbol);
}

PluginLibrary::~PluginLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::vector<std::shared_ptr<Provider>> PluginLibrary::GetProviders() const {
  try {
    // Exceptions thrown inside the library are rethrown as RunnerError with the library path,
    // including those that are not std::exception.
    return get_providers_();
  } catch (const std::exception& e) {
    throw RunnerError(path_ + ": get_providers failed: " + e.what());
  } catch (...) {
    throw RunnerError(path_ +
                      ": get_providers failed with an exception that is not a "
                      "std::exception");
  }
}

std::string InstalledPluginPath() {
  namespace fs = std::filesystem;
  std::error_code error;
  // If /proc/self/exe cannot be read, the current directory stands for the program's folder, and
  // the build-tree check below is skipped.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  const fs::path bindir = error ? fs::current_path() : self.parent_path();
  // A build tree's zkm-host (BUILD/tools/runner/zkm-host) takes the plug-in
  // built beside it, so that it runs from the build without --plugin.
  if (!error && bindir.filename() == "runner" && bindir.parent_path().filename() == "tools") {
    // For BUILD/tools/runner/zkm-host, the build is BUILD and the plug-in is
    // BUILD/plugin/kelvor_3.so; both CMakeCache.txt and the plug-in must exist.
    const fs::path build = bindir.parent_path().parent_path();
    const fs::path built = build / "plugin" / "kelvor_3.so";
    if (fs::exists(build / "CMakeCache.txt", error) && fs::is_regular_file(built, error)) {
      return built.lexically_normal().string();
    }
  }
  // lexically_normal collapses any `..` in the path built from the program's folder.
  return (bindir / KELVOR_PLUGIN_FROM_BINDIR).lexically_normal().string();
}

ZKMSocketDeviceProvider& SocketDeviceProvider(const std::vector<std::shared_ptr<Provider>>& all,
                                              const std::string& plugin_path) {
  for (const auto& provider : all) {
    // Returns the first provider in list order that is a ZKMSocketDeviceProvider; the reference is
    // valid only while `all` holds it.
    if (auto* socket = dynamic_cast<ZKMSocketDeviceProvider*>(provider.get())) return *socket;
  }
  throw RunnerError(plugin_path + ": get_providers returned " + std::to_string(all.size()) +
                    " provider(s), none of which makes socket devices; this runner drives "
                    "devices reached over a network address (ZKMSocketDeviceProvider)");
}

}  // namespace kelvor::site
