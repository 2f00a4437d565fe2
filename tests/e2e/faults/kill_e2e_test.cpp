// The real program killed with SIGKILL at random moments of a meeting save of 10,000 segments, of
// a summary's result write, of a model download and of an import; after each kill a restart must
// find an intact database, no meeting half stored, a download that resumes or starts over and
// ends with the whole file, and no meeting without its folder.
//
// VL_KILL_POINTS sets how many kills each operation gets (3 by default), VL_FAULT_START the
// random start value.
#include <fmt/format.h>

#include <future>
#include <set>

#include "e2e/bridge/event_stream.hpp"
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

// The kill tests share one cycle: take the length of the operation, draw a random moment from a
// window somewhat longer than that, kill the program there, restart it and check the database, the
// files and the answers to new calls. The save, summary and import tests carry one data folder
// through their points, so a point starts from whatever the previous one left, while the download
// test sets up a new server and program per point. Restarts go through the first RunningApp, which
// therefore has to outlive the loop, and `live` must be pointed at the newest program before the
// next call. The last test ends the program with an ordinary stop instead. A kill count of zero or
// below is raised to one, so no loop passes without a kill.
int points() { return static_cast<int>(std::max(1L, env_number("VL_KILL_POINTS", 3))); }

// The path is taken from the first program and stays in use after restarts, so the checks read the
// very file the killed program was writing.
std::filesystem::path database_of(const RunningApp& app) { return app.dir() / "appdata" / "meeting_minutes.sqlite"; }

// Runs `operation` on a thread, kills the program `after` it began and answers whether the
// operation had answered success by then.
bool kill_during(RunningApp& app, const std::function<httplib::Result()>& operation, std::chrono::microseconds after) {
  // The clock starts before the thread does, so the thread's start-up counts towards `after`, and
  // a small value can kill the program before the request has reached it.
  const auto began = Clock::now();
  auto running = std::async(std::launch::async, operation);
  std::this_thread::sleep_until(began + after);
  kill_program(app);
  // This waits for the operation's thread, which comes back with an error once the kill breaks its
  // connection. If the operation had finished earlier, its kept reply is returned here instead.
  auto reply = running.get();
  // False means only that no success arrived. The program may have committed its work just before
  // the kill, so callers have to accept both outcomes in that case.
  return reply && reply->status == 200;
}

// The content depends on the index alone, so repeated saves are identical. Index 3725 gives the
// timestamp "02:05", because the minutes wrap at 60 (62 becomes 2), while the audio times keep
// growing: 7450.0 to 7451.5, spoken by "Remote" as the index is odd.
json segments(int count) {
  json out = json::array();
  for (int i = 0; i < count; ++i)
    out.push_back({{"id", "seg_" + std::to_string(i)},
                   {"text", fmt::format("Line {} of the long meeting about the quarterly budget.", i)},
                   {"timestamp", fmt::format("{:02}:{:02}", i / 60 % 60, i % 60)},
                   {"audio_start_time", i * 2.0},
                   {"audio_end_time", i * 2.0 + 1.5},
                   {"duration", 1.5},
                   {"speaker", i % 2 ? "Remote" : "You"}});
  return out;
}

TEST(KillAtRandomMoments, a_meeting_save_of_10000_segments_is_stored_whole_or_not_at_all) {
  std::mt19937_64 random(random_start("save kills"));
  auto first = std::make_unique<RunningApp>();
  ASSERT_TRUE(first->ready()) << first->log();
  ASSERT_EQ(answer(first->call("initialize_fresh_database")), "200 null") << first->log();
  // The request is built once, outside the timed part, so that turning 10,000 segments into text
  // shifts neither the measured save nor the kill moments.
  const std::string args = json{{"meetingTitle", "Save kill"}, {"transcripts", segments(10000)}, {"folderPath", nullptr}}.dump();
  // One save whole, for the length of the window the kills fall into.
  const auto began = Clock::now();
  auto saved = first->call("api_save_transcript", args);
  ASSERT_TRUE(saved) << "no answer: " << httplib::to_string(saved.error());
  ASSERT_EQ(saved->status, 200);
  const double save_ms = ms_since(began);
  const auto db = database_of(*first);

  std::unique_ptr<RunningApp> app;
  // `live` is the program the next kill hits: the first one at the start, then the latest restart,
  // which `app` owns.
  RunningApp* live = first.get();
  // The window runs a fifth past the measured save so that some kills can land after the answer.
  // With a save of 500 ms the moments span 0 to 600 ms.
  std::uniform_real_distribution<double> moment(0.0, 1.2 * save_ms);
  std::printf("[save kills] one save of 10000 segments takes %.0f ms; %d kill points\n", save_ms, points());
  // The measured save above already stored one meeting under this title.
  std::size_t stored = 1;
  for (int i = 0; i < points(); ++i) {
    const double at = moment(random);
    const bool answered = kill_during(
        *live, [&] { return live->call("api_save_transcript", args); },
        std::chrono::microseconds(static_cast<long>(at * 1000)));
    const auto restarted_at = Clock::now();
    // Assigning destroys the program killed in the previous round, so `live` points at nothing
    // valid until it is set again below.
    app = restart(*first);
    ASSERT_TRUE(app->ready()) << app->log();
    const double ready_ms = ms_since(restarted_at);
    live = app.get();
    EXPECT_EQ(database_problems(db), "");
    // Counting in a subquery keeps a meeting with no transcripts in the result with a count of 0,
    // where an inner join would drop it and hide exactly the damage looked for.
    const auto counts = rows(db,
                             "SELECT m.id, (SELECT COUNT(*) FROM transcripts t WHERE t.meeting_id = m.id) FROM meetings m "
                             "WHERE m.title = 'Save kill'");
    for (const auto& row : counts) {
      EXPECT_EQ(row[1], "10000") << "meeting " << row[0] << " is half stored";
    }
    std::printf("  point %d: killed at %.0f ms, %s; %zu whole meetings stored; restart ready in %.0f ms\n", i, at,
                answered ? "after the save answered" : "during the save", counts.size(), ready_ms);
    // Once the save has answered, the meeting must be there.
    // A save that answered is there; one cut off is there whole or not at all.
    if (answered) EXPECT_EQ(counts.size(), stored + 1);
    else EXPECT_TRUE(counts.size() == stored || counts.size() == stored + 1) << counts.size();
    // The baseline follows the database, not the answers. If a save was cut off but committed, 1
    // becomes 2, and an answered save in the next round must then give 3.
    stored = counts.size();
    // The program works on: a search finds a stored line.
    auto hits = call(*live, "api_search_transcripts", {{"query", "quarterly"}});
    EXPECT_EQ(hits ? hits->status : 0, 200) << answer(hits);
  }
  std::fflush(stdout);
}

TEST(KillAtRandomMoments, a_summary_killed_while_its_result_is_written_is_stored_whole_or_ends_failed) {
  std::mt19937_64 random(random_start("summary kills"));
  FakeServer ollama;
  // This is the standing answer for chat requests. The fake server lives outside the program, so
  // its request count runs on across kills and restarts, which is why the waits below compare with
  // a count taken just before.
  ollama.reply("POST", "/api/chat", {200, wire::ollama_chat("# Budget review\n\nThe budget is on track.")});
  RunningApp::Options options;
  options.env = {{"VANTIRO_OLLAMA_ENDPOINT", ollama.url()}};
  auto first = std::make_unique<RunningApp>(options);
  ASSERT_TRUE(first->ready()) << first->log();
  ASSERT_EQ(answer(first->call("initialize_fresh_database")), "200 null") << first->log();
  const auto db = database_of(*first);
  auto saved = call(*first, "api_save_transcript",
                    {{"meetingTitle", "Summary kill"}, {"transcripts", segments(20)}, {"folderPath", nullptr}});
  ASSERT_EQ(saved ? saved->status : 0, 200) << answer(saved);
  const std::string id = json::parse(saved->body)["meeting_id"];
  const std::string args =
      json{{"text", "You: The budget is on track."}, {"model", "ollama"}, {"modelName", "llama"}, {"meetingId", id}}.dump();

  // A failed call gives a null value, whose "status" is not "completed", so a polling loop simply
  // tries again until its deadline.
  auto status_of = [&](RunningApp& app) {
    auto got = call(app, "api_get_summary", {{"meetingId", id}});
    return got && got->status == 200 ? json::parse(got->body) : json();
  };
  // From the model's answer to the stored result, once in full, for the window of the kills.
  auto answered_window = [&](RunningApp& app) {
    // The count is taken before the call, since the call answers before the summary is done and
    // the model could be asked at once. With 4 requests so far, the fifth is the summary's and the
    // sixth the action items'.
    const std::size_t asked = ollama.count("POST", "/api/chat");
    const auto began = Clock::now();
    EXPECT_EQ(app.call("api_process_transcript", args)->status, 200);
    while (ollama.count("POST", "/api/chat") == asked && Clock::now() - began < 30s) std::this_thread::sleep_for(1ms);
    const auto asked_at = Clock::now();
    while (status_of(app)["status"] != "completed" && Clock::now() - began < 30s) std::this_thread::sleep_for(1ms);
    // The time is taken here, before the wait for the action items, so that their request does not
    // widen the window for the kills. The loops share one limit of 30 s and end silently when it
    // passes; the caller's check of the status or text shows the failure.
    const double stored_ms = ms_since(asked_at);
    // A stored summary is followed by the action items' request; a reply queued later must not go to it.
    while (ollama.count("POST", "/api/chat") < asked + 2 && Clock::now() - began < 30s)
      std::this_thread::sleep_for(1ms);
    return stored_ms;
  };
  const double window = answered_window(*first);
  // The model's reply began with a "# Budget review" heading, which is not part of the stored
  // markdown.
  ASSERT_EQ(status_of(*first)["data"]["markdown"], "The budget is on track.");
  std::printf("[summary kills] the result is stored %.1f ms after the model was asked; %d kill points\n", window, points());

  // Killed while the model still answers: the restart ends the run as failed instead of leaving
  // the interface waiting for a run that no longer exists.
  ollama.then("POST", "/api/chat", {200, wire::ollama_chat("# Late"), "application/json", {}, 120s});
  // The delayed reply is held back for 120 s, so once the count has risen the program is certain
  // to be waiting for the model when it is killed. The wait below gives up after 3000 rounds of 10
  // ms, about 30 s.
  const std::size_t asked = ollama.count("POST", "/api/chat");
  ASSERT_EQ(first->call("api_process_transcript", args)->status, 200);
  for (int i = 0; i < 3000 && ollama.count("POST", "/api/chat") == asked; ++i) std::this_thread::sleep_for(10ms);
  kill_program(*first);
  auto app = restart(*first, options);
  ASSERT_TRUE(app->ready()) << app->log();
  const auto interrupted = status_of(*app);
  EXPECT_EQ(interrupted["status"], "failed") << interrupted.dump();
  EXPECT_EQ(interrupted["error"], "The summary was interrupted because the program ended. Please generate it again.");
  EXPECT_EQ(interrupted["data"]["markdown"], "The budget is on track.") << "the earlier summary is kept";

  RunningApp* live = app.get();
  // Moments count from the model being asked, not from the call, so the kills gather around the
  // writing of the result. A window of 40 ms gives moments from 0 to 60 ms, some of them after the
  // result is normally stored.
  std::uniform_real_distribution<double> moment(0.0, 1.5 * window);
  for (int i = 0; i < points(); ++i) {
    const double at = moment(random);
    const std::size_t asked = ollama.count("POST", "/api/chat");
    ASSERT_EQ(live->call("api_process_transcript", args)->status, 200);
    // The poll is finer here than elsewhere because its delay adds to the kill moment, and the
    // whole window may be only milliseconds long.
    const auto deadline = Clock::now() + 30s;
    while (ollama.count("POST", "/api/chat") == asked && Clock::now() < deadline) std::this_thread::sleep_for(200us);
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(at * 1000)));
    kill_program(*live);
    app = restart(*first, options);
    ASSERT_TRUE(app->ready()) << app->log();
    live = app.get();
    EXPECT_EQ(database_problems(db), "");
    const auto summary = status_of(*live);
    const std::string status = summary.value("status", "");
    // Either end is right, depending on whether the result was written before the kill. A
    // completed summary must carry the full text, and any status other than these two means the
    // run was left hanging.
    if (status == "completed") {
      EXPECT_EQ(summary["data"]["markdown"], "The budget is on track.") << summary.dump();
    } else {
      EXPECT_EQ(status, "failed") << "a summary the kill ended must not wait for ever: " << summary.dump();
    }
    // The text in brackets is a temporary string, which lives until the whole printf statement
    // ends, so passing its c_str() is valid here.
    std::printf("  point %d: killed %.1f ms after the model was asked; after the restart: %s%s\n", i, at, status.c_str(),
                status == "failed" ? (" (" + summary.value("error", "") + ")").c_str() : "");
    // A new summary of the same meeting runs to its end.
    EXPECT_GT(answered_window(*live), 0.0);
    EXPECT_EQ(status_of(*live)["status"], "completed");
  }
  std::fflush(stdout);
}

TEST(KillAtRandomMoments, a_killed_model_download_resumes_or_starts_over_and_ends_whole) {
  using builtin_models::test::ModelServer;
  using builtin_models::test::Served;
  std::mt19937_64 random(random_start("download kills"));
  constexpr const char* kPath = "/m/models/gemma-3-1b-it-Q8_0.gguf";
  const std::string content = builtin_models::test::model_bytes(8 * 1024 * 1024);
  std::printf("[download kills] %d kill points over a paced 8 MiB download\n", points());
  for (int i = 0; i < points(); ++i) {
    ModelServer mirror;
    // The 8 MiB go out in 128 chunks of 64 KiB, 8 ms apart, so about 1.02 s in total. Kill moments
    // reach up to 1100 ms, which leaves a small share after the transfer.
    Served paced{content};
    paced.pace = 8ms;  // 128 chunks: about a second
    mirror.serve(kPath, paced);
    RunningApp::Options options;
    // Both download addresses lead to the local server, so no request leaves the machine. The file
    // is served only under /m.
    options.env = {{"VANTIRO_BUILTIN_MODEL_MIRROR_URL", mirror.url("/m")}, {"VANTIRO_BUILTIN_MODEL_HUB_URL", mirror.url("/h")}};
    RunningApp first(options);
    ASSERT_TRUE(first.ready()) << first.log();
    const auto file = first.dir() / "appdata" / "models" / "summary" / "gemma-3-1b-it-Q8_0.gguf";
    const double at = std::uniform_real_distribution<double>(0.0, 1100.0)(random);
    const bool answered = kill_during(
        first, [&] { return first.call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})"); },
        std::chrono::microseconds(static_cast<long>(at * 1000)));
    // What the killed download left in the models folder, under whatever name.
    std::uintmax_t left = 0;
    std::error_code ec;
    // A kill before the models folder exists sets `ec`, which skips the loop and leaves the count
    // at 0 instead of throwing.
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) left += it->file_size();

    // The same content is now served without the pacing, so only the interrupted transfer is slow.
    mirror.serve(kPath, Served{content});
    // Taken before the restart, so that requests beyond this number belong to the restarted
    // program.
    const auto requests_before = mirror.seen().size();
    auto again = restart(first, options);
    ASSERT_TRUE(again->ready()) << again->log();
    auto info = again->call("builtin_ai_get_model_info", R"({"modelName":"gemma3:1b"})");
    const std::string shown = info && info->status == 200 ? json::parse(info->body)["status"]["type"].get<std::string>() : answer(info);
    const auto restarted_at = Clock::now();
    auto done = again->call("builtin_ai_download_model", R"({"modelName":"gemma3:1b"})");
    ASSERT_EQ(done ? done->status : 0, 200) << answer(done) << again->log();
    const double finish_ms = ms_since(restarted_at);
    // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a
    // mismatch.
    EXPECT_TRUE(builtin_models::test::file_text(file) == content) << "the downloaded file differs from the served one";
    const auto seen = mirror.seen();
    std::string how = "nothing left to fetch";
    // The last request tells the story: a Range header means the download continued from bytes on
    // disk, none means it began at the first byte. Without a new request the file was already
    // complete.
    if (seen.size() > requests_before) how = seen.back().range.empty() ? "started over" : "resumed with " + seen.back().range;
    std::printf("  point %d: killed at %.0f ms (%s), %llu bytes left on disk, listed as %s; the next download %s and ended whole in %.0f ms\n",
                i, at, answered ? "after it answered" : "during the transfer", static_cast<unsigned long long>(left),
                shown.c_str(), how.c_str(), finish_ms);
    again->stop();
  }
  std::fflush(stdout);
}

class ImportKill : public ::testing::Test, public meeting::MeetingRig {};

TEST_F(ImportKill, a_killed_import_never_leaves_a_meeting_without_its_folder) {
  std::mt19937_64 random(random_start("import kills"));
  launch();
  ASSERT_TRUE(ready());
  const auto source = meeting::phrases_file(work_, 3);
  const auto db = database();
  // The start call answers while the import still runs, so a 200 says only that it began. Its end
  // shows in the event stream or, after a kill, in the database.
  auto import_once = [&](RunningApp& app, const std::string& title) {
    auto valid = call(app, "validate_audio_file_command", {{"path", source.string()}});
    EXPECT_EQ(valid ? valid->status : 0, 200) << answer(valid);
    return call(app, "start_import_audio_command",
                {{"sourcePath", source.string()}, {"title", title}, {"language", nullptr}, {"model", nullptr},
                 {"provider", "customEndpoint"}});
  };
  double import_ms = 0;
  {
    // The stream is opened before the import starts so that the completion event cannot pass
    // unseen, and it closes with this block, before the first kill.
    EventStream events(*app_);
    const auto began = Clock::now();
    ASSERT_EQ(import_once(*app_, "Imported whole")->status, 200);
    auto seen = events.until("import-complete", "", 120s);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back().first, "import-complete") << app_->log();
    import_ms = ms_since(began);
  }
  std::printf("[import kills] one import takes %.0f ms; %d kill points\n", import_ms, points());

  std::unique_ptr<RunningApp> again;
  RunningApp* live = app_.get();
  for (int i = 0; i < points(); ++i) {
    const double at = std::uniform_real_distribution<double>(0.0, 1.5 * import_ms)(random);
    const auto began = Clock::now();
    ASSERT_EQ(import_once(*live, fmt::format("Import kill {}", i))->status, 200);
    // Time runs from before the validation. If that and the start call took longer than the drawn
    // moment, this returns at once, so a kill never comes before the import was accepted.
    std::this_thread::sleep_until(began + std::chrono::microseconds(static_cast<long>(at * 1000)));
    kill_program(*live);
    again = restart(*app_);
    ASSERT_TRUE(again->ready()) << again->log();
    live = again.get();
    EXPECT_EQ(database_problems(db), "");
    int stored = 0;
    // This goes over every stored meeting, the first whole import and those of earlier points
    // included, so a restart that damaged an older one is noticed too. A missing folder path reads
    // as the text "NULL".
    for (const auto& row : rows(db, "SELECT title, folder_path FROM meetings")) {
      EXPECT_NE(row[1], "NULL") << row[0];
      EXPECT_TRUE(std::filesystem::is_directory(row[1])) << "meeting " << row[0] << " lost its folder " << row[1];
      stored += row[0] == fmt::format("Import kill {}", i);
    }
    EXPECT_EQ(answer(live->call("is_import_in_progress_command")), "200 false");
    // Every folder an import made is a stored meeting's, whole, or is offered to be added; one cut
    // off before its transcript was done is gone.
    std::set<std::string> stored_folders, offered;
    for (const auto& row : rows(db, "SELECT folder_path FROM meetings")) stored_folders.insert(row[0]);
    auto waiting = call(*live, "list_recordings_not_in_library", json::object());
    ASSERT_EQ(waiting ? waiting->status : 0, 200) << answer(waiting);
    for (const auto& r : json::parse(waiting->body)) offered.insert(r["folder_path"].get<std::string>());
    // The set cannot be empty, as the whole import at the start stored a meeting. Its folder's
    // parent is where the imports put their folders.
    const auto root = std::filesystem::path(*stored_folders.begin()).parent_path();
    std::string left;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      const std::string folder = entry.path().string();
      // An offered folder is not a stored meeting yet, so it is left out of the checks below,
      // which demand a database row and both files.
      if (offered.count(folder)) {
        left = " (one import offered to be added)";
        continue;
      }
      EXPECT_TRUE(stored_folders.count(folder)) << "a folder neither stored nor offered: " << folder;
      EXPECT_TRUE(std::filesystem::exists(entry.path() / "metadata.json")) << folder;
      EXPECT_TRUE(std::filesystem::exists(entry.path() / "transcripts.json")) << folder;
    }
    std::printf("  point %d: killed at %.0f ms; the meeting was %s%s\n", i, at,
                stored ? "stored with its folder" : "not stored", left.c_str());
  }
  std::fflush(stdout);
}

TEST_F(ImportKill, an_import_the_programs_end_cut_off_is_named_at_the_next_start_as_after_a_kill) {
  launch();
  ASSERT_TRUE(ready());
  const auto source = meeting::phrases_file(work_, 3);
  // The service answers long after the program is asked to end.
  cloud_.reply("POST", TranscriptionFake::kOpenAiPath, FakeReply{200, "{}", "application/json", {}, 120s});
  auto valid = call(*app_, "validate_audio_file_command", {{"path", source.string()}});
  ASSERT_EQ(valid ? valid->status : 0, 200) << answer(valid);
  auto started = call(*app_, "start_import_audio_command",
                      {{"sourcePath", source.string()}, {"title", "Cut by the end"}, {"language", nullptr},
                       {"model", nullptr}, {"provider", "customEndpoint"}});
  ASSERT_EQ(started ? started->status : 0, 200) << answer(started) << app_->log();
  for (const auto until = Clock::now() + 120s;
       cloud_.count("POST", TranscriptionFake::kOpenAiPath) == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(cloud_.count("POST", TranscriptionFake::kOpenAiPath), 0u) << app_->log();
  // This is an orderly end with exit code 0, unlike the kills above, yet the unfinished import
  // must still be reported at the next start.
  EXPECT_EQ(app_->stop(), 0) << app_->log();

  auto again = restart(*app_);
  ASSERT_TRUE(again->ready()) << again->log();
  auto told = again->call("take_startup_notice");
  ASSERT_EQ(told ? told->status : 0, 200) << answer(told) << again->log();
  const auto notice = json::parse(told->body);
  ASSERT_EQ(notice["importsUnfinished"].size(), 1u) << notice.dump() << again->log();
  EXPECT_EQ(notice["importsUnfinished"][0]["title"], "Cut by the end");
  // The notice is expected to carry the absolute path, whichever form the import was given.
  EXPECT_EQ(notice["importsUnfinished"][0]["sourcePath"], std::filesystem::absolute(source).string());
  // The cut-off import is only named to the user; no meeting row may exist for it.
  EXPECT_EQ(one(database(), "SELECT COUNT(*) FROM meetings WHERE title = 'Cut by the end'"), "0");
}

}  // namespace
}  // namespace vl::test::faults
