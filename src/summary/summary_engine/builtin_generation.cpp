/*
 * Produces one completion from a local GGUF model that runs in a helper process. generate()
 * resolves the catalogue entry, has the model file checked, fills the chat template, gets the
 * manager, starts its runner and exchanges one serialized line with it. Two locks split the shared
 * state: cache_mutex_ guards the validated paths, slot_mutex_ the held manager and the stopped
 * flag, and neither is held while a reply is awaited. A manager leaves service by being moved out
 * of the slot under the lock and is shut down after the lock is released.
 */
#include "summary/summary_engine/builtin_generation.hpp"

#include <fmt/format.h>

#include <fstream>
#include <utility>

#include "summary/llm_client_cleanup.hpp"
#include "builtin_models/catalogue.hpp"
#include "summary/summary_engine/sidecar_protocol.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::summary {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "app_lib::summary::summary_engine::client";
constexpr std::uint64_t kMiB = 1024 * 1024;

// One pass from left to right; inserted text is not searched again. `from` must not be empty, or
// `at` would never advance. With "x{p}y", "{p}" and "Q": the hit is at 1, "x" and "Q" are
// appended, `at` becomes 4 and the tail "y" follows.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  return out;
}

// The path as text; what cannot be represented becomes U+FFFD.
std::string path_text(const fs::path& path) { return text::repair_utf8(path.string()); }

}  // namespace

// Both templates end inside an opened model turn, so the completion continues as the answer. The
// gemma4 one also opens and closes a thought channel before it.
Result<std::string> apply_chat_template(std::string_view name, std::string_view system_prompt,
                                        std::string_view user_prompt) {
  std::string_view chosen;
  if (name == "gemma4") {
    chosen = "<|turn>system\n{system_prompt}<turn|>\n<|turn>user\n{user_prompt}<turn|>\n<|turn>model\n"
             "<|channel>thought\n<channel|>";
  } else if (name == "gemma3") {
    chosen = "<start_of_turn>user\n{system_prompt}<end_of_turn>\n<start_of_turn>user\n{user_prompt}<end_of_turn>\n"
             "<start_of_turn>model\n";
  } else {
    return fail(fmt::format("Unknown template: {}", name));
  }
  // The user text goes in last, so a "{system_prompt}" typed by the user stays as it is.
  std::string prompt = replace_all(std::string(chosen), "{system_prompt}", system_prompt);
  return replace_all(std::move(prompt), "{user_prompt}", user_prompt);
}

// Builds the path without touching the disk; validated_model_path() does the file checks.
Result<fs::path> builtin_model_path(const fs::path& app_data_dir, std::string_view model_name) {
  const auto entry = builtin_models::find_builtin_model(std::string(model_name));
  if (!entry) return fail(fmt::format("Unknown model: {}", model_name));
  return app_data_dir / "models" / "summary" / entry->gguf_file;
}

// An empty factory is replaced by the default one, which keeps a reference to `clock`: the clock
// must outlive this object.
BuiltinRuntime::BuiltinRuntime(ManagerFactory make_manager, rt::Clock& clock)
    : make_manager_(make_manager ? std::move(make_manager) : ManagerFactory([&clock] { return make_sidecar_manager(clock); })) {}

BuiltinRuntime::~BuiltinRuntime() { stop(); }

// The caller holds cache_mutex_, shared or exclusive. An entry whose file is gone counts as a miss
// but stays in the map until a later validation overwrites it.
std::optional<fs::path> BuiltinRuntime::cached_path(const std::string& model_name) const {
  const auto it = model_paths_.find(model_name);
  if (it == model_paths_.end()) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(it->second, ec)) return std::nullopt;
  return it->second;
}

// Hits need just the shared lock. A miss takes the exclusive lock and looks again, because another
// thread may have validated the file between the two locks; the checks then run under it, so
// concurrent callers don't repeat them.
Result<fs::path> BuiltinRuntime::validated_model_path(const fs::path& app_data_dir, const std::string& model_name) {
  {
    std::shared_lock read(cache_mutex_);
    if (auto hit = cached_path(model_name)) return *hit;
  }
  std::unique_lock write(cache_mutex_);
  if (auto hit = cached_path(model_name)) return *hit;
  auto path = builtin_model_path(app_data_dir, model_name);
  if (!path) return path.error();
  std::error_code ec;
  if (!fs::exists(*path, ec))
    return fail(fmt::format("Model file not found: {}. Please download the model '{}' first.", path->string(), model_name));
  const auto size = fs::file_size(*path, ec);
  if (ec) return fail(fmt::format("Cannot read model file: {}", path->string()));
  // Whole MiB, rounded down: 1048575 bytes give 0 and are refused as corrupted, 1048576 give 1 and
  // go on to the size check.
  const std::uint64_t mib = size / kMiB;
  if (mib == 0)
    return fail(fmt::format("Model file '{}' appears corrupted (only {} bytes). Please re-download the model.",
                            model_name, size));
  if (const auto entry = builtin_models::find_builtin_model(model_name)) {
    // The product is cut to a whole number: a catalogue size of 1005 gives 904.5, so 904 MiB pass
    // and 903 are refused.
    const auto threshold = static_cast<std::uint64_t>(static_cast<double>(entry->size_mb) * 0.9);
    if (mib < threshold)
      return fail(fmt::format("Model file '{}' appears incomplete ({} MB, expected ~{} MB). The download may have "
                              "been interrupted. Please delete and re-download the model.",
                              model_name, mib, entry->size_mb));
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail(fmt::format("Cannot open model file: {}", path->string()));
  char magic[4];
  if (!in.read(magic, sizeof magic)) return fail("Cannot read model file header");
  const std::string_view header(magic, sizeof magic);
  // Three other four-byte tags pass besides "GGUF", although the error text names GGUF alone.
  if (header != "GGUF" && header != "ggml" && header != "ggjt" && header != "ggla")
    return fail(fmt::format("Model file '{}' is not a valid GGUF model (invalid header). Please delete and "
                            "re-download the model.",
                            model_name));
  // Reached only after all checks, so a failure is not remembered and the next call checks afresh.
  // The assignment also replaces an entry left from a file that had disappeared.
  model_paths_.insert_or_assign(model_name, *path);
  return *path;
}

// The factory runs under slot_mutex_, so callers arriving together share one manager. When it
// fails the slot stays empty and the next call tries again.
Result<std::shared_ptr<SidecarManager>> BuiltinRuntime::manager() {
  std::lock_guard lock(slot_mutex_);
  if (slot_) return slot_;
  if (stopped_) return fail("Built-in AI is shutting down");
  log::info(kTarget, "Initializing sidecar manager");
  auto made = make_manager_();
  if (!made) return made.error();
  slot_ = *made;
  return slot_;
}

// The returned pointer keeps the manager alive even if it is detached right afterwards.
std::shared_ptr<SidecarManager> BuiltinRuntime::held_manager() const {
  std::lock_guard lock(slot_mutex_);
  return slot_;
}

void BuiltinRuntime::detach_manager() {
  std::shared_ptr<SidecarManager> taken;
  {
    std::lock_guard lock(slot_mutex_);
    taken = std::move(slot_);
    slot_.reset();
  }
  if (!taken) return;
  log::info(kTarget, "Detaching sidecar manager for graceful shutdown");
  // The thread gets its own reference to the manager and a copy of the stopping token, with which
  // stop() can cut the wait short.
  const bool started = retiring_.start([taken, stopping = stopping_]() mutable {
    taken->graceful_shutdown(&stopping);
    taken.reset();
  });
  // No thread was started, so the runner is stopped here, on the caller's thread, without waiting
  // for exchanges in flight.
  if (!started) taken->shutdown();
}

// The slot is emptied under the lock but the shutdown runs outside it, so other callers of the
// slot don't wait for the runner to exit.
void BuiltinRuntime::force_shutdown() {
  std::shared_ptr<SidecarManager> taken;
  {
    std::lock_guard lock(slot_mutex_);
    taken = std::move(slot_);
    slot_.reset();
  }
  if (!taken) return;
  log::info(kTarget, "Force shutting down sidecar for app exit");
  taken->shutdown();
}

// The order matters. The flag is set first, so that manager() cannot refill the slot once it is
// emptied; the token is cancelled before the join, which could otherwise last as long as the
// detached managers wait for their exchanges.
void BuiltinRuntime::stop() {
  {
    std::lock_guard lock(slot_mutex_);
    stopped_ = true;
  }
  force_shutdown();
  stopping_.cancel();
  retiring_.stop();
}

Result<std::string> BuiltinRuntime::generate(const fs::path& app_data_dir, const std::string& model_name,
                                             const std::string& system_prompt, const std::string& user_prompt,
                                             const std::optional<rt::CancelToken>& token) {
  const auto cancelled = [&token] { return token && token->is_cancelled(); };
  if (cancelled()) return fail("Generation cancelled before starting");
  log::info(kTarget, "Built-in AI generation request");
  log::info(kTarget, "Model: {}", model_name);
  const auto entry = builtin_models::find_builtin_model(model_name);
  if (!entry) return fail(fmt::format("Unknown model: {}", model_name));
  auto path = validated_model_path(app_data_dir, model_name);
  if (!path) return path.error();
  auto prompt = apply_chat_template(entry->chat_template, system_prompt, user_prompt);
  if (!prompt) return prompt.error();
  auto manager = this->manager();
  if (!manager) return manager.error();
  // A healthy runner that already holds this model is reused; otherwise this call replaces it.
  if (auto started = (*manager)->start(*path); !started) return started.error();
  if (cancelled()) return fail("Generation cancelled during sidecar startup");

  GenerateRequest request;
  request.prompt = std::move(prompt).value();
  request.max_tokens = 4096;
  request.context_size = entry->context_size;
  request.model_path = path_text(*path);
  request.temperature = entry->temperature;
  request.top_k = static_cast<std::int32_t>(entry->top_k);
  request.top_p = entry->top_p;
  request.stop_tokens = entry->stop_tokens;
  const std::string line = serialize(request);
  log::info(kTarget, "Sending generation request to sidecar");
  auto reply = (*manager)->send_request(line, reply_timeout_, token ? &*token : nullptr);
  if (!reply) {
    // Cancellation is told apart by its error code, before the texts are looked at.
    if (reply.error().code == kExchangeCancelled) return fail("Generation cancelled by user");
    // A crash is recognised by this word in the error text. Dropping the remembered path makes the
    // next generation check the model file again.
    if (reply.error_text().find("crashed") != std::string::npos) {
      log::warn(kTarget, "Sidecar crashed — invalidating model path cache for '{}'", model_name);
      std::unique_lock write(cache_mutex_);
      model_paths_.erase(model_name);
    }
    return fail(reply.error_text());
  }
  // A queued reply wins over a cancellation in the manager's wait, so the token is looked at once
  // more before the text is used.
  if (cancelled()) return fail("Generation cancelled");
  auto response = decode_response(*reply);
  if (!response) return fail(fmt::format("Failed to parse response: {}", *reply));
  if (response->kind == Response::Kind::error) return fail(fmt::format("Sidecar error: {}", response->message));
  // A reply that is not of the error kind can still carry an error of its own.
  if (response->error) return fail(fmt::format("Generation failed: {}", *response->error));
  log::info(kTarget, "Generation completed: {} chars", response->text.size());
  return clean_llm_output(response->text);
}

}  // namespace vl::summary
