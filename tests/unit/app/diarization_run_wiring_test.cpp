// The per-meeting diarization run in the assembly the program runs: bound on the model executor,
// the engine the slot creates is the inference engine, and the exit path ends the runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/assembly.hpp"
#include "app/handlers/diarization_run_command.hpp"
#include "diarization_engine/engine/diarization_engine.hpp"
#include "diarization_models/diarization_service.hpp"
#include "support/test_env.hpp"

namespace vl::app {
namespace {

TEST(DiarizationRunWiring, the_run_is_model_work_over_the_inference_engine_and_the_exit_ends_it) {
  test::TempDir dir;
  test::ScopedEnv data("VANTIRO_DATA_DIR", dir.path().string());
  shell::App app;
  Assembly a;
  ASSERT_TRUE(assemble(a, app));
  const auto run = a.commands.find("diarization_run_for_meeting");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->name->kind, CommandKind::model);

  // Without a database the shell's refusal comes first; a bad count is an argument error.
  CommandContext early(app, "diarization_run_for_meeting", nlohmann::json{{"meetingId", "m"}}, "main");
  EXPECT_FALSE((*run->fn)(early).ok());
  CommandContext negative(app, "diarization_run_for_meeting", nlohmann::json{{"meetingId", "m"}, {"numSpeakers", -1}}, "main");
  const auto refused = (*run->fn)(negative);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error_text().find("numSpeakers"), std::string::npos) << refused.error_text();

  a.diarization->set_base_models_dir(dir.path() / "models");
  ASSERT_TRUE(a.diarization->initialize_engine());
  EXPECT_NE(std::dynamic_pointer_cast<diarization::DiarizationEngine>(a.diarization->current_engine()->engine), nullptr);

  ASSERT_TRUE(a.diarization_runs);
  EXPECT_FALSE(a.diarization_runs->stopped());
  a.stop_model_work();
  EXPECT_TRUE(a.diarization_runs->stopped());
  a.shutdown();
}

}  // namespace
}  // namespace vl::app
