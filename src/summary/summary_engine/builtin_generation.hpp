#pragma once
// Generation with a built-in GGUF model: the catalogue entry, the checked model file, the chat
// template, the runner (started on first use and kept for the next generation) and one exchange
// with it. BuiltinRuntime holds the one runner manager of the program and the validated model
// paths; the composition root builds it once and connects it to the summary tasks and the exit.
// Every member is safe from any thread; generate() blocks until the reply (run it on model work).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_group.hpp"
#include "summary/summary_engine/sidecar_manager.hpp"
#include "support/result.hpp"

namespace vl::summary {

// The prompt in the model's chat format: "gemma4" or "gemma3"; else "Unknown template: {}".
Result<std::string> apply_chat_template(std::string_view template_name, std::string_view system_prompt,
                                        std::string_view user_prompt);

// <app data>/models/summary/<the entry's file>; "Unknown model: {}" for a name not in the catalogue.
Result<std::filesystem::path> builtin_model_path(const std::filesystem::path& app_data_dir, std::string_view model_name);

class BuiltinRuntime {
 public:
  using ManagerFactory = std::function<Result<std::shared_ptr<SidecarManager>>()>;

  // `make_manager` builds the runner manager when none is held (default: make_sidecar_manager).
  explicit BuiltinRuntime(ManagerFactory make_manager = {}, rt::Clock& clock = rt::default_clock());
  // stop().
  ~BuiltinRuntime();
  BuiltinRuntime(const BuiltinRuntime&) = delete;
  BuiltinRuntime& operator=(const BuiltinRuntime&) = delete;

  // One completion, cleaned of the model's reasoning text. The token is observed before anything
  // is done, after the runner start, while waiting for the reply (the runner is then stopped) and
  // after the reply. Errors are the texts the user reads ("Model file not found: ...", "Generation
  // cancelled by user", "Sidecar error: ...", ...).
  Result<std::string> generate(const std::filesystem::path& app_data_dir, const std::string& model_name,
                               const std::string& system_prompt, const std::string& user_prompt,
                               const std::optional<rt::CancelToken>& token);

  // The model's file after its checks (exists, at least 1 MiB and 90 % of the catalogue size, a GGUF
  // header); remembered until the file disappears or the runner crashes on it.
  Result<std::filesystem::path> validated_model_path(const std::filesystem::path& app_data_dir,
                                                     const std::string& model_name);

  // The held manager, made when there is none.
  Result<std::shared_ptr<SidecarManager>> manager();
  // The held manager, or null.
  std::shared_ptr<SidecarManager> held_manager() const;

  // Takes the manager out of use; its runner stops on a thread of this runtime once the exchanges
  // in flight are done (at most 600 s). Returns at once. The next generation makes a new manager.
  void detach_manager();
  // Takes the manager out and stops its runner now (the exit). Returns once it is stopped.
  void force_shutdown();
  // force_shutdown(), ends the waits of detached managers early and joins their threads. After it
  // no manager is made any more.
  void stop();

  // How long a reply may take (900 s).
  void set_reply_timeout(rt::Clock::Duration timeout) { reply_timeout_ = timeout; }

 private:
  std::optional<std::filesystem::path> cached_path(const std::string& model_name) const;

  ManagerFactory make_manager_;
  rt::Clock::Duration reply_timeout_ = std::chrono::seconds(900);
  mutable std::mutex slot_mutex_;
  std::shared_ptr<SidecarManager> slot_;
  bool stopped_ = false;
  mutable std::shared_mutex cache_mutex_;
  std::map<std::string, std::filesystem::path> model_paths_;
  rt::CancelToken stopping_;
  rt::ThreadGroup retiring_;
};

}  // namespace vl::summary
