#include "transcription/connection_check.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>

#include "support/http_client.hpp"
#include "support/server_reply.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "transcription/cloud_provider.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::api::api";
constexpr std::size_t kClipSamples = 16'000;

// The HTTP status at the start of "HTTP 401 Unauthorized from ...", or 0.
int status_of(std::string_view cause) {
  if (!cause.starts_with("HTTP ")) return 0;
  cause.remove_prefix(5);
  int code = 0;
  std::from_chars(cause.data(), cause.data() + cause.size(), code);
  return code;
}

// The server's own message in "HTTP 501 Not Implemented from <address>: <body>", if it gave one.
std::optional<std::string> server_said(std::string_view cause) {
  const auto from = cause.find(" from ");
  if (from == std::string_view::npos) return std::nullopt;
  const auto colon = cause.find(": ", from);
  if (colon == std::string_view::npos) return std::nullopt;
  return http::server_message(cause.substr(colon + 2));
}

// What a failed exchange means for the person who typed the fields; a service on this computer
// is never said to need the internet connection.
std::string plain_words(std::string_view cause, bool on_this_computer, bool keyed) {
  if (const int status = status_of(cause); status != 0) {
    const std::string shown = http::status_text(status);
    // A server that names its own problem (a model without audio input, say) is quoted: that
    // sentence tells the person more than any guess of ours.
    if (status >= 500)
      if (auto said = server_said(cause))
        return fmt::format("The service could not transcribe the test recording ({}): {}", shown, *said);
    // Without a key there was none to refuse: the service wants one.
    if ((status == 401 || status == 403) && !keyed)
      return fmt::format("The service asks for an API key ({}). Enter the key it gave you.", shown);
    if (status == 401 || status == 403)
      return fmt::format("The service refused the API key ({}). Check the key.", shown);
    if (status == 404 || status == 405)
      return fmt::format(
          "The service has no transcription interface at this address ({}). Check the address and the request "
          "style.",
          shown);
    if (status == 429)
      return fmt::format("The service is busy or the account's limit is reached ({}). Try again later.", shown);
    if (status >= 500) return fmt::format("The service had a problem of its own ({}). Try again later.", shown);
    return fmt::format("The service turned the test recording down ({}). Check the model name and the request style.",
                       shown);
  }
  if (cause.starts_with("Request failed: ")) {
    if (cause.find("header") != std::string_view::npos) return "The API key holds characters a request cannot carry.";
    const bool late = cause.find("timed out") != std::string_view::npos;
    if (on_this_computer)
      return late ? "The service on this computer did not answer in time. Check that it is running and not overloaded."
                  : "No service answered at this address on this computer. Check that the service is running, and "
                    "its port in the address.";
    return late ? "The service did not answer in time. Check the address and the internet connection."
                : "The service could not be reached at this address. Check the address and the internet connection.";
  }
  return "The service answered, but not as a transcription service does. Check the address and the request style.";
}

// The provider's own message follows its kind's prefix; it is logged there without the key.
std::string_view cause_of(std::string_view message) {
  const auto colon = message.find(": ");
  return colon == std::string_view::npos ? message : message.substr(colon + 2);
}

}  // namespace

std::vector<float> connection_check_clip() {
  std::vector<float> clip(kClipSamples);
  for (std::size_t i = 0; i < clip.size(); ++i)
    clip[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16'000.0));
  return clip;
}

Result<CheckedAddress> test_custom_transcript_connection(shell::App& app, const AccountAuthResolver& resolve,
                                                         const CustomEndpointInput& input,
                                                         std::chrono::milliseconds limit) {
  log::info(kTarget, "api_test_custom_transcript_connection called: endpoint='{}', protocol='{}'",
            url::display(input.endpoint), input.protocol.value_or(""));
  auto config = assemble_custom_transcript_config(app, resolve, input);
  if (!config) return config.error();
  CheckedAddress checked;
  if (config->protocol == "deepgram") {
    checked = {url::display(config->endpoint), "listen"};
  } else {
    const bool inference = CustomTranscriptionProvider::is_inference_form(config->endpoint);
    checked = {url::display(CustomTranscriptionProvider::openai_style_url(config->endpoint)),
               inference ? "inference" : "transcriptions"};
  }
  const auto parsed = url::parse_http(text::trim(config->endpoint));
  const bool on_this_computer = parsed && url::is_loopback(*parsed);
  // A speech server's bare address (no path) may answer only at its own /inference.
  const bool bare = config->protocol != "deepgram" && parsed && (parsed->path.empty() || parsed->path == "/") &&
                    parsed->query.empty();
  const bool keyed = config->api_key && !text::trim(*config->api_key).empty();
  database::CustomTranscriptConfig inference_config = *config;
  CustomTranscriptionProvider provider(std::move(*config), limit);
  auto answer = provider.transcribe(connection_check_clip(), std::nullopt);
  if (!answer && bare && status_of(cause_of(answer.error_text())) == 404) {
    inference_config.endpoint = http::endpoint_with_path(text::trim(inference_config.endpoint), "/inference");
    CustomTranscriptionProvider inference(inference_config, limit);
    if (inference.transcribe(connection_check_clip(), std::nullopt)) {
      log::info(kTarget, "✅ Transcription service answered the connection check at its /inference address");
      checked = {url::display(inference_config.endpoint), "inference", inference_config.endpoint};
      return checked;
    }
  }
  if (!answer) return fail(plain_words(cause_of(answer.error_text()), on_this_computer, keyed));
  log::info(kTarget, "✅ Transcription service answered the connection check at its {} address", checked.form);
  return checked;
}

}  // namespace vl::transcription
