// A link import through the system's yt-dlp from a web server on the loopback address: the
// downloader's generic extractor takes a direct file link, so a small file made with ffmpeg stands
// in for a media page.
#include "link_import/link_imports.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "shell/app.hpp"
#include "support/fs_util.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/test_env.hpp"

namespace vl::link_import {
namespace {

// Keeps the app's events in arrival order, so that a test can wait for one and inspect the
// payloads afterwards. The mutex covers the list between the emitting thread and the waiting test.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, nlohmann::json>> seen;

  // The handler keeps `this` and the bare `name` pointer, so this object must stay in place while
  // events can arrive, and the name must live as long, as string literals do.
  void listen(shell::App& app, const char* name) {
    app.listen(name, [this, name](const nlohmann::json& payload) {
      std::lock_guard lock(mutex);
      seen.emplace_back(name, payload);
      changed.notify_all();
    });
  }
  bool wait_for(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex);
    // The list is checked before the first sleep, so an event that came before the call still
    // counts. Entries are not removed, so a second wait for the same name returns at once.
    return changed.wait_for(lock, limit, [&] {
      for (const auto& [n, _] : seen)
        if (n == name) return true;
      return false;
    });
  }
};

// Plays the part of the file import behind the hooks, so the tests see what the link import hands
// over without a real import running. Member order matters: the data path is made from the folder,
// and the variable is set before the app is constructed.
struct LinkImportRig : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv data{"VANTIRO_DATA_DIR", (dir / "data").string()};
  test::LoopbackServer server;
  std::string media;
  shell::App app;
  Events events;
  // The single import slot, taken and given back through the hooks, and the cancel request that
  // goes with it.
  std::atomic<bool> in_progress{false}, cancel{false};
  std::mutex imported_mutex;
  // Both stay empty until the import job runs, which is how the failure tests tell that no file
  // was handed over.
  std::optional<std::string> imported_bytes, imported_title;
  std::filesystem::path imported_from;

  void SetUp() override {
    // The skip returns from SetUp and gtest then leaves out the test body, so nothing below runs
    // without both programs.
    if (!process::find_program("yt-dlp") || !process::find_program("ffmpeg")) GTEST_SKIP() << "needs yt-dlp and ffmpeg";
    const auto file = dir / "talk.m4a";
    process::Command make;
    make.program = "ffmpeg";
    make.args = {"-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", file.string()};
    auto made = process::run(make);
    ASSERT_TRUE(made && made->success());
    media = *fs::read_file(file);
    // The handler reads the bytes when a request comes, so they are filled in before the server
    // starts.
    server.server().Get("/media/talk.m4a", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(media, "audio/mp4");
    });
    server.server().Get("/media/broken.m4a", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();
    for (const char* name : {"import-progress", "import-error", "import-complete"}) events.listen(app, name);
  }

  FileImportHooks hooks() {
    FileImportHooks h;
    h.try_claim = [this] {
      bool expected = false;
      // Of two claims made at the same moment just one wins. A failed exchange writes the current
      // value into `expected`, so it is a fresh local for each claim.
      if (!in_progress.compare_exchange_strong(expected, true)) return false;
      // Cleared after the claim is won, so a refused start cannot wipe out a cancel request meant
      // for the running import.
      cancel = false;
      return true;
    };
    h.release = [this] { in_progress = false; };
    h.cancel_requested = [this] { return cancel.load(); };
    h.run_import_job = [this](shell::App& a, const std::filesystem::path& file, const std::string& title,
                              const std::optional<std::string>&, const std::optional<std::string>&,
                              const std::optional<std::string>&) -> Status {
      {
        // The bytes are copied inside the job because the downloaded file's folder is expected to
        // be gone once the import has ended. The block ends before the event is emitted, so
        // listeners run without this lock held.
        std::lock_guard lock(imported_mutex);
        imported_from = file;
        imported_bytes = *fs::read_file(file);
        imported_title = title;
      }
      nlohmann::json done = {{"meeting_id", "meeting-1"}, {"title", title}};
      a.emit("import-complete", done);
      return ok();
    };
    return h;
  }
};

TEST_F(LinkImportRig, downloads_the_linked_audio_and_hands_it_to_the_file_import) {
  LinkImports imports(std::make_shared<LinkDownloader>(DownloaderOptions{}), hooks());
  auto title = imports.fetch_title(server.url("/media/talk.m4a"));
  ASSERT_TRUE(title) << title.error_text();
  EXPECT_EQ(*title, "talk");
  // Text that is no link is a success without a title, not an error.
  EXPECT_EQ(*imports.fetch_title("not a link"), std::nullopt);

  ASSERT_TRUE(imports.start(app, LinkImportArgs{server.url("/media/talk.m4a")}));
  EXPECT_EQ(imports.start(app, LinkImportArgs{server.url("/media/talk.m4a")}).error_text(), "Import already in progress");
  ASSERT_TRUE(events.wait_for("import-complete"));
  // The job emits its completion event before it returns, so the slot may still be taken when the
  // wait ends. This polls for up to 500 × 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && in_progress; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(in_progress) << "the slot is released";

  std::lock_guard lock(imported_mutex);
  EXPECT_EQ(imported_bytes, media);
  EXPECT_EQ(imported_title, "talk");
  // The title follows the link's file name, while the file on disk has a fixed stem and keeps the
  // extension.
  EXPECT_EQ(imported_from.filename(), "audio.m4a");
  EXPECT_EQ(imported_from.parent_path().filename().string().rfind("vantiro-url-import-", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(imported_from.parent_path())) << "the temporary folder is removed";
  bool downloading = false;
  for (const auto& [name, payload] : events.seen)
    if (name == "import-progress" && payload["stage"] == "downloading" && payload["progress_percentage"] == 5) downloading = true;
  EXPECT_TRUE(downloading);
}

TEST_F(LinkImportRig, a_failed_download_ends_with_the_downloaders_error) {
  LinkImports imports(std::make_shared<LinkDownloader>(DownloaderOptions{}), hooks());
  // A refused scheme is reported by start itself rather than by an event, and the slot must be
  // free straight afterwards.
  ASSERT_EQ(imports.start(app, LinkImportArgs{"ftp://127.0.0.1/x"}).error_text(), "Only http and https links are supported.");
  EXPECT_FALSE(in_progress);
  ASSERT_TRUE(imports.start(app, LinkImportArgs{server.url("/media/broken.m4a")}));
  ASSERT_TRUE(events.wait_for("import-error"));
  for (const auto& [name, payload] : events.seen)
    if (name == "import-error") {
      EXPECT_TRUE(payload["error"].get<std::string>().starts_with("Download failed: ")) << payload;
    }
  for (int i = 0; i < 500 && in_progress; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(in_progress);
  EXPECT_FALSE(imported_bytes);
}

// The exit stops a download under way: the downloader is ended, the slot given back and the
// temporary folder removed, without waiting for the download.
TEST_F(LinkImportRig, shutdown_ends_a_running_download) {
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "yt-dlp") << "#!/bin/sh\nwhile [ \"$1\" != \"-o\" ]; do shift; done\n"
                                   "echo \"$(dirname \"$2\")\" > \"$0.folder\"\necho 'VTLOG_PROGRESS 1%'\nexec sleep 60\n";
  std::filesystem::permissions(bin / "yt-dlp", std::filesystem::perms::owner_all);
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  auto imports = std::make_unique<LinkImports>(std::make_shared<LinkDownloader>(DownloaderOptions{}), hooks());
  ASSERT_TRUE(imports->start(app, LinkImportArgs{server.url("/media/talk.m4a")}));
  // Once this file exists the script has been started with its output path, so the shutdown below
  // meets a running download.
  for (int i = 0; i < 500 && !std::filesystem::exists(bin / "yt-dlp.folder"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(bin / "yt-dlp.folder"));
  const auto started = std::chrono::steady_clock::now();
  imports->shutdown();
  // The script sleeps for 60 seconds, so a return within 10 shows that the process was ended, not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(in_progress);
  // The script's echo ends the path with a newline, which must go before the path is looked up.
  std::string folder = *fs::read_file(bin / "yt-dlp.folder");
  while (!folder.empty() && folder.back() == '\n') folder.pop_back();
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  EXPECT_FALSE(imported_bytes);
  EXPECT_FALSE(imports->start(app, LinkImportArgs{server.url("/media/talk.m4a")}));
  EXPECT_FALSE(in_progress) << "a refused start gives the slot back";
}

}  // namespace
}  // namespace vl::link_import
