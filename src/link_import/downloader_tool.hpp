#pragma once
// The link downloader (yt-dlp) as the link import and the title lookup get it. By default it is
// the system's own copy on PATH, kept current by the system's package manager. When a release
// server is configured, a copy is fetched from it into the tool folder instead, checked once a day
// against the server's checksum list, and accepted only when its SHA-256 equals the checksum this
// program was configured to trust: a list that comes from the same server as the executable
// proves nothing on its own. The installed copy is hashed again before every use.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::link_import {

inline constexpr const char* kDownloaderName = "yt-dlp";
inline constexpr const char* kChecksumListName = "SHA2-256SUMS";
inline constexpr std::uint64_t kRecheckSeconds = 86'400;

struct DownloaderOptions {
  // Base address of the release files "SHA2-256SUMS" and "yt-dlp"; empty: use yt-dlp from PATH.
  std::string release_base;
  // Lower- or upper-case hex SHA-256 that a fetched executable must have; required with a release
  // server, and taken from this program's own configuration, never from the server.
  std::string trusted_sha256;
  std::chrono::milliseconds download_timeout{300'000};
};

class LinkDownloader {
 public:
  // `clock` gives the wall time of the daily check; it must outlive this object.
  explicit LinkDownloader(DownloaderOptions options, rt::Clock& clock = rt::default_clock());
  LinkDownloader(const LinkDownloader&) = delete;
  LinkDownloader& operator=(const LinkDownloader&) = delete;

  // The executable to run, ready and verified. Calls are serialised: a second caller waits for
  // the first one's provisioning and then finds its result. Blocks on the network when the tool
  // folder's copy is due for its check or missing; run it off the command threads.
  Result<std::filesystem::path> ensure(const std::filesystem::path& tool_folder);

  // Ends a download under way and refuses later ones (exit). Safe from any thread.
  void stop();

  const DownloaderOptions& options() const { return options_; }

 private:
  Result<std::filesystem::path> provision(const std::filesystem::path& tool_folder);
  Result<std::string> download_bytes(const std::string& url) const;

  const DownloaderOptions options_;
  rt::Clock& clock_;
  rt::CancelToken stopping_;
  std::mutex provisioning_;
};

}  // namespace vl::link_import
