/*
 * Drives the manager's download, cancel and delete calls over HTTP against two loopback servers
 * and checks what they leave behind. A test first sets what the servers answer, then calls the
 * manager, then looks at the returned error, the model file, the partial file with its record, the
 * status in memory and the headers the servers saw. Downloaded bodies are a few MiB at most, far
 * below the catalogue sizes, so an available status after a download does not come from the size
 * band.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "builtin_models/model_file.hpp"
#include "builtin_models/model_manager.hpp"
#include "model_files.hpp"
#include "support/test_env.hpp"
#include "support/log_capture.hpp"

namespace vl::builtin_models {
namespace {

using namespace std::chrono_literals;
using Kind = BuiltinModelStatus::Kind;
namespace fs = std::filesystem;
using test::ModelServer;
using test::Served;

// These paths must equal the ones the manager builds from the server settings in Fixture: base,
// folder, file name. ModelServer answers 404 for a path that is not served.
constexpr const char* kMirrorPath = "/m/models/gemma-3-1b-it-Q8_0.gguf";
constexpr const char* kHubPath = "/h/a3/gemma-3-1b-it-GGUF/resolve/main/gemma-3-1b-it-Q8_0.gguf";
constexpr const char* kGemma4Path = "/h/a4/gemma-4-E2B-it-qat-GGUF/resolve/main/gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf";

// A manager on a temporary folder whose mirror and hub are loopback servers.
struct Fixture {
  // Members are destroyed in reverse order, so the fixture lets go of the manager before the
  // folder and the servers it works with.
  ModelServer mirror;
  ModelServer hub;
  vl::test::TempDir dir;
  std::shared_ptr<ModelManager> manager;
  fs::path file = dir / "gemma-3-1b-it-Q8_0.gguf";

  // The default of 30 seconds is above the 20 seconds that ModelServer holds a transfer at most,
  // so a held transfer does not end as a stalled one.
  explicit Fixture(std::chrono::milliseconds stall = 30s) {
    ModelManagerOptions options;
    // The mirror is asked first and the hub is the fallback. The last two values are the hub
    // folders, a4 for Gemma 4 and a3 for Gemma 3.
    options.servers = {mirror.url("/m"), hub.url("/h"), "a4", "a3"};
    options.stall_timeout = stall;
    manager = std::make_shared<ModelManager>(dir.path(), options);
    EXPECT_TRUE(manager->initialize());
  }
  Kind kind(const std::string& name = "gemma3:1b") { return manager->get_model_info(name)->status.kind; }
};

TEST(BuiltinDownload, writes_a_partial_file_and_renames_it_once_whole) {
  Fixture f;
  // The server sends 64 KiB at a time, so this is 48 full chunks and a last one of 17 bytes, which
  // a download that counts only whole chunks would lose.
  const std::string body = test::model_bytes(3 * 1024 * 1024 + 17);
  f.mirror.serve(kMirrorPath, {body});
  std::vector<DownloadProgress> reports;
  auto done = f.manager->download_model("gemma3:1b", [&](const DownloadProgress& p) { reports.push_back(p); });
  ASSERT_TRUE(done) << done.error_text();
  EXPECT_EQ(test::file_text(f.file), body);
  EXPECT_FALSE(fs::exists(partial_path(f.file)));
  EXPECT_FALSE(fs::exists(partial_record_path(f.file)));
  EXPECT_EQ(f.kind(), Kind::available);
  ASSERT_GE(reports.size(), 2U);
  EXPECT_EQ(reports.front().downloaded_bytes, 0U);
  EXPECT_EQ(reports.front().total_bytes, body.size());
  EXPECT_EQ(reports.back().downloaded_bytes, body.size());
  EXPECT_EQ(reports.back().progress, 100);
  EXPECT_EQ(reports.back().speed_mbps, 0.0);
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].downloaded_bytes, reports[i - 1].downloaded_bytes);
  EXPECT_TRUE(f.hub.seen().empty()) << "the fallback is not asked when the first source answers";
}

TEST(BuiltinDownload, an_interrupted_download_is_not_available_and_resumes_with_the_validator) {
  Fixture f;
  const std::string body = test::model_bytes(2 * 1024 * 1024);
  Served broken{body};
  // The server checks this limit before each chunk: it sends 16 chunks of 64 KiB and then closes,
  // with half of the announced body still to come.
  broken.drop_after = 1024 * 1024;
  f.mirror.serve(kMirrorPath, broken);
  // The values are content, ETag and status. The hub is asked after the mirror breaks off, so its
  // 404 is the last error in the text.
  f.hub.serve(kHubPath, {"", "", 404});
  auto first = f.manager->download_model("gemma3:1b");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error_text().find("all download servers failed (tried 2 servers). Last error: HTTP 404 Not Found"),
            std::string::npos)
      << first.error_text();
  EXPECT_FALSE(fs::exists(f.file)) << "nothing stands under the model's name";
  const auto kept = fs::file_size(partial_path(f.file));
  EXPECT_GE(kept, 1024U * 1024U);
  EXPECT_LT(kept, body.size());
  f.manager->scan();
  EXPECT_EQ(f.kind(), Kind::download_failed) << "not available, and the failure is still known";

  f.mirror.serve(kMirrorPath, {body});
  auto second = f.manager->download_model("gemma3:1b");
  ASSERT_TRUE(second) << second.error_text();
  EXPECT_EQ(test::file_text(f.file), body);
  const auto seen = f.mirror.seen();
  // The second request starts at the first byte not yet on disk and names the ETag of the first
  // answer. The server sends only the rest while that tag still matches, and otherwise the whole
  // file.
  EXPECT_EQ(seen.back().range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(seen.back().if_range, "\"v1\"");
}

TEST(BuiltinDownload, a_changed_file_or_another_server_starts_over) {
  Fixture f;
  const std::string old_body = test::model_bytes(1024 * 1024, "GGUF");
  Served broken{old_body};
  broken.drop_after = 512 * 1024;
  f.mirror.serve(kMirrorPath, broken);
  f.hub.serve(kHubPath, {"", "", 500});
  ASSERT_FALSE(f.manager->download_model("gemma3:1b"));
  ASSERT_TRUE(fs::exists(partial_path(f.file)));

  // The same server now has another file: If-Range makes it send the new one whole.
  std::string new_body = test::model_bytes(1024 * 1024 + 3, "GGUF");
  // model_bytes starts from the same seed each time, so both bodies agree over the first 1 MiB.
  // Without this write, which falls in the 512 KiB already kept, old bytes joined to the new tail
  // would equal the new file and go unnoticed.
  new_body[100] = 'x';
  f.mirror.serve(kMirrorPath, {new_body, "\"v2\""});
  ASSERT_TRUE(f.manager->download_model("gemma3:1b"));
  EXPECT_EQ(test::file_text(f.file), new_body);

  // Bytes from the mirror are never continued by the hub.
  fs::remove(f.file);
  f.mirror.serve(kMirrorPath, broken);
  ASSERT_FALSE(f.manager->download_model("gemma3:1b"));
  // The partial now on disk came from the mirror. With the mirror at 503 the hub takes over, and a
  // range in its request would mean it was asked to continue those bytes.
  f.mirror.serve(kMirrorPath, {"", "", 503});
  f.hub.serve(kHubPath, {new_body, "\"h1\""});
  ASSERT_TRUE(f.manager->download_model("gemma3:1b"));
  EXPECT_EQ(f.hub.seen().back().range, "");
  EXPECT_EQ(test::file_text(f.file), new_body);
}

TEST(BuiltinDownload, a_partial_without_a_validator_is_not_continued) {
  Fixture f;
  const std::string body = test::model_bytes(1024 * 1024);
  Served plain{body, ""};
  plain.drop_after = 256 * 1024;
  f.mirror.serve(kMirrorPath, plain);
  f.hub.serve(kHubPath, {"", "", 404});
  ASSERT_FALSE(f.manager->download_model("gemma3:1b"));
  EXPECT_FALSE(fs::exists(partial_record_path(f.file)));
  f.mirror.serve(kMirrorPath, {body, ""});
  ASSERT_TRUE(f.manager->download_model("gemma3:1b"));
  // The server would honour a range that comes without If-Range, and the joined file would be the
  // same. Only the request can show that nothing was continued.
  EXPECT_EQ(f.mirror.seen().back().range, "");
  EXPECT_EQ(test::file_text(f.file), body);
}

TEST(BuiltinDownload, a_record_that_cannot_be_written_is_logged_and_the_next_try_starts_over) {
  Fixture f;
  // A folder in the record's place, which no write can replace.
  fs::create_directories(partial_record_path(f.file) / "taken");
  vl::test::LogCapture logs;
  const std::string body = test::model_bytes(1024 * 1024);
  Served broken{body};
  broken.drop_after = 256 * 1024;
  f.mirror.serve(kMirrorPath, broken);
  f.hub.serve(kHubPath, {"", "", 404});
  ASSERT_FALSE(f.manager->download_model("gemma3:1b"));
  bool logged = false;
  for (const auto& line : logs.lines())
    logged = logged || line.starts_with(
                           "app_lib::summary::summary_engine::model_manager|Cannot record where the download of "
                           "'gemma3:1b' comes from, so it cannot be resumed: Failed to write ");
  EXPECT_TRUE(logged);
  // A record that cannot be written does not stop the transfer; the bytes are still stored and
  // only the resume is lost.
  ASSERT_TRUE(fs::exists(partial_path(f.file)));

  f.mirror.serve(kMirrorPath, {body});
  ASSERT_TRUE(f.manager->download_model("gemma3:1b"));
  EXPECT_EQ(f.mirror.seen().back().range, "") << "unrecorded bytes are never continued";
  EXPECT_EQ(test::file_text(f.file), body);
}

TEST(BuiltinDownload, a_stalled_source_gives_way_to_the_fallback) {
  Fixture f(1s);
  const std::string body = test::model_bytes(1024 * 1024);
  Served stalled{body};
  stalled.stall_after = 128 * 1024;
  f.mirror.serve(kMirrorPath, stalled);
  // Nothing is served on the hub yet, so the fallback's 404, not the stall, is the last error.
  auto failed = f.manager->download_model("gemma3:1b");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error_text().find("Last error: HTTP 404 Not Found"), std::string::npos) << failed.error_text();

  f.hub.serve(kHubPath, {body});
  // The server counts bytes per request, so even a resumed transfer stalls after 128 KiB more. Two
  // tries bring at most 256 KiB of the 1 MiB from the mirror, and the hub must finish the job.
  f.mirror.serve(kMirrorPath, stalled);
  ASSERT_TRUE(f.manager->download_model("gemma3:1b"));
  EXPECT_EQ(test::file_text(f.file), body);

  // A model with one source ends with the stall as its last error.
  Served stalled4{test::model_bytes(512 * 1024)};
  stalled4.stall_after = 64 * 1024;
  f.hub.serve(kGemma4Path, stalled4);
  auto one = f.manager->download_model("gemma4:e2b");
  ASSERT_FALSE(one);
  // The returned error wraps the reason in the server count and some advice, while the status
  // below keeps the bare reason.
  EXPECT_EQ(one.error_text(),
            "Download failed - all download servers failed (tried 1 servers). Last error: Stream stalled - no data for 1 "
            "seconds. This may be a server issue; please try again later.");
  EXPECT_EQ(f.manager->get_model_info("gemma4:e2b")->status,
            BuiltinModelStatus::download_failed("Stream stalled - no data for 1 seconds"));
  // A failed download is not a damaged file, and a scan still knows of it while no file is there.
  f.manager->scan();
  EXPECT_EQ(f.manager->get_model_info("gemma4:e2b")->status,
            BuiltinModelStatus::download_failed("Stream stalled - no data for 1 seconds"));
  EXPECT_EQ(status_to_json(f.manager->get_model_info("gemma4:e2b")->status).dump(),
            R"({"type":"download_failed","Error":"Stream stalled - no data for 1 seconds"})");
}

TEST(BuiltinDownload, refuses_a_file_that_does_not_start_like_a_model) {
  Fixture f;
  f.mirror.serve(kMirrorPath, {test::model_bytes(300 * 1024, "PK\x03\x04")});
  auto done = f.manager->download_model("gemma3:1b");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error_text(),
            "File validation failed: Invalid model file: magic number [80, 75, 3, 4] doesn't match GGUF/GGML");
  EXPECT_EQ(f.manager->get_model_info("gemma3:1b")->status,
            BuiltinModelStatus::download_failed("Validation failed: Invalid model file: magic number [80, 75, 3, 4] doesn't match GGUF/GGML"));
  EXPECT_FALSE(fs::exists(f.file));
  // Unlike a broken transfer, a refused file leaves no partial, since a resume would only complete
  // the same wrong bytes.
  EXPECT_FALSE(fs::exists(partial_path(f.file)));
}

TEST(BuiltinDownload, a_right_sized_file_the_scan_refuses_is_fetched_again) {
  Fixture f;
  // 1019 MiB lies inside this model's band of 917 to 1120 MiB, so only the first four bytes speak
  // against the file.
  test::sparse_file(f.file, 1019ULL * 1'048'576, "junk");
  const std::string body = test::model_bytes(2 * 1024 * 1024);
  f.mirror.serve(kMirrorPath, {body});
  auto done = f.manager->download_model("gemma3:1b");
  ASSERT_TRUE(done) << done.error_text();
  EXPECT_EQ(f.mirror.seen().size(), 1U);
  EXPECT_EQ(test::file_text(f.file), body);
  EXPECT_EQ(f.kind(), Kind::available);
}

TEST(BuiltinDownload, a_file_in_the_size_band_is_kept_without_a_request) {
  Fixture f;
  test::sparse_file(f.file, 1019ULL * 1'048'576, "GGUF");
  std::vector<DownloadProgress> reports;
  ASSERT_TRUE(f.manager->download_model("gemma3:1b", [&](const DownloadProgress& p) { reports.push_back(p); }));
  EXPECT_TRUE(f.mirror.seen().empty());
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].progress, 100);
  EXPECT_EQ(f.kind(), Kind::available);

  auto unknown = f.manager->download_model("gemma9:x");
  EXPECT_EQ(unknown.error_text(), "Unknown model: gemma9:x");
  EXPECT_FALSE(f.manager->is_downloading("gemma9:x"));
}

TEST(BuiltinDownload, cancel_stops_only_a_running_download_and_says_so) {
  Fixture f;
  const std::string body = test::model_bytes(2 * 1024 * 1024);
  Served held{body};
  held.hold = true;
  f.mirror.serve(kMirrorPath, held);
  f.manager->scan();
  EXPECT_FALSE(f.manager->cancel_download("gemma3:1b")) << "nothing runs yet";
  EXPECT_EQ(f.kind(), Kind::not_downloaded);

  // The future is declared after the fixture, so if an assertion ends the test early its
  // destructor waits for the download before the manager and the servers go.
  auto running = std::async(std::launch::async, [&] { return f.manager->download_model("gemma3:1b"); });
  ASSERT_TRUE(f.mirror.wait_held());
  // The first chunk has arrived once the record shows it.
  for (int i = 0; i < 500 && f.manager->get_model_info("gemma3:1b")->status.progress == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.manager->download_model("gemma3:1b").error_text(), "Download already in progress");
  EXPECT_EQ(f.kind(), Kind::downloading);
  f.manager->scan();
  EXPECT_EQ(f.kind(), Kind::downloading) << "a scan keeps a running download's record";
  EXPECT_FALSE(f.manager->delete_model("gemma3:1b"));
  EXPECT_FALSE(f.manager->cancel_download("gemma3:4b")) << "another model's cancel stops nothing";
  EXPECT_TRUE(f.manager->cancel_download("gemma3:1b"));
  // The release comes after the cancel. The other way round, the remaining bytes could arrive
  // first and the download would succeed.
  f.mirror.release();
  auto result = running.get();
  EXPECT_EQ(result.error_text(), kCancelledText);
  EXPECT_EQ(f.kind(), Kind::not_downloaded);
  EXPECT_TRUE(fs::exists(partial_path(f.file))) << "the partial file stays for a resume";
  EXPECT_FALSE(f.manager->is_downloading("gemma3:1b"));

  f.mirror.serve(kMirrorPath, {body});
  ASSERT_TRUE(f.manager->download_model("gemma3:1b")) << "a later download runs normally";
  EXPECT_NE(f.mirror.seen().back().range, "");
  EXPECT_EQ(test::file_text(f.file), body);
}

TEST(BuiltinDelete, removes_model_files_and_refuses_unsafe_orphan_names) {
  Fixture f;
  test::sparse_file(f.file, 1019ULL * 1'048'576);
  test::sparse_file(partial_path(f.dir / "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf"), 10);
  test::sparse_file(f.dir / "stray.gguf", 10);
  test::sparse_file(f.dir / ".gguf", 10);
  f.manager->scan();
  ASSERT_TRUE(f.manager->delete_model("gemma3:1b"));
  EXPECT_FALSE(fs::exists(f.file));
  EXPECT_EQ(f.kind(), Kind::not_downloaded) << "the record stays, not downloaded";
  ASSERT_TRUE(f.manager->delete_model("gemma4:e2b"));
  EXPECT_FALSE(fs::exists(f.dir / "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf.part"));
  ASSERT_TRUE(f.manager->delete_model("orphan:stray.gguf"));
  EXPECT_FALSE(fs::exists(f.dir / "stray.gguf"));
  // An orphan has no catalogue entry to fall back on, so its record goes with the file, while
  // gemma3:1b keeps one.
  EXPECT_FALSE(f.manager->get_model_info("orphan:stray.gguf"));
  EXPECT_TRUE(f.manager->delete_model("orphan:stray.gguf")) << "an orphan already gone is no error";
  EXPECT_TRUE(f.manager->delete_model("orphan:.gguf"));
  // The names break different rules: extension in capitals, name shorter than the extension, two
  // dots in a row, either path separator, a colon, a step up. None of these files exists, yet the
  // answer is not the success given for a missing orphan, so the name is checked first.
  for (const char* bad : {"model.GGUF", ".ggu", "a..gguf", "sub/x.gguf", "sub\\x.gguf", "C:x.gguf", "../x.gguf"})
    EXPECT_EQ(f.manager->delete_model(std::string("orphan:") + bad).error_text(),
              std::string("Invalid orphaned model file name: ") + bad);
  // The prefix is matched with its case, so this is looked up as a plain model name.
  EXPECT_EQ(f.manager->delete_model("Orphan:x.gguf").error_text(), "Unknown model: Orphan:x.gguf");
}

}  // namespace
}  // namespace vl::builtin_models
