/*
 * Gives tests throwaway folders, file locations read from environment variables, and temporary
 * changes to the environment.
 */
#include "test_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace vl::test {
namespace {
std::filesystem::path env_path(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset: an empty VL_BINARY_DIR gives ".".
  return v && *v ? std::filesystem::path(v) : std::filesystem::path(fallback);
}
}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vl-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in pattern, so path_ is taken afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() { return env_path("VL_SOURCE_DIR", "."); }
std::filesystem::path third_party() { return env_path("VL_THIRD_PARTY", "third_party"); }
std::filesystem::path binary_dir() { return env_path("VL_BINARY_DIR", "."); }
std::filesystem::path sample(const std::string& name) { return third_party() / "samples" / name; }

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    // Tells a variable that was set but empty from one that was absent and must be unset again.
    had_ = true;
    old_ = old;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

}  // namespace vl::test
