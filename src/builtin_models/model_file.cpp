/*
 * Tells whether a file starts like a model and keeps the small JSON record that lets a partial
 * download be continued. The record lies beside the model file and holds the server's origin, its
 * validator and the total length. The download code writes it when a fresh body begins and reads
 * it before asking for the rest; whatever cannot be read or is incomplete counts as no record,
 * which means starting over.
 */
#include "builtin_models/model_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/errno_text.hpp"
#include "support/fs_util.hpp"
#include "support/url.hpp"

namespace vl::builtin_models {
namespace {

namespace fs = std::filesystem;

struct ReadFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  // Appends and does not replace the extension: "m.gguf" becomes "m.gguf.part".
  out += suffix;
  return out;
}

}  // namespace

// Reads four bytes and no more, so a file cut off later still passes; the length has to be checked
// by the caller.
Status validate_model_file(const fs::path& path) {
  std::unique_ptr<std::FILE, ReadFileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(errno_text(errno));
  std::array<unsigned char, 4> magic{};
  if (std::fread(magic.data(), 1, magic.size(), file.get()) != magic.size()) {
    if (std::ferror(file.get()) != 0) return fail(errno_text(errno));
    return fail("The file is shorter than four bytes");
  }
  for (const char* accepted : {"GGUF", "ggml", "ggjt", "ggla"})
    if (std::memcmp(magic.data(), accepted, 4) == 0) return ok();
  // The bytes are shown as numbers: a web page saved by mistake, starting with "<htm", gives [60,
  // 104, 116, 109].
  return fail(fmt::format("Invalid model file: magic number [{}, {}, {}, {}] doesn't match GGUF/GGML", magic[0],
                          magic[1], magic[2], magic[3]));
}

fs::path partial_path(const fs::path& model_file) { return with_suffix(model_file, ".part"); }
fs::path partial_record_path(const fs::path& model_file) { return with_suffix(model_file, ".part.json"); }

std::optional<PartialRecord> read_partial_record(const fs::path& model_file) {
  auto text = vl::fs::read_file(partial_record_path(model_file));
  if (!text) return std::nullopt;
  // Parsing without exceptions: broken text gives a discarded value, which is not an object and so
  // ends as no record.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  PartialRecord record;
  const auto origin = j.find("origin");
  const auto validator = j.find("validator");
  const auto total = j.find("total_bytes");
  if (origin == j.end() || !origin->is_string() || validator == j.end() || !validator->is_string()) return std::nullopt;
  record.origin = origin->get<std::string>();
  record.validator = validator->get<std::string>();
  // A total that is missing or not an unsigned number does not void the record, unlike the two
  // strings.
  if (total != j.end() && total->is_number_unsigned()) record.total_bytes = total->get<std::uint64_t>();
  if (record.origin.empty() || record.validator.empty()) return std::nullopt;
  return record;
}

Status write_partial_record(const fs::path& model_file, const PartialRecord& record) {
  const nlohmann::json j = {
      {"origin", record.origin}, {"validator", record.validator}, {"total_bytes", record.total_bytes}};
  return vl::fs::write_file_atomic(partial_record_path(model_file), j.dump());
}

std::optional<std::string> origin_of(const std::string& address) {
  auto parsed = url::parse_http(address);
  if (!parsed) return std::nullopt;
  // The path is left out, so two addresses on one server compare equal, while another scheme or
  // port makes a different origin.
  return fmt::format("{}://{}:{}", parsed->scheme, parsed->host, parsed->port);
}

}  // namespace vl::builtin_models
