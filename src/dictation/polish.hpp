#pragma once
// The AI clean-up of a finished take: the summary model the user chose for meetings corrects
// punctuation, capitalisation and spoken self-corrections, and only when that model runs on this
// computer (the built-in model, or an Ollama model on the loopback host). A reply that changes
// more than that is refused (polish_guard.hpp). A failure never changes the text: it gives a
// notice instead. Blocking for at most 12 s of the clock; run it on the take's worker thread,
// never on a thread that answers commands.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "runtime/clock.hpp"
#include "summary/llm_client.hpp"
#include "summary/llm_task.hpp"

namespace vl::shell {
class App;
}
namespace vl::database {
class Pool;
}
namespace vl::summary {
class SummaryService;
}

namespace vl::dictation {

inline constexpr std::chrono::seconds kCleanupTimeLimit{12};

inline constexpr const char* kCleanupNoSettings = "Choose a local summary model in AI settings first";
inline constexpr const char* kCleanupNoDatabase = "Light cleanup used. AI settings are not ready yet.";
inline constexpr const char* kCleanupCloudModel = "Light cleanup used. Choose an on-device Ollama model for AI cleanup.";
inline constexpr const char* kCleanupNotLocal = "Light cleanup used. AI cleanup only sends text to Ollama on this computer.";
inline constexpr const char* kCleanupHostedProvider = "Light cleanup used. AI cleanup needs Built-in AI or a local Ollama model.";
inline constexpr const char* kCleanupTooSlow = "Light cleanup used. The AI edit took too long.";
inline constexpr const char* kCleanupCancelled = "Dictation cancelled";
inline constexpr const char* kCleanupRemoteModel = "Light cleanup used. This Ollama model runs remotely.";
inline constexpr const char* kCleanupTooLong = "Light cleanup used. This dictation exceeds the local model's context.";
inline constexpr const char* kCleanupChangedTooMuch = "Light cleanup kept because the AI edit changed too much.";

// The clean-up's outcome: exactly one of the two is set.
struct CleanupResult {
  std::optional<std::string> text;    // the cleaned text, to use in place of the dictated one
  std::optional<std::string> notice;  // why the dictated text stays as it is

  static CleanupResult cleaned(std::string text) { return {std::move(text), std::nullopt}; }
  static CleanupResult kept(std::string notice) { return {std::nullopt, std::move(notice)}; }
  bool operator==(const CleanupResult&) const = default;
};

// "localhost", "127.0.0.1", "::1" and "[::1]", byte for byte: no other loopback form passes.
bool is_cleanup_loopback_host(std::string_view host);

// An HTTP client that never follows a redirect, so a local server cannot pass the text on.
summary::LlmHttpClient no_redirect_client();

// The request itself, for the provider that run_ai_cleanup allowed: for Ollama the model-details
// check that refuses remote models, the task configuration, the context check, the completion and
// the guard. Observes `token` in every network call.
CleanupResult polish_dictation_text(const summary::LlmTaskConnections& connections, summary::LlmProvider provider,
                                    std::string_view provider_text, std::string_view model_name,
                                    const std::optional<std::string>& ollama_endpoint,
                                    const summary::LlmHttpClient& client, shell::App& app,
                                    const database::Pool& pool, std::string_view text,
                                    const std::vector<std::string>& terms, const rt::CancelToken& token);

class AiCleanup {
 public:
  // `generation` is the dictation's cancel counter (DICTATION_GENERATION), owned by the root;
  // `summary` gives the language-model connections and the stop that ends a running clean-up at
  // shutdown (none: no built-in model, no stop).
  AiCleanup(const std::atomic<std::uint64_t>& generation, std::shared_ptr<summary::SummaryService> summary,
            rt::Clock& clock = rt::default_clock());

  // run_ai_cleanup: the settings row's provider and model decide whether the clean-up may run;
  // then the request races the 12 s limit and the cancel watch ("Dictation cancelled" within
  // 100 ms once the generation differs from `remembered`, by default its value at the start).
  // Safe from several threads at once.
  CleanupResult run_ai_cleanup(shell::App& app, std::string_view text, const std::vector<std::string>& terms,
                               std::optional<std::uint64_t> remembered = std::nullopt) const;

 private:
  const std::atomic<std::uint64_t>& generation_;
  std::shared_ptr<summary::SummaryService> summary_;
  rt::Clock& clock_;
};

}  // namespace vl::dictation
