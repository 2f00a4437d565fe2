// llama-helper: the built-in model runner. One JSON object per line on standard input ("generate",
// "ping", "shutdown"); one reply line on standard output for each "generate" and "ping"; nothing
// else is ever written there. Ends on "shutdown" and at the end of its input.
#include <llama.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <limits>
#include <type_traits>
#include <vector>
#include <string>
#include <thread>

#include "generator.hpp"
#include "support/allowed_cpus.hpp"
#include "protocol_io.hpp"

namespace {

using llama_helper::Failure;
using llama_helper::GenerateParams;
using llama_helper::Generation;
using Json = nlohmann::ordered_json;

// Unset, empty and "0" mean quiet; other values turn on the library's full log.
bool verbose() {
  const char* v = std::getenv("LLAMA_HELPER_VERBOSE");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// The library's own records go to standard error; below warnings only when asked for.
void log_to_stderr(ggml_log_level level, const char* text, void* user) {
  const bool all = user != nullptr;
  if (!all && level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  std::fputs(text, stderr);
}

// A valid LLAMA_HELPER_THREADS wins; otherwise the count follows the processors: 4 give 4 threads,
// 12 give 6, 32 give 8.
int compute_threads() {
  if (const char* v = std::getenv("LLAMA_HELPER_THREADS"); v != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // The whole value must be a number from 1 to 256. "8x" leaves `end` on the x and falls through
    // to the automatic choice, as do "" and "0".
    if (end != v && *end == '\0' && n > 0 && n <= 256) return static_cast<int>(n);
  }
  const int hw = static_cast<int>(vl::allowed_cpus());
  // Half the logical processors approximates the physical cores; leave the desktop responsive.
  return hw <= 4 ? hw : std::min(hw / 2, 8);
}

// Below-normal priority: a summary must not make the desktop sluggish. Never raises it.
void lower_priority() {
  // getpriority may return -1 as a genuine priority, so only errno tells an error apart, and it
  // has to be cleared beforehand.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && current < 10) setpriority(PRIO_PROCESS, 0, 10);
}

// Without indentation the object stays on one line, as the line protocol requires. Generated text
// may end in the middle of a multi-byte character when the token limit is reached; replacing
// invalid UTF-8 keeps the dump from throwing on it.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string error_reply(const std::string& message) {
  Json j;
  j["type"] = "error";
  j["message"] = message;
  return dump(j);
}

// Reads the optional `key` into `out`; null or absent keeps the default. False on a wrong type.
template <class T>
bool optional_field(const nlohmann::json& request, const char* key, T& out, std::string& problem) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return true;
  // The target's type picks the check at compile time. The failing returns use the comma operator:
  // they set `problem` and yield false. A float field also takes whole numbers, so a temperature
  // of 1 is fine, while an integer field refuses 40.0.
  if constexpr (std::is_same_v<T, float>) {
    if (!it->is_number()) return problem = std::string("`") + key + "` must be a number or null", false;
    out = it->get<float>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!it->is_array()) return problem = std::string("`") + key + "` must be a list of texts or null", false;
    out.clear();
    for (const auto& item : *it) {
      if (!item.is_string()) return problem = std::string("`") + key + "` must be a list of texts or null", false;
      out.push_back(item.get<std::string>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return problem = std::string("`") + key + "` must be a text or null", false;
    out = it->get<std::string>();
  } else {
    if (!it->is_number_integer()) return problem = std::string("`") + key + "` must be an integer or null", false;
    // The range is checked in 64 bits before narrowing, so a context_size of -1 is refused instead
    // of turning into 4294967295.
    const auto v = it->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return problem = std::string("`") + key + "` is out of range", false;
    out = static_cast<T>(v);
  }
  return true;
}

// Fills `p` field by field and stops at the first problem, so a false result may leave `p` partly
// filled. Fields that are absent or null keep the defaults of GenerateParams.
bool read_generate(const nlohmann::json& request, GenerateParams& p, std::string& problem) {
  const auto prompt = request.find("prompt");
  if (prompt == request.end() || !prompt->is_string()) return problem = "`prompt` must be a text", false;
  p.prompt = prompt->get<std::string>();
  if (!optional_field(request, "max_tokens", p.max_tokens, problem)) return false;
  if (!optional_field(request, "context_size", p.context_size, problem)) return false;
  if (!optional_field(request, "model_path", p.model_path, problem)) return false;
  if (!optional_field(request, "temperature", p.temperature, problem)) return false;
  if (!optional_field(request, "top_k", p.top_k, problem)) return false;
  if (!optional_field(request, "top_p", p.top_p, problem)) return false;
  // The request calls this field `stop_tokens`, but its entries are matched as plain text, not as
  // token ids.
  if (!optional_field(request, "stop_tokens", p.stop_texts, problem)) return false;
  // One test covers a path that is absent, null or an empty text, since all three leave the
  // default empty string.
  if (p.model_path.empty()) return problem = "`model_path` is required", false;
  return true;
}

// Turns one request into exactly one reply line, whatever happens on the way.
std::string generate(llama_helper::Generator& generator, const nlohmann::json& request) {
  GenerateParams params;
  std::string problem;
  if (!read_generate(request, params, problem)) return error_reply("Invalid request: " + problem);
  Generation out;
  Failure failure;
  if (!generator.generate(params, out, failure)) {
    // A request that could not be served gets an "error" reply. A failure during evaluation still
    // gets a "response", with its `error` filled and the text empty, so text generated up to then
    // is not sent.
    if (failure.serve) return error_reply(failure.message);
    Json j;
    j["type"] = "response";
    j["text"] = "";
    j["error"] = failure.message;
    return dump(j);
  }
  Json j;
  j["type"] = "response";
  j["text"] = out.text;
  // Present as null on success, so both forms of "response" carry the key.
  j["error"] = nullptr;
  j["tokens"] = out.tokens;
  j["prompt_tokens"] = out.prompt_tokens;
  j["stop"] = llama_helper::stop_reason_name(out.stop);
  j["timings"] = Json{{"load_ms", out.load_ms},
                      {"prompt_ms", out.prompt_ms},
                      {"first_token_ms", out.first_token_ms},
                      {"generate_ms", out.generate_ms},
                      {"threads", generator.threads()}};
  return dump(j);
}

}  // namespace

int main() {
  // Must come before the library calls below, since text printed earlier would land among the
  // replies.
  llama_helper::ProtocolIo io;
  // With the signal ignored, writing to a closed pipe returns an error instead of killing the
  // process, and the loop can end in an orderly way with status 1.
  std::signal(SIGPIPE, SIG_IGN);
  lower_priority();
  // The pointer is a mere flag: log_to_stderr compares it with null and does not dereference it.
  llama_log_set(log_to_stderr, verbose() ? reinterpret_cast<void*>(1) : nullptr);
  llama_backend_init();
  int status = 0;
  {
    // Lives in its own block so that its destructor frees the context and model before
    // llama_backend_free runs.
    llama_helper::Generator generator(compute_threads());
    while (auto line = io.read_line()) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      if (line->find_first_not_of(" \t") == std::string::npos) continue;
      // Parsing with exceptions off yields a discarded value for bad JSON, so a malformed line
      // costs an error reply and not the process.
      const nlohmann::json request = nlohmann::json::parse(*line, nullptr, false);
      std::string reply;
      // The order of these tests matters: `contains` has to succeed before `request["type"]` is
      // read, because looking up a missing key in a const object is undefined.
      if (request.is_discarded() || !request.is_object()) {
        reply = error_reply("Invalid request: not a JSON object");
      } else if (!request.contains("type") || !request["type"].is_string()) {
        reply = error_reply("Invalid request: missing `type`");
      } else {
        const std::string type = request["type"].get<std::string>();
        // Leaves without a reply and with status 0, the same as the end of input.
        if (type == "shutdown") break;
        if (type == "ping") reply = R"({"type":"pong"})";
        else if (type == "generate") reply = generate(generator, request);
        else reply = error_reply("Unknown request type: " + type);
      }
      if (!io.write_line(reply)) {
        status = 1;
        break;
      }
    }
  }
  llama_backend_free();
  return status;
}
