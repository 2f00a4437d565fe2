#pragma once
// The speaker-segmentation network: 10 s windows of 16 kHz audio in ("x", [N, 1, window]), per
// output frame a powerset class out ("y", [N, frames, classes]): which of its few local speakers
// talk in that frame. The window and frame geometry come from the model's metadata.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "support/onnx_runtime.hpp"
#include "support/result.hpp"

namespace vl::diarization {

struct SegmentationGeometry {
  std::size_t window = 160000;        // samples per window ("window_size")
  std::size_t frame_shift = 270;      // samples between output frames ("receptive_field_shift")
  std::size_t frame_size = 991;       // samples one frame sees ("receptive_field_size")
  std::size_t local_speakers = 3;     // "num_speakers"
  std::size_t max_overlap = 2;        // "powerset_max_classes"
};

// Which local speakers each frame holds: frames x local_speakers, 1 when active.
struct WindowActivity {
  std::size_t frames = 0;
  std::vector<std::uint8_t> active;
  bool at(std::size_t frame, std::size_t speaker, std::size_t speakers) const { return active[frame * speakers + speaker] != 0; }
};

class SegmentationModel {
 public:
  // Fails with the runtime's text, or for a model without the input "x" or the output "y".
  static Result<SegmentationModel> open(std::shared_ptr<const OnnxRuntime> runtime, const std::filesystem::path& model,
                                        int threads);

  const SegmentationGeometry& geometry() const { return geometry_; }
  const ort::Session& session() const { return session_; }
  // One activity per window; `windows` holds count x window samples. Fails with the runtime's
  // text or when "y" is not [count, frames, classes] with the classes the geometry implies.
  Result<std::vector<WindowActivity>> run(std::span<const float> windows, std::size_t count) const;

 private:
  SegmentationModel(ort::Session session, SegmentationGeometry geometry);
  ort::Session session_;
  SegmentationGeometry geometry_;
  std::vector<std::vector<std::size_t>> classes_;  // the local speakers of each powerset class
};

}  // namespace vl::diarization
