#pragma once
// The fixed catalogue of speech models, the files each kind needs, the minimum sizes that
// validation checks, and the file lists, expected sizes and sources of a download.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::parakeet {

enum class QuantizationType { FP32, Int8 };
const char* quantization_text(QuantizationType q);  // "FP32" / "Int8"

struct CatalogueEntry {
  std::string id;
  std::string speed;
  std::uint32_t size_mb;
  QuantizationType quantization;
  std::string description;
};

// The four models in listing order.
const std::vector<CatalogueEntry>& catalogue();
const CatalogueEntry* find_catalogue_entry(const std::string& id);

enum class ModelKind { DaduzIrarav, Canary, Parakeet };
ModelKind model_kind(const std::string& id);

// The files discovery requires, in the order they are looked at.
std::vector<std::string> required_files(const std::string& id, QuantizationType quantization);

// Checks a model folder: the files are there and none is below its minimum size. Fails with the
// message of the first check that fails. Reads metadata only.
Status validate_model_files(const std::filesystem::path& folder);

struct FileSize {
  std::string name;
  std::uint64_t bytes;
};

// Where a download takes its files from. Bases have no trailing slash.
struct DownloadServers {
  std::string mirror;  // the model download mirror
  std::string hub;     // the public model hub, with its account
  std::string daduz_revision = "main";
  std::string v3_revision = "main";
};

// The files of a download, in order, with their expected sizes.
std::vector<FileSize> download_files(const std::string& id, QuantizationType quantization);
// The addresses of one file, in the order they are tried.
std::vector<std::string> file_sources(const std::string& id, const std::string& file, const DownloadServers& servers);
// Bytes at or above which a file on disk counts as complete: the exact size for daduz-irarav
// files, 99 % of it for the others.
std::uint64_t completeness_threshold(const std::string& id, std::uint64_t expected);

}  // namespace vl::parakeet
