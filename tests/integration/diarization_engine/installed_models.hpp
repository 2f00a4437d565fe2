#pragma once
// Generated models, padded to the sizes the model status asks for, installed where the catalogue
// expects them: the end-to-end model as nemotron-3-diarization and the pipeline as
// pyannote-3.0+campplus-en-voxceleb. Written once per test program and linked into each test's
// models folder.
#include <filesystem>
#include <memory>

#include "diarization_fixture.hpp"
#include "diarization_models/catalog.hpp"
#include "diarization_models/model_manager.hpp"

namespace vl::test {

inline constexpr const char* kSortformerId = "nemotron-3-diarization";
inline constexpr const char* kPipelineId = "pyannote-3.0+campplus-en-voxceleb";

class GeneratedModels {
 public:
  // The padded files, made by the first caller of the program.
  static const std::filesystem::path& folder() {
    static TempDir dir;
    static const bool made = [] {
      make_diarization_models(dir.path(), nlohmann::json{
                                              {"pad", true},
                                              {"sortformer",
                                               {{"metadata",
                                                 {{"chunk_len", "50"}, {"fifo_len", "10"}, {"spkcache_len", "24"},
                                                  {"right_context", "5"}, {"spkcache_update_period", "20"}}}}},
                                              {"segmentation", nlohmann::json::object()},
                                              {"embedding", nlohmann::json::object()},
                                          });
      return true;
    }();
    (void)made;
    return dir.path();
  }

  // Installs the chosen models into `models_dir` (the diarization models folder) by hard links.
  static void install(const std::filesystem::path& models_dir, bool sortformer, bool pipeline) {
    namespace fs = std::filesystem;
    const fs::path& from = folder();
    if (sortformer) {
      fs::create_directories(diarization::model_dir(models_dir, kSortformerId));
      fs::create_hard_link(from / "model.onnx", diarization::sortformer_model_path(models_dir, kSortformerId));
    }
    if (pipeline) {
      fs::create_directories(diarization::segmentation_model_path(models_dir, kPipelineId).parent_path());
      fs::create_hard_link(from / "segmentation" / "model.onnx", diarization::segmentation_model_path(models_dir, kPipelineId));
      fs::create_hard_link(from / "embedding.onnx", diarization::embedding_model_path(models_dir, kPipelineId));
    }
  }
};

}  // namespace vl::test
