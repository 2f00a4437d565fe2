/*
 * Reads and changes the account, the refresh token and the auto-start flag in one shared key-value
 * file. Each change follows the same path: open the store, protect the secret if there is one,
 * record the old values in an Undo, edit the keys in memory, then save or roll back. Reads take
 * the typed value and pass secrets through reveal. The overloads taking an App build a
 * CredentialStore from it and forward to the ones that do the work.
 */
#include "vantiro/credentials.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"

namespace vl::vantiro {
namespace {

using nlohmann::json;

constexpr const char* kTarget = "app_lib::vantiro::credentials";
constexpr const char* kApiKey = "api_key";
constexpr const char* kUserId = "user_id";
constexpr const char* kUserEmail = "user_email";
constexpr const char* kUserName = "user_name";
constexpr const char* kRefreshToken = "desktop_refresh_token";
constexpr const char* kAutoStart = "auto_start_enabled";

// The entry for operations that report errors. Refusing an unreadable file here also means no
// later set and save can run on it.
Result<std::shared_ptr<StoreFile>> open_store(const CredentialStore& store) {
  auto opened = store.stores.open(store.path);
  if (!opened) return fail("Failed to open credential store: " + opened.error_text());
  // A file whose text cannot be read is left as it is, and nothing opens it.
  if (auto reason = (*opened)->unreadable())
    return fail(fmt::format("Failed to open credential store: {}: {}", store.path.string(), *reason));
  return opened;
}

// A value of another type reads as missing and stays as it is.
std::optional<std::string> text_of(StoreFile& file, const char* key) {
  return file.read<std::string>(key, vl::json::decode<std::string>);
}

}  // namespace

// Opens the store directly instead of through open_store, so an unreadable file is no early exit
// here. The values are discarded because the typed reads themselves are the purpose.
void check_credential_file(const CredentialStore& store) {
  auto file = store.stores.open(store.path);
  if (!file) return;
  for (const char* key : {kApiKey, kUserId, kUserEmail, kUserName, kRefreshToken}) (void)text_of(**file, key);
  (void)(*file)->read<bool>(kAutoStart, vl::json::decode<bool>);
}

namespace {

// Callers run this before they touch the store, so a missing key store or a failed protection
// leaves both memory and file unchanged.
Result<std::string> protect(const CredentialStore& store, const std::string& clear) {
  if (!store.keys) return fail("no key store is available to protect the secret");
  return store.keys->protect(clear);
}

// A value without the protected form is returned as it stands and needs no key store; only a
// protected one can fail here.
Result<std::string> reveal(const CredentialStore& store, const std::string& stored) {
  if (!secrets::is_protected(stored)) return stored;
  if (!store.keys) return fail("no key store is available to read the secret");
  return store.keys->unprotect(stored);
}

// The values of the keys a change touches, so that a failed save can put them back.
class Undo {
 public:
  // Must be built before the first set or remove, since it copies what the store holds at that
  // moment. A key that is absent is recorded with an empty value.
  Undo(StoreFile& file, std::initializer_list<const char*> keys) : file_(file) {
    for (const char* key : keys) saved_.emplace_back(key, file.get(key));
  }
  // Puts old values back and removes keys that did not exist before. The values are moved out, so
  // it can run only once per Undo.
  void restore() {
    for (auto& [key, value] : saved_) {
      if (value) file_.set(key, std::move(*value));
      else file_.remove(key);
    }
  }

 private:
  // Held by reference: the opened store has to outlive the Undo. Callers ensure this by declaring
  // their shared pointer first.
  StoreFile& file_;
  std::vector<std::pair<std::string, std::optional<json>>> saved_;
};

// The last step of each change. A failed save rolls memory back without saving again, and the
// store's error text is appended to `failure`.
Status save_or_restore(StoreFile& file, Undo& undo, const char* failure) {
  auto saved = file.save();
  if (saved) return ok();
  undo.restore();
  return fail(std::string(failure) + saved.error_text());
}

}  // namespace

// A missing KeyStore is not reported here: its null pointer travels along until protect or reveal
// needs it, so the auto-start setting works without one. The result holds a reference and a raw
// pointer, so both objects must outlive it.
Result<CredentialStore> credential_store(shell::App& app) {
  auto stores = app.try_state<StoreFiles>();
  if (!stores) return fail(std::string("Failed to open credential store: ") + kNoStoreFiles);
  auto dir = paths::app_data_dir();
  if (!dir) return fail("Failed to open credential store: " + dir.error_text());
  return CredentialStore{*stores, app.try_state<secrets::KeyStore>().get(), *dir / kCredentialsStore};
}

Result<std::optional<VantiroCredentials>> load_credentials(const CredentialStore& store) {
  auto file = open_store(store);
  if (!file) return file.error();
  auto key = text_of(**file, kApiKey);
  auto user = text_of(**file, kUserId);
  // Decided before the key is revealed: with no user id the answer is "no account", even if the
  // stored key could not have been unprotected.
  if (!key || !user) return std::optional<VantiroCredentials>();
  auto clear = reveal(store, *key);
  if (!clear) return fail("Failed to read the stored API key: " + clear.error_text());
  return std::optional<VantiroCredentials>(VantiroCredentials{
      std::move(*clear), std::move(*user), text_of(**file, kUserEmail), text_of(**file, kUserName)});
}

// The key is protected before anything is set, so a failure there needs no rollback.
Status save_credentials(const CredentialStore& store, const VantiroCredentials& credentials) {
  auto file = open_store(store);
  if (!file) return file.error();
  auto key = protect(store, credentials.api_key);
  if (!key) return fail("Failed to save credentials: " + key.error_text());
  // Covers all four keys although the e-mail and name may not be set below; restoring an untouched
  // key just writes its own value back.
  Undo undo(**file, {kApiKey, kUserId, kUserEmail, kUserName});
  (*file)->set(kApiKey, std::move(*key));
  (*file)->set(kUserId, credentials.user_id);
  if (credentials.user_email) (*file)->set(kUserEmail, *credentials.user_email);
  if (credentials.user_name) (*file)->set(kUserName, *credentials.user_name);
  VL_TRY(save_or_restore(**file, undo, "Failed to save credentials: "));
  log::info(kTarget, "vantiro credentials saved successfully");
  return ok();
}

// Undo and loop must name the same keys: one that is removed but not recorded would stay lost in
// memory after a failed save.
Status clear_credentials(const CredentialStore& store) {
  auto file = open_store(store);
  if (!file) return file.error();
  Undo undo(**file, {kApiKey, kUserId, kUserEmail, kUserName, kRefreshToken});
  for (const char* key : {kApiKey, kUserId, kUserEmail, kUserName, kRefreshToken}) (*file)->remove(key);
  VL_TRY(save_or_restore(**file, undo, "Failed to clear credentials: "));
  log::info(kTarget, "vantiro credentials cleared");
  return ok();
}

Result<bool> get_auto_start(const CredentialStore& store) {
  auto file = open_store(store);
  if (!file) return file.error();
  // The read gives nothing both for a missing key and for a value that is not a boolean, so the
  // two cases share one default.
  return (*file)->read<bool>(kAutoStart, vl::json::decode<bool>).value_or(true);
}

// The flag is no secret and is stored as a plain boolean, so this works when `keys` is null.
Status set_auto_start(const CredentialStore& store, bool enabled) {
  auto file = open_store(store);
  if (!file) return file.error();
  Undo undo(**file, {kAutoStart});
  (*file)->set(kAutoStart, enabled);
  VL_TRY(save_or_restore(**file, undo, "Failed to save auto-start setting: "));
  log::info(kTarget, "vantiro auto-start setting saved: {}", enabled);
  return ok();
}

// Goes around open_store because no error is reported: each failure ends as none, which callers
// treat as "not signed in".
std::optional<std::string> load_desktop_refresh_token(const CredentialStore& store) {
  auto file = store.stores.open(store.path);
  if (!file) return std::nullopt;
  auto token = text_of(**file, kRefreshToken);
  if (!token || token->empty()) return std::nullopt;
  auto clear = reveal(store, *token);
  // Checked a second time because a protected empty text is itself not empty and passes the first
  // test.
  if (!clear || clear->empty()) return std::nullopt;
  return std::move(clear).value();
}

// Replaces only the token; the account keys are neither recorded nor changed.
Status save_desktop_refresh_token(const CredentialStore& store, const std::string& token) {
  auto file = open_store(store);
  if (!file) return file.error();
  auto stored = protect(store, token);
  if (!stored) return fail("Failed to save credentials: " + stored.error_text());
  Undo undo(**file, {kRefreshToken});
  (*file)->set(kRefreshToken, std::move(*stored));
  return save_or_restore(**file, undo, "Failed to save credentials: ");
}

// If the save fails the token is put back, so a later load still finds it.
Status clear_desktop_refresh_token(const CredentialStore& store) {
  auto file = open_store(store);
  if (!file) return file.error();
  Undo undo(**file, {kRefreshToken});
  (*file)->remove(kRefreshToken);
  return save_or_restore(**file, undo, "Failed to save credentials: ");
}

// Folds two cases into none: the load failed, or it succeeded and found no account. Key and id are
// moved out of the local copy.
std::optional<AccountAuth> resolve_account_auth(const CredentialStore& store) {
  auto account = load_credentials(store);
  if (!account || !*account) return std::nullopt;
  return AccountAuth{std::move((*account)->api_key), {{kUserIdHeader, std::move((*account)->user_id)}}};
}

// This and the following overloads look the store up on each call and keep nothing between calls.
// An error from the lookup is returned before the store file is opened.
Result<std::optional<VantiroCredentials>> load_credentials(shell::App& app) {
  auto store = credential_store(app);
  if (!store) return store.error();
  return load_credentials(*store);
}

Status save_credentials(shell::App& app, const VantiroCredentials& credentials) {
  auto store = credential_store(app);
  if (!store) return store.error();
  return save_credentials(*store, credentials);
}

Status clear_credentials(shell::App& app) {
  auto store = credential_store(app);
  if (!store) return store.error();
  return clear_credentials(*store);
}

Result<bool> get_auto_start(shell::App& app) {
  auto store = credential_store(app);
  if (!store) return store.error();
  return get_auto_start(*store);
}

Status set_auto_start(shell::App& app, bool enabled) {
  auto store = credential_store(app);
  if (!store) return store.error();
  return set_auto_start(*store, enabled);
}

// A failed lookup becomes none here, matching the overload it forwards to, which has no way to
// report an error.
std::optional<std::string> load_desktop_refresh_token(shell::App& app) {
  auto store = credential_store(app);
  if (!store) return std::nullopt;
  return load_desktop_refresh_token(*store);
}

Status save_desktop_refresh_token(shell::App& app, const std::string& token) {
  auto store = credential_store(app);
  if (!store) return store.error();
  return save_desktop_refresh_token(*store, token);
}

Status clear_desktop_refresh_token(shell::App& app) {
  auto store = credential_store(app);
  if (!store) return store.error();
  return clear_desktop_refresh_token(*store);
}

// As with the token, a failed lookup counts as no account.
std::optional<AccountAuth> resolve_account_auth(shell::App& app) {
  auto store = credential_store(app);
  if (!store) return std::nullopt;
  return resolve_account_auth(*store);
}

}  // namespace vl::vantiro
