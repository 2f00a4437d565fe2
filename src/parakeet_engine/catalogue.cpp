/*
 * Holds the fixed tables behind the speech models and picks from them by id. model_kind sorts an
 * id by its prefix, and that kind then decides the required files, the download list, the sources
 * and how strictly a size is judged. validate_model_files works the other way round: it gets a
 * folder and no id, so it infers the kind from the folder's name and contents. The size tables
 * depend on one another, so a changed download size may call for a changed minimum.
 */
#include "parakeet_engine/catalogue.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

namespace vl::parakeet {
namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// This one list serves as required names, validation minimums and download sizes. Because the
// sizes are exact, a file even one byte short fails validation.
const std::vector<FileSize>& daduz_files() {
  static const std::vector<FileSize> files = {
      {"encoder-model.int8.onnx", 955'592},     {"encoder-model.int8.onnx.data", 745'971'712},
      {"decoder_joint-model.int8.onnx", 8'586}, {"decoder_joint-model.int8.onnx.data", 53'817'344},
      {"nemo128.onnx", 139'764},                {"vocab.txt", 93'939}};
  return files;
}

// Each minimum here and in the two lists below lies under 99 % of the matching size in
// download_files. Keep it so, or a download accepted as complete would then fail validation: the
// Canary encoder counts as complete from 850,487,356 bytes and needs 770,000,000 here.
const std::vector<FileSize> kCanaryMinimums = {{"encoder-model.int8.onnx", 770'000'000},
                                               {"decoder-model.int8.onnx", 150'000'000},
                                               {"nemo128.onnx", 100'000},
                                               {"vocab.txt", 100'000}};
const std::vector<FileSize> kFp32Minimums = {{"encoder-model.onnx", 2'200'000'000},
                                             {"decoder_joint-model.onnx", 65'000'000},
                                             {"nemo128.onnx", 100'000},
                                             {"vocab.txt", 5'000}};
// Shared by v2 and v3, so the limits fit the smaller files of v2: a decoder of 9,000,000 bytes and
// a vocabulary of 9,380.
const std::vector<FileSize> kInt8Minimums = {{"encoder-model.int8.onnx", 580'000'000},
                                             {"decoder_joint-model.int8.onnx", 8'000'000},
                                             {"nemo128.onnx", 100'000},
                                             {"vocab.txt", 5'000}};

// The error_code overload doesn't throw on a file system error; a path that cannot be examined
// counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

}  // namespace

const char* quantization_text(QuantizationType q) { return q == QuantizationType::Int8 ? "Int8" : "FP32"; }

const std::vector<CatalogueEntry>& catalogue() {
  static const std::vector<CatalogueEntry> entries = {
      {"daduz-irarav-pro-int8", "Most Accurate", 801, QuantizationType::Int8,
       std::string("Most accurate, fast. German, English and 23 more European languages. ") +
           "Daduz Irarav Pro by ZezizOroda. Built on NVIDIA Parakeet TDT 0.6B v3 and Moondream Parakeet Ultra. CC BY 4.0."},
      {"parakeet-tdt-0.6b-v3-int8", "Ultra Fast (v3)", 670, QuantizationType::Int8,
       "Real time on M4 Max, latest version with int8 quantization"},
      {"parakeet-tdt-0.6b-v2-int8", "Fast (v2)", 661, QuantizationType::Int8,
       "Previous version with int8 quantization, good balance of speed and accuracy"},
      {"canary-1b-v2-int8", "High Accuracy", 1030, QuantizationType::Int8,
       "NVIDIA Canary 1B v2 with int8 quantization, highest accuracy, 25 European languages"},
  };
  return entries;
}

// An exact, case-sensitive match, or null for an unknown id. The pointer leads into the static
// list, so it stays valid and must not be freed.
const CatalogueEntry* find_catalogue_entry(const std::string& id) {
  for (const auto& e : catalogue())
    if (e.id == id) return &e;
  return nullptr;
}

// Any id without a known prefix, even an empty one, counts as Parakeet; callers that must reject
// unknown ids need find_catalogue_entry.
ModelKind model_kind(const std::string& id) {
  if (starts_with(id, "daduz-irarav")) return ModelKind::DaduzIrarav;
  if (starts_with(id, "canary")) return ModelKind::Canary;
  return ModelKind::Parakeet;
}

// The quantization matters for Parakeet alone; the other two kinds have int8 names whatever is
// passed.
std::vector<std::string> required_files(const std::string& id, QuantizationType quantization) {
  switch (model_kind(id)) {
    case ModelKind::DaduzIrarav: {
      std::vector<std::string> names;
      for (const auto& f : daduz_files()) names.push_back(f.name);
      return names;
    }
    case ModelKind::Canary: return {"encoder-model.int8.onnx", "decoder-model.int8.onnx", "nemo128.onnx", "vocab.txt"};
    case ModelKind::Parakeet:
      if (quantization == QuantizationType::Int8)
        return {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt"};
      return {"encoder-model.onnx", "decoder_joint-model.onnx", "nemo128.onnx", "vocab.txt"};
  }
  return {};
}

// The broad checks come first so that an empty or foreign folder gets a general message; the
// chosen list then checks each file by name, type and size.
Status validate_model_files(const fs::path& folder) {
  if (!present(folder / "vocab.txt")) return fail("vocab.txt not found");
  // A separate decoder-model file marks Canary, as the other kinds use decoder_joint-model.
  const bool canary = present(folder / "decoder-model.int8.onnx") || present(folder / "decoder-model.onnx");
  const bool int8_encoder = present(folder / "encoder-model.int8.onnx");
  if (!int8_encoder && !present(folder / "encoder-model.onnx")) return fail("No ONNX model files found");
  if (!present(folder / "nemo128.onnx")) return fail("Preprocessor (nemo128.onnx) not found");
  // The folder name is needed here because daduz-irarav files bear the same names as int8 Parakeet
  // ones. It is tested before the contents, so the exact sizes apply and not the looser int8
  // minimums. When both encoders are present, the int8 one decides.
  const std::string own_name = folder.filename().string();
  const std::vector<FileSize>* list = &kInt8Minimums;
  if (starts_with(own_name, "daduz-irarav")) list = &daduz_files();
  else if (canary) list = &kCanaryMinimums;
  else if (!int8_encoder) list = &kFp32Minimums;
  for (const auto& [name, minimum] : *list) {
    const fs::path file = folder / name;
    if (!present(file)) return fail(fmt::format("{} not found", name));
    std::error_code ec;
    // The runtime reads the file by its name: a link, FIFO or device there is never handed on.
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
      return fail(fmt::format("{} is not a regular file", name));
    // A successful call clears ec, so the test below sees this call's error alone.
    const auto size = fs::file_size(file, ec);
    if (ec) return fail(fmt::format("Failed to read {} metadata: {}", name, ec.message()));
    // A size equal to the minimum passes, and there is no upper limit.
    if (size < minimum)
      return fail(fmt::format("{} is incomplete: {} bytes (expected at least {} bytes)", name, size, minimum));
  }
  return ok();
}

std::vector<FileSize> download_files(const std::string& id, QuantizationType quantization) {
  switch (model_kind(id)) {
    case ModelKind::DaduzIrarav: return daduz_files();
    case ModelKind::Canary:
      return {{"encoder-model.int8.onnx", 859'078'138},
              {"decoder-model.int8.onnx", 170'040'374},
              {"nemo128.onnx", 140'000},
              {"vocab.txt", 208'022}};
    case ModelKind::Parakeet:
      // Tested before the version, so an FP32 request gets this list for v2 and v3 ids alike.
      if (quantization == QuantizationType::FP32)
        return {{"encoder-model.onnx", 2'481'800'000},
                {"decoder_joint-model.onnx", 72'500'000},
                {"nemo128.onnx", 140'000},
                {"vocab.txt", 93'900}};
      // The hyphens on both sides are part of the match, as in "parakeet-tdt-0.6b-v2-int8". The v2
      // list differs from the v3 one below in the decoder and vocabulary sizes.
      if (id.find("-v2-") != std::string::npos)
        return {{"encoder-model.int8.onnx", 652'000'000},
                {"decoder_joint-model.int8.onnx", 9'000'000},
                {"nemo128.onnx", 140'000},
                {"vocab.txt", 9'380}};
      return {{"encoder-model.int8.onnx", 652'000'000},
              {"decoder_joint-model.int8.onnx", 18'200'000},
              {"nemo128.onnx", 140'000},
              {"vocab.txt", 93'900}};
  }
  return {};
}

// Picks the base addresses by kind, then appends the file name to each. The order of bases is
// kept, so the mirror is tried before the hub wherever both are listed.
std::vector<std::string> file_sources(const std::string& id, const std::string& file, const DownloadServers& s) {
  const std::string mirror_v3 = s.mirror + "/models/parakeet-tdt-0.6b-v3-onnx";
  const std::string hub_v3 = s.hub + "/parakeet-tdt-0.6b-v3-onnx/resolve/main";
  std::vector<std::string> bases;
  switch (model_kind(id)) {
    case ModelKind::DaduzIrarav:
      // The preprocessor comes from the v3 repository, so it follows v3_revision while the other
      // files follow daduz_revision.
      if (file == "nemo128.onnx") bases = {s.hub + "/parakeet-tdt-0.6b-v3-onnx/resolve/" + s.v3_revision};
      else bases = {s.hub + "/daduz-irarav-pro-onnx/resolve/" + s.daduz_revision};
      break;
    case ModelKind::Canary:
      // Canary takes its preprocessor from the v3 repository as well, which is why this one file
      // has two sources and the rest have one.
      if (file == "nemo128.onnx") bases = {mirror_v3, hub_v3};
      else bases = {s.hub + "/canary-1b-v2-onnx/resolve/main"};
      break;
    case ModelKind::Parakeet:
      if (id.find("-v2-") != std::string::npos) bases = {s.hub + "/parakeet-tdt-0.6b-v2-onnx/resolve/main"};
      else bases = {mirror_v3, hub_v3};
      break;
  }
  std::vector<std::string> urls;
  for (const auto& base : bases) urls.push_back(base + "/" + file);
  return urls;
}

// The 1 % slack allows for expected sizes that are only approximate. For 9,380 bytes the product
// is 9286.2, rounded down to 9,286; a daduz-irarav file of 93,939 bytes needs all of them.
std::uint64_t completeness_threshold(const std::string& id, std::uint64_t expected) {
  if (model_kind(id) == ModelKind::DaduzIrarav) return expected;
  return static_cast<std::uint64_t>(std::floor(0.99 * static_cast<double>(expected)));
}

}  // namespace vl::parakeet
