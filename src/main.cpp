#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "support/log.hpp"
#include "whisper_engine/whisper_engine.hpp"

int main(int argc, char** argv) {
  // Two allocator arenas in place of up to eight per core: each thread that loaded a model or
  // decoded a file would otherwise keep its own arena's freed memory after the work ended.
  mallopt(M_ARENA_MAX, 2);
  // The level is fixed: whatever the user's environment says, records of level info and up are written.
  if (setenv(vl::log::kFilterVariable, "info", 1) != 0) {
    std::fprintf(stderr, "failed to set %s=info: %s\n", vl::log::kFilterVariable, std::strerror(errno));
    return EXIT_FAILURE;
  }
  // setenv races any thread that reads the environment, so the speech libraries' settings are
  // made here, before the first thread starts.
  vl::whisper_engine::prepare_whisper_environment();
  if (!vl::log::init()) {
    std::fprintf(stderr, "a logger is already installed\n");
    return EXIT_FAILURE;
  }
  vl::log::info("vantiro_log", "Starting application... v{} (built {})", vl::app::kVersion, vl::app::kBuildStamp);
  return vl::app::run(std::vector<std::string>(argv, argv + argc));
}
