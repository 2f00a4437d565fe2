#pragma once
// The context window an Ollama model offers, from the server's model description (/api/show),
// cached for 300 s per model and endpoint, with fallbacks from the description's model_info, its
// modelfile, and a table of model families. Blocking; safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::ollama {

struct OllamaModelMetadata {
  std::string model_name;
  std::string parameter_size;
  std::string family;
  std::uint64_t context_size = 0;
};

// Entries by "<model>::<endpoint or default>", never pruned; ages on `clock`, which must outlive
// the cache.
class OllamaMetadataCache {
 public:
  static constexpr std::chrono::seconds kTtl{300};

  explicit OllamaMetadataCache(rt::Clock& clock = rt::default_clock()) : clock_(clock) {}

  std::optional<OllamaModelMetadata> fresh(const std::string& key) const;
  void store(const std::string& key, const OllamaModelMetadata& metadata);

 private:
  struct Entry {
    OllamaModelMetadata metadata;
    rt::Clock::TimePoint cached_at;
  };
  rt::Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The program's model descriptions: one cache behind `get_ollama_model_context`, one for the
// settings resolution of the model jobs. The assembly builds it and registers it with the App; a
// caller without one fetches every time.
struct OllamaMetadataCaches {
  OllamaMetadataCache command;
  OllamaMetadataCache resolution;
};

// The record for `model_name`, or the error text of a failed lookup (never cached). A refusing
// status gives (and caches) the fallback record of default_context_for_family() when the server
// tells its version as Ollama does; another server's refusal is an error saying so.
Result<OllamaModelMetadata> fetch_ollama_model_context(OllamaMetadataCache& cache, const std::string& model_name,
                                                      const std::optional<std::string>& endpoint,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(5));

OllamaModelMetadata default_context_for_family(const std::string& model_name);
// <family>.context_length, <family>.context_size, context_length, context_size: the first that
// holds a non-negative integer; 4000 when none does.
std::uint64_t context_from_model_info(const nlohmann::json& model_info, std::string_view family);
// The first "PARAMETER num_ctx <digits>"; 4000 when there is none or it does not fit 64 bits.
std::uint64_t parse_num_ctx_from_modelfile(std::string_view modelfile);

}  // namespace vl::ollama
