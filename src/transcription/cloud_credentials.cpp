#include "transcription/cloud_credentials.hpp"

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::audio::transcription::cloud_credentials";
// The service's API host; the same host its REST bases use.
constexpr std::string_view kApiHost = "api.vantiro.app";
constexpr std::string_view kInferencePath = "/v4/inference/v1";

}  // namespace

bool is_vantiro_inference_endpoint(std::string_view endpoint) {
  auto parsed = url::parse(text::trim(endpoint));
  if (!parsed) return false;
  if (parsed->scheme != "https" || parsed->host != kApiHost || parsed->port != 443) return false;
  std::string_view path = parsed->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == kInferencePath;
}

void resolve_cloud_credentials(database::CustomTranscriptConfig& config, shell::App& app,
                               const AccountAuthResolver& resolve) {
  if (!is_vantiro_inference_endpoint(config.endpoint)) return;
  auto auth = resolve ? resolve(app) : std::nullopt;
  if (!auth) {
    config.api_key.reset();
    config.extra_headers.reset();
    log::warn(kTarget, "vantiro cloud endpoint configured but no account connected; request will 401");
    return;
  }
  config.api_key = std::move(auth->api_key);
  config.extra_headers = std::move(auth->headers);
  log::info(kTarget, "Resolved current vantiro cloud credentials");
}

}  // namespace vl::transcription
