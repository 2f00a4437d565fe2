#pragma once
// The fixed catalogue of diarization models: one end-to-end model and five segmentation-plus-
// embedding pipelines, their download sources, and where each model's files live. Everything here
// is constant data and plain path arithmetic; nothing touches the disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::diarization {

enum class DiarizationModelKind {
  Sortformer,  // one network, installed as "model.onnx"
  Pyannote,    // "segmentation/model.onnx" (from a .tar.bz2 archive) and "embedding.onnx"
};

// The three servers the catalogue's addresses start with, each without a trailing slash. The
// defaults are the public ones; VANTIRO_DIARIZATION_MIRROR_URL, VANTIRO_DIARIZATION_HUB_URL and
// VANTIRO_DIARIZATION_RELEASES_URL replace them (tests point all three at a loopback server).
struct DiarizationDownloadServers {
  std::string mirror;    // the model download mirror
  std::string hub;       // the model hub, with the account that holds the repository
  std::string releases;  // the release downloads the pipelines' files come from
};
DiarizationDownloadServers default_download_servers();

// Where one file of a model is fetched from: a server of the list above and a path on it.
struct DownloadSource {
  enum class Server { Mirror, Hub, Releases };
  Server server;
  std::string path;  // starts with '/'
};
std::string source_url(const DownloadSource& source, const DiarizationDownloadServers& servers);

struct DiarizationCatalogEntry {
  std::string id;  // names the install folder; compared as a whole, case-sensitive text
  std::string display_name;
  std::string description;
  DiarizationModelKind kind;
  std::uint32_t size_mb;
  bool is_default;
  std::vector<DownloadSource> model_sources;  // Sortformer: tried in order, all the same file
  DownloadSource segmentation_source{};       // Pyannote: the .tar.bz2 archive
  DownloadSource embedding_source{};          // Pyannote: the embedding .onnx file
};

// The six entries in listing order.
const std::vector<DiarizationCatalogEntry>& diarization_catalog();

// The entry whose id equals `id` exactly; otherwise fails with
// "Diarization model '<id>' not in catalog".
Result<const DiarizationCatalogEntry*> find_catalog_model(const std::string& id);

// The id of the entry flagged as default; "No default diarization model in catalog" without one.
Result<std::string> catalog_default_model_id();

// The diarization models folder below the base models folder: "<base>/diarization".
std::filesystem::path diarization_models_dir(const std::filesystem::path& base_models_dir);

// Paths inside the diarization models folder; they only join components (no catalogue check, no
// disk access).
std::filesystem::path model_dir(const std::filesystem::path& models_dir, const std::string& id);
std::filesystem::path sortformer_model_path(const std::filesystem::path& models_dir, const std::string& id);
std::filesystem::path segmentation_model_path(const std::filesystem::path& models_dir, const std::string& id);
std::filesystem::path embedding_model_path(const std::filesystem::path& models_dir, const std::string& id);

// Names a download uses inside a model's folder while it runs; they never count for the status.
inline constexpr const char* kModelPartFile = "model.onnx.part";
inline constexpr const char* kSegmentationArchive = "segmentation.tar.bz2";
inline constexpr const char* kExtractTempDir = "segmentation_extract_tmp";

// Minimum sizes in bytes that tell an installed file from a missing or broken one.
inline constexpr std::uint64_t kSortformerMinBytes = 52'428'800;    // 50 MiB
inline constexpr std::uint64_t kSegmentationMinBytes = 4'194'304;   // 4 MiB
inline constexpr std::uint64_t kEmbeddingMinBytes = 15'728'640;     // 15 MiB

}  // namespace vl::diarization
