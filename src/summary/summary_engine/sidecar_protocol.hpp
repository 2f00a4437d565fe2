#pragma once
// The JSON-lines protocol spoken with the model runner: the request lines the application writes
// and the decoding of the runner's reply to a generation. Pure functions, safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "support/result.hpp"

namespace vl::summary {

// One generation job. Every key is written, in this order; an absent value as null.
struct GenerateRequest {
  std::string prompt;  // already in the model's chat format
  std::optional<std::int32_t> max_tokens;
  std::optional<std::uint32_t> context_size;
  std::optional<std::string> model_path;
  std::optional<float> temperature;
  std::optional<std::int32_t> top_k;
  std::optional<float> top_p;
  std::optional<std::vector<std::string>> stop_tokens;
};

// The compact JSON text of the request, without its line feed: {"type":"generate",...}. It never
// holds a raw line break. Floats in their shortest single-precision form; NaN and infinities as
// null.
std::string serialize(const GenerateRequest& request);

// The two fixed requests, without their line feeds.
inline constexpr std::string_view kPingLine = R"({"type":"ping"})";
inline constexpr std::string_view kShutdownLine = R"({"type":"shutdown"})";

// The runner's reply to a generation: "response" (with `error` when the generation failed) or
// "error".
struct Response {
  enum class Kind { response, error };
  Kind kind = Kind::response;
  std::string text;                  // response
  std::optional<std::string> error;  // response
  std::string message;               // error

  static Result<Response> from_json(const nlohmann::json& v);
};

// Exactly one JSON object (white space may follow), its "type" once and "response" or "error",
// the kind's required text fields once each; other keys are ignored. Fails with the JSON reader's
// text otherwise.
Result<Response> decode_response(std::string_view line);

// A duration in its short human form: "900s", "1.5s", "250ms", "20µs", "7ns".
std::string human_duration(rt::Clock::Duration d);

}  // namespace vl::summary
