/*
 * Finds which local speakers talk in each frame of fixed-length audio windows. Opening a model
 * checks its tensor names and reads the geometry, from which the constructor derives the list of
 * powerset classes. A run takes the best-scoring class of each frame and expands it into one flag
 * per local speaker. The order of the class list must match the network's output channels, because
 * the class index is all that links the two.
 */
#include "diarization_engine/pipeline/segmentation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace vl::diarization {
namespace {

// The whole text must be a positive decimal number: "270" is taken, while "270 samples", "-5" and
// "0" give the fallback. Zero is refused because these values serve as lengths and, for the frame
// shift, as a divisor in SpeakerPipeline.
std::size_t metadata_number(const std::optional<std::map<std::string, std::string>>& metadata, const char* key,
                            std::size_t fallback) {
  if (!metadata) return fallback;
  const auto found = metadata->find(key);
  if (found == metadata->end()) return fallback;
  std::size_t value = 0;
  const std::string& text = found->second;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
  return value;
}

// The empty set, every single speaker, then every pair, ... up to `max_overlap` speakers, each
// set in ascending order: the order the powerset output uses.
std::vector<std::vector<std::size_t>> powerset(std::size_t speakers, std::size_t max_overlap) {
  std::vector<std::vector<std::size_t>> out{{}};
  std::vector<std::size_t> current;
  for (std::size_t size = 1; size <= max_overlap && size <= speakers; ++size) {
    // With the set flags in front, prev_permutation visits each choice once and then returns
    // false. For 3 speakers and size 2 the flags go 110, 101, 011, which gives {0,1}, {0,2},
    // {1,2}.
    std::vector<bool> pick(speakers, false);
    std::fill(pick.begin(), pick.begin() + static_cast<std::ptrdiff_t>(size), true);
    do {
      current.clear();
      for (std::size_t i = 0; i < speakers; ++i)
        if (pick[i]) current.push_back(i);
      out.push_back(current);
    } while (std::prev_permutation(pick.begin(), pick.end()));
  }
  return out;
}

}  // namespace

// With 3 speakers and an overlap of 2 this makes 1 + 3 + 3 = 7 classes, the last dimension run()
// then demands of the output.
SegmentationModel::SegmentationModel(ort::Session session, SegmentationGeometry geometry)
    : session_(std::move(session)), geometry_(geometry), classes_(powerset(geometry.local_speakers, geometry.max_overlap)) {}

Result<SegmentationModel> SegmentationModel::open(std::shared_ptr<const OnnxRuntime> runtime,
                                                  const std::filesystem::path& model, int threads) {
  ort::SessionOptions options;
  options.intra_op_threads = threads;
  auto session = ort::Session::open(std::move(runtime), model, options);
  if (!session) return session.error();
  auto has = [](const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (!has(session->input_names(), "x") || !has(session->output_names(), "y"))
    return fail(fmt::format("Segmentation model {} has no input x or no output y", model.string()));
  const auto& metadata = session->custom_metadata();
  SegmentationGeometry g;
  g.window = metadata_number(metadata, "window_size", g.window);
  g.frame_shift = metadata_number(metadata, "receptive_field_shift", g.frame_shift);
  g.frame_size = metadata_number(metadata, "receptive_field_size", g.frame_size);
  // The cap bounds the class list, which grows combinatorially: 16 speakers with full overlap
  // already make 65536 sets.
  g.local_speakers = std::min<std::size_t>(metadata_number(metadata, "num_speakers", g.local_speakers), 16);
  g.max_overlap = std::min(metadata_number(metadata, "powerset_max_classes", g.max_overlap), g.local_speakers);
  return SegmentationModel(std::move(session).value(), g);
}

Result<std::vector<WindowActivity>> SegmentationModel::run(std::span<const float> windows, std::size_t count) const {
  const auto& g = geometry_;
  if (windows.size() != count * g.window) return fail(fmt::format("Segmentation got {} samples for {} windows", windows.size(), count));
  std::vector<std::pair<std::string, ort::Tensor>> inputs;
  inputs.emplace_back("x", ort::Tensor::floats({static_cast<int64_t>(count), 1, static_cast<int64_t>(g.window)},
                                               std::vector<float>(windows.begin(), windows.end())));
  auto outputs = session_.run(inputs, {"y"});
  if (!outputs) return outputs.error();
  const ort::Tensor& y = (*outputs)[0];
  const auto* values = y.as_floats();
  const std::size_t classes = classes_.size();
  // The shape has to be checked before the flat indexing below, and the class count because the
  // best index goes straight into classes_. The frame count is taken as the model gives it.
  if (values == nullptr || y.shape.size() != 3 || y.shape[0] != static_cast<int64_t>(count) || y.shape[1] < 0 ||
      y.shape[2] != static_cast<int64_t>(classes))
    return fail(fmt::format("Segmentation output y has shape [{}]; expected [{}, frames, {}] floats", fmt::join(y.shape, ", "),
                            count, classes));
  const auto frames = static_cast<std::size_t>(y.shape[1]);
  std::vector<WindowActivity> out(count);
  for (std::size_t w = 0; w < count; ++w) {
    WindowActivity& a = out[w];
    a.frames = frames;
    a.active.assign(frames * g.local_speakers, 0);
    for (std::size_t f = 0; f < frames; ++f) {
      // Scores lie flat by window, frame and class: with 100 frames and 7 classes, window 1, frame
      // 2 starts at (100 + 2) * 7 = 714.
      const float* scores = values->data() + (w * frames + f) * classes;
      std::size_t best = 0;
      // On equal scores the lower class wins, so silence, class 0, beats a tied speaker.
      for (std::size_t c = 1; c < classes; ++c)
        if (scores[c] > scores[best]) best = c;
      for (std::size_t s : classes_[best]) a.active[f * g.local_speakers + s] = 1;
    }
  }
  return out;
}

}  // namespace vl::diarization
