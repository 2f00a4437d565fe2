#pragma once
// Protection of secrets at rest (API keys, tokens, signing secrets): AES-256-GCM with a marker
// prefix. The per-user key lives in the Secret Service when one answers, else in a 0600 key
// file in the application data folder. Values written in the clear by earlier versions are still
// read as they are. Thread-safe. Never logs a secret.
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::secrets {

inline constexpr std::string_view kMarker = "vlsec1:";

// True when `stored` carries the protection marker.
bool is_protected(std::string_view stored);

// Returns the protected text ("vlsec1:" + base64 of nonce, cipher text and tag). An empty input
// stays empty.
Result<std::string> protect(std::string_view clear);

// Returns the clear text of a protected value, or the value itself when it is not protected
// (legacy clear text). Fails on a damaged value or when the key is not available.
Result<std::string> unprotect(std::string_view stored);

// Where the key is kept; tests point this at a temporary file and can turn the Secret Service off.
struct KeyStoreOptions {
  std::string key_file;          // empty: <app data dir>/secret.key
  bool use_secret_service = true;
};
void configure(const KeyStoreOptions& options);

}  // namespace vl::secrets
