#pragma once
// What the fuzz targets share: a scratch folder of their own, removed when the program ends, and
// quiet logging (VL_FUZZ_LOG=<filter> turns the log back on, to see what an input did).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/log.hpp"

namespace vl::fuzz {

inline void quiet_log() {
  const char* filter = std::getenv("VL_FUZZ_LOG");
  vl::log::set_filter(filter ? filter : "off");
}

// A fresh folder under the temporary folder; only the process that made it removes it, so that
// libFuzzer's forked jobs leave their parent's folder alone.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) : owner_(::getpid()) {
    quiet_log();
    std::string base = (std::filesystem::temp_directory_path() / ("vl-fuzz-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(base.data())) std::abort();
    path_ = base;
  }
  ~ScratchDir() { remove(); }
  // Removes the folder now (a program that is never destroyed calls it at exit).
  void remove() const {
    std::error_code ec;
    if (::getpid() == owner_) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_;
};

}  // namespace vl::fuzz
