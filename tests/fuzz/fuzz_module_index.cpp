// libFuzzer harness: the kernel module index files the loader reads (modules.dep, modules.builtin)
// and /proc/modules, written to a scratch folder and read through the loader as it reads them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "wg/module.hpp"

using namespace quorvel::wg;

namespace {

// Loading is never reached: the harness asks only what the files say.
struct NoKernel : ModuleKernel {
  int finitModule(int, const char*, int) override { __builtin_trap(); }
  int initModule(std::span<const std::byte>, const char*) override { __builtin_trap(); }
};

// In memory where the host has a tmpfs for it: the files are rewritten for every input, and on
// disk their write-back cost more than the parsing.
const std::string& scratch() {
  // Never destroyed, so that the removal at exit still has the name.
  static const std::string& folder = *new std::string([] {
    std::string pattern = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/quorvel-fuzz-modules.XXXXXX"
                                                         : "/tmp/quorvel-fuzz-modules.XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return pattern;
  }());
  return folder;
}

void write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoKernel kernel;
  FuzzedDataProvider input(data, size);
  const std::string& root = scratch();
  write(root + "/modules.dep", input.ConsumeRandomLengthString());
  write(root + "/modules.builtin", input.ConsumeRandomLengthString());
  write(root + "/modules", input.ConsumeRemainingBytesAsString());
  ModuleLoader loader({.moduleRoot = root, .procModules = root + "/modules", .tunDevice = "/nonexistent"},
                      kernel, [] { return false; });
  for (std::string_view name : {"wireguard", "tun"}) {
    (void)loader.isBuiltinModule(name);
    (void)loader.moduleStatus(name);
    if (auto dependencies = loader.getModuleDependencies(name))
      for (const auto& dependency : *dependencies) (void)pathToName(dependency.path);
  }
  return 0;
}
