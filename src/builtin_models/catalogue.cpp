/*
 * Builds the model list in memory and answers lookups on it. A set of hosts comes first, either
 * the shipped one or the shipped one with two bases replaced from the environment, and the list
 * builder turns it into full download addresses. A lookup builds the whole list again and moves
 * the matching entry out, so callers own what they get. The directory and legacy-name helpers
 * stand apart and do not touch the list.
 */
#include "builtin_models/catalogue.hpp"

#include <cstdlib>

#include "support/paths.hpp"

namespace vl::builtin_models {
namespace {

// Joins the parts with single slashes and checks nothing: a base that ends in a slash, also one
// taken from the environment, would give a double slash in the address.
std::string hub_url(const BuiltinModelServers& s, const std::string& account, const std::string& repository,
                    const std::string& file) {
  return s.hub + "/" + account + "/" + repository + "/resolve/main/" + file;
}

std::string env_or(const char* name, std::string fallback) {
  // Unset and empty count the same, so an empty variable cannot blank out a base. The value is
  // copied at once because a later change of the environment may invalidate the pointer.
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

BuiltinModelServers default_builtin_model_servers() {
  // Filled by position: mirror, hub, Gemma 4 account, Gemma 3 account. All four are strings, so a
  // swapped pair would still compile.
  return {"https://models.vantiro.app", "https://huggingface.co", "vantiro", "vantiro-legacy"};
}

BuiltinModelServers builtin_model_servers_from_environment() {
  auto servers = default_builtin_model_servers();
  servers.mirror = env_or("VANTIRO_BUILTIN_MODEL_MIRROR_URL", servers.mirror);
  servers.hub = env_or("VANTIRO_BUILTIN_MODEL_HUB_URL", servers.hub);
  return servers;
}

std::vector<BuiltinModelDef> builtin_model_catalog() { return builtin_model_catalog(default_builtin_model_servers()); }

std::vector<BuiltinModelDef> builtin_model_catalog(const BuiltinModelServers& s) {
  const std::vector<std::string> gemma4_stops = {"<turn|>", "<eos>"};
  const std::vector<std::string> gemma3_stops = {"<end_of_turn>"};
  // Takes its arguments by position, and the first five are all strings, so the compiler does not
  // notice a swapped pair. The sampling values set inside are the same for every entry.
  auto entry = [](std::string name, std::string display, std::string file, std::string tmpl, std::string url,
                  std::vector<std::string> fallbacks, std::vector<std::string> stops, std::string description,
                  std::uint64_t size_mb, std::uint32_t context) {
    BuiltinModelDef d;
    d.name = std::move(name);
    d.display_name = std::move(display);
    d.gguf_file = std::move(file);
    d.chat_template = std::move(tmpl);
    d.download_url = std::move(url);
    d.fallback_urls = std::move(fallbacks);
    d.stop_tokens = std::move(stops);
    d.temperature = 1.0F;
    d.top_k = 64;
    d.top_p = 0.95F;
    d.description = std::move(description);
    // The download code derives its accepted size range from this number, so a wrong value makes
    // it fetch a good file again.
    d.size_mb = size_mb;
    d.context_size = context;
    return d;
  };
  std::vector<BuiltinModelDef> list;
  list.push_back(entry("gemma4:e4b", "Gemma 4 E4B (Recommended)", "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf", "gemma4",
                       hub_url(s, s.gemma4_account, "gemma-4-E4B-it-qat-GGUF", "gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf"),
                       {}, gemma4_stops,
                       "Recommended default. Excellent quality with 128K context, structured JSON output, and native "
                       "system prompts. Requires ~5 GB RAM. Best all-rounder for meeting summaries.",
                       4216, 65536));
  list.push_back(entry("gemma4:e2b", "Gemma 4 E2B (Fast)", "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf", "gemma4",
                       hub_url(s, s.gemma4_account, "gemma-4-E2B-it-qat-GGUF", "gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf"),
                       {}, gemma4_stops,
                       "Compact Gemma 4 variant. Runs on modest hardware with ~3 GB RAM. Fast inference with solid "
                       "summary quality.",
                       2620, 32768));
  list.push_back(entry("gemma4:12b", "Gemma 4 12B (Max Quality)", "gemma-4-12B-it-qat-UD-Q4_K_XL.gguf", "gemma4",
                       hub_url(s, s.gemma4_account, "gemma-4-12B-it-qat-GGUF", "gemma-4-12B-it-qat-UD-Q4_K_XL.gguf"),
                       {}, gemma4_stops,
                       "Largest dense Gemma 4 that fits consumer hardware. Best summary quality, requires ~9 GB RAM "
                       "\u2014 recommended only for systems with 16+ GB.",
                       6716, 65536));
  // The Gemma 3 entries have two sources, the mirror first and the hub copy as fallback; the Gemma
  // 4 entries have the hub alone.
  list.push_back(entry("gemma3:1b", "Gemma 3 1B (Legacy Fast)", "gemma-3-1b-it-Q8_0.gguf", "gemma3",
                       s.mirror + "/models/gemma-3-1b-it-Q8_0.gguf",
                       {hub_url(s, s.gemma3_account, "gemma-3-1b-it-GGUF", "gemma-3-1b-it-Q8_0.gguf")}, gemma3_stops,
                       "Legacy ultra-light model. Runs on any hardware with ~1GB RAM. Kept for backward compat "
                       "\u2014 prefer Gemma 4 E2B on new installs.",
                       1019, 32768));
  list.push_back(entry("gemma3:4b", "Gemma 3 4B (Legacy Balanced)", "gemma-3-4b-it-Q4_K_M.gguf", "gemma3",
                       s.mirror + "/models/gemma-3-4b-it-Q4_K_M.gguf",
                       {hub_url(s, s.gemma3_account, "gemma-3-4b-it-GGUF", "gemma-3-4b-it-Q4_K_M.gguf")}, gemma3_stops,
                       "Legacy balanced model. Kept for backward compat \u2014 prefer Gemma 4 E4B on new installs.",
                       2374, 32768));
  return list;
}

std::optional<BuiltinModelDef> find_builtin_model(const std::string& name) {
  return find_builtin_model(name, default_builtin_model_servers());
}

std::optional<BuiltinModelDef> find_builtin_model(const std::string& name, const BuiltinModelServers& servers) {
  // The temporary list lives until the loop ends, so the match can be moved out instead of copied.
  for (auto& entry : builtin_model_catalog(servers))
    if (entry.name == name) return std::move(entry);
  return std::nullopt;
}

Result<std::filesystem::path> builtin_models_directory() {
  auto data = paths::app_data_dir();
  if (!data) return data.error();
  return *data / "models" / "summary";
}

// A plain prefix test that does not consult the list: "gemma3:27b" is true although no entry has
// that name.
bool is_legacy_builtin_model(const std::string& name) { return name.rfind("gemma3:", 0) == 0; }

}  // namespace vl::builtin_models
