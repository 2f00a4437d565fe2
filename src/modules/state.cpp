/*
 * Builds the badge JSON and carries out the changes to the shared module state that need more than
 * one plain store. Each badge setter compares and assigns inside a single write on the lock, so
 * its answer belongs to exactly that write and tells the caller whether there is anything to emit.
 */
#include "modules/state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace vl::modules {
namespace {

template <typename J>
J tri_state_json(const TriState& value) {
  // The test is whether a value is held, not what it is: a known false stays false and an unset
  // one becomes null.
  return value ? J(*value) : J(nullptr);
}

template <typename J>
J badges_as(const BadgeRecord& b) {
  J out = J::object();
  out["inbox"] = b.inbox;
  out["chat"] = b.chat;
  out["inboxAvailable"] = tri_state_json<J>(b.inboxAvailable);
  out["chatAvailable"] = tri_state_json<J>(b.chatAvailable);
  out["timeAvailable"] = tri_state_json<J>(b.timeAvailable);
  out["calendarAvailable"] = tri_state_json<J>(b.calendarAvailable);
  out["needsWebLogin"] = b.needsWebLogin;
  return out;
}

template <typename T>
bool exchange_if_different(T& field, T value) {
  if (field == value) return false;
  field = std::move(value);
  return true;
}

}  // namespace

nlohmann::json badges_json(const BadgeRecord& b) { return badges_as<nlohmann::json>(b); }
nlohmann::ordered_json badges_ordered_json(const BadgeRecord& b) { return badges_as<nlohmann::ordered_json>(b); }

BadgeRecord ModuleState::badge_snapshot() const { return badges.get(); }

bool ModuleState::set_chat_unread(std::uint32_t count) {
  return badges.write([&](BadgeRecord& b) { return exchange_if_different(b.chat, count); });
}

bool ModuleState::set_needs_web_login() {
  return badges.write([](BadgeRecord& b) { return exchange_if_different(b.needsWebLogin, true); });
}

bool ModuleState::clear_needs_web_login() {
  return badges.write([](BadgeRecord& b) { return exchange_if_different(b.needsWebLogin, false); });
}

bool ModuleState::note_notification(const std::string& key, rt::Clock::TimePoint now) {
  return recent_notifications.write([&](auto& entries) {
    // Expiry comes before the look-up. A key shown at 0 s is refused at 6 s, and since the refusal
    // does not renew its time, it is accepted again at 10 s.
    std::erase_if(entries, [&](const auto& entry) { return now - entry.second >= std::chrono::seconds(10); });
    const bool seen = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (seen) return false;
    entries.emplace_back(key, now);
    return true;
  });
}

void ModuleState::reset_for_sign_out() {
  ready.set({});
  visible.set(std::nullopt);
  badges.set(BadgeRecord{});
  waiting_for_login.set({});
  proxy_failures.set({});
  web_session = false;
  apps_reported = false;
  auto_sign_in_attempted = false;
}

bool wait_for_web_session(const ModuleState& state, rt::Clock& clock, std::chrono::milliseconds limit,
                          const rt::CancelToken* cancel) {
  const auto start = clock.now();
  while (!state.web_session) {
    // The flag is looked at before the limit, and the limit only between sleeps: 500 ms ends at
    // about 600 ms. True does not prove a session, so a caller that needs one reads the flag
    // again.
    if (clock.now() - start >= limit) return true;
    if (!clock.sleep_for(std::chrono::milliseconds(200), cancel)) return false;
  }
  return true;
}

}  // namespace vl::modules
