#pragma once
// Credentials of the scheduling service's own inference endpoint: a custom transcription endpoint
// that points there is sent with the signed-in account's key and headers instead of the stored
// ones. The account subsystem connects the resolver; until it does, no account is connected.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "database/repositories/endpoint_config.hpp"

namespace vl::shell {
class App;
}

namespace vl::transcription {

struct AccountAuth {
  std::string api_key;
  std::map<std::string, std::string> headers;  // holds x-vantiro-api-user-id
};

// The signed-in account's key and header map; none when no account is connected.
using AccountAuthResolver = std::function<std::optional<AccountAuth>(shell::App& app)>;

// True for the scheme, host and port of the scheduling service's API origin (by default https on the API host, port
// absent or 443) and the path /v4/inference/v1 with any trailing "/" (surrounding white space,
// case of scheme and host, query and fragment do not matter). False for text that is no URL.
bool is_vantiro_inference_endpoint(std::string_view endpoint);

// For that endpoint: replaces api_key and extra_headers with the account's from `resolve`, or
// clears both (with a warning) when no account is connected (also when `resolve` is empty). Any
// other endpoint is left as it is. Never fails.
void resolve_cloud_credentials(database::CustomTranscriptConfig& config, shell::App& app,
                               const AccountAuthResolver& resolve);

}  // namespace vl::transcription
