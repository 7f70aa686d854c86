/*
 * Checks how kernel modules are found and loaded without touching the running kernel.
 * ModuleLoaderTest builds a ModuleLoader over a fixture module tree, a scratch module list and a
 * scratch device path, and FakeKernel takes the place of the system calls, recording each image it
 * is handed and answering with an errno value chosen by the test. Tests set the answers first,
 * then load, then compare the record. The last test feeds damaged files straight to the
 * decompressor.
 */
#include "wg/module.hpp"

#include <linux/module.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "wg/module_image.hpp"

namespace quorvel::wg {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// The source directory is a string literal from the build, joined to the path at compile time.
const std::string kFixtureRoot = QUORVEL_SOURCE_DIR "/tests/unit/wg/fixtures/modules";

// What the kernel was handed: through which call, with which flags, and the bytes it saw.
struct KernelCall {
  std::string call;
  int flags = 0;
  std::string content;
  bool operator==(const KernelCall&) const = default;
};

// Lets the test framework print a mismatched call as text.
std::ostream& operator<<(std::ostream& out, const KernelCall& c) {
  return out << c.call << "(" << c.flags << "): " << c.content;
}

// Answers finit_module by flags; init_module always succeeds unless told otherwise.
class FakeKernel final : public ModuleKernel {
 public:
  // The answers are errno values, with 0 for success, and not the -1 of the raw system calls.
  std::function<int(int flags, const std::string& content)> finitAnswer = [](int, auto&) {
    return 0;
  };
  std::function<int(const std::string& content)> initAnswer = [](auto&) { return 0; };
  std::vector<KernelCall> calls;

  int finitModule(int fd, const char* params, int flags) override {
    EXPECT_STREQ(params, "");
    std::string content;
    char buffer[4096];
    for (off_t offset = 0;;) {
      // pread names its own offset, so the descriptor's position stays as the loader left it. End
      // of file and a read error both end the loop.
      ssize_t n = pread(fd, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      content.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    // Recorded before the answer is worked out, so refused attempts are on the list too.
    calls.push_back({"finit", flags, content});
    return finitAnswer(flags, content);
  }
  int initModule(std::span<const std::byte> image, const char* params) override {
    EXPECT_STREQ(params, "");
    std::string content(reinterpret_cast<const char*>(image.data()), image.size());
    calls.push_back({"init", 0, content});
    return initAnswer(content);
  }
};

class ModuleLoaderTest : public ::testing::Test {
 protected:
  TempDir scratch;
  FakeKernel kernel;
  bool probeAnswer = false;
  // Has to be declared after scratch, whose directory it writes to. The empty file means no module
  // is loaded.
  std::string procModules = scratch.write("modules", "");

  // The paths are fixed when the loader is made, while the kernel and probeAnswer are reached by
  // reference, so later changes to those two take effect. The device path names a file that does
  // not exist until a test writes it.
  ModuleLoader loader(std::string root = kFixtureRoot) {
    return ModuleLoader({root, procModules, scratch.file("no-tun")}, kernel,
                        [this] { return probeAnswer; });
  }
  void setProcModules(const std::string& text) { scratch.write("modules", text); }

  // The module images the kernel received, in order, whatever the route they took.
  std::vector<std::string> loadedImages() const {
    std::vector<std::string> images;
    for (const auto& c : kernel.calls) {
      // An init call counts whatever it holds; a finit call counts only with an uncompressed
      // image. Compressed attempts, refused or not, are left out, which lets tests compare plain
      // names.
      if (c.call == "init" || compressionOf(std::as_bytes(std::span(c.content))) ==
                                  ModuleCompression::None) {
        images.push_back(c.content);
      }
    }
    return images;
  }
};

// The name is what remains of the last path part before its extensions, with dashes turned into
// underscores as the kernel lists them. Surrounding spaces and the colon that follows a path in
// modules.dep go as well.
TEST(PathToName, StripsFolderEveryExtensionAndDashes) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"kernel/drivers/net/wireguard/wireguard.ko.zst", "wireguard"},
      {"kernel/net/netfilter/nf-conntrack.ko", "nf_conntrack"},
      {"tun.ko", "tun"},
      {"kernel/lib/crypto/libchacha20poly1305.ko.xz:", "libchacha20poly1305"},
      {" kernel/x/a-b-c.ko.gz ", "a_b_c"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathToName(c.path), c.name) << c.path;
}

TEST_F(ModuleLoaderTest, StatusFromProcModules) {
  // The third column is the use count and the fifth the state. A count above zero wins over the
  // state, so tun is InUse though it says Unloading. An unfamiliar state or a line cut short reads
  // as Unloaded, and names match whole: "wire" does not find wireguard.
  setProcModules(
      "wireguard 98304 0 - Live 0xffffffffc0a00000\n"
      "tun 61440 2 - Unloading 0x0\n"
      "veth 36864 0 - Unloading 0x0\n"
      "dummy 16384 0 - Loading 0x0\n"
      "odd 16384 0 - Sleeping 0x0\n"
      "short 16384 0\n");
  struct Case {
    std::string name;
    ModuleStatus status;
  } cases[] = {
      {"wireguard", ModuleStatus::Live},   {"tun", ModuleStatus::InUse},
      {"veth", ModuleStatus::Unloading},   {"dummy", ModuleStatus::Loading},
      {"odd", ModuleStatus::Unloaded},     {"short", ModuleStatus::Unloaded},
      {"absent", ModuleStatus::Unloaded},  {"wire", ModuleStatus::Unloaded},
  };
  auto l = loader();
  for (const auto& c : cases) {
    auto [status, read] = l.moduleStatus(c.name);
    EXPECT_EQ(status, c.status) << c.name;
    // The second value tells whether the list could be read, and is true even for a module that is
    // not on it.
    EXPECT_TRUE(read) << c.name;
  }
  procModules = scratch.file("missing");
  // A new loader is needed to pick up the changed path. An unreadable list gives Unknown, so it is
  // not mistaken for a module that is absent.
  auto [status, read] = loader().moduleStatus("wireguard");
  EXPECT_EQ(status, ModuleStatus::Unknown);
  EXPECT_FALSE(read);
}

TEST_F(ModuleLoaderTest, EnabledWhenBuiltinOrLiveOrInUse) {
  setProcModules("wireguard 98304 0 - Live 0x0\ntun 61440 2 - Loading 0x0\nx 1 0 - Unloading 0x0\n");
  auto l = loader();
  EXPECT_TRUE(l.isModuleEnabled("wireguard"));
  // The use count of 2 makes it InUse, although its state is Loading.
  EXPECT_TRUE(l.isModuleEnabled("tun"));
  EXPECT_TRUE(l.isModuleEnabled("veth"));  // modules.builtin only
  EXPECT_FALSE(l.isModuleEnabled("x"));
  EXPECT_FALSE(l.isModuleEnabled("absent"));
  // A live module is not loaded again.
  EXPECT_EQ(l.tryToLoadModule("wireguard"), true);
  EXPECT_THAT(kernel.calls, IsEmpty());
}

TEST_F(ModuleLoaderTest, ModulePathIsFirstRegularFileInLexicalDepthFirstOrder) {
  auto l = loader();
  EXPECT_EQ(l.getModulePath("dup"), kFixtureRoot + "/kernel/a/dup.ko");
  EXPECT_EQ(l.getModulePath("dup2"), kFixtureRoot + "/kernel/b/dup2.ko");  // a/dup2.ko is a link
  // The file is named chacha-x86_64; the search compares names after the dashes are turned.
  EXPECT_EQ(l.getModulePath("chacha_x86_64"), kFixtureRoot + "/kernel/arch/x86/crypto/chacha-x86_64.ko.gz");
  EXPECT_EQ(l.getModulePath("nothing"), "");
  // A missing module tree gives an empty path, like a module that is not in it.
  EXPECT_EQ(loader(scratch.file("no-root")).getModulePath("wireguard"), "");
}

TEST_F(ModuleLoaderTest, DependenciesInTheOrderOfModulesDep) {
  auto deps = loader().getModuleDependencies("wireguard");
  ASSERT_TRUE(deps);
  std::vector<std::string> names;
  for (const auto& d : *deps) names.push_back(d.name);
  // The order is that of the file, the module itself is left out, and the paths are completed with
  // the module root.
  EXPECT_THAT(names, ElementsAre("libchacha20poly1305", "chacha_x86_64", "poly1305_x86_64"));
  EXPECT_EQ(deps->front().path, kFixtureRoot + "/kernel/lib/crypto/libchacha20poly1305.ko.zst");
  EXPECT_FALSE(loader().getModuleDependencies("absent"));
}

// The kernel needs a module's own dependencies first: back to front through the modules.dep list.
TEST_F(ModuleLoaderTest, LoadsDependenciesBackToFrontWithTheCompressedFileFlag) {
  EXPECT_EQ(loader().tryToLoadModule("wireguard"), true);
  // Three dependencies and the module itself. The first image is uncompressed and goes in with
  // flags 0; the others are handed over as they are on disk.
  ASSERT_EQ(kernel.calls.size(), 4u);
  EXPECT_EQ(kernel.calls[0], (KernelCall{"finit", 0, "image:poly1305_x86_64"}));
  EXPECT_EQ(kernel.calls[1].flags, MODULE_INIT_COMPRESSED_FILE);  // .ko.gz as it is
  EXPECT_EQ(kernel.calls[2].flags, MODULE_INIT_COMPRESSED_FILE);  // .ko.zst
  EXPECT_EQ(kernel.calls[3].flags, MODULE_INIT_COMPRESSED_FILE);  // .ko.xz
  EXPECT_EQ(compressionOf(std::as_bytes(std::span(kernel.calls[3].content))), ModuleCompression::Xz);
}

TEST_F(ModuleLoaderTest, DecompressesWhenTheKernelCannotTakeCompressedFiles) {
  // Either errno means that the kernel will not take the compressed file.
  for (int refusal : {EINVAL, EOPNOTSUPP}) {
    kernel.calls.clear();
    // Flags 0 succeeds, so each compressed module is refused once and then goes in unpacked.
    kernel.finitAnswer = [refusal](int flags, auto&) { return flags == 0 ? 0 : refusal; };
    EXPECT_EQ(loader().tryToLoadModule("wireguard"), true) << refusal;
    EXPECT_THAT(loadedImages(), ElementsAre("image:poly1305_x86_64", "image:chacha_x86_64",
                                            "image:libchacha20poly1305", "image:wireguard"));
  }
}

TEST_F(ModuleLoaderTest, WithoutFinitModuleTheWholeFileGoesToInitModule) {
  // ENOSYS means that the call itself does not exist, so the same image is handed over again
  // through init_module.
  kernel.finitAnswer = [](int, auto&) { return ENOSYS; };
  EXPECT_EQ(loader().tryToLoadModule("tun"), true);
  EXPECT_THAT(kernel.calls, ElementsAre(KernelCall{"finit", 0, "image:tun"},
                                        KernelCall{"init", 0, "image:tun"}));
}

TEST_F(ModuleLoaderTest, LiveDependencyIsSkipped) {
  setProcModules("chacha_x86_64 16384 0 - Live 0x0\n");
  // Refusing compressed files makes the loader unpack them, so the images can be compared by name.
  kernel.finitAnswer = [](int flags, auto&) { return flags == 0 ? 0 : EOPNOTSUPP; };
  EXPECT_EQ(loader().tryToLoadModule("wireguard"), true);
  EXPECT_THAT(loadedImages(), ElementsAre("image:poly1305_x86_64", "image:libchacha20poly1305",
                                          "image:wireguard"));
}

TEST_F(ModuleLoaderTest, FailuresNameTheModuleAndStop) {
  kernel.finitAnswer = [](int, const std::string& content) {
    return content == "image:poly1305_x86_64" ? ENOEXEC : 0;
  };
  auto first = loader().tryToLoadModule("wireguard");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message,
            "couldn't load wireguard module, error: couldn't load dependecy module poly1305_x86_64 "
            "for wireguard");
  // One call: after the failed dependency neither the remaining ones nor wireguard itself were
  // tried.
  EXPECT_EQ(kernel.calls.size(), 1u);

  kernel.finitAnswer = [](int, auto&) { return EPERM; };
  auto own = loader().tryToLoadModule("tun");
  ASSERT_FALSE(own);
  // A failure of the module itself is reported with the errno text, whereas a failed dependency is
  // reported by its name.
  EXPECT_EQ(own.error().message, "couldn't load tun module, error: operation not permitted");
}

TEST_F(ModuleLoaderTest, AlreadyLoadedAnswerCountsAsLoaded) {
  // EEXIST is the kernel's answer when the module is already in, for instance loaded by someone
  // else since the list was read.
  kernel.finitAnswer = [](int, auto&) { return EEXIST; };
  EXPECT_EQ(loader().tryToLoadModule("tun"), true);
}

TEST_F(ModuleLoaderTest, WithoutModulesDepTheWireguardModuleIsNotLoaded) {
  std::string root = scratch.path() / "root";
  // The module file can be found, but there is no modules.dep beside it; without the dependency
  // list the loader gives up before it calls the kernel.
  scratch.write("root/kernel/wireguard.ko", "image:wireguard");
  auto result = loader(root).tryToLoadModule("wireguard");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "couldn't load wireguard module, error: couldn't load list of module wireguard "
            "dependecies");
  EXPECT_FALSE(loader(root).WireguardModuleIsLoaded());
  EXPECT_THAT(kernel.calls, IsEmpty());
}

TEST_F(ModuleLoaderTest, MissingModuleFileIsNoError) {
  auto l = loader(scratch.file("no-root"));
  // Three outcomes are kept apart: true for loaded, false for no such module file, and an error
  // when loading failed.
  EXPECT_EQ(l.tryToLoadModule("wireguard"), false);
  EXPECT_FALSE(l.WireguardModuleIsLoaded());
  EXPECT_FALSE(l.tunModuleIsLoaded());
  EXPECT_THAT(kernel.calls, IsEmpty());
}

TEST_F(ModuleLoaderTest, ProbeAndTunDeviceAnswerWithoutLoading) {
  probeAnswer = true;
  EXPECT_TRUE(loader().WireguardModuleIsLoaded());
  // The file's existence is enough; its content is empty.
  scratch.write("no-tun", "");
  EXPECT_TRUE(loader().tunModuleIsLoaded());
  EXPECT_THAT(kernel.calls, IsEmpty());
}

TEST_F(ModuleLoaderTest, LoadsTunWhenTheDeviceIsMissing) {
  // Despite its name, the call loads the module when the device is missing and reports whether
  // that worked.
  EXPECT_TRUE(loader().tunModuleIsLoaded());
  EXPECT_THAT(loadedImages(), ElementsAre("image:tun"));
}

TEST(ModuleImage, CorruptOrTruncatedFilesAreRefused) {
  const std::string gz = TempDir::read(kFixtureRoot + "/kernel/arch/x86/crypto/chacha-x86_64.ko.gz");
  const std::string xz = TempDir::read(kFixtureRoot + "/kernel/drivers/net/wireguard/wireguard.ko.xz");
  const std::string zst =
      TempDir::read(kFixtureRoot + "/kernel/lib/crypto/libchacha20poly1305.ko.zst");
  for (const std::string& file : {gz, xz, zst}) {
    // Unpacking the intact file first shows that the refusals below come from the damage.
    auto whole = decompressModule(std::as_bytes(std::span(file)));
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole->data()), whole->size()).substr(0, 6),
              "image:");
    // Six bytes off the end cut into the trailer, so a decompressor that stops once it has the
    // data would miss it.
    std::string cut = file.substr(0, file.size() - 6);
    EXPECT_FALSE(decompressModule(std::as_bytes(std::span(cut)))) << file.size();
    std::string damaged = file;
    // XOR with a value other than zero is sure to change the byte, whatever it was.
    damaged[damaged.size() / 2] ^= 0x55;
    EXPECT_FALSE(decompressModule(std::as_bytes(std::span(damaged))));
  }
}

}  // namespace
}  // namespace quorvel::wg
