#pragma once
// The one state of the embedded modules, owned by the composition root. Each part has its own
// lock, taken alone and never across a web-view request, an event or a wait.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modules/catalogue.hpp"
#include "runtime/clock.hpp"
#include "runtime/locked.hpp"

namespace vl::modules {

// Unknown, false or true.
using TriState = std::optional<bool>;

struct BadgeRecord {
  std::uint32_t inbox = 0;
  std::uint32_t chat = 0;
  TriState inboxAvailable;
  TriState chatAvailable;
  TriState timeAvailable;
  TriState calendarAvailable;
  bool needsWebLogin = false;
  bool operator==(const BadgeRecord&) const = default;
};

// {"inbox","chat","inboxAvailable","chatAvailable","timeAvailable","calendarAvailable",
// "needsWebLogin"}, unknown as null. A plain json object sorts its keys; what the interface
// receives (the event and the command's result) is the ordered one, keys in this order.
nlohmann::json badges_json(const BadgeRecord& b);
nlohmann::ordered_json badges_ordered_json(const BadgeRecord& b);

struct ModuleState {
  rt::Locked<std::set<Module>> ready;
  rt::Locked<std::optional<Module>> visible;
  rt::Locked<BadgeRecord> badges;
  rt::Locked<std::map<Module, std::string>> pending_pages;
  rt::Locked<std::set<Module>> waiting_for_login;
  rt::Locked<std::map<Module, std::uint32_t>> proxy_failures;
  rt::Locked<std::vector<std::pair<std::string, rt::Clock::TimePoint>>> recent_notifications;
  std::atomic<bool> dark_mode{false};
  std::atomic<bool> web_session{false};
  std::atomic<bool> apps_reported{false};
  std::atomic<bool> auto_sign_in_attempted{false};
  std::atomic<bool> auto_sign_in_running{false};

  BadgeRecord badge_snapshot() const;
  // Each sets one field and answers whether it changed; the caller then emits the badges.
  bool set_chat_unread(std::uint32_t count);
  bool set_needs_web_login();
  bool clear_needs_web_login();
  // Removes the entries shown 10 s or more before `now`; then true (and the key recorded at
  // `now`) when the key is not among the rest.
  bool note_notification(const std::string& key, rt::Clock::TimePoint now);
  // Back to the start values except dark_mode, pending_pages, recent_notifications and
  // auto_sign_in_running.
  void reset_for_sign_out();
};

// Returns when `web_session` is set or `limit` has passed, looking every 200 ms: true then, false
// when `cancel` cut the wait short.
bool wait_for_web_session(const ModuleState& state, rt::Clock& clock, std::chrono::milliseconds limit,
                          const rt::CancelToken* cancel = nullptr);

}  // namespace vl::modules
