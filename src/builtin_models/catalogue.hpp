#pragma once
// The fixed catalogue of built-in GGUF language models: identifiers, files, download sources,
// expected sizes, prompt formats, sampling values and context windows. Compiled in, never read
// from disk; every call builds a fresh copy, so nothing is shared and no lock guards it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::builtin_models {

struct BuiltinModelDef {
  std::string name;          // e.g. "gemma4:e4b"; the key in settings, commands and events
  std::string display_name;  // shown to the user
  std::string gguf_file;     // file name inside the models directory, last segment of every source
  std::string chat_template; // "gemma4" or "gemma3"
  std::string download_url;  // the first source
  std::vector<std::string> fallback_urls;  // tried in order after download_url
  std::vector<std::string> stop_tokens;    // passed to the runner in this order
  float temperature = 1.0F;
  std::uint32_t top_k = 64;
  float top_p = 0.95F;
  std::string description;
  std::uint64_t size_mb = 0;  // expected size in MiB (2^20 bytes)
  std::uint32_t context_size = 0;
};

// Where the sources point. Bases carry no trailing slash; an address on the hub is
// hub / account / repository / "resolve/main" / file.
struct BuiltinModelServers {
  std::string mirror;          // the model download mirror
  std::string hub;             // the public model hub
  std::string gemma4_account;  // publisher of the three Gemma 4 repositories
  std::string gemma3_account;  // publisher of the two Gemma 3 hub copies
};

// The shipped hosts.
BuiltinModelServers default_builtin_model_servers();
// The shipped hosts, with VANTIRO_BUILTIN_MODEL_MIRROR_URL and VANTIRO_BUILTIN_MODEL_HUB_URL
// replacing the mirror and hub bases when set and not empty.
BuiltinModelServers builtin_model_servers_from_environment();

// The five entries in their fixed order ("gemma4:e4b", "gemma4:e2b", "gemma4:12b", "gemma3:1b",
// "gemma3:4b"), with sources on the default hosts. The caller owns the list.
std::vector<BuiltinModelDef> builtin_model_catalog();
// The same entries with their sources on the given hosts.
std::vector<BuiltinModelDef> builtin_model_catalog(const BuiltinModelServers& servers);

// The entry whose name equals `name` exactly (bytes, case-sensitive, no trimming), or nothing.
std::optional<BuiltinModelDef> find_builtin_model(const std::string& name);
std::optional<BuiltinModelDef> find_builtin_model(const std::string& name, const BuiltinModelServers& servers);

// The built-in models directory: the application data directory, then "models", then "summary".
// Fails when no application data directory can be determined. Does not create it.
Result<std::filesystem::path> builtin_models_directory();

// True for the legacy entries ("gemma3:" names).
bool is_legacy_builtin_model(const std::string& name);

}  // namespace vl::builtin_models
