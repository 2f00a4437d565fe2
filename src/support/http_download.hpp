#pragma once
// Downloads one URL into a file. The body goes to "<dest>.part"; only a verified file is renamed
// to dest, so dest never holds a partial or wrong download. Blocking; safe from several threads
// as long as they download to different destinations.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/http_client.hpp"
#include "support/result.hpp"

namespace vl::http {

// How a server answered a request to continue a .part of `offset` bytes: it continues it, it
// sends the whole file instead, or it refuses the range as past the end, of a .part that is whole
// (kept) or that is not this file (removed and fetched afresh).
enum class RangeAnswer { resumed, ignored, whole, restart };

struct DownloadOptions {
  Headers headers;  // sent with every request of the download
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds timeout{0};        // per request; 0: no limit
  std::chrono::milliseconds stall_timeout{0};  // longest silence of the peer; 0: no limit
  int max_redirects = 10;

  std::optional<std::uint64_t> expected_size;  // checked before the rename when known
  std::string expected_sha256;                 // hex, either case; empty: not checked
  // Run on the complete .part before the rename; its error (ErrorKind::mismatch) removes the .part
  // and leaves dest as it was.
  std::function<std::optional<std::string>(const std::filesystem::path& part, std::uint64_t size)> check;

  // true: an existing .part is continued with "Range: bytes=N-" and kept after a failure so a
  // later call resumes it. false: every call starts from nothing and a failure removes the .part.
  bool resume = true;
  // With resume, also remove the .part when the download is cancelled.
  bool remove_part_on_cancel = false;

  // Once the answer's head is taken and the .part is open, before any byte of the body: the
  // status and the expected total (0 when unknown).
  std::function<void(int status, std::uint64_t total)> on_response;
  // Once per request that continued a .part: the answer, the .part's bytes and the bytes the
  // server announced to follow (0 when none).
  std::function<void(RangeAnswer answer, std::uint64_t offset, std::uint64_t remaining)> on_range_answer;
  // Bytes in the file so far (resumed bytes included) and the expected total (0 when unknown).
  std::function<void(std::uint64_t done, std::uint64_t total)> on_progress;
  std::function<bool()> cancelled;
};

struct Downloaded {
  std::filesystem::path path;      // dest
  std::uint64_t size = 0;          // bytes in dest
  std::uint64_t resumed_from = 0;  // bytes that were already on disk and kept
};

// "<dest>.part"
std::filesystem::path part_path(const std::filesystem::path& dest);

// Fails with the transport errors of send(), ErrorKind::status ("HTTP 404 Not Found") for a
// refusing answer, ErrorKind::mismatch when size or SHA-256 differ (the .part is removed then),
// ErrorKind::file_open / file_write when the file cannot be made or written (other when it cannot
// be moved into place). The destination's folder must exist.
Result<Downloaded> download_file(const std::string& url, const std::filesystem::path& dest,
                                 const DownloadOptions& options = {});

}  // namespace vl::http
