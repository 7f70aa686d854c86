/*
 * Makes a kernel module available when the running system does not offer it yet. A request first
 * looks for a sign that the feature works (a probe or the tun device), then for the module among
 * the built-in and loaded ones, and then searches the module tree for its file, loading the
 * modules it depends on before the module itself. File names and index entries are reduced to one
 * spelling by pathToName before they are compared. The load calls go through the ModuleKernel
 * interface, and the loader holds its paths as data, so both can be replaced.
 */
#include "wg/module.hpp"

#include <fcntl.h>
#include <linux/module.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <sstream>

#include "util/log.hpp"
#include "wg/errno_text.hpp"
#include "wg/module_image.hpp"

namespace quorvel::wg {
namespace {

namespace fs = std::filesystem;

// Splits on runs of whitespace: doubled or trailing blanks give no empty fields, and a blank line
// gives an empty list.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string field; in >> field;) out.push_back(std::move(field));
  return out;
}

// Reads a text file line by line; `visit` returns true to stop early.
template <class Visit>
Status eachLine(const std::string& path, Visit visit) {
  std::ifstream in(path);
  if (!in) return fail("open {}: {}", path, errnoText(errno));
  for (std::string line; std::getline(in, line);) {
    if (visit(line)) return {};
  }
  // getline stops at the end of the file as well as on an error; bad() tells the two apart.
  if (in.bad()) return fail("read {}: {}", path, errnoText(errno));
  return {};
}

// The raw system calls report failure through errno. Both overrides turn it into the return value,
// 0 for success, which loadModuleFile compares with ENOSYS and the others.
class SystemModuleKernel final : public ModuleKernel {
 public:
  int finitModule(int fd, const char* params, int flags) override {
    return syscall(SYS_finit_module, fd, params, flags) == 0 ? 0 : errno;
  }
  int initModule(std::span<const std::byte> image, const char* params) override {
    return syscall(SYS_init_module, image.data(), image.size(), params) == 0 ? 0 : errno;
  }
};

// Reads by explicit offset, so the descriptor's own position does not matter. The size from fstat
// merely sets the reservation; the end is where a read gives 0 bytes.
Result<std::vector<std::byte>> readAll(int fd, const std::string& path) {
  std::vector<std::byte> data;
  struct stat st{};
  if (fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  std::byte buffer[1 << 16];
  for (off_t offset = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read {}: {}", path, errnoText(errno));
    if (n == 0) return data;
    data.insert(data.end(), buffer, buffer + n);
    offset += n;
  }
}

// Hands the open module file to the kernel. A compressed file goes with the kernel's
// compressed-file flag first; kernels before 5.17 (EINVAL for the unknown flag), kernels built
// without in-kernel decompression (EOPNOTSUPP) or for another format (EINVAL), and kernels
// without finit_module (ENOSYS) get the image decompressed here through init_module.
Status loadModuleFile(ModuleKernel& kernel, int fd, const std::string& path) {
  // A file shorter than this buffer gives a shorter span, so no unread byte is looked at.
  std::byte head[8];
  ssize_t headSize = pread(fd, head, sizeof head, 0);
  if (headSize < 0) return fail("read {}: {}", path, errnoText(errno));
  bool compressed =
      compressionOf(std::span(head, static_cast<size_t>(headSize))) != ModuleCompression::None;

  int err = kernel.finitModule(fd, "", compressed ? MODULE_INIT_COMPRESSED_FILE : 0);
  // ENOSYS leads to the fallback for a plain file too. EINVAL for a plain file is the kernel's
  // verdict on the module itself, so it is returned as an error.
  bool fallBack = err == ENOSYS || (compressed && (err == EINVAL || err == EOPNOTSUPP));
  if (fallBack) {
    auto file = readAll(fd, path);
    if (!file) return fail(file.error());
    auto image = decompressModule(*file);
    if (!image) return fail(image.error());
    err = kernel.initModule(*image, "");
  }
  // A module that appeared since its status was read (udev, another loader) is loaded all the same.
  if (err != 0 && err != EEXIST) return fail("{}", errnoText(err));
  return {};
}

// Depth first, entries of each directory in lexical order; unreadable directories are skipped.
std::string findModuleFile(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // The error code takes the place of exceptions: a failure ends the loop, and the entries
  // gathered before it are still searched.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code typeError;
    // symlink_status does not follow links, so a link is neither entered nor taken for a module
    // file, and one that points back up the tree cannot make the recursion endless.
    auto type = entry.symlink_status(typeError).type();
    if (type == fs::file_type::directory) {
      if (auto found = findModuleFile(entry.path(), name); !found.empty()) return found;
    } else if (type == fs::file_type::regular &&
               pathToName(entry.path().filename().string()) == name) {
      return entry.path().string();
    }
  }
  return {};
}

// With root "/lib/modules/R", "kernel/a.ko" gives "/lib/modules/R/kernel/a.ko"; an absolute path
// is returned unchanged.
std::string joinRoot(const std::string& root, const std::string& relative) {
  if (!relative.empty() && relative.front() == '/') return relative;
  return (fs::path(root) / relative).lexically_normal().string();
}

}  // namespace

// The object is made at the first call and lives until the program ends, so a loader can keep a
// reference to it.
ModuleKernel& systemModuleKernel() {
  static SystemModuleKernel kernel;
  return kernel;
}

// "kernel/net/my-mod.ko.xz" loses its directories, then ".xz" and ".ko" in two passes of the loop,
// and its dash becomes an underscore: "my_mod". A name that begins with a dot, or holds nothing
// but blanks, comes out empty.
std::string pathToName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  while (true) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) break;
    path = path.substr(0, dot);
  }
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = path.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  path = path.substr(first, path.find_last_not_of(kSpace) - first + 1);
  std::string name(path);
  std::ranges::replace(name, '-', '_');
  return name;
}

// The release is read once, at the first call, and the path built from it serves the rest of the
// run.
const std::string& getModuleRoot() {
  static const std::string root = [] {
    struct utsname uts{};
    if (uname(&uts) != 0) log::fatal("couldn't read the kernel release: {}", errnoText(errno));
    return std::string("/lib/modules/") + uts.release;
  }();
  return root;
}

// The kernel is held by reference and must outlive the loader.
ModuleLoader::ModuleLoader(Paths paths, ModuleKernel& kernel, WireguardProbe probe)
    : paths_(std::move(paths)), kernel_(kernel), probe_(std::move(probe)) {}

ModuleLoader ModuleLoader::system() {
  return ModuleLoader({.moduleRoot = getModuleRoot()}, systemModuleKernel(),
                      canCreateFakeWireguardInterface);
}

// A probe that succeeds settles the answer without a look at the module files. A load error is
// logged and given as false, the same answer as for a module that has no file.
bool ModuleLoader::WireguardModuleIsLoaded() {
  if (probe_ && probe_()) return true;
  auto loaded = tryToLoadModule("wireguard");
  if (!loaded) {
    log::info("{}", loaded.error());
    return false;
  }
  return *loaded;
}

// The device's presence is enough. When stat fails, the answer rests on the module alone; the
// device is not looked at again after the load.
bool ModuleLoader::tunModuleIsLoaded() {
  struct stat st{};
  if (stat(paths_.tunDevice.c_str(), &st) == 0) return true;
  log::info(
      "couldn't access device {} {} will attempt to load tun module, if running on container add "
      "flag --cap-add=NET_ADMIN",
      paths_.tunDevice, errnoText(errno));
  auto loaded = tryToLoadModule("tun");
  if (!loaded) {
    log::error("unable to find or load tun module, got error: {}", loaded.error());
    return false;
  }
  return *loaded;
}

// Gives true for a module already there or just loaded, false when no file bears its name, and an
// error when loading failed. `name` is compared as it stands, so it must come with underscores and
// without a suffix.
Result<bool> ModuleLoader::tryToLoadModule(std::string_view name) {
  if (isModuleEnabled(name)) return true;
  std::string path = getModulePath(name);
  if (path.empty()) return false;
  log::info("trying to load {} module", name);
  if (auto loaded = loadModuleWithDependencies(name, path); !loaded) {
    return fail("couldn't load {} module, error: {}", name, loaded.error());
  }
  return true;
}

// A list of built-in modules that cannot be read counts as no match, and the loaded modules then
// decide. A module being unloaded does not count as enabled.
bool ModuleLoader::isModuleEnabled(std::string_view name) {
  auto builtin = isBuiltinModule(name);
  auto [status, read] = moduleStatus(name);
  if (builtin && *builtin) return true;
  return read && (status == ModuleStatus::Loading || status == ModuleStatus::Live ||
                   status == ModuleStatus::InUse);
}

Result<bool> ModuleLoader::isBuiltinModule(std::string_view name) {
  bool found = false;
  auto read = eachLine(paths_.moduleRoot + "/modules.builtin", [&](const std::string& line) {
    // Each line overwrites `found`, which is sound because the first match ends the reading.
    found = pathToName(line) == name;
    return found;
  });
  if (!read) return fail(read.error());
  return found;
}

// The second value tells a module that is not listed (Unloaded, with success) from a list that
// could not be read.
std::pair<ModuleStatus, Status> ModuleLoader::moduleStatus(std::string_view name) {
  std::ifstream in(paths_.procModules);
  if (!in) return {ModuleStatus::Unknown, fail("open {}: {}", paths_.procModules, errnoText(errno))};
  for (std::string line; std::getline(in, line);) {
    auto parts = fields(line);
    if (parts.empty() || parts[0] != name) continue;
    // A line cut short by the kernel says nothing reliable; count the module as not there.
    if (parts.size() < 5) return {ModuleStatus::Unloaded, {}};
    // In "tun 61440 2 - Live 0x0" field 2 is the use count and field 4 the state. A count of 2
    // gives InUse before the state is looked at; with 0 the state decides.
    if (parts[2] != "0") return {ModuleStatus::InUse, {}};
    if (parts[4] == "Live") return {ModuleStatus::Live, {}};
    if (parts[4] == "Loading") return {ModuleStatus::Loading, {}};
    if (parts[4] == "Unloading") return {ModuleStatus::Unloading, {}};
    return {ModuleStatus::Unloaded, {}};
  }
  if (in.bad()) {
    return {ModuleStatus::Unloaded, fail("read {}: {}", paths_.procModules, errnoText(errno))};
  }
  return {ModuleStatus::Unloaded, {}};
}

std::string ModuleLoader::getModulePath(std::string_view name) {
  return findModuleFile(paths_.moduleRoot, name);
}

// A module without dependencies gives an empty list; one that modules.dep does not name is an
// error.
Result<std::vector<module>> ModuleLoader::getModuleDependencies(std::string_view name) {
  std::vector<module> dependencies;
  bool found = false;
  auto read = eachLine(paths_.moduleRoot + "/modules.dep", [&](const std::string& line) {
    auto parts = fields(line);
    if (parts.empty()) return false;
    // For "kernel/a.ko: kernel/b.ko kernel/c.ko" the first field sheds its colon and is compared
    // as "a"; b and c become the dependencies, in that order.
    std::string self = parts[0];
    if (self.ends_with(':')) self.pop_back();
    if (pathToName(self) != name) return false;
    found = true;
    for (const auto& field : parts | std::views::drop(1)) {
      std::string dependency = pathToName(field);
      if (dependency != name) dependencies.push_back({dependency, joinRoot(paths_.moduleRoot, field)});
    }
    return true;
  });
  if (!read) return fail(read.error());
  if (!found) return fail("module {} not found in modules.dep", name);
  return dependencies;
}

// The first dependency that fails ends the work, and those loaded before it stay loaded.
Status ModuleLoader::loadModuleWithDependencies(std::string_view name, const std::string& path) {
  auto dependencies = getModuleDependencies(name);
  if (!dependencies) return fail("couldn't load list of module {} dependecies", name);
  // modules.dep names a module before the modules it needs itself, so the list is loaded from
  // its end, as modprobe does.
  for (const auto& dependency : *dependencies | std::views::reverse) {
    if (!loadModule(dependency.name, dependency.path)) {
      return fail("couldn't load dependecy module {} for {}", dependency.name, name);
    }
  }
  return loadModule(name, path);
}

// The status is read afresh for each module, so one that is already there is skipped. Unlike in
// isModuleEnabled, a status that cannot be read stops the load.
Status ModuleLoader::loadModule(std::string_view name, const std::string& path) {
  auto [status, read] = moduleStatus(name);
  if (!read) return read;
  if (status == ModuleStatus::Loading || status == ModuleStatus::Live ||
      status == ModuleStatus::InUse) {
    return {};
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path, errnoText(errno));
  Status loaded = loadModuleFile(kernel_, fd, path);
  // The kernel has taken or refused the module by now, so a failed close is logged and leaves the
  // result as it is.
  if (close(fd) != 0) log::error("failed closing {} file, {}", path, errnoText(errno));
  return loaded;
}

}  // namespace quorvel::wg
