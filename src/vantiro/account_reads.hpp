#pragma once
// What the interface reads of the connected account: whether one is stored, with its e-mail and
// name, and the auto-start choice. None of these reaches the service; each reads the credential
// store at its call.
#include "support/result.hpp"
#include "vantiro/commands.hpp"
#include "vantiro/credentials.hpp"

namespace vl::shell {
class App;
}

namespace vl::vantiro {

// The stored account read under `lock` (so a connect or disconnect under way is waited for):
// connected with its e-mail and name, or not connected with every other key null. Fails with the
// store's text when it cannot be read.
Result<VantiroStatus> account_status(AccountLock& lock, const CredentialStore& store);
// The same with the App's registered lock and store.
Result<VantiroStatus> account_status(shell::App& app);

// True when an account is stored; false when none is or the store cannot be read. Takes no lock.
bool account_connected(const CredentialStore& store);
bool account_connected(shell::App& app);

}  // namespace vl::vantiro
