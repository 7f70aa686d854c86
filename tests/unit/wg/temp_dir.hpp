/*
 * Gives a test its own uniquely named folder, with helpers that write and read whole files in
 * binary so that contents compare byte for byte.
 */
#pragma once
// A scratch folder per test, removed at the end.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::wg::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-wg.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

  std::string write(const std::string& name, const std::string& content) const {
    std::string target = file(name);
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    // The temporary stream closes at the end of this statement, so the content can be read at
    // once.
    std::ofstream(target, std::ios::binary) << content;
    return target;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::wg::testing
