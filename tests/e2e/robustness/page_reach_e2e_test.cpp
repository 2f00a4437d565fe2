// What a page alone may ask of the running program and must not get: a model it wrote for the
// engine, a file it named for an import to read or write, a large read that holds up every other
// call, and the audio of a folder it named when it saved a transcript.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "e2e/bridge/running_app.hpp"
#include "e2e/robustness/calls.hpp"
#include "e2e/robustness/library_sql.hpp"
#include "e2e/robustness/test_files.hpp"
#include "support/crypto.hpp"

namespace vl::test {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

std::string refused_reach(const std::string& prefix, const fsys::path& path) {
  return "422 " + nlohmann::json(prefix + "Access to " + path.string() + " is not allowed").dump();
}

// A whisper ggml header whose hyperparameters, filters and vocabulary pass, followed by a first
// tensor that claims `dims` dimensions, padded with zeros to 3 MiB.
std::string model_with_tensor_dims(std::int32_t dims) {
  std::string out;
  auto add = [&out](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  add(0x67676d6c);
  for (std::int32_t v : {51865, 1500, 64, 2, 1, 448, 64, 2, 1, 80, 0}) add(v);
  add(80);
  add(201);
  out.append(std::size_t{80} * 201 * 4, '\0');
  add(0);  // no words
  add(dims);
  add(5);
  add(0);
  out.resize(std::size_t{3} << 20, '\0');
  return out;
}

class PageReach : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app_.ready()) << app_.log();
    ASSERT_EQ(answer(call("initialize_fresh_database", nlohmann::json::object())), "200 null") << app_.log();
    fsys::create_directories(recordings_);
    ASSERT_EQ(call("set_recordings_folder", {{"folder", recordings_.string()}})->status, 200);
    put_file(meeting_ / "audio.mp4", "mp4");
    meeting_id_ = store(meeting_, "Weekly");
    record_made_folder(root(), meeting_);
    ASSERT_EQ(answer(call("read_audio_file", {{"filePath", (meeting_ / "audio.mp4").string()}})), "200 [109,112,52]");
  }

  httplib::Result call(const std::string& command, const nlohmann::json& args) { return app_.call(command, args.dump()); }
  fsys::path root() const { return app_.dir(); }

  std::string store(const fsys::path& folder, const std::string& title) {
    auto saved = body(call("api_save_transcript",
                           {{"meetingTitle", title},
                            {"transcripts",
                             {{{"id", "a"}, {"text", "Hello"}, {"timestamp", "00:00:01"}, {"speaker", "mic"},
                               {"audio_start_time", 0.0}, {"audio_end_time", 1.0}}}},
                            {"folderPath", folder.string()}}));
    return saved.value("meeting_id", "");
  }

  int media_status(const std::string& path) {
    httplib::Params params{{"path", path}, {"sig", crypto::hmac_sha256_hex(app_.token(), path)}};
    auto res = app_.client().Get("/media", params, httplib::Headers{}, httplib::Progress{});
    return res ? res->status : -1;
  }

  // Every way a page could reach `file`: read it, play it, overwrite it, save a transcript over it.
  void expect_unreachable(const fsys::path& file) {
    EXPECT_EQ(answer(call("read_audio_file", {{"filePath", file.string()}})), refused_reach("Failed to read audio file: ", file));
    EXPECT_NE(media_status(file.string()), 200) << file;
    EXPECT_EQ(answer(call("write_file_to_path", {{"path", file.string()}, {"contents", {104, 105}}})),
              refused_reach("Failed to write file: ", file));
    EXPECT_EQ(answer(call("save_transcript", {{"filePath", file.string()}, {"content", "x"}})),
              refused_reach("Failed to write transcript: ", file));
  }

  RunningApp app_;
  fsys::path recordings_ = root() / "recordings";
  fsys::path meeting_ = recordings_ / "Weekly_2026-01-05_09-00";
  fsys::path outside_ = root() / "home" / "outside";
  std::string meeting_id_;
};

// The models folders are no place a page writes to; a model placed there by hand whose header
// would crash the engine is refused by its structure, and the program goes on answering.
TEST_F(PageReach, a_page_writes_no_model_and_a_malformed_model_is_refused_before_the_engine) {
  const fsys::path models = body(call("whisper_get_models_directory", nlohmann::json::object())).get<std::string>();
  const fsys::path evil = models / "ggml-evil.bin";
  EXPECT_EQ(answer(call("write_file_to_path", {{"path", evil.string()}, {"contents", {108, 109, 103, 103}}})),
            refused_reach("Failed to write file: ", evil));
  EXPECT_FALSE(fsys::exists(evil));

  fsys::create_directories(models);
  ASSERT_EQ(answer(call("whisper_init", nlohmann::json::object())).substr(0, 3), "200");
  std::string noise = model_with_tensor_dims(0).substr(0, 4);
  noise.resize(std::size_t{3} << 20, '\x5a');
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {{"dims", model_with_tensor_dims(4096), "tensor 0 has 4096 dimensions"},
               {"noise", noise, "Invalid model file: "}};
  for (const auto& c : cases) {
    std::ofstream(models / ("ggml-" + std::string(c.name) + ".bin"), std::ios::binary) << c.bytes;
    ASSERT_EQ(answer(call("whisper_get_available_models", nlohmann::json::object())).substr(0, 3), "200");
    auto refused = call("whisper_load_model", {{"modelName", c.name}});
    ASSERT_TRUE(refused) << c.name << ": no answer\n" << app_.log();
    EXPECT_EQ(refused->status, 422) << refused->body;
    EXPECT_NE(refused->body.find(c.reason), std::string::npos) << refused->body;
  }
  EXPECT_EQ(call("get_onboarding_status", nlohmann::json::object())->status, 200) << "the program still answers";
}

// An audio file a page names for an import passes the check and may be imported, and no file
// command of a page reaches it afterwards.
TEST_F(PageReach, a_file_named_for_an_import_is_read_by_the_import_only) {
  const fsys::path precious = outside_ / "precious.wav";
  fsys::create_directories(outside_);
  fsys::copy_file(sample("jfk.wav"), precious);
  const std::string before = slurp(precious);
  ASSERT_EQ(call("validate_audio_file_command", {{"path", precious.string()}})->status, 200);
  expect_unreachable(precious);
  EXPECT_EQ(slurp(precious), before);
  EXPECT_EQ(answer(call("start_import_audio_command", {{"sourcePath", precious.string()}, {"title", "Precious"}})),
            R"(200 {"message":"Import started"})");
  (void)call("cancel_import_command", nlohmann::json::object());
  const auto until = std::chrono::steady_clock::now() + 30s * kStallFactor;
  while (answer(call("is_import_in_progress_command", nlohmann::json::object())) != "200 false") {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the import never ended\n" << app_.log();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(slurp(precious), before);
}

// A size field of the program's /proc status (VmRSS, VmHWM), in KiB; -1 when not found.
long long status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// A large read streams out from the file while other calls are answered at once, ends whole with
// the same text as ever, and is never held in memory.
TEST_F(PageReach, a_large_read_holds_up_no_other_call) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  const fsys::path large = meeting_ / "large.wav";
  {
    std::ofstream(large, std::ios::binary).put('\1');
  }
  fsys::resize_file(large, kSize);
  httplib::Request request;
  request.method = "POST";
  request.path = "/invoke/read_audio_file";
  request.headers = app_.headers();
  request.headers.emplace("Content-Type", "application/json");
  request.body = nlohmann::json{{"filePath", large.string()}}.dump();
  std::promise<void> first_bytes;
  std::string head;
  std::size_t received = 0;
  std::size_t misplaced = 0;
  // "[1,0,0,…,0]": the file's first byte is 1, the rest 0.
  const std::size_t last = 2 * kSize;
  request.content_receiver = [&](const char* data, std::size_t length, std::uint64_t, std::uint64_t) {
    if (received == 0) {
      head.assign(data, std::min<std::size_t>(length, 5));
      first_bytes.set_value();
    }
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t at = received + i;
      const char expected = at == 0 ? '[' : at == 1 ? '1' : at == last ? ']' : at % 2 ? '0' : ',';
      if (data[i] != expected) ++misplaced;
    }
    received += length;
    return true;
  };
  // Peak memory is counted from here (writing 5 resets it to the present size).
  { std::ofstream("/proc/" + std::to_string(app_.pid()) + "/clear_refs") << "5"; }
  const long long before_kib = status_kib(app_.pid(), "VmRSS");
  ASSERT_GT(before_kib, 0);
  auto client = app_.client();
  auto reading = std::async(std::launch::async, [&] { return client.send(request); });
  ASSERT_EQ(first_bytes.get_future().wait_for(20s * kStallFactor), std::future_status::ready) << app_.log();
  for (int i = 0; i < 3; ++i) {
    auto quick = std::async(std::launch::async, [&] { return call("get_onboarding_status", nlohmann::json::object()); });
    ASSERT_EQ(quick.wait_for(1s * kStallFactor), std::future_status::ready) << "a call waited for the large read";
    EXPECT_EQ(quick.get()->status, 200);
  }
  auto read = reading.get();
  ASSERT_TRUE(read) << app_.log();
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(head, "[1,0,");
  EXPECT_EQ(received, 1 + 2 * kSize);
  EXPECT_EQ(misplaced, 0u);
  // Holding the file, or its text, would take 64 MiB or more. (The address checks keep freed
  // memory aside for a while, so their builds are not measured.)
#ifndef VL_SANITIZED
  EXPECT_LT(status_kib(app_.pid(), "VmHWM") - before_kib, 32 * 1024) << "peak memory grew with the file";
#endif
}

// A folder a page names when it saves a transcript is never decoded by the source check, and a
// made folder whose meeting was deleted does not become a root again by being named so.
TEST_F(PageReach, a_folder_named_by_a_page_is_neither_decoded_nor_reopened) {
  const fsys::path named = outside_ / "Named";
  fsys::create_directories(named);
  for (const char* audio : {"audio_system.wav", "audio.mp4"}) ASSERT_EQ(::mkfifo((named / audio).c_str(), 0600), 0);
  const std::string named_id = store(named, "Named");
  ASSERT_FALSE(named_id.empty());
  EXPECT_EQ(answer(call("source_check_meeting", {{"meetingId", named_id}})), "200 0");

  ASSERT_EQ(call("api_delete_meeting", {{"meetingId", meeting_id_}})->status, 200);
  expect_unreachable(meeting_ / "audio.mp4");
  ASSERT_FALSE(store(meeting_, "Again").empty());
  expect_unreachable(meeting_ / "audio.mp4");
  EXPECT_EQ(slurp(meeting_ / "audio.mp4"), "mp4");
}

}  // namespace
}  // namespace vl::test
