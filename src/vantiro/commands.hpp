#pragma once
// The account operations of the scheduling-service commands. The composition root makes one
// AccountLock and one SchedulerSlot and registers both with the App; the operations find them
// there. Each blocks the calling thread across its request: run it away from the threads that
// answer commands.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "support/result.hpp"
#include "vantiro/client.hpp"
#include "vantiro/credentials.hpp"

namespace vl::shell {
class App;
}

namespace vl::vantiro {

class SchedulerSlot;

// Lets one account operation (connect, status, disconnect) run at a time; always taken before
// the scheduler slot's mutex.
class AccountLock {
 public:
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

 private:
  std::mutex mutex_;
};

// The connection state the account commands answer, keys in this order, absent as null.
struct VantiroStatus {
  bool connected = false;
  std::optional<std::string> userEmail;
  std::optional<std::string> userName;
  std::optional<std::string> error;

  nlohmann::ordered_json to_json() const;
  bool operator==(const VantiroStatus&) const = default;
};

// What validate_api_key works with.
struct AccountContext {
  AccountLock& account_lock;
  SchedulerSlot& scheduler;
  CredentialStore store;
  std::chrono::milliseconds timeout = kRequestTimeout;
  // Polled during the request to the service; true ends it.
  std::function<bool()> cancelled = {};
};

// Asks /user/me whom `api_key` belongs to, stops the running meeting scheduler and stores the
// account (key as given, the user's id, e-mail and display name). Holds the account lock
// throughout. A refused key, an unreadable answer or one without an id leave the scheduler and
// the stored account as they were; once the answer is read the scheduler stays stopped, even
// when saving fails (that error is returned as the store gives it).
Result<VantiroStatus> validate_api_key(const AccountContext& context, const std::string& api_key);
// The same with the App's registered lock, slot and credential store.
Result<VantiroStatus> validate_api_key(shell::App& app, const std::string& api_key);

}  // namespace vl::vantiro
