// The process environment is settled before threads start: no later engine call changes it, since
// a setenv on one thread while another reads the environment can crash the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"
#include "whisper_engine/compute_backend.hpp"
#include "whisper_engine/whisper_engine.hpp"

extern char** environ;

namespace vl::whisper_engine {
namespace {

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  return entries;
}

// Runs in a fresh process (the death test's child), where ggml has not been touched yet.
[[noreturn]] void engine_start_on_a_thread_keeps_the_environment(const std::filesystem::path& models) {
  ::unsetenv("KMP_BLOCKTIME");
  prepare_whisper_environment();
  const auto before = environment();
  std::thread engine_start([&models] {
    (void)compute_backend();
    (void)WhisperEngine::new_with_models_dir(models);
  });
  engine_start.join();
  std::exit(environment() == before ? 0 : 1);
}

TEST(WhisperEnvironment, engine_start_after_preparation_changes_no_variable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  EXPECT_EXIT(engine_start_on_a_thread_keeps_the_environment(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vl::whisper_engine
