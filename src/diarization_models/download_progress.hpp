#pragma once
// One progress report of a diarization model download, for one file (a "stage") of the model.
#include <cstdint>
#include <functional>
#include <string>

namespace vl::diarization {

struct DiarizationDownloadProgress {
  std::string model_id;
  std::string stage;  // "model", "segmentation" or "embedding"
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;  // 0 when the server sent no length
  double downloaded_mb = 0;       // downloaded_bytes / 1,048,576
  double total_mb = 0;
  double speed_mbps = 0;          // mebibytes per second
  std::uint8_t progress = 0;      // whole percent; 0 while the total is unknown

  // Fills the derived fields: MiB values and the percentage (limited to 0..100, truncated).
  static DiarizationDownloadProgress make(std::string model_id, std::string stage, std::uint64_t downloaded,
                                          std::uint64_t total, double speed_mbps);
};

// Called on the download's thread with each report, synchronously, between chunks.
using DiarizationProgressCallback = std::function<void(const DiarizationDownloadProgress&)>;

}  // namespace vl::diarization
