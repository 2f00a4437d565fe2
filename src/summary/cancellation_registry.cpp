/*
 * Keeps at most one entry per meeting id, a cancel token paired with a growing number, behind a
 * single mutex. A run registers, holds on to the returned registration and hands it back to
 * remove() when it ends, while cancel() and close() reach its token through copies taken under the
 * lock. Tokens are set after the lock is released, since a callback that came back into the
 * registry would deadlock on the non-recursive mutex.
 */
#include "summary/cancellation_registry.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace vl::summary {
namespace {
constexpr const char* kTarget = "app_lib::summary::service";
}

struct SummaryCancellationRegistry::Impl {
  std::mutex mutex;
  std::map<std::string, SummaryRegistration, std::less<>> entries;
  // Starts at 1, so a default SummaryRegistration, whose id is 0, matches no entry in remove().
  std::uint64_t next_id = 1;
  bool closed = false;
};

SummaryCancellationRegistry::SummaryCancellationRegistry() : impl_(std::make_unique<Impl>()) {}

SummaryCancellationRegistry::~SummaryCancellationRegistry() = default;

SummaryRegistration SummaryCancellationRegistry::register_meeting(std::string_view meeting_id) {
  auto& s = *impl_;
  SummaryRegistration registration;
  bool closed = false;
  {
    std::lock_guard lock(s.mutex);
    registration.id = s.next_id++;
    // Read under the same lock as the insert: a registration is either in the map when close()
    // gathers the tokens, or sees the flag and sets its own token below.
    closed = s.closed;
    s.entries.insert_or_assign(std::string(meeting_id), registration);
  }
  log::info(kTarget, "Registered cancellation token for meeting: {}", meeting_id);
  if (closed) registration.token.cancel();
  return registration;
}

bool SummaryCancellationRegistry::remove(std::string_view meeting_id, const SummaryRegistration& registration) {
  auto& s = *impl_;
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(meeting_id);
  // Registering one meeting twice gives, say, ids 1 and 2 and leaves 2 in the map; the first run's
  // remove() then returns false and the second stays cancellable.
  if (it == s.entries.end() || it->second.id != registration.id) return false;
  s.entries.erase(it);
  log::info(kTarget, "Cleaned up cancellation token for meeting: {}", meeting_id);
  return true;
}

bool SummaryCancellationRegistry::cancel(std::string_view meeting_id) {
  auto& s = *impl_;
  std::optional<rt::CancelToken> token;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.entries.find(meeting_id);
    // The copy stays usable even when remove() erases the entry before the token is set below.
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

void SummaryCancellationRegistry::close() {
  auto& s = *impl_;
  std::vector<rt::CancelToken> tokens;
  {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    for (const auto& [id, registration] : s.entries) tokens.push_back(registration.token);
  }
  for (auto& token : tokens) token.cancel();
}

}  // namespace vl::summary
