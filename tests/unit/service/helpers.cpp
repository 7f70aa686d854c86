/*
 * Gives the service tests surroundings they can change freely: scratch folders, files with chosen
 * modes, golden copies, overlays over system folders, and shell scripts that stand in for real
 * commands. StandIns steers its scripts through the environment of the test process: the
 * constructor sets STUB_LOG and PATH, answer() sets what a script prints and how it exits, and a
 * script reads these when it runs. The calls come back through a log in the same scratch folder.
 */
#include "helpers.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvel::service::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real folder name.
  std::string pattern = (fs::temp_directory_path() / "quorvel-service.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& text, unsigned mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner block closes the stream before the mode changes, so the text is written out before
    // anyone reads or runs the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened gives an empty string, so calls() returns no lines before the
  // first call or after clearLog().
  text << in.rdbuf();
  return text.str();
}

void expectGolden(const std::string& name, const std::string& actual) {
  std::string path = std::string(QUORVEL_TEST_DATA) + "/service/" + name;
  if (const char* update = std::getenv("QUORVEL_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    writeFile(path, actual);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "no golden copy " << path;
  EXPECT_EQ(readFile(path), actual) << "differs from " << path;
}

bool enterPrivateHost() {
  // -1 means not tried, 0 failed and 1 entered. It becomes 0 before the first step, so a failure
  // halfway is final and the mounts are not stacked a second time.
  static int entered = -1;
  if (entered >= 0) return entered == 1;
  entered = 0;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
  // A new mount namespace can still share mount events with the old one; making the whole tree
  // private keeps the mounts below from spreading to the host.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The layers live on a tmpfs over /mnt, which exists only in here and leaves nothing behind.
  const fs::path scratch = "/mnt";
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  int index = 0;
  for (const char* target : {"/etc", "/run", "/usr/sbin", "/var/log", "/root"}) {
    fs::path upper = scratch / ("upper" + std::to_string(index));
    fs::path work = scratch / ("work" + std::to_string(index));
    ++index;
    fs::create_directories(upper);
    fs::create_directories(work);
    std::string options = "lowerdir=" + std::string(target) + ",upperdir=" + upper.string() + ",workdir=" + work.string();
    // The target is its own lower layer: its present files show through, while changes land in the
    // upper folder on the tmpfs.
    if (::mount("overlay", target, "overlay", 0, options.c_str()) != 0) return false;
  }
  entered = 1;
  return true;
}

StandIns::StandIns(std::initializer_list<std::string> names) {
  const char* path = std::getenv("PATH");
  // Copied because the setenv calls below may invalidate the pointer; an unset PATH counts as
  // empty.
  oldPath_ = path ? path : "";
  for (const std::string& name : names) placeAt(dir_ / name, name);
  ::setenv("STUB_LOG", (dir_ / "calls.log").c_str(), 1);
  ::setenv("PATH", (dir_.path().string() + ":" + oldPath_).c_str(), 1);
}

StandIns::~StandIns() {
  ::setenv("PATH", oldPath_.c_str(), 1);
  for (const std::string& variable : answered_) ::unsetenv(variable.c_str());
}

namespace {

std::string variableName(std::string text) {
  for (char& c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return text;
}

}  // namespace

void StandIns::placeAt(const std::string& path, const std::string& name) const {
  std::string variable = variableName(name);
  // The tr call mirrors variableName, so "daemon-reload" becomes "daemon_reload" on both sides.
  // The "-" without a colon lets an answer for the first argument win even when its output is
  // empty.
  writeFile(path,
            "#!/bin/sh\n"
            "echo \"" + name + " $*\" >> \"$STUB_LOG\"\n"
            "key=$(printf '%s' \"$1\" | tr -c 'A-Za-z0-9' '_')\n"
            "eval \"out=\\${STUB_OUTPUT_" + variable + "_$key-\\$STUB_OUTPUT_" + variable + "}\"\n"
            "eval \"code=\\${STUB_EXIT_" + variable + "_$key-\\${STUB_EXIT_" + variable + ":-0}}\"\n"
            "[ -n \"$out\" ] && printf '%s\\n' \"$out\"\n"
            "echo 'stand-in writes to standard error' >&2\n"
            "exit $code\n",
            0755);
}

void StandIns::answer(const std::string& name, const std::string& output, int exitCode, const std::string& firstArgument) {
  std::string suffix = variableName(name) + (firstArgument.empty() ? "" : "_" + variableName(firstArgument));
  answered_.push_back("STUB_OUTPUT_" + suffix);
  answered_.push_back("STUB_EXIT_" + suffix);
  ::setenv(answered_[answered_.size() - 2].c_str(), output.c_str(), 1);
  ::setenv(answered_.back().c_str(), std::to_string(exitCode).c_str(), 1);
}

void StandIns::clearLog() const { std::filesystem::remove(dir_ / "calls.log"); }

std::vector<std::string> StandIns::calls() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(dir_ / "calls.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quorvel::service::testing
