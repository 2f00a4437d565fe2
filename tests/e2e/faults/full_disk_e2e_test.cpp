// The real program with its data folder on a small disk that fills up: a meeting save and a model
// download each fail with a clear error, what was stored before stays readable, and the program
// goes on answering (and saves again once there is room).
#include <fmt/format.h>

#include "e2e/faults/fault_rig.hpp"
#include "e2e/recording/meeting_rig.hpp"
#include "unit/builtin_models/model_files.hpp"

namespace vl::test::faults {
namespace {

using meeting::answer;
using meeting::call;
using nlohmann::json;

json lines(int count, const std::string& word) {
  json out = json::array();
  for (int i = 0; i < count; ++i)
    out.push_back({{"id", "seg_" + std::to_string(i)},
                   {"text", fmt::format("Line {} about the {} of the quarter, said at length for the record.", i, word)},
                   {"timestamp", "00:00"},
                   {"audio_start_time", i * 2.0},
                   {"audio_end_time", i * 2.0 + 1.5},
                   {"duration", 1.5}});
  return out;
}

TEST(FullDisk, a_meeting_save_and_a_download_fail_clearly_and_keep_what_was_stored) {
  using builtin_models::test::ModelServer;
  using builtin_models::test::Served;
  TempDir work;
  SmallDisk disk(work / "disk", "16m");
  if (!disk.skipped().empty()) GTEST_SKIP() << disk.skipped();
  ModelServer mirror;
  const std::string model = builtin_models::test::model_bytes(4 * 1024 * 1024);
  mirror.serve("/m/models/gemma-3-1b-it-Q8_0.gguf", Served{model});
  RunningApp::Options options;
  options.env = {{"VANTIRO_DATA_DIR", disk.path().string()},
                 {"VANTIRO_BUILTIN_MODEL_MIRROR_URL", mirror.url("/m")},
                 {"VANTIRO_BUILTIN_MODEL_HUB_URL", mirror.url("/h")}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();
  auto first = call(app, "api_save_transcript", {{"meetingTitle", "Before the disk filled"}, {"transcripts", lines(50, "budget")}});
  ASSERT_EQ(first ? first->status : 0, 200) << answer(first);
  const std::string kept = json::parse(first->body)["meeting_id"];

  disk.fill();
  std::printf("[full disk] %llu bytes free on the data disk\n", static_cast<unsigned long long>(disk.free_bytes()));
  const auto big = json{{"meetingTitle", "After the disk filled"}, {"transcripts", lines(10000, "forecast")}}.dump();
  auto refused = app.call("api_save_transcript", big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422) << refused->body;
  const std::string save_error = json::parse(refused->body, nullptr, false).is_string() ? json::parse(refused->body).get<std::string>() : refused->body;
  EXPECT_NE(save_error.find("disk is full"), std::string::npos) << save_error;
  std::printf("[full disk] meeting save: %d %s\n", refused->status, save_error.c_str());

  auto download = app.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 422) << download->body;
  const std::string download_error = json::parse(download->body, nullptr, false).is_string() ? json::parse(download->body).get<std::string>() : download->body;
  EXPECT_NE(download_error.find("No space left on device"), std::string::npos) << download_error;
  std::printf("[full disk] model download: %d %s\n", download->status, download_error.c_str());
  EXPECT_EQ(json::parse(app.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})")->body), json(false));

  // What was stored before is read back whole, and nothing of the refused save is there.
  auto meetings = app.call("api_get_meetings");
  ASSERT_EQ(meetings ? meetings->status : 0, 200) << answer(meetings);
  const auto listed = json::parse(meetings->body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], kept);
  auto found = call(app, "api_search_transcripts", {{"query", "budget"}});
  ASSERT_EQ(found ? found->status : 0, 200) << answer(found);
  EXPECT_FALSE(json::parse(found->body).empty());
  EXPECT_EQ(database_problems(disk.path() / "meeting_minutes.sqlite"), "");

  // With room again the same calls succeed.
  disk.empty();
  auto saved = app.call("api_save_transcript", big);
  EXPECT_EQ(saved ? saved->status : 0, 200) << answer(saved);
  auto downloaded = app.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})");
  EXPECT_EQ(downloaded ? downloaded->status : 0, 200) << answer(downloaded);
  EXPECT_TRUE(builtin_models::test::file_text(disk.path() / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf") == model);
  EXPECT_EQ(app.stop(), 0) << app.log();
}

}  // namespace
}  // namespace vl::test::faults
