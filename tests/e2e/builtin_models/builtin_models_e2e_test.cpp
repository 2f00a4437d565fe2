// The built-in model commands in the real program over its bridge: the listing, a download from
// a loopback mirror with its progress events, readiness, a cancel that answers through the
// event once the download stopped (at once when none ran), the delete, and a quit that ends a
// running download as cancelled.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "e2e/bridge/event_stream.hpp"
#include "e2e/bridge/running_app.hpp"
#include "unit/builtin_models/model_files.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using builtin_models::test::ModelServer;
using builtin_models::test::Served;

// The "/m" is the base address handed over in options_for; the program adds the rest of the path
// itself.
constexpr const char* kMirrorPath = "/m/models/gemma-3-1b-it-Q8_0.gguf";
constexpr const char* kEvent = "builtin-ai-download-progress";

// No answer becomes a text rather than null, because null is the real answer of a successful
// cancel and the two must not compare equal.
json body_of(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json("<no answer>"); }

// Both download sources point at the loopback mirror, so no test reaches a public server. Nothing
// is served under "/h" here; the model is found under "/m" alone.
RunningApp::Options options_for(const ModelServer& mirror) {
  RunningApp::Options options;
  options.env = {{"VANTIRO_BUILTIN_MODEL_MIRROR_URL", mirror.url("/m")},
                 {"VANTIRO_BUILTIN_MODEL_HUB_URL", mirror.url("/h")}};
  return options;
}

// The download events until one whose status is `last`.
std::vector<json> download_events(EventStream& events, const std::string& last) {
  // Collects in rounds of one second for at most 30 s. Events behind `last` in the same round are
  // dropped, and at the deadline the list is returned without `last`, so callers must check what
  // they got.
  std::vector<json> out;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& [name, payload] : events.until(kEvent, kEvent, 1s)) {
      out.push_back(payload);
      if (payload["status"] == last) return out;
    }
  }
  return out;
}

TEST(BuiltinModelsE2E, lists_downloads_with_progress_and_deletes) {
  ModelServer mirror;
  const std::string body = builtin_models::test::model_bytes(4 * 1024 * 1024);
  mirror.serve(kMirrorPath, {body});
  RunningApp app(options_for(mirror));
  ASSERT_TRUE(app.ready()) << app.log();
  // Opened before the first command so that no event of the calls below is missed.
  EventStream events(app);

  auto listed = body_of(app.call("builtin_ai_list_models"));
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.size(), 3U) << listed;
  EXPECT_EQ(listed[0]["name"], "gemma4:e4b");
  EXPECT_EQ(listed[0]["status"], json({{"type", "not_downloaded"}}));
  const auto recommended = body_of(app.call("builtin_ai_get_recommended_model"));
  EXPECT_TRUE(recommended == "gemma4:e4b" || recommended == "gemma4:e2b") << recommended;
  // With no download running the cancel says so at once through the event.
  EXPECT_EQ(body_of(app.call("builtin_ai_cancel_download", R"({"modelName":"gemma3:1b"})")), json(nullptr));
  // Compares the whole list, so exactly one event may have come. Reading it here also keeps it out
  // of the events of the download that follows.
  EXPECT_EQ(download_events(events, "cancelled"), std::vector<json>{json({{"model", "gemma3:1b"}, {"progress", 0}, {"status", "cancelled"}})});

  // The call answers once the download has ended, so the events are read after it and the file can
  // be checked right away.
  auto done = app.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body << app.log();
  const auto seen = download_events(events, "completed");
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen.front()["status"], "downloading");
  // The closing event carries its news in the status and the progress of 100; the sizes and the
  // speed are zero in it.
  EXPECT_EQ(seen.back(), json({{"downloaded_mb", 0}, {"model", "gemma3:1b"}, {"progress", 100}, {"speed_mbps", 0},
                               {"status", "completed"}, {"total_mb", 0}}));
  const fs::path file = app.dir() / "appdata" / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf";
  EXPECT_EQ(builtin_models::test::file_text(file), body);
  // Without `refresh` the finished download counts as ready, although its 4194304 bytes are far
  // from the size of the real model.
  EXPECT_EQ(body_of(app.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})")), json(true));
  EXPECT_EQ(body_of(app.call("builtin_ai_get_model_info", R"({"modelName":"gemma3:1b"})"))["status"]["type"],
            "available");
  // A four-megabyte file is no 1 GB model: a fresh look at the disk says so.
  EXPECT_EQ(body_of(app.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b","refresh":true})")), json(false));
  // The refresh above also changed what later calls see: the short file is no longer offered for
  // summaries.
  EXPECT_EQ(body_of(app.call("builtin_ai_get_available_summary_model")), json(nullptr));

  auto unknown = app.call("builtin_ai_download_model", R"({"modelName":"gemma9"})");
  EXPECT_EQ(body_of(unknown), json("Unknown model: gemma9"));
  // The delete works on a file that the refresh has just judged not ready, so a bad download can
  // be cleared away.
  ASSERT_EQ(app.call("builtin_ai_delete_model", R"({"modelName":"gemma3:1b"})")->status, 200);
  EXPECT_FALSE(fs::exists(file));
  // The "orphan:" form names a file directly, so a name that would climb out of the models folder
  // is refused.
  EXPECT_EQ(body_of(app.call("builtin_ai_delete_model", R"({"modelName":"orphan:../x.gguf"})")),
            json("Invalid orphaned model file name: ../x.gguf"));
}

TEST(BuiltinModelsE2E, cancel_and_quit_end_a_running_download_as_cancelled) {
  ModelServer mirror;
  Served held{builtin_models::test::model_bytes(4 * 1024 * 1024)};
  held.hold = true;
  mirror.serve(kMirrorPath, held);
  RunningApp app(options_for(mirror));
  ASSERT_TRUE(app.ready()) << app.log();
  // With a database the exit path ends the model work before the bridge stops.
  ASSERT_EQ(app.call("initialize_fresh_database")->status, 200) << app.log();
  EventStream events(app);

  // The call blocks until its download ends, hence the second thread. The future is declared after
  // `app` and `mirror`, so its destructor waits for the call while both still exist.
  auto running = std::async(std::launch::async, [&] { return body_of(app.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})")); });
  // The first download must have reached the mirror before the second call is made; otherwise
  // either of the two could be the one refused.
  ASSERT_TRUE(mirror.wait_held());
  EXPECT_EQ(body_of(app.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})")),
            json("Download already in progress"));
  // The cancel answers while the mirror still holds the transfer; the event read below tells when
  // the download has really stopped.
  EXPECT_EQ(body_of(app.call("builtin_ai_cancel_download", R"({"modelName":"gemma3:1b"})")), json(nullptr));
  mirror.release();
  EXPECT_EQ(running.get(), json("CANCELLED: Download cancelled by user"));
  auto seen = download_events(events, "cancelled");
  // Progress events vary in number from run to run, so just the others are kept. There must be
  // two, in this order: the refusal, then the cancel.
  std::vector<json> endings;
  for (const auto& e : seen)
    if (e["status"] != "downloading") endings.push_back(e);
  ASSERT_EQ(endings.size(), 2U);
  EXPECT_EQ(endings[0]["error"], "Download already in progress") << "the refused second call";
  EXPECT_EQ(endings[1], json({{"model", "gemma3:1b"}, {"progress", 0}, {"status", "cancelled"}}));

  // The quit does not wait for a stalled transfer.
  Served stalled{builtin_models::test::model_bytes(4 * 1024 * 1024)};
  // Stops sending after 262144 of the 4194304 bytes, one sixteenth, so the transfer cannot finish
  // by itself.
  stalled.stall_after = 256 * 1024;
  mirror.serve(kMirrorPath, stalled);
  auto second = std::async(std::launch::async, [&] { return body_of(app.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})")); });
  // Waits up to 400 * 10 ms = 4 s for the mirror's second request, the held one being the first.
  // The pause after it gives the transfer time to run into the stall.
  for (int i = 0; i < 400 && mirror.seen().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(app.stop(), 0) << app.log();
  // stop() would wait 20 s before it kills, so the limit of 5 s tells a prompt exit from a slow
  // one. What `second` got is left unchecked, as the program may be gone before it answers.
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 5s);
  EXPECT_NE(app.log().find("Cancelling the download of gemma3:1b before exit"), std::string::npos) << app.log();
}

}  // namespace
}  // namespace vl::test
