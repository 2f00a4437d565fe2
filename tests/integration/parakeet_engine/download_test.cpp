// Model downloads against a loopback file server: resume, restart, 416, fall-back servers,
// progress, validation before the model is listed, cancel and the refusal of a second transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "integration/parakeet_engine/file_server.hpp"
#include "parakeet_engine/parakeet_engine.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Mode = test::FileServer::Mode;

// Runs the engine's downloader against a server whose behaviour is chosen for each path, then
// compares the files, the requests received, the log and the model's status. The engine must have
// discovered its models before a download, because it refuses a name it has not yet seen. Tests
// that want a short transfer lay out big files of accepted size and a cut vocab.txt, leaving one
// small file to fetch. Tests that need a transfer still running start it on a second thread and
// wait until the server has seen a request before they act.
constexpr const char* kModel = "parakeet-tdt-0.6b-v3-int8";
// The server notes a request as its path, a space and the Range value, or "-" when none was sent.
// These paths are the first half of such lines, and the engine asks the mirror before the hub.
const std::string kMirrorVocab = "/mirror/models/parakeet-tdt-0.6b-v3-onnx/vocab.txt";
const std::string kHubVocab = "/hub/parakeet-tdt-0.6b-v3-onnx/resolve/main/vocab.txt";

// Whether a line of the engine's log begins with `start`.
bool logged(test::LogCapture& logs, const std::string& start) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    // Searching backwards from position 0 can match only there, so this is a prefix test. The log
    // target and "|" come before the message in each captured line.
    return line.rfind(std::string("app_lib::parakeet_engine::parakeet_engine|") + start, 0) == 0;
  });
}

std::string read_file(const fs::path& p) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, which then fails the comparison.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void sparse(const fs::path& p, std::uint64_t size) {
  // Opening truncates, so old content is gone before the file is stretched with zero bytes. Where
  // the file system supports holes, hundreds of megabytes take almost no disk.
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

// Gives each test its own folder, server and engine, with both download addresses pointing at that
// server. A test sets the server's behaviour and the files on disk first, then calls download()
// and reads the outcome from the returned status, reports_ and the folder.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = ParakeetEngine::new_with_models_dir(dir_.path(), nullptr);  // runs no model
    ASSERT_TRUE(engine.ok()) << engine.error_text();
    engine_ = *engine;
    DownloadConfig config;
    config.servers.mirror = server_.base() + "/mirror";
    config.servers.hub = server_.base() + "/hub";
    // Kept short because the stall test waits it out once for each server.
    config.stall_timeout = 1s;
    config.cancel_cleanup_delay = 10ms;
    engine_->set_download_config(config);
    folder_ = engine_->models_dir() / kModel;
    // The repeating alphabet makes a misplaced piece visible: byte 50,000 is 'c' (50,000 % 26 =
    // 2), so a body appended from its start would put 'a' there.
    for (int i = 0; i < 60000; ++i) vocab_.push_back(static_cast<char>('a' + i % 26));
  }

  // Every file complete except vocab.txt, which holds its first `have` bytes: the folder passes
  // validation, so only vocab.txt is fetched.
  void place_partial_model(std::size_t have) {
    fs::create_directories(folder_);
    sparse(folder_ / "encoder-model.int8.onnx", 652'000'000);
    sparse(folder_ / "decoder_joint-model.int8.onnx", 18'200'000);
    sparse(folder_ / "nemo128.onnx", 140'000);
    // Overwrites an earlier vocab.txt, so a test can go back to a partial file after a finished
    // download.
    std::ofstream(folder_ / "vocab.txt", std::ios::binary) << vocab_.substr(0, have);
  }

  // Discovery comes first since download_model looks the name up among the discovered models.
  // Reports are appended, so a test that downloads more than once has to clear them in between.
  Status download() {
    (void)engine_->discover_models();
    return engine_->download_model(kModel, [this](const DownloadProgress& p) { reports_.push_back(p); });
  }

  SpeechModelStatus status() {
    // Reads the status the engine holds without a new discovery, so it shows what the download
    // itself recorded. The lookup needs an earlier discovery.
    return engine_->available_models().read([](const auto& models) { return models.at(kModel).status; });
  }

  // Members are destroyed in reverse order: the engine is released before the server and the
  // folder it uses.
  test::TempDir dir_;
  test::FileServer server_;
  std::shared_ptr<ParakeetEngine> engine_;
  fs::path folder_;
  std::string vocab_;
  std::vector<DownloadProgress> reports_;
};

TEST_F(Download, resumes_restarts_and_recovers_from_416_then_lists_model_available) {
  struct Case {
    const char* name;
    Mode mirror;
    std::vector<std::string> requests;
    std::string logged;  // the start of the line that tells the server's answer
  };
  // All three start with 50,000 of 60,000 bytes. A resume fetches the remaining 10,000; a server
  // that ignores the range sends everything within the same request; a 416 costs a second request
  // without a range, noted as " -".
  const std::vector<Case> cases = {
      {"resume", Mode::ranges, {kMirrorVocab + " bytes=50000-"}, "Server supports resume, remaining: 10000 bytes"},
      {"restart", Mode::ignore_range, {kMirrorVocab + " bytes=50000-"},
       "Server doesn't support resume for vocab.txt, starting fresh download"},
      {"416", Mode::refuse_range, {kMirrorVocab + " bytes=50000-", kMirrorVocab + " -"},
       "File vocab.txt incomplete (50000/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    // A new server for each case starts with an empty request list, so the list can be compared
    // whole.
    test::FileServer server;
    DownloadConfig config;
    config.servers.mirror = server.base() + "/mirror";
    config.servers.hub = server.base() + "/hub";
    engine_->set_download_config(config);
    server.put(kMirrorVocab, {vocab_, c.mirror});
    // The case before left the file complete; without this there would be nothing to resume.
    place_partial_model(50000);
    reports_.clear();
    auto done = download();
    ASSERT_TRUE(done.ok()) << done.error_text();
    // Compared as a boolean so that a failure does not print 60,000 characters twice.
    EXPECT_TRUE(read_file(folder_ / "vocab.txt") == vocab_) << "no bytes doubled or lost: " << fs::file_size(folder_ / "vocab.txt");
    EXPECT_FALSE(fs::exists(folder_ / "vocab.txt.part"));
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_TRUE(logged(logs, c.logged)) << logs.text();
    EXPECT_EQ(status(), SpeechModelStatus::available());
    ASSERT_FALSE(reports_.empty());
    EXPECT_EQ(reports_.back().progress, 100);
    EXPECT_EQ(reports_.back().downloaded_bytes, reports_.back().total_bytes);
    EXPECT_FALSE(engine_->download_running(kModel));
  }
}

TEST_F(Download, falls_back_to_next_server_which_resumes_what_reached_disk) {
  // The mirror breaks off partway, after some bytes beyond the first 50,000 have arrived.
  server_.put(kMirrorVocab, {vocab_, Mode::drop, 55000});
  server_.put(kHubVocab, {vocab_, Mode::ranges});
  place_partial_model(50000);
  auto done = download();
  ASSERT_TRUE(done.ok()) << done.error_text();
  EXPECT_TRUE(read_file(folder_ / "vocab.txt") == vocab_);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], kMirrorVocab + " bytes=50000-");
  EXPECT_EQ(requests[1].rfind(kHubVocab + " bytes=", 0), 0u) << requests[1];
  // How much reached the disk before the break is not fixed, so the test asks only that the offset
  // has moved on.
  EXPECT_NE(requests[1], kHubVocab + " bytes=50000-") << "the bytes of the first server are kept";
  EXPECT_TRUE(std::any_of(reports_.begin(), reports_.end(), [](const auto& p) { return p.speed_mbps == 0.0; }))
      << "turning to the fall-back server is reported";
}

TEST_F(Download, fails_when_every_server_fails_and_marks_model_missing) {
  server_.put(kMirrorVocab, {vocab_, Mode::missing});
  // Nothing is put under the hub path, so the second server has no file either and the error
  // counts two servers.
  place_partial_model(50000);
  test::LogCapture logs;
  auto done = download();
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(logged(logs, "URL " + server_.base() + kMirrorVocab + " returned 404 Not Found for vocab.txt")) << logs.text();
  EXPECT_EQ(done.error_text(),
            "Download failed for vocab.txt - all download servers failed (tried 2 servers). Last error: HTTP 404 Not "
            "Found. This may be a server issue; please try again later.");
  // The partial file does not count: a failed download leaves the model listed as missing.
  EXPECT_EQ(status(), SpeechModelStatus::missing());
  EXPECT_FALSE(engine_->download_running(kModel));
}

TEST_F(Download, stalled_server_moves_on_with_stall_error) {
  server_.put(kMirrorVocab, {vocab_, Mode::stall});
  server_.put(kHubVocab, {vocab_, Mode::stall});
  place_partial_model(50000);
  auto done = download();
  ASSERT_FALSE(done.ok());
  // The one second is the fixture's stall_timeout. Both servers stall, so the last error is a
  // stall too.
  EXPECT_NE(done.error_text().find("Last error: Stream stalled - no data for 1 seconds"), std::string::npos)
      << done.error_text();
}

TEST_F(Download, file_that_cannot_be_created_ends_download_without_next_server) {
  const std::string encoder = "/mirror/models/parakeet-tdt-0.6b-v3-onnx/encoder-model.int8.onnx";
  server_.put(encoder, {"encoder", Mode::ranges});
  // A directory where the temporary file belongs makes its creation fail, and the file inside
  // stops a plain remove from clearing it away.
  fs::create_directories(folder_ / "encoder-model.int8.onnx.part");
  std::ofstream(folder_ / "encoder-model.int8.onnx.part" / "keep") << "x";
  auto done = download();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error_text(), "Failed to create file encoder-model.int8.onnx: Is a directory");
  // A local disk error would meet the next server as well, so one request is all that may be seen.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{encoder + " -"});
  EXPECT_FALSE(engine_->download_running(kModel));
}

TEST_F(Download, refuses_complete_looking_files_too_small_for_a_model) {
  // A fresh folder: every file is fetched whole, but far below a usable model's size.
  for (const char* name : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"})
    server_.put(std::string("/mirror/models/parakeet-tdt-0.6b-v3-onnx/") + name, {"tiny", Mode::ranges});
  auto done = download();
  ASSERT_FALSE(done.ok());
  // The 4 bytes are the body "tiny". The transfers succeed, and the size check afterwards refuses
  // the model.
  EXPECT_EQ(done.error_text(),
            "Downloaded model files failed validation: encoder-model.int8.onnx is incomplete: 4 bytes (expected at "
            "least 580000000 bytes)");
  EXPECT_EQ(status().kind, SpeechModelStatus::Kind::Corrupted);
  EXPECT_NE(reports_.empty() ? 0 : reports_.back().progress, 100) << "no completed report for a refused model";
}

TEST_F(Download, unknown_model_and_second_transfer_are_refused) {
  // The name is valid, but no discovery has run in this test, so the engine does not know it yet.
  auto unknown = engine_->download_model(kModel, nullptr);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error_text(), std::string("Model ") + kModel + " not found");
  // A refusal must not leave the model marked as running, or later downloads would be refused too.
  EXPECT_FALSE(engine_->download_running(kModel));

  server_.put(kMirrorVocab, {vocab_, Mode::stall});
  server_.put(kHubVocab, {vocab_, Mode::stall});
  place_partial_model(50000);
  (void)engine_->discover_models();
  // Run on its own thread. The wait below ends once a request has arrived, which proves that this
  // transfer holds the model before the second one asks.
  auto first = std::async(std::launch::async, [this] { return engine_->download_model(kModel, nullptr); });
  while (server_.requests().empty()) std::this_thread::sleep_for(5ms);
  auto second = engine_->download_model(kModel, nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error_text(), std::string("Download already in progress for model: ") + kModel);
  // The refused call must not clear the mark that belongs to the first.
  EXPECT_TRUE(engine_->download_running(kModel));
  (void)first.get();
}

TEST_F(Download, cancel_stops_its_own_transfer_and_removes_the_folder) {
  server_.put(kMirrorVocab, {vocab_, Mode::stall});
  place_partial_model(50000);
  DownloadConfig config;
  config.servers.mirror = server_.base() + "/mirror";
  config.servers.hub = server_.base() + "/hub";
  config.stall_timeout = 60s;  // only the cancel can end it
  config.cancel_cleanup_delay = 10ms;
  engine_->set_download_config(config);
  (void)engine_->discover_models();
  auto transfer = std::async(std::launch::async, [this] { return engine_->download_model(kModel, nullptr); });
  while (server_.requests().empty()) std::this_thread::sleep_for(5ms);
  const auto started = std::chrono::steady_clock::now();
  engine_->cancel_download(kModel);
  auto result = transfer.get();
  // Ten seconds lies far below the 60 s stall limit, so ending in time can only come from the
  // cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error_text(), "Download cancelled by user");
  // The files that were there before the transfer go as well, not just the fetched bytes.
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(status(), SpeechModelStatus::missing());

  // A cancel of a model that is not downloading leaves its folder alone.
  place_partial_model(100);
  engine_->cancel_download(kModel);
  EXPECT_TRUE(fs::exists(folder_));
  // Joined to the models directory this name would mean its parent, so the directory must still
  // stand afterwards.
  engine_->cancel_download("..");
  EXPECT_TRUE(fs::exists(engine_->models_dir()));
}

}  // namespace
}  // namespace vl::parakeet
