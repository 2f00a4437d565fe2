/*
 * Holds the table of downloadable diarization models and the functions that turn its entries into
 * URLs and install paths. make_catalog() builds the table once, on the first call of
 * diarization_catalog(); the lookups then scan that one constant vector. A download finds its
 * entry by id, joins each source with a server through source_url() and stores the files below
 * model_dir(). The servers are passed in rather than stored in the table, so the same entries work
 * against replaced addresses.
 */
#include "diarization_models/catalog.hpp"

#include <cstdlib>

namespace vl::diarization {
namespace {

namespace fs = std::filesystem;
using Server = DownloadSource::Server;

// The fallback copy lives in a hub repository pinned to one revision, so a later push there
// cannot change what is installed.
constexpr const char* kHubRepository = "/diarization-models/resolve/7e3c5a91d04b2f68c1a9e5d3b7f20486ac15e9d2";
// The five pipelines share this one segmentation archive and differ only in their embedding file.
// Each still gets its own copy, because the install paths are built from the model's id.
constexpr const char* kSegmentationArchivePath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
// The spelling of the last folder is that of the release tag on the server; correcting it here
// would break the embedding downloads.
constexpr const char* kEmbeddingFolder = "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/";

// A variable that is set but empty counts as unset, so an empty override cannot leave a URL
// without its server.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

DiarizationCatalogEntry pipeline(std::string id, std::string name, std::uint32_t size_mb, const char* embedding,
                                 std::string description) {
  // The values follow the member order of DiarizationCatalogEntry, not the parameter order: the
  // description comes third here and last in the parameters. model_sources stays empty, since a
  // pipeline uses the two single sources set below, and no pipeline is the default.
  DiarizationCatalogEntry e{std::move(id), std::move(name), std::move(description), DiarizationModelKind::Pyannote,
                            size_mb, false, {}};
  e.segmentation_source = {Server::Releases, kSegmentationArchivePath};
  e.embedding_source = {Server::Releases, std::string(kEmbeddingFolder) + embedding};
  return e;
}

// The order here is the listing order. An id is also the name of the install folder and the value
// stored as the user's selection, so changing one cuts existing installs and selections off from
// their entry.
std::vector<DiarizationCatalogEntry> make_catalog() {
  std::vector<DiarizationCatalogEntry> entries;
  // The only entry flagged as default, and the only one with a fallback: the mirror is tried
  // first, then the hub.
  entries.push_back(DiarizationCatalogEntry{
      "nemotron-3-diarization", "Nemotron 3 Diarization (recommended)",
      "NVIDIA's end-to-end speaker diarization model (September 2026). One network finds who speaks when, instead of "
      "clustering voice embeddings, so it is far more accurate at telling speakers apart and counting them, and runs "
      "about 50-100x faster than realtime on CPU: an hour-long meeting takes under a minute. Handles up to 8 speakers "
      "per meeting (~107 MB).",
      DiarizationModelKind::Sortformer, 107, true,
      {{Server::Mirror, "/models/diarization/nemotron3_diar_v3_int8.onnx"},
       {Server::Hub, std::string(kHubRepository) + "/nemotron-3-diarization/nemotron3_diar_v3.onnx"}}});
  entries.push_back(pipeline(
      "pyannote-3.0+campplus-en-voxceleb", "Pyannote 3.0 + CAM++ (fastest)", 36,
      "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx",
      "Fastest speaker separation. The embedding model is ~1/3 the size of ResNet152, which is where nearly all the "
      "processing time goes, so long meetings finish much sooner. VoxCeleb-trained like ResNet152, so it suits "
      "German/English equally \u2014 speaker embeddings encode voice timbre, not language (~36 MB)."));
  entries.push_back(pipeline(
      "pyannote-3.0+wespeaker-resnet152-lm", "Pyannote 3.0 + WeSpeaker ResNet152", 86,
      "wespeaker_en_voxceleb_resnet152_LM.onnx",
      "Best balance of speaker separation and speed for European-language meetings \u2014 VoxCeleb-trained embeddings "
      "(~86 MB)."));
  entries.push_back(pipeline(
      "pyannote-3.0+wespeaker-resnet293-lm", "Pyannote 3.0 + WeSpeaker ResNet293 (most accurate, slow)", 116,
      "wespeaker_en_voxceleb_resnet293_LM.onnx",
      "WeSpeaker's strongest VoxCeleb model (0.447% EER vs 0.505% for ResNet221), but MUCH slower: measured at ~2.4x "
      "realtime or worse on CPU, so a one-hour meeting can take over two hours to process after recording. Only choose "
      "this if accuracy matters more than turnaround (~116 MB)."));
  entries.push_back(pipeline(
      "pyannote-3.0+3dspeaker-eres2net", "Pyannote 3.0 + 3D-Speaker ERes2Net (legacy)", 46,
      "3dspeaker_speech_eres2net_base_sv_zh-cn_3dspeaker_16k.onnx",
      "Previous default. Embeddings trained on Mandarin speech \u2014 prefer the WeSpeaker bundle for German/English "
      "meetings (~46 MB)."));
  entries.push_back(pipeline("pyannote-3.0+nemo-speakernet", "Pyannote 3.0 + NeMo SpeakerNet (English, smaller)", 30,
                             "nemo_en_speakerverification_speakernet.onnx", "English-focused, smaller download (~30 MB)."));
  return entries;
}

}  // namespace

// The environment is read at each call. DiarizationService takes the result once, as a constructor
// default, so a later change of a variable does not reach a service that already exists.
DiarizationDownloadServers default_download_servers() {
  return {env_or("VANTIRO_DIARIZATION_MIRROR_URL", "https://models.vantiro.app"),
          env_or("VANTIRO_DIARIZATION_HUB_URL", "https://huggingface.co/vantiro"),
          env_or("VANTIRO_DIARIZATION_RELEASES_URL", "https://github.com")};
}

std::string source_url(const DownloadSource& source, const DiarizationDownloadServers& servers) {
  switch (source.server) {
    case Server::Mirror: return servers.mirror + source.path;
    case Server::Hub: return servers.hub + source.path;
    case Server::Releases: return servers.releases + source.path;
  }
  // Reached only by a value outside the enum; the switch has no default label, so compilers can
  // warn when a new server is not handled.
  return source.path;
}

const std::vector<DiarizationCatalogEntry>& diarization_catalog() {
  // A function-local static is built once even when several threads arrive together, and it stays
  // unchanged until the program exits.
  static const std::vector<DiarizationCatalogEntry> entries = make_catalog();
  return entries;
}

Result<const DiarizationCatalogEntry*> find_catalog_model(const std::string& id) {
  for (const auto& entry : diarization_catalog())
    if (entry.id == id) return &entry;
  return fail("Diarization model '" + id + "' not in catalog");
}

Result<std::string> catalog_default_model_id() {
  for (const auto& entry : diarization_catalog())
    if (entry.is_default) return entry.id;
  return fail("No default diarization model in catalog");
}

fs::path diarization_models_dir(const fs::path& base_models_dir) { return base_models_dir / "diarization"; }

fs::path model_dir(const fs::path& models_dir, const std::string& id) { return models_dir / id; }

fs::path sortformer_model_path(const fs::path& models_dir, const std::string& id) {
  return models_dir / id / "model.onnx";
}

// With models_dir "/data/models/diarization" and id "pyannote-3.0+nemo-speakernet" this gives
// "/data/models/diarization/pyannote-3.0+nemo-speakernet/segmentation/model.onnx"; the embedding
// file lies one level higher, directly in the model's folder.
fs::path segmentation_model_path(const fs::path& models_dir, const std::string& id) {
  return models_dir / id / "segmentation" / "model.onnx";
}

fs::path embedding_model_path(const fs::path& models_dir, const std::string& id) {
  return models_dir / id / "embedding.onnx";
}

}  // namespace vl::diarization
