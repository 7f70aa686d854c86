#pragma once
// Shared by the service tests: scratch folders, files, golden copies and a private view of the
// host's /etc, /run, /usr/sbin, /var/log and home folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::service::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644);
std::string readFile(const std::string& path);

// Compares `actual` with tests/data/service/NAME. QUORVEL_UPDATE_GOLDEN=1 rewrites the copy.
void expectGolden(const std::string& name, const std::string& actual);

// Moves the test process into a mount namespace of its own where /etc, /run, /usr/sbin,
// /var/log and /root are copy-on-write overlays on a private tmpfs: whatever the test writes
// there never reaches the host. Returns false (and the test should skip) without the rights.
bool enterPrivateHost();

// Puts a stand-in for each of `names` into a fresh PATH folder placed first on PATH. A stand-in
// appends "NAME ARGS..." to the file $STUB_LOG, prints $STUB_OUTPUT_<NAME> and exits with
// $STUB_EXIT_<NAME> (0 when unset), or $STUB_OUTPUT_<NAME>_<ARG1> and $STUB_EXIT_<NAME>_<ARG1>
// when set for its first argument; other characters than letters and digits become "_" there.
class StandIns {
 public:
  explicit StandIns(std::initializer_list<std::string> names);
  ~StandIns();
  // Writes the stand-in at an absolute path as well (such as /sbin/initctl).
  void placeAt(const std::string& path, const std::string& name) const;
  void answer(const std::string& name, const std::string& output, int exitCode,
              const std::string& firstArgument = "");
  void clearLog() const;
  // The lines logged so far, one command line each.
  std::vector<std::string> calls() const;

 private:
  TempDir dir_;
  std::string oldPath_;
  std::vector<std::string> answered_;
};

}  // namespace quorvel::service::testing
