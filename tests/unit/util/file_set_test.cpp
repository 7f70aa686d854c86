/*
 * Checks that a group of files in one directory is replaced as a unit, and that a replacement cut
 * short is finished or undone later. Each test starts from a fresh temporary folder with two old
 * files. It either runs ReplaceFileSet whole or lays out a half-done state under replacing.new and
 * calls FinishFileSet. The files are then compared by content, and the folder listing must show no
 * leftovers.
 */
#include "util/file_set.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::util {
namespace {

namespace fs = std::filesystem;

// What a crash leaves is laid out by hand: the staging folder, the marker, the files moved so far.
class FileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array.
    char folder[] = "/tmp/quorvel-fileset.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    dir = folder;
    write("config.json", "old settings");
    write("peers.json", "old clients");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Creates the parent folder when needed, which is how the staging folder comes to be, and
  // replaces any old text.
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Lists the top level only, so a staging folder left behind shows up as one extra name. The
  // order is unspecified, hence the unordered comparisons.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
  }

  std::string dir;
};

TEST_F(FileSetTest, ReplacesEveryFileKeepingItsBitsAndLeavesNothingBehind) {
  ::chmod((dir + "/peers.json").c_str(), 0640);
  ASSERT_TRUE(ReplaceFileSet(dir, {{"config.json", "new settings"}, {"peers.json", "new clients"}}));
  EXPECT_EQ(read("config.json"), "new settings");
  EXPECT_EQ(read("peers.json"), "new clients");
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/peers.json").c_str(), &info), 0);
  // The mask drops the file type and leaves the permission bits set by chmod above.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_THAT(entries(), ::testing::UnorderedElementsAre("config.json", "peers.json"));
  EXPECT_EQ(*FinishFileSet(dir), FileSetOutcome::nothing);
}

TEST_F(FileSetTest, NamesOutsideTheDirectoryAreRefusedAndNothingChanges) {
  // The names climb out, lie in a subfolder, are empty, or equal the marker's own name. A good
  // file comes first in each set, so a refusal must also leave that one alone.
  for (std::string name : {"../escape", "a/b", "", "committed"}) {
    EXPECT_FALSE(ReplaceFileSet(dir, {{"config.json", "new settings"}, {name, "x"}})) << name;
    EXPECT_EQ(read("config.json"), "old settings") << name;
    EXPECT_THAT(entries(), ::testing::UnorderedElementsAre("config.json", "peers.json")) << name;
  }
}

// Each point a kill can land on: before the marker the old files stay, from the marker on the new
// ones win, however many of them had been moved.
TEST_F(FileSetTest, AStartAfterACrashCompletesOrUndoes) {
  struct Case {
    const char* when;
    std::vector<std::pair<std::string, std::string>> left;  // staged files, marker included
    std::vector<std::string> moved;                         // already renamed into place
    FileSetOutcome outcome;
  };
  // The marker lists every file of the set, one per line, including those already moved. A listed
  // file missing from the staging folder therefore counts as done. A name ending in .tmp- and six
  // characters is an unfinished write, so a marker in that state does not commit anything.
  const std::vector<Case> cases = {
      {"while staging", {{"config.json", "new settings"}, {"peers.json.tmp-a1B2c3", "new cl"}}, {}, FileSetOutcome::undone},
      {"while writing the marker",
       {{"config.json", "new settings"}, {"peers.json", "new clients"}, {"committed.tmp-a1B2c3", "config"}},
       {},
       FileSetOutcome::undone},
      {"right after the marker",
       {{"config.json", "new settings"}, {"peers.json", "new clients"}, {"committed", "config.json\npeers.json\n"}},
       {},
       FileSetOutcome::completed},
      {"after the first rename",
       {{"peers.json", "new clients"}, {"committed", "config.json\npeers.json\n"}},
       {"config.json"},
       FileSetOutcome::completed},
      {"after every rename", {{"committed", "config.json\npeers.json\n"}}, {"config.json", "peers.json"},
       FileSetOutcome::completed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    // The cases share one folder, so the old contents are put back each time.
    write("config.json", "old settings");
    write("peers.json", "old clients");
    for (const auto& [name, text] : c.left) write("replacing.new/" + name, text);
    // Files move in the order config.json, peers.json, so the count alone tells which are in
    // place: one means config.json, two means both.
    if (c.moved.size() > 0) write("config.json", "new settings");
    if (c.moved.size() > 1) write("peers.json", "new clients");

    auto outcome = FinishFileSet(dir);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.outcome);
    bool completed = c.outcome == FileSetOutcome::completed;
    EXPECT_EQ(read("config.json"), completed ? "new settings" : "old settings");
    EXPECT_EQ(read("peers.json"), completed ? "new clients" : "old clients");
    EXPECT_THAT(entries(), ::testing::UnorderedElementsAre("config.json", "peers.json"));
  }
}

}  // namespace
}  // namespace quorvel::util
