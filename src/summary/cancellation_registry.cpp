#include "summary/cancellation_registry.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/log.hpp"

namespace vl::summary {
namespace {
constexpr const char* kTarget = "app_lib::summary::service";
}

struct SummaryCancellationRegistry::Impl {
  std::mutex mutex;
  std::map<std::string, SummaryRegistration, std::less<>> entries;
  std::uint64_t next_id = 1;
};

SummaryCancellationRegistry& SummaryCancellationRegistry::instance() {
  static SummaryCancellationRegistry registry;
  return registry;
}

SummaryCancellationRegistry::Impl& SummaryCancellationRegistry::impl() {
  static Impl state;
  return state;
}

SummaryRegistration SummaryCancellationRegistry::register_meeting(std::string_view meeting_id) {
  auto& s = impl();
  std::lock_guard lock(s.mutex);
  SummaryRegistration registration{rt::CancelToken(), s.next_id++};
  s.entries.insert_or_assign(std::string(meeting_id), registration);
  log::info(kTarget, "Registered cancellation token for meeting: {}", meeting_id);
  return registration;
}

bool SummaryCancellationRegistry::remove(std::string_view meeting_id, const SummaryRegistration& registration) {
  auto& s = impl();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(meeting_id);
  if (it == s.entries.end() || it->second.id != registration.id) return false;
  s.entries.erase(it);
  log::info(kTarget, "Cleaned up cancellation token for meeting: {}", meeting_id);
  return true;
}

bool SummaryCancellationRegistry::cancel(std::string_view meeting_id) {
  auto& s = impl();
  std::optional<rt::CancelToken> token;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(meeting_id);
    if (it != s.entries.end()) token = it->second.token;
  }
  // Set outside the lock: the token's callbacks run on this thread.
  if (token) {
    log::info(kTarget, "Cancelling summary generation for meeting: {}", meeting_id);
    token->cancel();
    return true;
  }
  log::warn(kTarget, "No active summary generation found for meeting: {}", meeting_id);
  return false;
}

}  // namespace vl::summary
