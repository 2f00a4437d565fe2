/*
 * Runs the built-in model commands against one ModelManager, reached through the registered
 * ModelManagerState. Commands that list, query or download obtain the manager through ensured;
 * cancel and delete go through present and fail when there is none yet. The recommendation needs
 * no manager, only the machine's memory size. A download reports in two ways: its progress and its
 * outcome go out as events under one name, and the command's own result says whether it succeeded.
 * A cancel reaches a running download through the shared manager, so the final event then comes
 * from the download command and not from the cancel.
 */
#include "app/handlers/builtin_model_commands.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>

#include "builtin_models/manager_state.hpp"
#include "support/log.hpp"

namespace vl::builtin_models {
namespace {

constexpr const char* kTarget = "app_lib::summary::summary_engine::commands";
constexpr const char* kEvent = "builtin-ai-download-progress";
using nlohmann::json;

// Fails when no ModelManagerState is registered, or with whatever error ensure() gives; callers
// pass either on unchanged.
Result<std::shared_ptr<ModelManager>> ensured(CommandContext& context) {
  auto state = context.state<ModelManagerState>();
  if (!state) return state.error();
  return (*state)->ensure();
}

// Cancel and delete never create a manager.
Result<std::shared_ptr<ModelManager>> present(CommandContext& context) {
  auto state = context.state<ModelManagerState>();
  if (!state) return state.error();
  auto manager = (*state)->current();
  if (!manager) return fail("Model manager not initialized");
  return manager;
}

// JSON has no number for infinity or NaN, so a speed computed as 0/0, for example, is sent as
// null. The page must accept null in these fields.
json finite_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

std::uint64_t total_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure, which would become a huge number in the unsigned cast below.
  // Zero stands for an unknown size instead.
  if (pages <= 0 || page <= 0) return 0;
  // Both factors are widened before the multiplication, so it is done in 64 bits even where long
  // has 32. For example, 4194304 pages of 4096 bytes give 17179869184 bytes, which is 16 GiB.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// Has the same keys as a progress event, so a page can read both alike, but sizes and speed are
// set to 0: a page that wants to keep showing the last sizes must remember them itself.
json final_payload(const std::string& model, const char* status, int progress) {
  return json{{"downloaded_mb", 0}, {"model", model}, {"progress", progress},
              {"speed_mbps", 0},    {"status", status}, {"total_mb", 0}};
}

// Carries no size or speed keys, unlike the other payloads, so a reader must not rely on them. It
// is shared by the download and the cancel command, which keeps both "cancelled" events alike.
json cancelled_payload(const std::string& model) { return json{{"model", model}, {"progress", 0}, {"status", "cancelled"}}; }

}  // namespace

json download_progress_payload(const std::string& model, const DownloadProgress& p) {
  return json{{"downloaded_mb", finite_or_null(p.downloaded_mb)},
              {"model", model},
              {"progress", p.progress},
              {"speed_mbps", finite_or_null(p.speed_mbps)},
              {"status", "downloading"},
              {"total_mb", finite_or_null(p.total_mb)}};
}

CommandResult builtin_ai_list_models(CommandContext& context) {
  auto manager = ensured(context);
  if (!manager) return manager.error();
  return infos_to_json((*manager)->list_models());
}

CommandResult builtin_ai_get_model_info(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto manager = ensured(context);
  if (!manager) return manager.error();
  auto info = (*manager)->get_model_info(*name);
  // An unknown name is answered with null and not with an error.
  if (!info) return nlohmann::ordered_json(nullptr);
  return info_to_json(*info);
}

CommandResult builtin_ai_is_model_ready(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto refresh = context.optional_arg<bool>("refresh");
  if (!refresh) return refresh.error();
  auto manager = ensured(context);
  if (!manager) return manager.error();
  const bool rescan = refresh->value_or(false);
  // The scan has to come before get_model_info, or the answer would rest on the status from before
  // the refresh. Without `refresh` the manager's present knowledge is used.
  if (rescan) (*manager)->scan();
  auto info = (*manager)->get_model_info(*name);
  // A name the manager does not know gives false, the same as a model that is known but not
  // available.
  const bool ready = info && info->status.is(BuiltinModelStatus::Kind::available);
  log::info(kTarget, "Model '{}' ready check (refresh={}): {}", *name, rescan, ready);
  return json(ready);
}

CommandResult builtin_ai_get_available_summary_model(CommandContext& context) {
  auto manager = ensured(context);
  if (!manager) return manager.error();
  (*manager)->scan();
  auto chosen = pick_preferred_builtin_model((*manager)->list_models());
  if (chosen) log::info(kTarget, "Available summary model check: Some(\"{}\")", chosen->name);
  else log::info(kTarget, "Available summary model check: None");
  return chosen ? json(chosen->name) : json(nullptr);
}

CommandResult builtin_ai_get_recommended_model(CommandContext&) {
  const std::uint64_t bytes = total_memory_bytes();
  // Shifting by 30 divides by 1073741824 and drops the rest, so 16700000000 bytes are logged as
  // 15. The number is for the log alone; the recommendation is made from the full byte count.
  const std::uint64_t gib = bytes >> 30;
  log::info(kTarget, "System RAM detected: {} GB, Platform: other", gib);
  const std::string model = recommended_builtin_model(bytes);
  log::info(kTarget, "Recommended built-in AI model: {} (macOS=false, {}GB RAM)", model, gib);
  return json(model);
}

CommandResult builtin_ai_download_model(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto manager = ensured(context);
  if (!manager) return manager.error();
  shell::App& app = context.app();
  // The name is copied into the callback, while the App is held by reference and must outlive the
  // download. Each report becomes one event.
  auto done = (*manager)->download_model(*name, [&app, model = *name](const DownloadProgress& p) {
    app.emit(kEvent, download_progress_payload(model, p));
  });
  if (done) {
    app.emit(kEvent, final_payload(*name, "completed", 100));
    return json(nullptr);
  }
  const std::string& text = done.error_text();
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the prefix. An error that merely contains it further on is still reported as "error".
  if (text.rfind(kCancelledPrefix, 0) == 0)
    app.emit(kEvent, cancelled_payload(*name));
  else {
    json payload = final_payload(*name, "error", 0);
    payload["error"] = text;
    app.emit(kEvent, payload);
  }
  // A cancelled download also ends as an error for the caller, although its event says
  // "cancelled".
  return done.error();
}

CommandResult builtin_ai_cancel_download(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto manager = present(context);
  if (!manager) return manager.error();
  // A running download says "cancelled" itself once it has stopped; without one it is said at
  // once, so that a page showing a download that is not running lets it go.
  if (!(*manager)->cancel_download(*name)) context.app().emit(kEvent, cancelled_payload(*name));
  return json(nullptr);
}

CommandResult builtin_ai_delete_model(CommandContext& context) {
  auto name = context.arg<std::string>("modelName");
  if (!name) return name.error();
  auto manager = present(context);
  if (!manager) return manager.error();
  // The manager's refusal goes to the page unchanged, and no event is sent for a delete.
  if (auto deleted = (*manager)->delete_model(*name); !deleted) return deleted.error();
  return json(nullptr);
}

std::span<const std::pair<std::string_view, CommandFn>> builtin_model_commands() {
  static const std::pair<std::string_view, CommandFn> kCommands[] = {
      {"builtin_ai_list_models", builtin_ai_list_models},
      {"builtin_ai_get_model_info", builtin_ai_get_model_info},
      {"builtin_ai_is_model_ready", builtin_ai_is_model_ready},
      {"builtin_ai_get_available_summary_model", builtin_ai_get_available_summary_model},
      {"builtin_ai_get_recommended_model", builtin_ai_get_recommended_model},
      {"builtin_ai_download_model", builtin_ai_download_model},
      {"builtin_ai_cancel_download", builtin_ai_cancel_download},
      {"builtin_ai_delete_model", builtin_ai_delete_model},
  };
  return kCommands;
}

}  // namespace vl::builtin_models
