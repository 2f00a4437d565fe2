/*
 * Downloads files from a loopback server and checks the final file, the partial file beside it and
 * the reported sizes. Bytes collect at part_path(dest), and the finished file appears at dest only
 * when the download is complete and matches the expected size and hash. A partial file found at
 * the start is continued with a Range request, and the tests cover how a server may answer that:
 * with the rest, with the whole body or with 416. FileServer records the Range headers, so the
 * requests can be checked as well as the result.
 */
#include "support/http_download.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/crypto.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using vl::http::ErrorKind;
namespace fs = std::filesystem;

// A generator with a fixed start value, so the same size always gives the same bytes. The bytes
// vary along the file, so a piece written at the wrong offset changes the content. The shifts and
// XORs keep a nonzero state nonzero, so the sequence does not collapse into zeros.
std::string payload(size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing download fails the
// comparison with its content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Serves one file; the server library answers Range requests itself (206 / 416).
struct FileServer {
  std::string content = payload(200 * 1024);
  vl::test::LoopbackServer srv;
  // Handlers run on the server's threads, so additions to ranges are guarded.
  std::mutex mutex;
  std::vector<std::string> ranges;  // the Range header of each request ("" when absent)

  // The handler captures this, so the object has to stay where it was built. Starting the server
  // is left to each test.
  FileServer() {
    srv.server().Get("/model.bin", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        ranges.push_back(req.get_header_value("Range"));
      }
      res.set_content(content, "application/octet-stream");
    });
  }
  std::string url() { return srv.url("/model.bin"); }
};

TEST(HttpDownload, WritesVerifiedFileAndReportsProgress) {
  FileServer files;
  files.srv.start();
  vl::test::TempDir dir;
  const auto dest = dir / "model.bin";

  vl::http::DownloadOptions options;
  options.expected_size = files.content.size();
  options.expected_sha256 = vl::crypto::sha256_hex(files.content);
  std::uint64_t last_done = 0, last_total = 0;
  // done must never go backwards, and at the end both values must equal the file's size.
  options.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_GE(done, last_done);
    last_done = done;
    last_total = total;
  };
  auto r = vl::http::download_file(files.url(), dest, options);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->size, files.content.size());
  EXPECT_EQ(r->resumed_from, 0u);
  // Compared inside EXPECT_TRUE so that a failure does not print 200 KiB of binary data.
  EXPECT_TRUE(read_file(dest) == files.content);
  EXPECT_FALSE(fs::exists(vl::http::part_path(dest)));
  EXPECT_EQ(last_done, files.content.size());
  EXPECT_EQ(last_total, files.content.size());
  EXPECT_EQ(files.ranges, std::vector<std::string>{""});
}

TEST(HttpDownload, ResumesPartWithRangedRequest) {
  FileServer files;
  files.srv.start();
  vl::test::TempDir dir;
  const auto dest = dir / "model.bin";
  const size_t have = 70000;
  // The first 70000 of 204800 bytes are on disk, so the request asks for "bytes=70000-" and 134800
  // bytes are left to send.
  write_file(vl::http::part_path(dest), files.content.substr(0, have));

  vl::http::DownloadOptions options;
  // The hash is of the whole file, so the part already on disk has to be included in the check,
  // not just the bytes received now.
  options.expected_sha256 = vl::crypto::sha256_hex(files.content);
  std::uint64_t first_done = 0, last_total = 0;
  options.on_progress = [&](std::uint64_t done, std::uint64_t total) {
    // Zero marks that no progress was seen yet. The first report must already exceed 70000, since
    // done counts the resumed bytes too.
    if (!first_done) first_done = done;
    last_total = total;
  };
  auto r = vl::http::download_file(files.url(), dest, options);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(files.ranges, std::vector<std::string>{"bytes=70000-"});
  EXPECT_EQ(r->resumed_from, have);
  EXPECT_TRUE(read_file(dest) == files.content);
  EXPECT_GT(first_done, have);
  EXPECT_EQ(last_total, files.content.size());
}

TEST(HttpDownload, StartsOverWhenServerIgnoresRange) {
  vl::test::LoopbackServer srv;
  const std::string content = payload(5000);
  srv.server().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    // Whole body with 200 whatever was asked: a server without range support.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write(content.data(), content.size());
      sink.done();
      return true;
    });
  });
  srv.start();
  vl::test::TempDir dir;
  const auto dest = dir / "f";
  // These bytes do not belong to the file. As the server sends everything from the start,
  // appending to them would corrupt the result, so they must be dropped and resumed_from must be
  // 0.
  write_file(vl::http::part_path(dest), "stale bytes of another file");

  auto r = vl::http::download_file(srv.url("/f"), dest, {});
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->resumed_from, 0u);
  EXPECT_TRUE(read_file(dest) == content);
}

TEST(HttpDownload, UnsatisfiableRangeFinishesWholePartOrStartsOver) {
  struct Case {
    const char* name;
    std::string part;  // what is on disk before the call
  };
  const std::string content = payload(4096);
  const Case cases[] = {
      {"part already whole", content},
      {"part longer than the file", content + "trailing junk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::LoopbackServer srv;
    std::vector<std::string> ranges;
    srv.server().Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
      ranges.push_back(req.get_header_value("Range"));
      if (req.has_header("Range")) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
        return;
      }
      res.set_content(content, "application/octet-stream");
    });
    srv.start();
    vl::test::TempDir dir;
    const auto dest = dir / "f";
    write_file(vl::http::part_path(dest), c.part);

    auto r = vl::http::download_file(srv.url("/f"), dest, {});
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_TRUE(read_file(dest) == content);
    EXPECT_FALSE(fs::exists(vl::http::part_path(dest)));
    // A part of 4096 bytes equals the full size, so one request is enough and resumed_from is
    // 4096. With 13 extra bytes the part cannot be right, so a second request without Range
    // fetches the file anew.
    const bool whole = c.part == content;
    EXPECT_EQ(ranges.size(), whole ? 1u : 2u);
    EXPECT_EQ(r->resumed_from, whole ? content.size() : 0u);
  }
}

TEST(HttpDownload, MismatchLeavesNeitherFinalFileNorPart) {
  FileServer files;
  files.srv.start();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::string sha;
    const char* error_start;
  };
  // Each case gets one expectation wrong. The content is 200 * 1024 = 204800 bytes, so asking for
  // 204801 misses by one. Only the start of the message is compared, because the hash error goes
  // on with further text.
  const Case cases[] = {
      {"size", files.content.size() + 1, "", "Downloaded file has 204800 bytes, expected 204801"},
      {"sha", std::nullopt, std::string(64, 'a'), "SHA-256 mismatch: expected aaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    const auto dest = dir / "model.bin";
    vl::http::DownloadOptions options;
    options.expected_size = c.size;
    options.expected_sha256 = c.sha;
    auto r = vl::http::download_file(files.url(), dest, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::mismatch);
    EXPECT_EQ(r.error_text().rfind(c.error_start, 0), 0u) << r.error_text();
    EXPECT_FALSE(fs::exists(dest));
    // The part must go as well: if it stayed, the next call would resume from bytes that have
    // already failed the check.
    EXPECT_FALSE(fs::exists(vl::http::part_path(dest)));
  }
}

TEST(HttpDownload, RefusingStatusFailsWithStatusText) {
  vl::test::LoopbackServer srv;
  srv.start();  // no handlers: every path is 404
  vl::test::TempDir dir;
  auto r = vl::http::download_file(srv.url("/absent.bin"), dir / "absent.bin", {});
  ASSERT_FALSE(r.ok());
  // send treats a 404 as a response, but a download cannot use one, so here it becomes an error of
  // its own kind and no file is created.
  EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::status);
  EXPECT_EQ(r.error_text(), "HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(dir / "absent.bin"));
}

TEST(HttpDownload, CancelKeepsPartForResumeUnlessAskedToRemove) {
  vl::test::LoopbackServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // 1000 bytes are announced. The first call, at offset 0, delivers 100 of them, and the next
    // one, at offset 100, holds back the rest, so the transfer is cancelled with a known amount
    // received.
    res.set_content_provider(1000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {
        srv.pause(10s);  // holds the rest back until the server stops
        return false;
      }
      sink.write(std::string(100, 'x').data(), 100);
      return true;
    });
  });
  srv.start();

  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove" : "keep");
    vl::test::TempDir dir;
    const auto dest = dir / "slow";
    std::atomic<bool> cancel{false};
    vl::http::DownloadOptions options;
    options.remove_part_on_cancel = remove;
    options.cancelled = [&] { return cancel.load(); };
    options.on_progress = [&](std::uint64_t done, std::uint64_t) {
      // The flag is set from inside the progress callback and then seen through options.cancelled,
      // so no second thread is needed.
      if (done >= 100) cancel = true;
    };
    auto r = vl::http::download_file(srv.url("/slow"), dest, options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(vl::http::error_kind(r.error()), ErrorKind::cancelled);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(fs::exists(vl::http::part_path(dest)), !remove);
    if (!remove) {
      // All 100 received bytes must be in the part, or a later resume would start at the wrong
      // offset.
      EXPECT_EQ(fs::file_size(vl::http::part_path(dest)), 100u);
    }
  }
}

}  // namespace
