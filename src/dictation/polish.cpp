/*
 * Runs a finished take through the user's local language model and returns either the cleaned text
 * or a notice. AiCleanup reads the settings, turns away providers and addresses that are not
 * local, and starts the request in a race against the time limit and the cancel counter. The
 * request checks the model, the context size and finally the reply itself. Each refusal or failure
 * becomes a kept() result, so the caller goes on with the dictated text.
 */
#include "dictation/polish.hpp"

#include <nlohmann/json.hpp>

#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "dictation/polish_guard.hpp"
#include "dictation/polish_watch.hpp"
#include "ollama/endpoint.hpp"
#include "shell/app.hpp"
#include "summary/summary_service.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vl::dictation {
namespace {

using summary::LlmProvider;

// The dictation needs a third of its characters plus this many tokens of model context.
constexpr std::uint64_t kContextMargin = 512;

std::string without_trailing_slashes(std::string_view endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  return std::string(endpoint);
}

// Ollama's answer about the model: none when it runs here, else the notice or the failure.
std::optional<std::string> ollama_model_is_remote(const summary::LlmHttpClient& client, const std::string& base,
                                                  std::string_view model_name, const rt::CancelToken& token) {
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/show";
  request.headers = {{"content-type", "application/json"}};
  request.body = nlohmann::json{{"model", model_name}}.dump();
  // One HTTP call is bounded by the client's own timeout; the clean-up's overall limit acts
  // through the token instead.
  request.timeout = client.request_timeout;
  request.cancelled = [token] { return token.is_cancelled(); };
  auto response = client.send(request);
  if (!response) return response.error_text();
  if (response->status >= 400 && response->status <= 599)
    return "Ollama model details request failed: " + http::status_text(response->status);
  // With exceptions turned off, a malformed reply comes back as a discarded value, tested next.
  const auto reply = nlohmann::json::parse(response->body, nullptr, false);
  if (reply.is_discarded()) return std::string("Ollama model details request failed: the reply is not JSON");
  if (reply.is_object()) {
    // Either key with a value other than null means that the local server hands the model's work
    // to another machine.
    for (const char* key : {"remote_model", "remote_host"}) {
      const auto it = reply.find(key);
      if (it != reply.end() && !it->is_null()) return std::string(kCleanupRemoteModel);
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_cleanup_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

summary::LlmHttpClient no_redirect_client() {
  summary::LlmHttpClient client;
  client.send = [](const http::Request& request) {
    // The request arrives const, so the redirect settings are changed on a copy.
    http::Request own = request;
    own.follow_redirects = false;
    own.max_redirects = 0;
    return http::send(own);
  };
  return client;
}

CleanupResult polish_dictation_text(const summary::LlmTaskConnections& connections, LlmProvider provider,
                                    std::string_view provider_text, std::string_view model_name,
                                    const std::optional<std::string>& ollama_endpoint,
                                    const summary::LlmHttpClient& client, shell::App& app,
                                    const database::Pool& pool, std::string_view text,
                                    const std::vector<std::string>& terms, const rt::CancelToken& token) {
  std::string base;
  if (provider == LlmProvider::Ollama) {
    base = without_trailing_slashes(ollama_endpoint.value_or(ollama::default_endpoint()));
    // Comes before the dictated text is used: this query carries only the model name, so a model
    // reported as remote never gets the text.
    if (auto refusal = ollama_model_is_remote(client, base, model_name, token)) return CleanupResult::kept(*refusal);
  }

  auto config = summary::resolve_llm_task_config(connections, app, pool, provider_text, model_name);
  if (!config) return CleanupResult::kept(config.error_text());
  // The completion must go to the very server that was just asked about the model, so the checked
  // address replaces the configured one.
  if (provider == LlmProvider::Ollama) config->ollama_endpoint = base;
  // The token also ends a completion whose reply has begun, so a dropped request stops at once.
  config->stop = token;

  // The division rounds down: 6000 characters need 2000 + 512 = 2512 tokens, which a threshold of
  // 2048 refuses and one of 4096 accepts.
  if (text::char_count(text) / 3 + kContextMargin > config->context_threshold)
    return CleanupResult::kept(kCleanupTooLong);

  const std::string system = build_cleanup_prompt(terms);
  const std::string message = build_cleanup_message(text);
  auto reply = summary::run_llm_task_completion(client, *config, model_name, system, message,
                                                summary::task_app_data_dir(), token);
  if (!reply) return CleanupResult::kept(reply.error_text());

  // Tags are stripped before the comparison, since the guard would count them as added words and
  // refuse the edit.
  std::string cleaned = strip_transcript_tags(*reply);
  if (!cleanup_edit_is_faithful(text, cleaned)) return CleanupResult::kept(kCleanupChangedTooMuch);
  return CleanupResult::cleaned(std::move(cleaned));
}

AiCleanup::AiCleanup(const std::atomic<std::uint64_t>& generation, std::shared_ptr<summary::SummaryService> summary,
                     rt::Clock& clock)
    : generation_(generation), summary_(std::move(summary)), clock_(clock) {}

CleanupResult AiCleanup::run_ai_cleanup(shell::App& app, std::string_view text, const std::vector<std::string>& terms,
                                        std::optional<std::uint64_t> remembered) const {
  // Before the first launch has made the database there are no AI settings to read.
  const auto state = app.try_state<database::AppState>();
  if (!state) return CleanupResult::kept(kCleanupNoDatabase);
  const database::Pool& pool = state->db_manager.pool();
  auto row = database::get_settings(pool);
  if (!row) return CleanupResult::kept(row.error_text());
  // Success with an empty row means that no settings have been saved, which gets its own notice.
  if (!*row) return CleanupResult::kept(kCleanupNoSettings);
  const database::SettingsRow& settings = **row;

  auto provider = summary::parse_llm_provider(settings.provider);
  if (!provider) return CleanupResult::kept(provider.error_text());
  switch (*provider) {
    case LlmProvider::Ollama: {
      // Refused by name alone, in any letter case, before a request is made.
      if (text::to_lower(settings.model).find("cloud") != std::string::npos)
        return CleanupResult::kept(kCleanupCloudModel);
      // An unset endpoint falls back to the same default that polish_dictation_text uses, so the
      // address checked here is the one contacted later.
      auto endpoint = url::parse(settings.ollamaEndpoint.value_or(ollama::default_endpoint()));
      if (!endpoint || endpoint->host.empty() || !is_cleanup_loopback_host(endpoint->host))
        return CleanupResult::kept(kCleanupNotLocal);
      break;
    }
    case LlmProvider::BuiltInAI:
      break;
    // Everything not listed above is refused, so a new provider stays shut out until it gets a
    // case of its own.
    default:
      return CleanupResult::kept(kCleanupHostedProvider);
  }

  // A child of the summary stop: the exit ends a running clean-up like the time limit does.
  const rt::CancelToken token = summary_ ? summary_->stop_token().child() : rt::CancelToken();
  // Declared here so that the reference below has something to refer to for the rest of the call
  // when there is no summary service.
  const summary::LlmTaskConnections none;
  const summary::LlmTaskConnections& connections = summary_ ? summary_->connections : none;
  const summary::LlmHttpClient client = no_redirect_client();
  // A caller that passes the value it saw earlier also catches a cancel that came between that
  // moment and this call.
  const std::uint64_t start_generation = remembered.value_or(generation_.load());

  std::optional<CleanupResult> result;
  // The lambda writes to and reads from locals of this function by reference, so it must not run
  // on after the function returns.
  const WatchEnd end = race_limit_and_cancel(clock_, generation_, start_generation, kCleanupTimeLimit, token, [&] {
    result = polish_dictation_text(connections, *provider, settings.provider, settings.model,
                                   settings.ollamaEndpoint, client, app, pool, text, terms, token);
  });
  // Cancelled however the race ended. With a summary service this is a child token, which leaves
  // the service's own stop untouched.
  token.cancel();
  switch (end) {
    case WatchEnd::timed_out: return CleanupResult::kept(kCleanupTooSlow);
    case WatchEnd::cancelled: return CleanupResult::kept(kCleanupCancelled);
    case WatchEnd::finished: break;
  }
  // Reached only after a finished race, when the lambda has set the result.
  return std::move(*result);
}

}  // namespace vl::dictation
