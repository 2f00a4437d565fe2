#pragma once
// The background loop of the module pages: every 2 s it drains the bridge of every module view,
// and on every 15th pass (the first included) it polls the inbox's unread summary, keeps the
// inbox badge and shows notifications for new unread conversations. One loop object, owned by
// the composition root, runs it on a thread of its own until stop().
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "modules/state.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "support/result.hpp"
#include "vantiro/client.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/search.hpp"

namespace vl::modules {

inline constexpr std::chrono::seconds kBridgePassInterval{2};
inline constexpr std::uint32_t kInboxPollEvery = 15;  // passes

// Held by the loop alone.
struct InboxWatch {
  bool primed = false;  // a poll succeeded since the account was last found missing
  std::uint32_t lastTotal = 0;
  std::set<std::string> seenKeys;  // conversation_key of the unread conversations already known
};

struct InboxUnreadSummary {
  std::uint32_t total = 0;
  std::vector<std::string> availableSources;
  static Result<InboxUnreadSummary> from_json(const nlohmann::json& value);
};

// "source:id:lastMessageAt" (the time empty when absent): a newer message gives a new key.
std::string conversation_key(const vantiro::ConversationHit& c);
// The display name of a message channel; an unknown source as it stands.
std::string channel_label(std::string_view source);
// The words joined by single blanks; over 140 characters, the first 139 and "…".
std::string message_preview(std::string_view text);

// The unread conversations not in `seen` whose last message is not outbound, in the service's
// order. Blocks on the network.
Result<std::vector<vantiro::ConversationHit>> fetch_unread_conversations(const vantiro::VantiroClient& client,
                                                                         const std::set<std::string>& seen);

// What the inbox poll reaches; the composition root fills it.
struct InboxServices {
  ModuleState& state;
  // The stored account; none when nobody is signed in.
  std::function<Result<std::optional<vantiro::VantiroCredentials>>()> load_account;
  // Sends the badge record (emit_module_badges); called with no lock held.
  std::function<void()> emit_badges;
  // ModuleBridge::show_bridge_notification.
  std::function<void(const std::string& title, const std::string& body)> notify;
};

// Stores the inbox count and, until the web application has reported its apps, the inbox's
// availability (true when a source is connected); emits the badges when either changed.
void set_inbox_unread(const InboxServices& services, std::uint32_t total,
                      const std::vector<std::string>& availableSources);

// One inbox poll (blocks on the network; `cancel` ends its requests early). Failures are logged
// and leave the watch and the badges as they were.
void poll_inbox_unread(const InboxServices& services, InboxWatch& watch, const rt::CancelToken& cancel = {});

class ModuleBridgeLoop {
 public:
  // `drain_all` drains every module view (ModuleBridge::drain_all_bridges).
  ModuleBridgeLoop(InboxServices inbox, std::function<void()> drain_all, rt::Clock& clock);
  // stop().
  ~ModuleBridgeLoop();
  ModuleBridgeLoop(const ModuleBridgeLoop&) = delete;
  ModuleBridgeLoop& operator=(const ModuleBridgeLoop&) = delete;

  // Starts the loop once; the first pass runs at once. Later calls do nothing.
  void start();
  // Ends a poll in flight, stops the loop and joins its thread. Idempotent.
  void stop();

  // Passes finished so far.
  std::uint32_t passes() const { return passes_; }

 private:
  // The loop body: passes until stop().
  void run_module_bridge_loop(std::stop_token stop);

  InboxServices inbox_;
  std::function<void()> drain_all_;
  rt::Clock& clock_;
  rt::CancelToken cancel_;
  std::atomic<std::uint32_t> passes_{0};
  std::atomic<bool> started_{false};
  rt::ThreadGroup threads_;
};

}  // namespace vl::modules
