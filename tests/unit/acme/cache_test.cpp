#include "acme/cache.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quorvel::acme {
namespace {

class CertCacheTest : public testing::ScratchFolderTest {
 protected:
  static mode_t modeOf(const std::string& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
  }
};

TEST_F(CertCacheTest, CreatesAPrivateFolderAndPrivateFilesWhateverTheUmask) {
  CertCache cache(root_ + "/cert");
  EXPECT_EQ(cache.Read("vpn.example.test").value(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/cert"));  // reading creates nothing

  mode_t previous = ::umask(0);
  auto written = cache.Write("vpn.example.test", "first");
  ::umask(previous);
  ASSERT_TRUE(written) << written.error().what();
  EXPECT_EQ(modeOf(root_ + "/cert"), 0700u);
  EXPECT_EQ(modeOf(root_ + "/cert/vpn.example.test"), 0600u);

  ASSERT_TRUE(cache.Write("vpn.example.test", "second"));
  EXPECT_EQ(cache.Read("vpn.example.test").value(), "second");
  // Only the entry itself is left behind: the replacement went through a renamed temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ + "/cert"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CertCacheTest, RefusesEntriesThatLeaveTheFolder) {
  CertCache cache(root_ + "/cert/");
  for (const std::string& entry : std::vector<std::string>{"", "../escape", ".hidden", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(cache.Write(entry, "x")) << entry;
    EXPECT_FALSE(cache.Read(entry)) << entry;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/escape"));
}

}  // namespace
}  // namespace quorvel::acme
