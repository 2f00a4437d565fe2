// The real program with its data folder on a small disk that fills up: a meeting save and a model
// download each fail with a clear error, what was stored before stays readable, and the program
// goes on answering (and saves again once there is room).
#include <fmt/format.h>

#include <future>

#include "e2e/faults/fault_rig.hpp"
#include "e2e/recording/meeting_rig.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/provider_wire.hpp"
#include "unit/builtin_models/model_files.hpp"

namespace vl::test::faults {
namespace {

using meeting::answer;
using meeting::call;
using nlohmann::json;

// Makes `count` segments of 1.5 s that start every 2 s: segment 3 runs from 6.0 to 7.5. `count`
// sets the size of a save, and `word` lets a search tell one meeting's lines from another's.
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
  // The order of the declarations matters: they are destroyed in reverse, so the program stops
  // first, then the disk is unmounted, and the folder that holds the mount point goes last.
  TempDir work;
  SmallDisk disk(work / "disk", "16m");
  if (!disk.skipped().empty()) GTEST_SKIP() << disk.skipped();
  ModelServer mirror;
  const std::string model = builtin_models::test::model_bytes(4 * 1024 * 1024);
  mirror.serve("/m/models/gemma-3-1b-it-Q8_0.gguf", Served{model});
  RunningApp::Options options;
  // Replaces the data folder that RunningApp sets by default. Its other folders stay on the normal
  // disk, so the bridge file and the log do not suffer when the small disk is full.
  options.env = {{"VANTIRO_DATA_DIR", disk.path().string()},
                 {"VANTIRO_BUILTIN_MODEL_MIRROR_URL", mirror.url("/m")},
                 {"VANTIRO_BUILTIN_MODEL_HUB_URL", mirror.url("/h")}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();
  auto first = call(app, "api_save_transcript", {{"meetingTitle", "Before the disk filled"}, {"transcripts", lines(50, "budget")}});
  ASSERT_EQ(first ? first->status : 0, 200) << answer(first);
  const std::string kept = json::parse(first->body)["meeting_id"];

  // Filled after the database and the first meeting exist, so the failures below come from new
  // writes and not from the set-up.
  disk.fill();
  std::printf("[full disk] %llu bytes free on the data disk\n", static_cast<unsigned long long>(disk.free_bytes()));
  // Built once, so that the very same bytes are refused now and accepted later. Ten thousand lines
  // need more room than a small save could find in pages the database already owns.
  const auto big = json{{"meetingTitle", "After the disk filled"}, {"transcripts", lines(10000, "forecast")}}.dump();
  auto refused = app.call("api_save_transcript", big);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422) << refused->body;
  // The error may come as a JSON string or as plain text. The first parse does not throw; if it
  // gives no string, the raw body is used.
  const std::string save_error = json::parse(refused->body, nullptr, false).is_string() ? json::parse(refused->body).get<std::string>() : refused->body;
  EXPECT_NE(save_error.find("disk is full"), std::string::npos) << save_error;
  std::printf("[full disk] meeting save: %d %s\n", refused->status, save_error.c_str());

  auto download = app.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 422) << download->body;
  const std::string download_error = json::parse(download->body, nullptr, false).is_string() ? json::parse(download->body).get<std::string>() : download->body;
  EXPECT_NE(download_error.find("No space left on device"), std::string::npos) << download_error;
  std::printf("[full disk] model download: %d %s\n", download->status, download_error.c_str());
  // The part of the model that was written before the disk filled must not count as a model.
  EXPECT_EQ(json::parse(app.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b"})")->body), json(false));

  // What was stored before is read back whole, and nothing of the refused save is there.
  auto meetings = app.call("api_get_meetings");
  ASSERT_EQ(meetings ? meetings->status : 0, 200) << answer(meetings);
  const auto listed = json::parse(meetings->body);
  // One meeting in the list means that the refused save left no half-stored meeting behind.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], kept);
  // "budget" occurs in the lines of the first meeting alone; the refused one speaks of the
  // "forecast".
  auto found = call(app, "api_search_transcripts", {{"query", "budget"}});
  ASSERT_EQ(found ? found->status : 0, 200) << answer(found);
  EXPECT_FALSE(json::parse(found->body).empty());
  // Reads the file through a second, read-only connection while the program still has it open.
  EXPECT_EQ(database_problems(disk.path() / "meeting_minutes.sqlite"), "");

  // With room again the same calls succeed.
  disk.empty();
  auto saved = app.call("api_save_transcript", big);
  EXPECT_EQ(saved ? saved->status : 0, 200) << answer(saved);
  // Also shows that the failed attempt is over: a download still counted as running would be
  // refused.
  auto downloaded = app.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})");
  EXPECT_EQ(downloaded ? downloaded->status : 0, 200) << answer(downloaded);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both four-megabyte texts.
  EXPECT_TRUE(builtin_models::test::file_text(disk.path() / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf") == model);
  EXPECT_EQ(app.stop(), 0) << app.log();
}

// A chat model whose first answer waits until the test lets it go.
class HeldModel : public FakeServer {
 public:
  explicit HeldModel(std::string answer) : answer_(std::move(answer)) {}
  // Lets a waiting request go before stopping the server, since that request would otherwise wait
  // for ever. Both happen here and not in the base class, because answer_first uses members that
  // are gone once this destructor has ended.
  ~HeldModel() override {
    let_go();
    stop();
  }
  std::shared_future<void> asked() const { return asked_future_; }
  // Called by the test and again by the destructor; a second set_value on the same promise would
  // throw, so it runs once.
  void let_go() {
    std::call_once(released_once_, [&] { released_.set_value(); });
  }

 protected:
  // The method is const, so the flags and promises it changes are mutable. Paths other than the
  // chat are passed on with nullopt.
  std::optional<FakeReply> answer_first(const RecordedRequest& request) const override {
    if (request.path != "/api/chat") return std::nullopt;
    bool first = false;
    // call_once picks one first request even when several arrive together. That one reports its
    // arrival and then blocks until let_go; the later ones get an empty list at once.
    std::call_once(asked_once_, [&] {
      first = true;
      asked_.set_value();
    });
    if (!first) return FakeReply{200, wire::ollama_chat("[]")};
    release_future_.wait();
    return FakeReply{200, wire::ollama_chat(answer_)};
  }

 private:
  std::string answer_;
  mutable std::once_flag asked_once_, released_once_;
  mutable std::promise<void> asked_, released_;
  // Members are initialised in the order of their declaration, so both promises must stand above
  // the futures taken from them.
  std::shared_future<void> asked_future_ = asked_.get_future().share();
  std::shared_future<void> release_future_ = released_.get_future().share();
};

TEST(FullDisk, a_summary_finished_while_the_disk_is_full_says_why_and_is_saved_once_there_is_room) {
  TempDir work;
  SmallDisk disk(work / "disk", "16m");
  if (!disk.skipped().empty()) GTEST_SKIP() << disk.skipped();
  // Large enough that its write needs room the library's log does not have.
  std::string summary = "The budget is on track.";
  // Each sentence has 32 characters and the digits of its number, so 20000 of them make, with the
  // opening, 728913 bytes.
  for (int i = 0; i < 20000; ++i) summary += fmt::format(" Point {} of the review is agreed.", i);
  // The heading is part of the model's answer but not of `summary`, which is what the stored
  // markdown is compared with: the program must take the heading off.
  HeldModel model("# Budget review\n\n" + summary);
  RunningApp::Options options;
  options.env = {{"VANTIRO_DATA_DIR", disk.path().string()}, {"VANTIRO_OLLAMA_ENDPOINT", model.url()}};
  RunningApp app(options);
  ASSERT_TRUE(app.ready()) << app.log();
  ASSERT_EQ(answer(app.call("initialize_fresh_database")), "200 null") << app.log();
  auto saved = call(app, "api_save_transcript", {{"meetingTitle", "Review"}, {"transcripts", lines(20, "budget")}});
  ASSERT_EQ(saved ? saved->status : 0, 200) << answer(saved);
  const std::string id = json::parse(saved->body)["meeting_id"];
  auto started = call(app, "api_process_transcript",
                      {{"text", "You: The budget is on track."}, {"model", "ollama"}, {"modelName", "llama"}, {"meetingId", id}});
  ASSERT_EQ(started ? started->status : 0, 200) << answer(started);
  // The disk may be filled once the program is waiting for the model. Earlier, the start of the
  // summary could fail; after the answer, the result might already be stored.
  ASSERT_EQ(model.asked().wait_for(60s), std::future_status::ready) << app.log();
  disk.fill();
  model.let_go();

  auto status = [&] {
    auto got = call(app, "api_get_summary", {{"meetingId", id}});
    return got && got->status == 200 ? json::parse(got->body) : json();
  };
  // The sleep is the loop's step, so a state that is reached returns without delay. After a minute
  // the last state seen is returned for the checks to show.
  auto wait_for = [&](const std::function<bool(const json&)>& reached) {
    json now;
    for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(50ms))
      if (reached(now = status())) break;
    return now;
  };
  // The error is null or absent until the write fails, so its turning into text marks the moment.
  // The status must still be "pending", as the finished text is held and not lost.
  const json held = wait_for([](const json& s) { return s.value("error", json()).is_string(); });
  EXPECT_EQ(held["status"], "pending") << held.dump();
  const std::string why = held.value("error", json("")).is_string() ? held["error"].get<std::string>() : "";
  EXPECT_NE(why.find("could not be saved yet"), std::string::npos) << why;
  EXPECT_NE(why.find("disk is full"), std::string::npos) << why;
  std::printf("[full disk] summary while full: %s\n", why.c_str());

  // No new summary is asked for after this; the program has to save the held one by itself.
  disk.empty();
  const json done = wait_for([](const json& s) { return s.value("status", "") == "completed"; });
  EXPECT_EQ(done["status"], "completed") << done.dump() << app.log();
  // The reason for the delay must be cleared, not left beside a completed summary.
  EXPECT_EQ(done["error"], json()) << done.dump();
  EXPECT_EQ(done["data"]["markdown"], summary);
  // The title the caller gave is kept: a summary's heading renames only a title the program made.
  EXPECT_EQ(done["meetingName"], "Review");
  EXPECT_EQ(app.stop(), 0) << app.log();
  // Read after the stop, so it shows what reached the file and not just what the running program
  // reports.
  EXPECT_EQ(one(disk.path() / "meeting_minutes.sqlite", "SELECT status FROM summary_processes"), "completed");
}

// Where the summary of `id` stands once `reached` holds (or after a minute).
json summary_once(RunningApp& app, const std::string& id, const std::function<bool(const json&)>& reached) {
  // Works like the polling in the test above, but looks at `reached` just for an object, because
  // value() throws on any other JSON type.
  json now;
  for (const auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto got = call(app, "api_get_summary", {{"meetingId", id}});
    now = got && got->status == 200 ? json::parse(got->body) : json();
    if (now.is_object() && reached(now)) break;
  }
  return now;
}

TEST(FullDisk, a_summary_held_when_the_program_ends_is_saved_at_the_next_start_or_failed_with_why) {
  struct Case {
    const char* name;
    int points;        // the summary's length: one that fits its room, one longer
    bool killed;       // SIGKILL, else SIGTERM
    bool saved;
  };
  // The summaries have 728913 and 1468913 bytes. The first case ends with SIGTERM and is expected
  // to survive, the second with SIGKILL and is expected to be reported as failed.
  const Case cases[] = {{"ended while held", 20000, false, true}, {"too long for its room, killed", 40000, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    SmallDisk disk(work / "disk", "24m");
    if (!disk.skipped().empty()) GTEST_SKIP() << disk.skipped();
    std::string summary = "The budget is on track.";
    for (int i = 0; i < c.points; ++i) summary += fmt::format(" Point {} of the review is agreed.", i);
    HeldModel model("# Budget review\n\n" + summary);
    RunningApp::Options options;
    options.env = {{"VANTIRO_DATA_DIR", disk.path().string()}, {"VANTIRO_OLLAMA_ENDPOINT", model.url()}};
    // This object owns the temporary folders that the restarted program runs in, so it has to
    // outlive `again`; being declared earlier, it is destroyed later.
    auto app = std::make_unique<RunningApp>(options);
    ASSERT_TRUE(app->ready()) << app->log();
    ASSERT_EQ(answer(app->call("initialize_fresh_database")), "200 null") << app->log();
    auto saved = call(*app, "api_save_transcript", {{"meetingTitle", "Review"}, {"transcripts", lines(20, "budget")}});
    ASSERT_EQ(saved ? saved->status : 0, 200) << answer(saved);
    const std::string id = json::parse(saved->body)["meeting_id"];
    auto started = call(*app, "api_process_transcript",
                        {{"text", "You: The budget is on track."}, {"model", "ollama"}, {"modelName", "llama"}, {"meetingId", id}});
    ASSERT_EQ(started ? started->status : 0, 200) << answer(started);
    ASSERT_EQ(model.asked().wait_for(60s), std::future_status::ready) << app->log();
    disk.fill();
    model.let_go();
    const json held = summary_once(*app, id, [](const json& s) { return s.value("error", json()).is_string(); });
    ASSERT_EQ(held["status"], "pending") << held.dump() << app->log();
    // The promise in the message must match the outcome: it stands there just when the text fits
    // its room and will survive the end of the program.
    EXPECT_EQ(held["error"].get<std::string>().find("(also if the program ends first)") != std::string::npos, c.saved)
        << held.dump();
    // kill_program also removes the old bridge file; if it stayed, the restart could read the port
    // and token of the dead program.
    if (c.killed)
      kill_program(*app);
    else
      EXPECT_EQ(app->stop(), 0) << app->log();
    disk.empty();
    // The table has the status in capitals where the bridge answers in small letters. It is read
    // between the two runs, while no program can change it.
    EXPECT_EQ(one(disk.path() / "meeting_minutes.sqlite", "SELECT status FROM summary_processes"), "PENDING")
        << "nothing claims the run ended before the next start";

    // The options are passed again because the reused folders do not bring back the environment:
    // the data folder and the model's address come from there.
    auto again = restart(*app, options);
    ASSERT_TRUE(again->ready()) << again->log();
    const json after = summary_once(*again, id, [](const json& s) { return s.value("status", "") != "pending"; });
    if (c.saved) {
      EXPECT_EQ(after["status"], "completed") << after.dump() << again->log();
      // The model gives its long answer once and "[]" afterwards, so this text can come from the
      // held copy but not from a new run.
      EXPECT_EQ(after["data"]["markdown"], summary);
      EXPECT_EQ(after["meetingName"], "Review");
    } else {
      EXPECT_EQ(after["status"], "failed") << after.dump() << again->log();
      const std::string why = after.value("error", json("")).is_string() ? after["error"].get<std::string>() : "";
      EXPECT_NE(why.find("could not be saved: the disk was full"), std::string::npos) << why;
      std::printf("[full disk] after the restart: %s\n", why.c_str());
    }
    // The status may settle a little before the held file is removed, hence the polling. The
    // folder itself must still exist, as is_empty throws on a missing path.
    const auto rooms = disk.path() / "held_summaries";
    bool given_up = false;
    for (const auto until = Clock::now() + 30s; !given_up && Clock::now() < until; std::this_thread::sleep_for(50ms))
      given_up = std::filesystem::is_empty(rooms);
    EXPECT_TRUE(given_up) << "a settled summary's room is given up";
    EXPECT_EQ(again->stop(), 0) << again->log();
  }
}

}  // namespace
}  // namespace vl::test::faults
