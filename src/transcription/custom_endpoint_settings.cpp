/*
 * Turns the endpoint fields from the interface into one record, and saves or reads that record.
 * The endpoint is trimmed first, then credentials, model and protocol are filled in, and the URL
 * check runs last on the finished record. A save writes to the database only after that check
 * passes, and the connection test uses the same assembling, so it tries what a save would store.
 */
#include "transcription/custom_endpoint_settings.hpp"

#include <fmt/format.h>

#include "database/state.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "transcription/cloud_provider.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::api::api";

// The argument when it is not blank, kept as given.
std::optional<std::string> unless_blank(const std::optional<std::string>& value) {
  // Trimming serves only the test: "  " gives none, while " key " comes back with its spaces.
  if (!value || text::trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

Result<database::CustomTranscriptConfig> assemble_custom_transcript_config(shell::App& app,
                                                                           const AccountAuthResolver& resolve,
                                                                           const CustomEndpointInput& input) {
  database::CustomTranscriptConfig config;
  config.endpoint = std::string(text::trim(input.endpoint));
  if (is_vantiro_inference_endpoint(config.endpoint)) {
    // An empty resolver counts as no connected account and ends in the same refusal. A key given
    // in the input is not used on this branch.
    auto auth = resolve ? resolve(app) : std::nullopt;
    if (!auth)
      return fail(
          "vantiro cloud requires a connected vantiro account. Connect your API key in Settings → vantiro first.");
    config.api_key = std::move(auth->api_key);
    config.extra_headers = std::move(auth->headers);
  } else {
    config.api_key = unless_blank(input.api_key);
  }
  config.model = unless_blank(input.model);
  // The fallback applies after the blank test, so a missing protocol and "  " both become
  // "openai".
  config.protocol = unless_blank(input.protocol).value_or("openai");
  VL_TRY(validate_endpoint_url(config));
  return config;
}

Status api_save_custom_transcript_config(const database::AppState& state, shell::App& app,
                                         const AccountAuthResolver& resolve, const CustomEndpointInput& input) {
  log::info(kTarget, "api_save_custom_transcript_config called: endpoint='{}', protocol='{}'",
            url::display(input.endpoint), input.protocol.value_or(""));
  auto assembled = assemble_custom_transcript_config(app, resolve, input);
  if (!assembled) return assembled.error();
  const database::CustomTranscriptConfig& config = *assembled;

  // A refused record has already returned above, so it leaves the stored one as it was.
  if (auto saved = database::save_custom_transcript_config(state.db_manager.pool(), config); !saved) {
    log::error(kTarget, "❌ Failed to save custom transcript config: {}", saved.error_text());
    return fail(fmt::format("Failed to save custom transcription endpoint: {}", saved.error_text()));
  }
  log::info(kTarget, "✅ Saved custom transcript endpoint: {} ({})", url::display(config.endpoint), config.protocol);
  return ok();
}

Result<std::optional<database::CustomTranscriptConfig>> api_get_custom_transcript_config(
    const database::AppState& state) {
  log::info(kTarget, "api_get_custom_transcript_config called");
  auto stored = database::get_custom_transcript_config(state.db_manager.pool());
  // Only a failed read is an error; a read that finds no record passes through as an empty
  // optional.
  if (!stored) return fail(fmt::format("Failed to get custom transcription endpoint: {}", stored.error_text()));
  return stored;
}

}  // namespace vl::transcription
