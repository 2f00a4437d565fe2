/*
 * Downloads a model through an Ollama server's streamed pull, and deletes one with a single
 * request. pull() claims the model's name in the shared State, feeds the reply's chunks to a
 * PullStream that emits progress, and sorts out the result once the transfer has ended. The order
 * of those checks matters, because a cancelled or deliberately stopped transfer can also look like
 * a network failure. Every path after the claim must release the name, or later pulls of that
 * model are refused.
 */
#include "ollama/ollama_pull.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>

#include "ollama/endpoint.hpp"
#include "runtime/cancel_token.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::ollama {
namespace {

constexpr const char* kTarget = "app_lib::ollama::ollama";

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// A non-negative integer member (fractions and exponents do not count).
std::optional<std::uint64_t> count(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

// Cuts the stream into lines and turns them into events; stops at a line with a string error.
class PullStream {
 public:
  PullStream(const std::string& model, const EmitEvent& emit) : model_(model), emit_(emit) {}

  // False once a line reported an error (error() holds the message).
  bool feed(std::string_view piece) {
    buffer_ += text::repair_utf8(piece);
    std::size_t newline;
    // A piece may hold several lines or only part of one; what follows the last newline stays in
    // buffer_ for the next call.
    while ((newline = buffer_.find('\n')) != std::string::npos) {
      // The line is copied before the erase, which would invalidate a view into the buffer.
      const std::string line(text::trim(std::string_view(buffer_).substr(0, newline)));
      buffer_.erase(0, newline + 1);
      if (!handle(line)) return false;
    }
    return true;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Returns false only for a line with a string "error". Blank lines, broken JSON and values that
  // are not objects are passed over, so one odd line does not end the download.
  bool handle(const std::string& line) {
    if (line.empty()) return true;
    auto parsed = json::parse_strict(line);
    if (!parsed || !parsed->is_object()) return true;
    const auto completed = count(*parsed, "completed");
    const auto total = count(*parsed, "total");
    // A total of zero is skipped to avoid dividing by it.
    if (completed && total && *total != 0) {
      double p = static_cast<double>(*completed) / static_cast<double>(*total) * 100.0;
      // The clamp keeps the conversion to 8 bits defined when completed exceeds total. 1999 of
      // 2000 is 99.95 and shows as 99, so 100 appears only when the line's own count is complete.
      p = std::clamp(p, 0.0, 255.0);
      const auto percent = static_cast<std::uint8_t>(std::trunc(p));
      // last_ starts at 0, so an opening 0% emits nothing. The percentage belongs to the current
      // line's total and may fall again when a later line counts something else.
      if (percent != last_) {
        log::info(kTarget, "Ollama download progress for {}: {}%", model_, percent);
        emit_("ollama-model-download-progress", {{"modelName", model_}, {"progress", percent}});
        last_ = percent;
      }
    }
    auto e = parsed->find("error");
    if (e != parsed->end() && e->is_string()) {
      error_ = "Ollama error: " + e->get<std::string>();
      return false;
    }
    return true;
  }

  // Held by reference: the model name and the callback must outlive the stream, as pull()'s own
  // arguments do.
  const std::string& model_;
  const EmitEvent& emit_;
  std::string buffer_;
  std::uint8_t last_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

// Shared ownership lets a spawned release finish after the OllamaPulls object is gone. The mutex
// guards `names` only; `stop` is used without it.
struct OllamaPulls::State {
  mutable std::mutex mutex;
  std::set<std::string> names;
  rt::CancelToken stop;

  void erase(const std::string& model) {
    std::lock_guard lock(mutex);
    names.erase(model);
  }
};

std::string pull_cancelled_text(std::string_view model_name) {
  return fmt::format("Download of {} was cancelled", model_name);
}

OllamaPulls::OllamaPulls(Spawn spawn) : spawn_(std::move(spawn)), state_(std::make_shared<State>()) {}

// Signals the running pulls but does not wait for them. They still use this object's members, so
// the owner must let them return before destroying it.
OllamaPulls::~OllamaPulls() { shutdown(); }

// Only frees the name: a pull still running under it goes on, and a second one could then start
// beside it.
void OllamaPulls::remove_from_downloading_set(const std::string& model_name) { state_->erase(model_name); }

bool OllamaPulls::is_downloading(const std::string& model_name) const {
  std::lock_guard lock(state_->mutex);
  return state_->names.count(model_name) > 0;
}

void OllamaPulls::shutdown() {
  // Keeps a repeated call, such as the destructor's after an explicit shutdown, from logging
  // again.
  if (state_->stop.is_cancelled()) return;
  log::info(kTarget, "Stopping Ollama downloads");
  state_->stop.cancel();
}

Status OllamaPulls::pull(const std::string& model, const std::optional<std::string>& endpoint, const EmitEvent& emit,
                         std::chrono::milliseconds limit) {
  auto emit_error = [&](const std::string& message) {
    emit("ollama-model-download-error", {{"modelName", model}, {"error", message}});
  };
  // Checked before the name is claimed, so there is nothing to release here.
  if (state_->stop.is_cancelled()) {
    emit_error(pull_cancelled_text(model));
    return fail(pull_cancelled_text(model));
  }
  {
    auto& set = *state_;
    std::lock_guard lock(set.mutex);
    // The insert tests and claims the name in one step under the lock, so two simultaneous
    // requests cannot both pass. The duplicate gets no error event, which would carry the same
    // model name and look like a failure of the running pull.
    if (!set.names.insert(model).second) {
      log::warn(kTarget, "Model {} is already being downloaded, ignoring duplicate request", model);
      return fail(fmt::format("Model {} is already being downloaded", model));
    }
    log::info(kTarget, "Started download tracking for model: {}", model);
  }
  const std::string base = endpoint ? *endpoint : default_endpoint();
  PullStream stream(model, emit);
  // Stays 0 until a response head arrives; the checks after the transfer rely on that.
  int status = 0;
  std::string refusal_body;
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/pull";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dump_compact(nlohmann::json{{"name", model}, {"stream", true}});
  request.timeout = limit;
  request.cancelled = [stop = state_->stop] { return stop.is_cancelled(); };
  request.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return true;
  };
  request.on_chunk = [&](std::string_view piece) {
    // The body of a refusal is not a progress stream, so it is collected for the error message
    // instead.
    if (!is_2xx(status)) {
      refusal_body.append(piece);
      return true;
    }
    return stream.feed(piece);
  };
  auto response = http::send(request);
  // Comes first because a cancelled transfer also fails, and would otherwise be reported as a
  // network error. A transfer that completed despite a late cancel is still judged by its result.
  if (!response && state_->stop.is_cancelled()) {
    remove_from_downloading_set(model);
    log::info(kTarget, "Ollama download of {} cancelled", model);
    emit_error(pull_cancelled_text(model));
    return fail(pull_cancelled_text(model));
  }
  // Checked before the transport result, so the server's own message wins whatever send() made of
  // the transfer that feed() stopped.
  if (stream.error()) {
    remove_from_downloading_set(model);
    emit_error(*stream.error());
    return fail(*stream.error());
  }
  // No head arrived, so the request never got an answer. A timeout after the head is handled
  // further down as a broken stream.
  if (status == 0) {
    remove_from_downloading_set(model);
    if (!response && is_timeout(response.error()))
      return fail("Download timed out. The model may be large, please try using the Ollama CLI: ollama pull " + model);
    if (!response && http::error_kind(response.error()) == http::ErrorKind::connect_failed)
      return fail(fmt::format("Cannot connect to {}. Please check if the Ollama server is running.", base));
    return fail("Failed to download model: " + (response ? std::string("no response") : response.error_text()));
  }
  if (!is_2xx(status)) {
    // When the refusal's body could not be read to its end, the partial text is dropped.
    const std::string body = response ? refusal_body : std::string("Unknown error");
    remove_from_downloading_set(model);
    const std::string detail = fmt::format("{}: {}", http::status_text(status), body);
    emit_error("HTTP " + detail);
    return fail("Failed to pull model (HTTP " + http::status_text(status) + "): " + body);
  }
  // The head was a success but the stream broke off. The spawned task holds the state, not this
  // object; with no spawner, or one that answers false, the name is released here.
  if (!response) {
    const std::string message = "Failed to read stream: " + response.error_text();
    // Left to a task of its own, so a pull started right after this answer may still be refused.
    if (!spawn_ || !spawn_([state = state_, model] { state->erase(model); })) remove_from_downloading_set(model);
    emit_error(message);
    return fail(message);
  }
  // Released before the event, so a listener that reacts by asking is_downloading() or pulling
  // again does not meet the old claim.
  remove_from_downloading_set(model);
  log::info(kTarget, "Removed {} from downloading set", model);
  emit("ollama-model-download-complete", {{"modelName", model}});
  log::info(kTarget, "Ollama model {} downloaded successfully", model);
  return ok();
}

Status delete_model(const std::string& model, const std::optional<std::string>& endpoint,
                    std::chrono::milliseconds limit) {
  log::info(kTarget, "Deleting Ollama model: {}", model);
  const std::string base = endpoint ? *endpoint : default_endpoint();
  http::Request request;
  request.method = "DELETE";
  request.url = base + "/api/delete";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dump_compact(nlohmann::json{{"name", model}});
  request.timeout = limit;
  // A success's body is not read.
  request.on_head = [](const http::ResponseHead& head) { return !is_2xx(head.status); };
  auto [response, status] = exchange(std::move(request));
  // The status is judged before the response: stopping at the head of a success may leave
  // `response` holding an error although the model was deleted.
  if (status != 0 && is_2xx(status)) {
    log::info(kTarget, "Successfully deleted Ollama model: {}", model);
    return ok();
  }
  if (status == 0) {
    if (!response && is_timeout(response.error())) return fail("Delete request timed out for model: " + model);
    if (!response && http::error_kind(response.error()) == http::ErrorKind::connect_failed)
      return fail(fmt::format("Cannot connect to {}. Please check if the Ollama server is running.", base));
    return fail("Failed to delete model: " + (response ? std::string("no response") : response.error_text()));
  }
  const std::string body = response ? response->body : std::string("Unknown error");
  return fail(fmt::format("Failed to delete model (HTTP {}): {}", http::status_text(status), body));
}

}  // namespace vl::ollama
