#pragma once
// The connected scheduling-service account, the desktop refresh token and the auto-start choice,
// kept in the store file "vantiro_credentials.json" in the application data folder. The API key
// and the refresh token are stored protected (support/secrets.hpp); values written in the clear by
// earlier versions are still read. Nothing is cached: every call opens the shared store, and a
// call that changes it saves before returning. When a save fails the store in memory is put back
// as it was, so it never holds what the file does not. Safe from any thread (the store facility
// serialises each step; a call that sets several keys is not atomic as a whole). Never logs a
// secret.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vl {
class StoreFiles;
}
namespace vl::secrets {
class KeyStore;
}
namespace vl::shell {
class App;
}

namespace vl::vantiro {

inline constexpr const char* kCredentialsStore = "vantiro_credentials.json";
inline constexpr const char* kUserIdHeader = "x-vantiro-api-user-id";

struct VantiroCredentials {
  std::string api_key;
  std::string user_id;
  std::optional<std::string> user_email;
  std::optional<std::string> user_name;

  bool operator==(const VantiroCredentials&) const = default;
};

// The API key and the header map (x-vantiro-api-user-id → user id) that requests to the service's
// inference endpoint carry.
struct AccountAuth {
  std::string api_key;
  std::map<std::string, std::string> headers;
};

// Where the store lives and what protects its secrets. `keys` may be null: secrets then cannot be
// saved (the save fails rather than write them in the clear), and protected ones cannot be read.
struct CredentialStore {
  StoreFiles& stores;
  secrets::KeyStore* keys;
  std::filesystem::path path;
};

// The program's store: the App's StoreFiles and KeyStore, and the file in the application data
// folder. Fails with "Failed to open credential store: {error}" when either is missing.
Result<CredentialStore> credential_store(shell::App& app);

// The account, or none when api_key or user_id is missing or not a string (empty strings count).
// Fails when the store cannot be opened or the stored key cannot be unprotected.
Result<std::optional<VantiroCredentials>> load_credentials(const CredentialStore& store);
// Writes api_key (protected) and user_id, and user_email and user_name only when the account has
// them (a missing one keeps the stored value). Logs "vantiro credentials saved successfully".
Status save_credentials(const CredentialStore& store, const VantiroCredentials& credentials);
// Removes the account and the refresh token; auto_start_enabled stays. Logs
// "vantiro credentials cleared".
Status clear_credentials(const CredentialStore& store);

// The stored choice; true when it was never set or is not a boolean.
Result<bool> get_auto_start(const CredentialStore& store);
// Reads every key of the file once without revealing a secret, so that a damaged file or value is
// set aside by its store.
void check_credential_file(const CredentialStore& store);
Status set_auto_start(const CredentialStore& store, bool enabled);

// The stored token when it is a non-empty string that can be read; none otherwise, also when the
// store cannot be opened. Never fails and never logs.
std::optional<std::string> load_desktop_refresh_token(const CredentialStore& store);
Status save_desktop_refresh_token(const CredentialStore& store, const std::string& token);
Status clear_desktop_refresh_token(const CredentialStore& store);

// The account's key and user-id header, or none when no account is connected or it cannot be
// read (the error is dropped).
std::optional<AccountAuth> resolve_account_auth(const CredentialStore& store);

// The same operations on the program's store (credential_store(app)).
Result<std::optional<VantiroCredentials>> load_credentials(shell::App& app);
Status save_credentials(shell::App& app, const VantiroCredentials& credentials);
Status clear_credentials(shell::App& app);
Result<bool> get_auto_start(shell::App& app);
Status set_auto_start(shell::App& app, bool enabled);
std::optional<std::string> load_desktop_refresh_token(shell::App& app);
Status save_desktop_refresh_token(shell::App& app, const std::string& token);
Status clear_desktop_refresh_token(shell::App& app);
std::optional<AccountAuth> resolve_account_auth(shell::App& app);

}  // namespace vl::vantiro
