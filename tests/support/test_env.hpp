#pragma once
// Shared test helpers: temporary folders and the locations of fixtures and third-party files.
#include <filesystem>
#include <string>

namespace vl::test {

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path source_dir();   // the repository root
std::filesystem::path third_party();  // what scripts/bootstrap filled
std::filesystem::path binary_dir();   // the build folder
std::filesystem::path sample(const std::string& name);  // third_party/samples/<name>

// Sets an environment variable for the lifetime of the object and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace vl::test
