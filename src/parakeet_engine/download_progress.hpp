#pragma once
// One progress report of a model download, and the callback a download calls with each report.
// Shared by the speech and built-in model downloads.
#include <cstdint>
#include <functional>

namespace vl {

struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;  // over all files of the model
  std::uint64_t total_bytes = 0;       // 0 when no size is known
  double downloaded_mb = 0;            // downloaded_bytes / 1,048,576
  double total_mb = 0;
  double speed_mbps = 0;               // mebibytes per second
  std::uint8_t progress = 0;           // whole percent 0..100
};

// Owned by one download, called on its task, released when the download returns.
using DownloadProgressCallback = std::function<void(const DownloadProgress&)>;

}  // namespace vl
