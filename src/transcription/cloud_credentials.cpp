/*
 * Recognises the service's own inference endpoint and swaps the stored credentials in a
 * configuration for the signed-in account's. The address is checked before the resolver is asked,
 * so other endpoints keep their stored key and headers.
 */
#include "transcription/cloud_credentials.hpp"

#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "vantiro/hosts.hpp"

namespace vl::transcription {
namespace {

// It runs as part of the cloud provider, whose target it logs under.
constexpr const char* kTarget = "app_lib::audio::transcription::cloud_provider";
constexpr std::string_view kInferencePath = "/v4/inference/v1";

}  // namespace

bool is_vantiro_inference_endpoint(std::string_view endpoint) {
  auto parsed = url::parse(text::trim(endpoint));
  auto api = url::parse(vantiro::api_origin());
  if (!parsed || !api) return false;
  // Ports are compared with defaults filled in, so an https address with ":443" equals one without
  // a port.
  if (parsed->scheme != api->scheme || parsed->host != api->host || parsed->port != api->port) return false;
  std::string_view path = parsed->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == kInferencePath;
}

void resolve_cloud_credentials(database::CustomTranscriptConfig& config, shell::App& app,
                               const AccountAuthResolver& resolve) {
  if (!is_vantiro_inference_endpoint(config.endpoint)) return;
  auto auth = resolve ? resolve(app) : std::nullopt;
  if (!auth) {
    // The stored values are dropped rather than used as a fallback, so the request goes out
    // without an old key.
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
