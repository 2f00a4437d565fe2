#pragma once
// The model-list routine the hosted providers share: no key gives the fallback list at once; a
// fresh cached list (under 300 s old, whatever key fetched it) is answered from memory; else one
// GET with a 5 s limit on the whole exchange, decoded, filtered and stored. Every failure is
// logged at warn and answered with the fallback list. Safe from any thread; no lock is held
// across the request.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace vl::openai {

// One provider's slot: nothing, or the last good list with the instant it was stored. Ages are
// measured on `clock`, which must outlive the cache.
class ModelsCache {
 public:
  static constexpr std::chrono::seconds kTtl{300};

  explicit ModelsCache(rt::Clock& clock = rt::default_clock()) : clock_(clock) {}

  // A copy of the list when it is younger than kTtl.
  std::optional<nlohmann::ordered_json> fresh() const;
  void store(const nlohmann::ordered_json& models);

 private:
  rt::Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const nlohmann::ordered_json> models_;
  rt::Clock::TimePoint fetched_at_{};
};

// The last model list of each hosted provider, for the model-list commands. The assembly builds
// one and registers it with the App; a command without one fetches every time.
struct HostedModelCaches {
  ModelsCache openai;
  ModelsCache groq;
  ModelsCache anthropic;
};

struct HostedProvider {
  std::string_view word;    // "OpenAI", "Groq", "Anthropic" in the log lines
  std::string_view target;  // log target
  std::function<std::string()> url;
  std::function<http::Headers(const std::string& key)> headers;
  // Decodes the reply body and keeps the chat models, as the JSON array of result items.
  std::function<Result<nlohmann::ordered_json>(std::string_view body)> read;
  std::function<nlohmann::ordered_json()> fallback;
};

// The list for `api_key` (trimmed before use). Never fails: every outcome is a list.
nlohmann::ordered_json list_hosted_models(const HostedProvider& provider, ModelsCache& cache,
                                          const std::optional<std::string>& api_key,
                                          std::chrono::milliseconds limit = std::chrono::seconds(5));

// Lower-cases (full Unicode) and tests with `accept`.
bool lowercase_matches(std::string_view id, const std::function<bool(std::string_view lower)>& accept);

}  // namespace vl::openai
