/*
 * Checks that a lock file has one holder at a time, that dropping the holder frees it, and that a
 * path that cannot be opened gives an error. The fixture gives each test its own temporary folder.
 */
#include "util/instance_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace quorvel::util {
namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char folder[] = "/tmp/quorvel-lock.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir = folder;
    path = dir + "/quorvel.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string dir, path;
};

// flock belongs to the open file, so a second open in the same process stands in for a second copy.
TEST_F(InstanceLockTest, OneHolderAtATimeAndReleasedWithTheHolder) {
  auto first = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(first && *first);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A lock held elsewhere is a successful result with an empty lock inside, so both layers need a
  // test.
  auto second = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  first->reset();
  auto third = InstanceLock::TryAcquire(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST_F(InstanceLockTest, MissingFolderIsAnError) {
  auto missing = InstanceLock::TryAcquire(dir + "/no-such-folder/quorvel.lock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(),
            "open " + dir + "/no-such-folder/quorvel.lock: no such file or directory");
}

}  // namespace
}  // namespace quorvel::util
