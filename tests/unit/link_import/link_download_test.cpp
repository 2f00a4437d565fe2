// One download run against fake downloader scripts: progress, title and file markers, "ERROR:"
// lines, exit codes, a stall, a cancel, and the rule that a reported file must lie in the folder.
#include "link_import/link_download.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.hpp"

namespace vl::link_import {
namespace {

// A shell script standing in for the downloader; "$OUT" is the folder given with -o.
std::filesystem::path script(const test::TempDir& dir, const std::string& body) {
  const auto path = dir / "fake-yt-dlp";
  // The loop drops arguments until "-o" comes first. "$2" is then the output template, such as
  // /tmp/dl/audio.%(ext)s, and dirname turns it into /tmp/dl.
  std::ofstream(path) << "#!/bin/sh\n"
                         "while [ \"$1\" != \"-o\" ]; do shift; done\n"
                         "OUT=$(dirname \"$2\")\n"
                      << body << "\n";
  // The stream above was a temporary and is closed by now, so the script is complete on disk and
  // no longer open for writing when it is run.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// State for one run: the fake's own folder, the download folder, the recorded progress and the
// cancel switch. Use a new object for each run, because files left by one script would be found by
// the next.
struct FakeRun {
  test::TempDir bin;
  Result<TempFolder> folder = TempFolder::create();
  std::vector<std::pair<unsigned, std::string>> progress;
  bool cancel = false;

  // Writes the script, runs it to its end and returns the result. The link is dereferenced
  // unchecked because this fixed one is valid. The callbacks reach `cancel` and `progress` through
  // `this`, so set `cancel` before calling.
  Result<DownloadedAudio> go(const std::string& body, DownloadLimits limits = {}) {
    auto link = validate_link("https://media.example.org/watch?v=1");
    DownloadRun run{.executable = script(bin, body),
                    .link = *link,
                    .folder = folder->path(),
                    .ffmpeg = std::nullopt,
                    .limits = limits,
                    .cancelled = [this] { return cancel; },
                    .progress = [this](unsigned p, const std::string& m) { progress.emplace_back(p, m); }};
    return download_link_audio(run);
  }
};

TEST(LinkDownload, follows_the_markers_to_the_downloaded_file) {
  FakeRun run;
  ASSERT_TRUE(run.folder);
  auto result = run.go(
      "echo 'VTLOG_TITLE NA'\n"
      "echo 'VTLOG_TITLE  A talk '\n"
      "echo 'VTLOG_PROGRESS  42.7%'\n"
      "echo 'VTLOG_PROGRESS what'\n"
      "echo 'VTLOG_PROGRESS 100%'\n"
      "printf 'data' > \"$OUT/audio.M4A\"\n"
      "echo \"VTLOG_FILE $OUT/audio.M4A\"\n");
  ASSERT_TRUE(result) << result.error_text();
  EXPECT_EQ(result->file.filename(), "audio.M4A");
  EXPECT_EQ(result->title, "A talk");
  ASSERT_EQ(run.progress.size(), 2u);
  // The number reaches 5 when the download is complete, so 42.7% gives 2 (42.7 × 0.05 is about
  // 2.1), while the text rounds to 43%. The unreadable "what" line adds no entry, which leaves two
  // from three progress lines.
  EXPECT_EQ(run.progress[0], (std::pair<unsigned, std::string>{2, "Downloading audio... 43%"}));
  EXPECT_EQ(run.progress[1], (std::pair<unsigned, std::string>{5, "Downloading audio... 100%"}));
}

TEST(LinkDownload, reports_the_downloaders_failures) {
  // An "ERROR:" line counts on standard error only, and a repeated prefix is stripped. Exit code 0
  // is not enough without a finished audio file: a ".part" file is passed over. The ".opus" file
  // is noticed although no marker names it, then refused for its format.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"echo 'ERROR: ERROR:  Unsupported URL ' >&2\nexit 1", "Download failed: Unsupported URL"},
      {"echo 'ERROR: only on standard output'\nexit 1", "Download failed: yt-dlp exited with exit code: 1"},
      {"exit 2", "Download failed: yt-dlp exited with exit code: 2"},
      {"exit 0", "The download produced no audio file"},
      {"printf x > \"$OUT/audio.webm.part\"", "The download produced no audio file"},
      {"printf x > \"$OUT/audio.opus\"", "The downloaded format (.opus) is not supported"},
  };
  for (const auto& c : cases) {
    FakeRun run;
    auto result = run.go(c.body);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error_text(), c.error) << c.body;
  }
}

TEST(LinkDownload, stops_a_stalled_or_cancelled_downloader) {
  {
    FakeRun run;
    // One line of output, then silence longer than the 400 ms stall limit. `exec` replaces the
    // shell with sleep, so stopping the process leaves no child behind.
    auto result = run.go("echo 'VTLOG_PROGRESS 1%'\nexec sleep 30", DownloadLimits{.stall = std::chrono::milliseconds(400)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error_text(), "The download stopped making progress");
  }
  {
    FakeRun run;
    // A line every 0.1 seconds stays far inside the 5 second stall limit, so just the 500 ms total
    // can end this run.
    auto result = run.go("while true; do echo 'VTLOG_PROGRESS 1%'; sleep 0.1; done",
                         DownloadLimits{.stall = std::chrono::seconds(5), .total = std::chrono::milliseconds(500)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error_text(), "The download took too long");
  }
  {
    FakeRun run;
    // Set before the start, so the run must notice it without waiting for output, since the script
    // prints nothing for 30 seconds.
    run.cancel = true;
    auto result = run.go("exec sleep 30");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error_text(), "Import cancelled");
  }
}

// A downloader that names a file elsewhere (or a link out of the folder) never gets that file
// imported; the folder's own file is taken instead when there is one.
TEST(LinkDownload, takes_a_reported_file_only_inside_its_own_folder) {
  test::TempDir outside;
  std::ofstream(outside / "secret.m4a") << "not yours";
  FakeRun run;
  const std::string secret = (outside / "secret.m4a").string();
  // The named file exists and is readable, so the refusal comes from where it lies.
  auto elsewhere = run.go("echo 'VTLOG_FILE " + secret + "'");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error_text(), "The download produced no audio file");

  FakeRun linked;
  // By its text this path is inside the folder, but it resolves to a file outside. Comparing path
  // text would let it through, and the search of the folder must not pick up the link either.
  auto via_link = linked.go("ln -s '" + secret + "' \"$OUT/audio.m4a\"\necho \"VTLOG_FILE $OUT/audio.m4a\"");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error_text(), "The download produced no audio file");

  FakeRun fallback;
  // A marker that points elsewhere is ignored rather than fatal, so the run still finds audio.mp3
  // in its own folder.
  auto own = fallback.go("printf x > \"$OUT/audio.mp3\"\necho 'VTLOG_FILE " + secret + "'");
  ASSERT_TRUE(own) << own.error_text();
  EXPECT_EQ(own->file.filename(), "audio.mp3");
}

TEST(LinkDownload, removes_its_folder_without_following_links) {
  test::TempDir outside;
  std::ofstream(outside / "keep.txt") << "keep";
  std::filesystem::path made;
  {
    auto folder = TempFolder::create();
    ASSERT_TRUE(folder);
    // Copied out because the folder object is destroyed at the end of this block, and its removal
    // is checked after that.
    made = folder->path();
    EXPECT_EQ(made.filename().string().rfind("vantiro-url-import-", 0), 0u);
    EXPECT_EQ(made.filename().string().size(), std::string("vantiro-url-import-").size() + 6);
    // A removal that went through this link would delete keep.txt in the other folder. Only the
    // link itself may go.
    std::filesystem::create_directory_symlink(outside.path(), made / "out");
  }
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));
}

TEST(TitleLookup, answers_the_first_title_or_nothing) {
  test::TempDir bin;
  auto link = validate_link("https://media.example.org/v");
  // Writes a script and asks for its title. The ten second default is just an upper bound for
  // scripts that end by themselves, and the last case shortens it to 300 ms to reach the timeout.
  auto lookup = [&](const std::string& body, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto path = bin / "lookup";
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return look_up_title(path, *link, wait, {});
  };
  EXPECT_EQ(lookup("echo 'VTLOG_TITLE First'\necho 'VTLOG_TITLE Second'"), "First");
  EXPECT_EQ(lookup("echo 'VTLOG_TITLE NA'\nexit 1"), std::nullopt);
  // 250 characters are cut to the title limit of 200.
  EXPECT_EQ(lookup("echo 'VTLOG_TITLE " + std::string(250, 'x') + "'")->size(), 200u);
  EXPECT_EQ(lookup("exec sleep 30", std::chrono::milliseconds(300)), std::nullopt);
}

}  // namespace
}  // namespace vl::link_import
