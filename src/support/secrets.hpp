#pragma once
// Protection of secrets at rest (API keys, tokens, signing secrets): AES-256-GCM with a marker
// prefix. The per-user key lives in the Secret Service when one answers, else in a 0600 key
// file in the application data folder. Values written in the clear by earlier versions are still
// read as they are. Thread-safe. Never logs a secret.
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl {
class DamagedFiles;
}

namespace vl::secrets {

inline constexpr std::string_view kMarker = "vlsec1:";

// True when `stored` carries the protection marker.
bool is_protected(std::string_view stored);

// Where the key is kept; tests point this at a temporary file and can turn the Secret Service off.
// The Secret Service is asked only when a session bus is configured, and is given up on after
// `secret_service_timeout_ms`. A key file is created 0600 (missing folders 0700) and never
// replaced; one of another user is refused, one that others may read is restricted to its owner.
// When both stores hold a key, new values use the Secret Service's and values of either stay
// readable.
// A key file of this user that holds no key (the wrong size, not a file) is set aside as
// "secret.key.damaged-<time>", reported to `damaged`, and a new key is made: values the old key
// protected can no longer be unprotected.
struct KeyStoreOptions {
  std::string key_file{};        // empty: <app data dir>/secret.key
  bool use_secret_service = true;
  int secret_service_timeout_ms = 3000;
  std::shared_ptr<DamagedFiles> damaged{};
};

// The key of this user, loaded on first use, and the values it protects. The assembly builds one
// and registers it with the App. Every member is safe from any thread.
class KeyStore {
 public:
  explicit KeyStore(KeyStoreOptions options = {});
  // Cancels Secret Service calls given up on and waits for them.
  ~KeyStore();
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Returns the protected text ("vlsec1:" + base64 of nonce, cipher text and tag). An empty input
  // stays empty.
  Result<std::string> protect(std::string_view clear);

  // Returns the clear text of a protected value, or the value itself when it is not protected
  // (legacy clear text). Fails on a damaged value or when the key is not available.
  Result<std::string> unprotect(std::string_view stored);

  // Loads the key now when a key file exists (at the start), so that a damaged one is set aside
  // before it is used; makes no key.
  Status load();
  // Whether this run set a damaged key file aside and made a new key.
  bool replaced_damaged_key() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vl::secrets
