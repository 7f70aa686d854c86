#pragma once
// Finds and loads the kernel modules the interface needs (wireguard, tun) without modprobe:
// module index files under the module root, /proc/modules, and the module-loading system calls.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace quorvel::wg {

// The module-loading system calls; tests replace them. Both answer 0 or an errno value.
class ModuleKernel {
 public:
  virtual ~ModuleKernel() = default;
  virtual int finitModule(int fd, const char* params, int flags) = 0;
  virtual int initModule(std::span<const std::byte> image, const char* params) = 0;
};

// The real system calls.
ModuleKernel& systemModuleKernel();

// Order matters: loading, live and in use count as enabled.
enum class ModuleStatus { Unknown, Unloaded, Unloading, Loading, Live, InUse };

// One dependency named in modules.dep.
struct module {
  std::string name;
  std::string path;
};

// The module name of a path in the module index: last element, every extension stripped,
// white space trimmed, "-" turned into "_".
std::string pathToName(std::string_view path);

// "/lib/modules/" + the running kernel's release; computed on the first call and fixed from then
// on. Ends the process when the release cannot be read.
const std::string& getModuleRoot();

class ModuleLoader {
 public:
  struct Paths {
    std::string moduleRoot;
    std::string procModules = "/proc/modules";
    std::string tunDevice = "/dev/net/tun";
  };
  // Asks the kernel whether it knows the "wireguard" link kind (canCreateFakeWireguardInterface).
  using WireguardProbe = std::function<bool()>;

  ModuleLoader(Paths paths, ModuleKernel& kernel, WireguardProbe probe);
  // The process's loader: the fixed module root, the real system calls and the netlink probe.
  static ModuleLoader system();

  bool WireguardModuleIsLoaded();
  bool tunModuleIsLoaded();

  Result<bool> tryToLoadModule(std::string_view name);
  bool isModuleEnabled(std::string_view name);
  Result<bool> isBuiltinModule(std::string_view name);
  // The status, and the error that made it unknown or cut the reading short.
  std::pair<ModuleStatus, Status> moduleStatus(std::string_view name);
  std::string getModulePath(std::string_view name);
  Result<std::vector<module>> getModuleDependencies(std::string_view name);
  Status loadModuleWithDependencies(std::string_view name, const std::string& path);
  Status loadModule(std::string_view name, const std::string& path);

 private:
  Paths paths_;
  ModuleKernel& kernel_;
  WireguardProbe probe_;
};

// The netlink probe: a link of kind "wireguard" with an MTU the kernel must refuse. EINVAL means
// the kind is known.
bool canCreateFakeWireguardInterface();

}  // namespace quorvel::wg
