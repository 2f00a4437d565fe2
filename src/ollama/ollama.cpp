/*
 * Lists the models of an Ollama server, first over HTTP and then, if that fails, through the
 * `ollama` command-line tool. list_ollama_models() checks the scheme and lets fetch_until() make
 * its attempts against one shared deadline. It turns to the tool only when the tool would ask the
 * same server. Failures travel as ready-made texts. The codes kOverallTimeout and kToolMissing
 * steer what happens next, and fetch_until() also searches the text, so rewording a message can
 * change the retries.
 */
#include "ollama/ollama.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "ollama/endpoint.hpp"
#include "runtime/clock.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vl::ollama {
namespace {

// Error::code of a listing cut short by the overall limit, and of a tool that is not installed.
constexpr int kOverallTimeout = 1;
constexpr int kToolMissing = 2;

std::string timeout_text() {
  return "Request timed out after 5 seconds. Please check if the Ollama server is running.";
}
std::string network_text(std::string_view detail) {
  return fmt::format("Network error: {}. Please check your connection and endpoint URL.", detail);
}
std::string invalid_endpoint_text(std::string_view detail) {
  return fmt::format("Invalid endpoint: {}. Please check the URL format.", detail);
}
std::string server_text(std::string_view detail) { return fmt::format("Ollama server error: {}", detail); }
std::string no_models_text() {
  return "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";
}
std::string parse_text(std::string_view detail) { return fmt::format("Failed to parse server response: {}", detail); }

struct OllamaApiModel {
  std::string name;
  std::string model;
  std::string modified_at;
  std::int64_t size = 0;
  static Result<OllamaApiModel> from_json(const nlohmann::json& v) {
    OllamaApiModel m;
    VL_TRY(json::read_record(v, "OllamaApiModel",
                             {json::field("name", m.name), json::field("model", m.model),
                              json::field("modified_at", m.modified_at), json::field("size", m.size)}));
    return m;
  }
};

struct OllamaApiResponse {
  std::vector<OllamaApiModel> models;
  static Result<OllamaApiResponse> from_json(const nlohmann::json& v) {
    OllamaApiResponse r;
    VL_TRY(json::read_record(v, "OllamaApiResponse", {json::field("models", r.models)}));
    return r;
  }
};

using Deadline = rt::Clock::TimePoint;

// Makes one request and sorts its failure into a final one (code kOverallTimeout) or one that
// fetch_until() may retry. The request gets the smaller of `limit` and the time left. With 2000 ms
// left and a limit of 3000 it runs for 2000 and a timeout is final; with 4000 left it runs for
// 3000 and a timeout is an ordinary network error.
Result<std::vector<OllamaModel>> attempt(const std::string& base, std::chrono::milliseconds limit, Deadline deadline,
                                         rt::Clock& clock) {
  // The cast drops fractions of a millisecond, so less than 1 ms left counts as none and no
  // request goes out with a zero timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  if (left.count() <= 0) return Error(timeout_text(), kOverallTimeout);
  const bool cut_by_deadline = left < limit;
  http::Request request;
  request.url = base + "/api/tags";
  request.timeout = std::min(limit, left);
  auto [response, head] = exchange(std::move(request));
  if (!response) {
    const auto kind = http::error_kind(response.error());
    const bool timed_out = is_timeout(response.error());
    if (timed_out && cut_by_deadline) return Error(timeout_text(), kOverallTimeout);
    // Once a status has arrived the connection itself worked, so a failure while reading the body
    // is told as an unreadable reply, even when the attempt's own limit caused it.
    if (head) return fail(parse_text(response.error_text()));
    if (timed_out) return fail(network_text("Connection timed out"));
    if (kind == http::ErrorKind::connect_failed)
      return fail(network_text(fmt::format("Cannot connect to {}. Please check if the server is running.", base)));
    return fail(network_text(response.error_text()));
  }
  // The status goes into the message because fetch_until() looks for "404" there to give up early.
  if (response->status < 200 || response->status > 299)
    return fail(server_text(fmt::format("HTTP {}: Server returned an error", http::status_text(response->status))));
  auto reply = json::decode_text<OllamaApiResponse>(response->body);
  if (!reply) return fail(parse_text(reply.error_text()));
  std::vector<OllamaModel> out;
  for (auto& m : reply->models)
    out.push_back({std::move(m.name), std::move(m.model), format_model_size(m.size), std::move(m.modified_at)});
  return out;
}

// With the default limits and a server that never answers, the first attempt ends at 3000 ms, the
// wait at 3300 ms, and the second attempt gets the remaining 1700 ms and ends the listing. Quick
// failures get all three attempts, with waits of 300 and 600 ms between them.
Result<std::vector<OllamaModel>> fetch_until(const std::optional<std::string>& endpoint, const ListLimits& limits,
                                             Deadline deadline, rt::Clock& clock) {
  const std::string base = endpoint ? *endpoint : default_endpoint();
  std::string last_error;
  auto wait = limits.backoff;
  for (int n = 0; n < 3; ++n) {
    auto result = attempt(base, limits.attempt, deadline, clock);
    // The overall timeout is passed on unchanged, since the caller recognises it by its code.
    if (result || result.error().code == kOverallTimeout) return result;
    last_error = result.error_text();
    if (last_error.find("Invalid endpoint") != std::string::npos || last_error.find("404") != std::string::npos)
      return fail(last_error);
    if (n == 2) break;
    // A wait that would reach the deadline leaves no time for another attempt, so the rest is
    // slept out and the overall timeout is reported in place of the last error.
    if (clock.now() + wait >= deadline) {
      clock.sleep_until(deadline);
      return Error(timeout_text(), kOverallTimeout);
    }
    clock.sleep_for(wait);
    wait *= 2;
  }
  return fail(fmt::format("Failed after {} retries: {}", 2, last_error));
}

// The one address the `ollama` tool lists the models of: OLLAMA_HOST ("host", "host:port",
// "scheme://host:port"; 0.0.0.0 or no host is this computer), else the loopback port 11434.
std::optional<url::Url> tool_address() {
  const char* set = std::getenv("OLLAMA_HOST");
  std::string host = set && *set ? std::string(text::trim(set)) : std::string("127.0.0.1:11434");
  if (host.find("://") == std::string::npos) host = "http://" + host;
  auto parsed = url::parse_http(host);
  if (!parsed) return std::nullopt;
  if (!parsed->explicit_port) parsed->port = 11434;
  if (parsed->host == "0.0.0.0" || parsed->host.empty()) parsed->host = "127.0.0.1";
  return *parsed;
}

// Whether the tool's list is this address's: the same port on the same computer.
bool served_by_tool(const std::optional<std::string>& endpoint) {
  const auto tool = tool_address();
  if (!tool) return false;
  auto typed = url::parse_http(endpoint && !endpoint->empty() ? *endpoint : default_endpoint());
  if (!typed || typed->port != tool->port) return false;
  if (typed->host == tool->host) return true;
  return url::is_loopback(*typed) && url::is_loopback(*tool);
}

// Splits at runs of whitespace, so padding between columns yields no empty fields. It steps by
// whole code points, which keeps characters of several bytes intact.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto d = text::decode_at(line, pos);
    const bool blank = text::is_whitespace(d.code_point);
    if (blank) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line.substr(pos, d.length));
    }
    pos += d.length;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

// The unit is chosen before rounding: 1536 gives "1.5 KB", while 1048575 is still below the MB
// limit and gives "1024.0 KB".
std::string format_model_size(std::int64_t bytes) {
  constexpr double kKb = 1024.0, kMb = 1048576.0, kGb = 1073741824.0;
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const double n = static_cast<double>(bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", n / kKb);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", n / kMb);
  return fmt::format("{:.1f} GB", n / kGb);
}

// The deadline is fixed once, before the first attempt, so attempts and waits all draw on the same
// allowance.
Result<std::vector<OllamaModel>> fetch_ollama_models(const std::optional<std::string>& endpoint,
                                                     const ListLimits& limits) {
  rt::SystemClock clock;
  return fetch_until(endpoint, limits, clock.now() + limits.overall, clock);
}

Result<std::vector<OllamaModel>> list_ollama_models_cli() {
  process::Command command;
  command.program = "ollama";
  command.args = {"list"};
  auto ran = process::run(command);
  // The separate code lets list_ollama_models() leave a tool that could not be run out of its
  // error text; a tool that ran and failed is mentioned.
  if (!ran) return Error(network_text("Ollama CLI not found or not in PATH: " + ran.error_text()), kToolMissing);
  if (!ran->status.success()) return fail(server_text("Ollama CLI error: " + text::repair_utf8(ran->err)));
  const std::string out = text::repair_utf8(ran->out);
  std::vector<OllamaModel> models;
  std::istringstream lines(out);
  std::string line;
  bool heading = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (heading) {
      heading = false;
      continue;
    }
    // A size takes two fields and the age takes the rest: "llama3:latest abc123 4.7 GB 2 weeks
    // ago" gives the size "4.7 GB" and the modified text "2 weeks ago". Blank or shorter lines are
    // skipped.
    auto f = fields(line);
    if (f.size() < 4) continue;
    std::string modified;
    for (std::size_t i = 4; i < f.size(); ++i) modified += (i > 4 ? " " : "") + f[i];
    models.push_back({f[0], f[1], f[2] + " " + f[3], std::move(modified)});
  }
  if (models.empty()) return fail(no_models_text());
  return models;
}

Result<std::vector<OllamaModel>> list_ollama_models(const std::optional<std::string>& endpoint,
                                                    const ListLimits& limits) {
  const bool given = endpoint && !endpoint->empty();
  if (given && endpoint->rfind("http://", 0) != 0 && endpoint->rfind("https://", 0) != 0)
    return fail(invalid_endpoint_text("URL must start with http:// or https://"));
  auto fetched = fetch_ollama_models(endpoint, limits);
  if (fetched) {
    // An empty list is a valid answer from the server, so the tool is not asked as well.
    if (fetched->empty()) return fail(no_models_text());
    return fetched;
  }
  // The tool is tried only after failures that came back within the overall limit.
  if (fetched.error().code == kOverallTimeout) return fail(timeout_text());
  // The tool lists the models of the server it talks to, which need not be the typed one.
  if (!served_by_tool(endpoint)) return fail(fetched.error_text());
  auto cli = list_ollama_models_cli();
  if (cli) return cli;
  // A tool that is not there was not tried.
  if (cli.error().code == kToolMissing) return fail(fetched.error_text());
  return fail(fmt::format("{}\n\nAlso tried CLI: {}", fetched.error_text(), cli.error_text()));
}

}  // namespace vl::ollama
