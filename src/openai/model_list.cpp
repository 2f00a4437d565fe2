/*
 * Answers a model-list request by working down a fixed order: blank key, cached list, HTTP
 * exchange, decoding, empty-list check. The provider's callbacks supply the address, headers,
 * decoder and fallback, so the flow itself knows no host. A list reaches the cache only once it is
 * decoded and non-empty, so a failure leaves the earlier entry as it was and a fallback list is
 * never cached.
 */
#include "openai/model_list.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::openai {

std::optional<nlohmann::ordered_json> ModelsCache::fresh() const {
  std::shared_lock lock(mutex_);
  // The null test comes first because fetched_at_ means nothing until a list is stored. An age of
  // exactly 300 s already counts as stale.
  if (!models_ || clock_.now() - fetched_at_ >= kTtl) return std::nullopt;
  return *models_;
}

void ModelsCache::store(const nlohmann::ordered_json& models) {
  // The deep copy is made before the lock is taken, so readers don't wait for it.
  auto copy = std::make_shared<const nlohmann::ordered_json>(models);
  std::unique_lock lock(mutex_);
  models_ = std::move(copy);
  fetched_at_ = clock_.now();
}

nlohmann::ordered_json list_hosted_models(const HostedProvider& p, ModelsCache& cache,
                                          const std::optional<std::string>& api_key,
                                          std::chrono::milliseconds limit) {
  // A key of blanks trims to empty and is treated like an absent one, before the cache is looked
  // at.
  const std::string key = api_key ? std::string(text::trim(*api_key)) : std::string();
  if (key.empty()) {
    log::info(p.target, "No {} API key provided, returning fallback models", p.word);
    return p.fallback();
  }
  if (auto cached = cache.fresh()) {
    log::info(p.target, "Returning cached {} models ({} models)", p.word, cached->size());
    return std::move(*cached);
  }
  log::info(p.target, "Fetching {} models from API...", p.word);
  http::Request request;
  request.url = p.url();
  request.headers = p.headers(key);
  request.timeout = limit;
  // Tells a reply that broke after its head from a request that never got one; the two are logged
  // differently.
  bool head = false;
  int status = 0;
  // A refusing status ends the exchange at its head: that body is never read.
  request.on_head = [&](const http::ResponseHead& h) {
    head = true;
    status = h.status;
    return status >= 200 && status <= 299;
  };
  auto response = http::send(request);
  // Tested before the response itself, so a refusal is logged with its status whatever send
  // returns for the exchange cut short.
  if (head && (status < 200 || status > 299)) {
    log::warn(p.target, "{} API returned status {}. Using fallback models.", p.word, http::status_text(status));
    return p.fallback();
  }
  if (!response) {
    if (head)
      log::warn(p.target, "Failed to parse {} response: {}. Using fallback.", p.word, response.error_text());
    else
      log::warn(p.target, "Failed to fetch {} models: {}. Using fallback.", p.word, response.error_text());
    return p.fallback();
  }
  auto models = p.read(response->body);
  if (!models) {
    log::warn(p.target, "Failed to parse {} response: {}. Using fallback.", p.word, models.error_text());
    return p.fallback();
  }
  if (models->empty()) {
    log::warn(p.target, "No chat models returned from {} API. Using fallback.", p.word);
    return p.fallback();
  }
  log::info(p.target, "Fetched {} {} models from API", models->size(), p.word);
  cache.store(*models);
  return std::move(models).value();
}

bool lowercase_matches(std::string_view id, const std::function<bool(std::string_view lower)>& accept) {
  return accept(text::to_lower(id));
}

}  // namespace vl::openai
