/*
 * Holds the state that summary jobs share and passes the jobs to the spawner given at
 * construction. The stop token gates new work: once shutdown sets it, start_job refuses. Held
 * reasons and the templates folder each have their own mutex, and getters return copies, so no
 * caller keeps a reference into guarded data.
 */
#include "summary/summary_service.hpp"

#include "support/debug_quoted.hpp"
#include "support/log.hpp"

namespace vl::summary {

bool is_insight_task(std::string_view task) {
  return task == "question" || task == "email" || task == "action-items";
}

std::string insight_key(std::string_view meeting_id, std::string_view task) {
  // The line feed keeps task and meeting apart: "email" for meeting "m1" gives "email\nm1", so one
  // meeting can have a separate entry per task.
  return std::string(task) + "\n" + std::string(meeting_id);
}

SummaryService::SummaryService(Spawner spawn_job) : spawn_job_(std::move(spawn_job)) {}

bool SummaryService::start_job(std::function<void()> job) {
  // An empty std::function would throw when called, so a missing spawner counts as a refusal.
  if (stopping() || !spawn_job_) return false;
  return spawn_job_(std::move(job));
}

void SummaryService::hold(const std::string& meeting_id, std::string reason) {
  // A second hold for the same meeting replaces the earlier reason.
  std::lock_guard lock(held_mutex_);
  held_[meeting_id] = std::move(reason);
}

void SummaryService::release(const std::string& meeting_id) {
  std::lock_guard lock(held_mutex_);
  held_.erase(meeting_id);
}

std::optional<std::string> SummaryService::held(const std::string& meeting_id) const {
  std::lock_guard lock(held_mutex_);
  const auto found = held_.find(meeting_id);
  if (found == held_.end()) return std::nullopt;
  return found->second;
}

void SummaryService::set_bundled_templates_dir(const std::filesystem::path& path) {
  log::info("app_lib::summary::templates::loader", "Bundled templates directory set to: {}",
            debug_quoted(path.string()));
  std::lock_guard lock(templates_mutex_);
  templates_dir_ = path;
}

std::optional<std::filesystem::path> SummaryService::bundled_templates_dir() const {
  std::lock_guard lock(templates_mutex_);
  return templates_dir_;
}

void SummaryService::shutdown() {
  if (stopping()) return;
  log::info("app_lib::summary::service", "Stopping summary generation");
  // The token is set before the registries close, so start_job already refuses while they are
  // closing.
  stop_.cancel();
  registry_.close();
  insights_.close();
}

}  // namespace vl::summary
