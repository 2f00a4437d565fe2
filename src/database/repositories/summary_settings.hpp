#pragma once
// The summary language and the custom OpenAI-compatible endpoint record of row '1' of `settings`:
// their upserts, the language read, and the record's stored JSON form (the endpoint's key is
// stored protected inside it). The record itself is read by get_custom_openai_config.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "database/pool.hpp"
#include "database/repositories/endpoint_config.hpp"
#include "support/result.hpp"

namespace vl::database {

// `summaryLanguage` of row '1' exactly as stored; none without a row or for NULL.
Result<std::optional<std::string>> get_summary_language(const Pool& pool);

// Sets only `summaryLanguage` of row '1', unchanged; a missing row is created with provider
// 'openai', model 'gpt-6-luna' and whisperModel 'large-v3'.
Status save_summary_language(const Pool& pool, std::string_view language);

// The record's JSON form: all seven keys in their order, absent values as null, the floats in
// their shortest form (a value that is not finite as null). `apiKey` as the record holds it.
nlohmann::ordered_json custom_openai_config_json(const CustomOpenAIConfig& config);

// Stores the record's JSON form, its key protected, in `customOpenAIConfig` of row '1' and
// changes no other column; a missing row is created with provider 'custom-openai', the record's
// model and whisperModel 'large-v3'. Without a key store a record with a key is not stored.
Status save_custom_openai_config(const Pool& pool, const CustomOpenAIConfig& config);

}  // namespace vl::database
