#pragma once
// The background summary job of one meeting: resolves the provider, summarises the transcript
// under the meeting's cancellation token, takes the summary's first "# " heading as the meeting
// title, stores the result, then extracts the action items. Reports through the meeting's
// `summary_processes` row and the log, and tells the service's `summary_stored` hook at the end.
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "shell/app.hpp"

namespace vl::summary {

class SummaryService;

struct SummaryJob {
  std::string meeting_id;
  std::string text;
  std::string model;       // the provider's name
  std::string model_name;
  std::string custom_prompt;
  std::string template_id;
  std::optional<std::string> language;
};

// Runs one job to its end on the calling thread, under the service's token for the meeting and its
// connections. Every ending is written to the row: 'completed', 'failed' (with the backup
// restored) or 'cancelled' (also when the service stops first).
void run_summary_job(SummaryService& service, shell::App& app, const database::Pool& pool, const SummaryJob& job);

// Logs the failure and ends the row in 'failed' with the backup restored.
void fail_summary_job(const database::Pool& pool, const std::string& meeting_id, const std::string& error);

// The title rule: the summary without everything up to the line feed after its first "#", and
// without the white space that follows (empty when no line feed follows).
std::string strip_title(std::string_view markdown);

}  // namespace vl::summary
