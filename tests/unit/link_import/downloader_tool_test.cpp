// Provisioning of the link downloader from a release server on the loopback address.
#include "link_import/downloader_tool.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "link_import/link.hpp"
#include "runtime/clock.hpp"
#include "support/crypto.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace vl::link_import {
namespace {

// Both the listed and the trusted checksum default to the digest of these bytes, so a Release that
// a test leaves untouched passes every check.
const std::string kBinary = "#!/bin/sh\necho fake downloader\n";

// A release server whose answers a test can change between calls. The handlers run on server
// threads, hence the atomic counters and switch. `binary` and `listed` are plain strings, so
// change them only while no request is running. The handlers capture `this`, so the object has to
// stay where it was built.
struct Release {
  test::LoopbackServer server;
  std::string binary = kBinary;
  std::string listed = crypto::sha256_hex(kBinary);
  std::atomic<int> list_requests{0};
  std::atomic<int> binary_requests{0};
  std::atomic<bool> offline{false};

  Release() {
    server.server().Get("/rel/SHA2-256SUMS", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the outage check, so a request answered with 503 counts as well.
      ++list_requests;
      if (offline) {
        res.status = 503;
        return;
      }
      // The row for yt-dlp.exe comes first with another checksum, so a lookup that took the first
      // row or matched only the start of a name would pick the wrong one. The "*" is the
      // binary-mode mark of checksum lists and not part of the name.
      res.set_content(std::string(64, 'e') + "  yt-dlp.exe\n" + listed + "  *yt-dlp\n", "text/plain");
    });
    // This route ignores `offline`. An outage shows in the checksum list request.
    server.server().Get("/rel/yt-dlp", [this](const httplib::Request&, httplib::Response& res) {
      ++binary_requests;
      // Slow enough that a second caller arrives while the first one downloads.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      res.set_content(binary, "application/octet-stream");
    });
    server.start();
  }
  // By default the pin matches kBinary. Passing another digest stands for a program that trusts a
  // different release.
  DownloaderOptions options(std::string trusted = crypto::sha256_hex(kBinary)) {
    return DownloaderOptions{.release_base = server.url("/rel"), .trusted_sha256 = std::move(trusted)};
  }
};

// A file that cannot be opened reads as an empty string, so a comparison with kBinary then fails
// instead of throwing.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LinkDownloader, installs_a_verified_copy_and_checks_it_once_a_day) {
  Release release;
  test::TempDir dir;
  rt::VirtualClock clock;
  LinkDownloader downloader(release.options(), clock);
  auto exe = downloader.ensure(dir.path());
  ASSERT_TRUE(exe) << exe.error_text();
  EXPECT_EQ(*exe, dir / "yt-dlp");
  EXPECT_EQ(read(*exe), kBinary);
  EXPECT_NE(std::filesystem::status(*exe).permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_EQ(read_tool_state(dir.path()).sha256, crypto::sha256_hex(kBinary));
  EXPECT_EQ(release.binary_requests, 1);
  // Nothing but the executable and the state is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);

  // A day is 86,400 seconds. At 86,399 the installed copy is returned without asking for the list,
  // and one more second reaches the limit exactly, which already counts as due.
  clock.advance(std::chrono::seconds(86'399));
  ASSERT_TRUE(downloader.ensure(dir.path()));
  EXPECT_EQ(release.list_requests, 1);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(downloader.ensure(dir.path()));
  EXPECT_EQ(release.list_requests, 2);
  EXPECT_EQ(release.binary_requests, 1);  // the listed checksum is the installed one
}

TEST(LinkDownloader, first_use_without_the_server_fails_and_a_later_outage_keeps_the_copy) {
  Release release;
  test::TempDir dir;
  rt::VirtualClock clock;
  LinkDownloader downloader(release.options(), clock);
  release.offline = true;
  auto first = downloader.ensure(dir.path());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error_text(), "Could not download the link downloader: HTTP 503 Service Unavailable");
  // The same object is used again, which shows that a failed first attempt does not block a later
  // one.
  release.offline = false;
  ASSERT_TRUE(downloader.ensure(dir.path()));
  release.offline = true;
  // 90,000 seconds is past the daily limit, so the list is due to be asked for again. The 503 must
  // then not cost the user the copy already installed.
  clock.advance(std::chrono::seconds(90'000));
  auto kept = downloader.ensure(dir.path());
  ASSERT_TRUE(kept) << kept.error_text();
}

// The list comes from the same server as the executable, so it alone is no proof: a release whose
// list and executable agree but differ from the configured checksum is refused.
TEST(LinkDownloader, refuses_a_release_that_does_not_match_the_trusted_checksum) {
  Release release;
  release.binary = "#!/bin/sh\necho replaced\n";
  release.listed = crypto::sha256_hex(release.binary);
  test::TempDir dir;
  LinkDownloader downloader(release.options());
  auto result = downloader.ensure(dir.path());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error_text().find("is not the trusted checksum"), std::string::npos) << result.error_text();
  // The mismatch shows from the list alone, so the executable is not even requested.
  EXPECT_EQ(release.binary_requests, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "yt-dlp"));

  LinkDownloader unpinned(release.options(""));
  EXPECT_FALSE(unpinned.ensure(dir.path()));
}

TEST(LinkDownloader, refuses_bytes_that_differ_from_the_list_and_keeps_the_installed_copy) {
  Release release;
  test::TempDir dir;
  rt::VirtualClock clock;
  LinkDownloader downloader(release.options(), clock);
  ASSERT_TRUE(downloader.ensure(dir.path()));
  // A new release is listed and pinned, but the server sends other bytes.
  const std::string next = "#!/bin/sh\necho next\n";
  release.listed = crypto::sha256_hex(next);
  release.binary = "#!/bin/sh\necho tampered\n";
  // The second downloader shares the folder and the clock with the first but pins the new digest.
  // List and pin agree, so the run gets as far as the download and fails on the bytes themselves.
  LinkDownloader updated(release.options(crypto::sha256_hex(next)), clock);
  clock.advance(std::chrono::seconds(86'400));
  auto result = updated.ensure(dir.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error_text(), "The downloaded yt-dlp failed its checksum check (expected " +
                                     crypto::sha256_hex(next) + ", got " + crypto::sha256_hex(release.binary) + ")");
  // The refused download must not have touched the installed file, which still holds the first
  // release.
  EXPECT_EQ(read(dir / "yt-dlp"), kBinary);
}

TEST(LinkDownloader, never_runs_a_copy_changed_since_it_was_installed) {
  Release release;
  test::TempDir dir;
  LinkDownloader downloader(release.options());
  ASSERT_TRUE(downloader.ensure(dir.path()));
  // Truncating keeps the permission bits, so the file stays executable and only its content
  // differs. The temporary stream closes at the end of the statement, before ensure looks at the
  // file.
  std::ofstream(dir / "yt-dlp", std::ios::trunc) << "#!/bin/sh\necho changed\n";
  auto again = downloader.ensure(dir.path());
  ASSERT_TRUE(again) << again.error_text();
  EXPECT_EQ(read(*again), kBinary);  // fetched and verified anew, though the day has not passed
  EXPECT_EQ(release.binary_requests, 2);

  // With an unchanged copy an outage is tolerated. With a changed one there is nothing to fall
  // back on, so ensure has to fail rather than return it.
  release.offline = true;
  std::ofstream(dir / "yt-dlp", std::ios::trunc) << "#!/bin/sh\necho changed\n";
  EXPECT_FALSE(downloader.ensure(dir.path()));
}

TEST(LinkDownloader, concurrent_callers_share_one_provisioning) {
  Release release;
  test::TempDir dir;
  LinkDownloader downloader(release.options());
  std::vector<std::jthread> callers;
  std::atomic<int> ready{0};
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (downloader.ensure(dir.path())) ++ready;
    });
  // Destroying a jthread joins it, so clear() waits for the four callers. That has to happen
  // before the counts are read, and before `ready`, which is declared after `callers` and so
  // destroyed first, goes away.
  callers.clear();
  EXPECT_EQ(ready, 4);
  EXPECT_EQ(release.binary_requests, 1);
}

TEST(LinkDownloader, uses_the_systems_copy_without_a_release_server) {
  test::TempDir dir;
  const auto fake = dir / "yt-dlp";
  std::ofstream(fake) << kBinary;
  // A file made by ofstream has no execute permission, so it is added to make the fake look like a
  // program.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // PATH holds just this folder, so a yt-dlp installed on the machine cannot be found instead.
  test::ScopedEnv path("PATH", dir.path().string());
  LinkDownloader downloader(DownloaderOptions{});
  auto found = downloader.ensure(dir / "tools");
  ASSERT_TRUE(found) << found.error_text();
  EXPECT_EQ(*found, fake);
  // A copy found on PATH is used where it lies, so the tools folder is not even created.
  EXPECT_FALSE(std::filesystem::exists(dir / "tools"));
}

}  // namespace
}  // namespace vl::link_import
