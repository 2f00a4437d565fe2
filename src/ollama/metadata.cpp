/*
 * Finds the context size, in tokens, of an Ollama model. A fresh cache entry answers at once;
 * otherwise the server is asked to describe the model, and the size is taken from model_info, then
 * from num_ctx in the modelfile, then from a table of family names. A refusal leads to a guess
 * from the model's name, but only after the server has proved to be Ollama. Errors are returned
 * without being cached.
 */
#include "ollama/metadata.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <mutex>

#include "ollama/endpoint.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace vl::ollama {
namespace {

constexpr const char* kTarget = "app_lib::ollama::metadata";
// Serves both as the default size and as the mark that a source gave no answer, so a reported size
// of exactly 4000 also moves the search on to the next source.
constexpr std::uint64_t kNothing = 4000;

struct FamilyRow {
  std::string_view pattern;
  std::uint64_t context_size;
};
// Order matters because the first match wins: "codellama:7b" also contains "llama", and would get
// 4096 instead of 16384 if the two rows were swapped.
constexpr FamilyRow kFamilies[] = {{"codellama", 16384}, {"llama", 4096}, {"mistral", 8192},  {"phi", 2048},
                                   {"qwen", 8192},       {"gemma", 8192}, {"deepseek", 16384}, {"neural-chat", 4096}};

// Matches a pattern anywhere in the text, which must already be lower-case: "qwen2:7b" gives 8192,
// and a name with no known part gives kNothing.
std::uint64_t family_table(std::string_view lower) {
  for (const auto& row : kFamilies)
    if (lower.find(row.pattern) != std::string_view::npos) return row.context_size;
  return kNothing;
}

struct ModelDetails {
  std::string family;
  std::string parameter_size;
  static Result<ModelDetails> from_json(const nlohmann::json& v) {
    ModelDetails d;
    VL_TRY(json::read_record(v, "ModelDetails",
                             {json::defaulted("family", d.family), json::defaulted("parameter_size", d.parameter_size)}));
    return d;
  }
};

struct OllamaShowResponse {
  std::string modelfile;
  ModelDetails details;
  nlohmann::json model_info = nlohmann::json::object();
  static Result<OllamaShowResponse> from_json(const nlohmann::json& v) {
    OllamaShowResponse r;
    std::optional<std::map<std::string, nlohmann::json>> info;
    VL_TRY(json::read_record(v, "OllamaShowResponse",
                             {json::field("modelfile", r.modelfile), json::defaulted("details", r.details),
                              json::field("model_info", info)}));
    // Without info the record keeps its empty object, so later key lookups find nothing and the
    // search moves on.
    if (info)
      for (auto& [k, value] : *info) r.model_info[k] = std::move(value);
    return r;
  }
};

// The endpoint is used as given, before trailing slashes are trimmed, so the same address with and
// without a slash has two entries. With no endpoint, "phi3" is kept under "phi3::default".
std::string cache_key(const std::string& model, const std::optional<std::string>& endpoint) {
  return model + "::" + (endpoint ? *endpoint : std::string("default"));
}

// Ollama's version request answers {"version": "…"}; another server answers otherwise or not at all.
bool answers_as_ollama(const std::string& base, std::chrono::milliseconds limit) {
  http::Request request;
  request.method = "GET";
  request.url = base + "/api/version";
  // The probe has the full limit to itself, so a refused fetch can last about twice the limit its
  // caller gave.
  request.timeout = limit;
  auto [response, head] = exchange(std::move(request));
  if (!response || response->status != 200) return false;
  auto parsed = json::parse_strict(response->body);
  if (!parsed || !parsed->is_object()) return false;
  auto version = parsed->find("version");
  return version != parsed->end() && version->is_string();
}

}  // namespace

std::optional<OllamaModelMetadata> OllamaMetadataCache::fresh(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  // An entry whose age equals kTtl is already stale. It stays in the map, since a shared lock
  // allows no erasing, until store() overwrites it.
  if (it == entries_.end() || clock_.now() - it->second.cached_at >= kTtl) return std::nullopt;
  return it->second.metadata;
}

void OllamaMetadataCache::store(const std::string& key, const OllamaModelMetadata& metadata) {
  std::unique_lock lock(mutex_);
  // Threads that miss at the same time each fetch and store; the last one sets both the data and
  // the time.
  entries_.insert_or_assign(key, Entry{metadata, clock_.now()});
}

OllamaModelMetadata default_context_for_family(const std::string& model_name) {
  OllamaModelMetadata m;
  m.model_name = model_name;
  m.parameter_size = "unknown";
  // Without a colon, find() gives npos and the whole name is kept. The size below is looked up in
  // the full name, so "custom:qwen" has the family "custom" but gets 8192.
  m.family = model_name.substr(0, model_name.find(':'));
  m.context_size = family_table(text::to_lower(model_name));
  log::warn(kTarget, "Using fallback metadata for {}: context_size={}", model_name, m.context_size);
  return m;
}

std::uint64_t context_from_model_info(const nlohmann::json& model_info, std::string_view family) {
  const std::string f(family);
  // Keys with the family prefix are tried first, such as "llama.context_length", and the bare ones
  // last.
  for (const std::string& key : {f + ".context_length", f + ".context_size", std::string("context_length"),
                                 std::string("context_size")}) {
    auto it = model_info.find(key);
    if (it == model_info.end()) continue;
    // A negative, fractional or non-numeric value is passed over and the next key is tried.
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
      const auto value = it->get<std::uint64_t>();
      log::info(kTarget, "Found context size in model_info[{}]: {} tokens", key, value);
      return value;
    }
  }
  return kNothing;
}

std::uint64_t parse_num_ctx_from_modelfile(std::string_view modelfile) {
  static const auto pattern = regex::compile(R"(PARAMETER\s+num_ctx\s+(\d+))");
  if (pattern) {
    auto found = pattern->search(modelfile);
    if (found && *found) {
      const std::string_view digits = (*found)->str(1);
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // Digits that overflow 64 bits make from_chars fail and end in the default; "PARAMETER
      // num_ctx 8192" gives 8192.
      if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    }
  }
  log::debug(kTarget, "num_ctx not found in modelfile, using default {}", kNothing);
  return kNothing;
}

Result<OllamaModelMetadata> fetch_ollama_model_context(OllamaMetadataCache& cache, const std::string& model_name,
                                                      const std::optional<std::string>& endpoint,
                                                      std::chrono::milliseconds limit) {
  const std::string key = cache_key(model_name, endpoint);
  if (auto hit = cache.fresh(key)) {
    log::debug(kTarget, "Cache hit for model {}: context_size={}", model_name, hit->context_size);
    return *hit;
  }
  log::info(kTarget, "Fetching metadata for model: {}", model_name);
  std::string base = endpoint ? *endpoint : default_endpoint();
  // An endpoint stored with a trailing slash names the same server.
  while (base.ends_with('/')) base.pop_back();
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/show";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dump_compact(nlohmann::json{{"name", model_name}, {"verbose", true}});
  request.timeout = limit;
  auto [response, head] = exchange(std::move(request));
  if (!response) {
    // This test must come before the time-out test: once a head has arrived, the failure lies in
    // reading the body, even if the time ran out there.
    if (head) return fail("Failed to parse API response: " + response.error_text());
    if (is_timeout(response.error())) return fail("Request timed out while fetching metadata for " + model_name);
    if (http::error_kind(response.error()) == http::ErrorKind::connect_failed)
      return fail("Cannot connect to " + base + ". Ollama server may not be running.");
    return fail("Network error: " + response.error_text());
  }
  OllamaModelMetadata record;
  if (response->status < 200 || response->status > 299) {
    // Only Ollama's own refusal (no such model, its own error) earns a guess from the name.
    if (!answers_as_ollama(base, limit))
      return fail("The server at " + base + " does not answer as Ollama (it answered HTTP " +
                  std::to_string(response->status) + " to Ollama's model description request), so its models' window is not known.");
    record = default_context_for_family(model_name);
  } else {
    auto show = json::decode_text<OllamaShowResponse>(response->body);
    if (!show)
      return fail("The server at " + base + " does not answer as Ollama (Failed to parse API response: " +
                  show.error_text() + "), so its models' window is not known.");
    record.model_name = model_name;
    record.parameter_size = show->details.parameter_size;
    record.family = show->details.family;
    record.context_size = context_from_model_info(show->model_info, show->details.family);
    if (record.context_size == kNothing) record.context_size = parse_num_ctx_from_modelfile(show->modelfile);
    if (record.context_size == kNothing) {
      // The family the server reports is preferred; the model's name stands in only when that is
      // empty.
      const std::string lower = text::to_lower(show->details.family.empty() ? model_name : show->details.family);
      record.context_size = family_table(lower);
      if (record.context_size != kNothing)
        log::info(kTarget, "No num_ctx in modelfile for {}, using family-based default: {} tokens", model_name,
                  record.context_size);
    }
  }
  // Guessed and default sizes are cached like reported ones, so the server is not asked again
  // under this key until the entry expires.
  cache.store(key, record);
  return record;
}

}  // namespace vl::ollama
