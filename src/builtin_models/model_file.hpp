#pragma once
// The files of one built-in model in its directory: the model itself, the partial download
// beside it and the record that says which server the partial bytes came from.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vl::builtin_models {

// Accepts a file whose first four bytes are "GGUF", "ggml", "ggjt" or "ggla". Otherwise fails
// with "Invalid model file: magic number [80, 75, 3, 4] doesn't match GGUF/GGML", or the
// system's text when the file cannot be opened or is shorter than four bytes.
Status validate_model_file(const std::filesystem::path& path);

// "<model file>.part": where a download writes until the file is whole.
std::filesystem::path partial_path(const std::filesystem::path& model_file);
// "<model file>.part.json": the origin of the partial bytes.
std::filesystem::path partial_record_path(const std::filesystem::path& model_file);

// Where the partial bytes came from. A partial file is continued only from the same server
// (scheme, host and port) with the same validator, so bytes of two different files never mix.
struct PartialRecord {
  std::string origin;     // "https://host:port"
  std::string validator;  // a strong ETag, else Last-Modified; never empty in a stored record
  std::uint64_t total_bytes = 0;  // length of the complete file, 0 when unknown
};

// Nothing when the record is missing or unreadable.
std::optional<PartialRecord> read_partial_record(const std::filesystem::path& model_file);
Status write_partial_record(const std::filesystem::path& model_file, const PartialRecord& record);

// "scheme://host:port" of an address, or nothing for an address that is no http(s) URL.
std::optional<std::string> origin_of(const std::string& url);

}  // namespace vl::builtin_models
