/*
 * Checks the holder of the one model manager. It asks a callback for the models folder on first
 * use, and keeps a manager only once that has been initialised, so a failed attempt leaves it
 * empty and the next call starts again.
 */
#include <gtest/gtest.h>

#include "builtin_models/manager_state.hpp"
#include "model_files.hpp"
#include "support/test_env.hpp"

namespace vl::builtin_models {
namespace {

namespace fs = std::filesystem;

TEST(BuiltinManagerState, the_first_use_creates_the_manager_and_a_failure_is_tried_again) {
  vl::test::TempDir dir;
  // A file where a folder of the models path should be: the directory cannot be created.
  test::write_text(dir / "data", "not a folder");
  const fs::path models = dir / "data" / "models" / "summary";
  ModelManagerState state({}, [&]() -> Result<fs::path> { return models; });
  EXPECT_EQ(state.current(), nullptr);

  auto refused = state.ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text().rfind("Failed to initialize model manager: ", 0), 0U) << refused.error_text();
  EXPECT_EQ(state.current(), nullptr) << "a failure installs nothing";
  auto at_start = state.init_at_startup();
  EXPECT_EQ(at_start.error_text().rfind("Failed to initialize ModelManager: ", 0), 0U) << at_start.error_text();

  // With the blocking file gone the same state object must succeed, which shows that the earlier
  // failure was not remembered.
  fs::remove(dir / "data");
  auto made = state.ensure();
  ASSERT_TRUE(made) << made.error_text();
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_EQ(state.current(), *made);
  EXPECT_EQ((*made)->list_models().size(), 3U) << "initialised: the first scan ran";
  EXPECT_TRUE(state.init_at_startup());
  EXPECT_EQ(state.current(), *made) << "one manager for the process";
}

TEST(BuiltinManagerState, start_up_texts_name_the_step_that_failed) {
  ModelManagerState state({}, []() -> Result<fs::path> { return fail("no home"); });
  // Start-up has its own text for a folder that cannot be found, while ensure puts one prefix
  // before either failure.
  EXPECT_EQ(state.init_at_startup().error_text(), "Failed to get app data dir: no home");
  EXPECT_EQ(state.ensure().error_text(), "Failed to initialize model manager: no home");
}

TEST(BuiltinManagerState, the_recommendation_follows_eight_gibibytes) {
  // 8 x 1,073,741,824 is 8,589,934,592, and the limit itself belongs to the larger model. 7.8 GiB
  // is not rounded up to 8.
  EXPECT_EQ(recommended_builtin_model(8'589'934'592ULL), "gemma4:e4b");
  EXPECT_EQ(recommended_builtin_model(8'589'934'591ULL), "gemma4:e2b");
  EXPECT_EQ(recommended_builtin_model(static_cast<std::uint64_t>(7.8 * 1073741824.0)), "gemma4:e2b");
}

}  // namespace
}  // namespace vl::builtin_models
