#pragma once
// The summary subsystem's running parts: the cancellation tokens of the meetings' summary jobs,
// the services the tasks reach (built-in catalogue and runner, the account), and the executor
// the jobs run on. Built once by the composition root and registered with the App; the commands
// reach it there. Safe from any thread.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel_token.hpp"
#include "summary/cancellation_registry.hpp"
#include "summary/llm_task.hpp"

namespace vl::summary {

// Starts a task away from the threads that answer commands; false when it will not run.
using Spawner = std::function<bool(std::function<void()>)>;

// The insight tasks a page can cancel: "question", "email", "action-items".
bool is_insight_task(std::string_view task);
std::string insight_key(std::string_view meeting_id, std::string_view task);

// A running insight's token, registered for its lifetime: the page's cancel sets it.
class InsightRun {
 public:
  InsightRun(SummaryCancellationRegistry& registry, std::string key)
      : registry_(registry), key_(std::move(key)), registration_(registry_.register_meeting(key_)) {}
  ~InsightRun() { registry_.remove(key_, registration_); }
  InsightRun(const InsightRun&) = delete;
  InsightRun& operator=(const InsightRun&) = delete;
  const rt::CancelToken& token() const { return registration_.token; }

 private:
  SummaryCancellationRegistry& registry_;
  std::string key_;
  SummaryRegistration registration_;
};

class SummaryService {
 public:
  // `spawn_job` runs summary jobs: the executor for long model work, owned by the caller.
  explicit SummaryService(Spawner spawn_job);
  SummaryService(const SummaryService&) = delete;
  SummaryService& operator=(const SummaryService&) = delete;

  // Connected by the root before commands are served; read-only afterwards.
  LlmTaskConnections connections;
  // Told the meeting id once a job has stored its summary and extracted the action items (the
  // webhook dispatch to the auto-send endpoints). Must return at once.
  std::function<void(const std::string& meeting_id)> summary_stored;

  // Runs `job` through the spawner; false once shutdown() has begun or when the spawner refuses.
  bool start_job(std::function<void()> job);

  SummaryCancellationRegistry& registry() { return registry_; }
  // The tokens of running questions, e-mail drafts and action-item searches, under
  // insight_key(meeting, task); the page's cancel sets them.
  SummaryCancellationRegistry& insight_registry() { return insights_; }

  // The resource templates folder: the set-up step records it once; none before.
  void set_bundled_templates_dir(const std::filesystem::path& path);
  std::optional<std::filesystem::path> bundled_templates_dir() const;

  // Set at shutdown(): every model call of this subsystem ends on it, at any point of the call.
  const rt::CancelToken& stop_token() const { return stop_; }
  bool stopping() const { return stop_.is_cancelled(); }

  // A finished summary that could not be written yet (the disk is full): its job keeps it and
  // writes it once it can, and until then the meeting's status tells why.
  void hold(const std::string& meeting_id, std::string reason);
  void release(const std::string& meeting_id);
  std::optional<std::string> held(const std::string& meeting_id) const;

  // Cancels the running and the queued jobs (they end as cancelled) and every other model call of
  // the subsystem; later jobs are refused. The executor's owner joins its threads afterwards.
  // Idempotent.
  void shutdown();

 private:
  Spawner spawn_job_;
  SummaryCancellationRegistry registry_;
  SummaryCancellationRegistry insights_;
  rt::CancelToken stop_;
  mutable std::mutex held_mutex_;
  std::map<std::string, std::string> held_;
  mutable std::mutex templates_mutex_;
  std::optional<std::filesystem::path> templates_dir_;
};

}  // namespace vl::summary
