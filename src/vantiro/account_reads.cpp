/*
 * Answers from the credential store whether an account is connected, with its names or as a plain
 * yes or no. The App overloads look up the registered parts and pass them to the overloads that
 * read.
 */
#include "vantiro/account_reads.hpp"

#include "shell/app.hpp"

namespace vl::vantiro {

Result<VantiroStatus> account_status(AccountLock& lock, const CredentialStore& store) {
  // The lambda limits the lock to the read; the answer is built after its release.
  Result<std::optional<VantiroCredentials>> stored = [&] {
    auto held = lock.lock();
    return load_credentials(store);
  }();
  if (!stored) return stored.error();
  if (!*stored) return VantiroStatus{};
  return VantiroStatus{true, (*stored)->user_email, (*stored)->user_name, std::nullopt};
}

Result<VantiroStatus> account_status(shell::App& app) {
  auto lock = app.try_state<AccountLock>();
  if (!lock) return fail("The vantiro account services are not registered");
  auto store = credential_store(app);
  if (!store) return store.error();
  return account_status(*lock, *store);
}

bool account_connected(const CredentialStore& store) {
  auto stored = load_credentials(store);
  return stored && stored->has_value();
}

bool account_connected(shell::App& app) {
  auto store = credential_store(app);
  return store && account_connected(*store);
}

}  // namespace vl::vantiro
