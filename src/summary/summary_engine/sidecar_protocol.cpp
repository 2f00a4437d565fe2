/*
 * Turns generation requests into one-line JSON for the runner, decodes its replies and formats
 * durations. Going out, serialize fills an ordered object, so keys keep their insertion order, and
 * absent options become null. Coming in, decode_response hands the line to the JSON reader, which
 * builds a Response through Response::from_json. No state is kept between calls.
 */
#include "summary/summary_engine/sidecar_protocol.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "support/json.hpp"

namespace vl::summary {
namespace {

constexpr std::array<std::string_view, 2> kKinds = {"response", "error"};

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

nlohmann::ordered_json float_or_null(const std::optional<float>& v) {
  // JSON has no NaN or infinity, so both are sent as null, just like an absent value.
  if (!v || !std::isfinite(*v)) return nullptr;
  // Widening 0.7f directly to double would print digits like 0.699999988; going through json::f32
  // keeps the short form.
  return json::f32(*v).get<double>();
}

}  // namespace

std::string serialize(const GenerateRequest& r) {
  nlohmann::ordered_json j;
  j["type"] = "generate";
  j["prompt"] = r.prompt;
  j["max_tokens"] = or_null(r.max_tokens);
  j["context_size"] = or_null(r.context_size);
  j["model_path"] = or_null(r.model_path);
  j["temperature"] = float_or_null(r.temperature);
  j["top_k"] = or_null(r.top_k);
  j["top_p"] = float_or_null(r.top_p);
  j["stop_tokens"] = or_null(r.stop_tokens);
  return json::dump_compact(j);
}

Result<Response> Response::from_json(const nlohmann::json& v) {
  if (!json::detail::is_object(v)) return json::invalid_type(v, "internally tagged enum Response");
  const nlohmann::json* tag = nullptr;
  // The scan runs to the last member instead of stopping at the first "type", since a second one
  // must be refused.
  for (const auto& member : json::detail::members(v)) {
    if (member.key != "type") continue;
    if (tag != nullptr) return fail("duplicate field `type`" + json::detail::at_offset(member.key_end));
    tag = member.value;
  }
  if (tag == nullptr) return json::missing_field(v, "type");
  auto kind = json::decode<std::string>(*tag);
  if (!kind) return kind.error();
  Response out;
  if (*kind == "response") {
    VL_TRY(json::read_record(v, "Response", {json::field("text", out.text), json::field("error", out.error)}));
    return out;
  }
  if (*kind == "error") {
    out.kind = Kind::error;
    VL_TRY(json::read_record(v, "Error", {json::field("message", out.message)}));
    return out;
  }
  return json::unknown_variant(*tag, *kind, kKinds);
}

Result<Response> decode_response(std::string_view line) { return json::decode_text<Response>(line); }

std::string human_duration(rt::Clock::Duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  const auto write = [](long long value, long long unit, const char* suffix) {
    std::string text = std::to_string(value / unit);
    if (const long long rest = value % unit; rest != 0) {
      // Zero padding keeps the fraction's place value: 1.05 s leaves rest 50000000, padded to nine
      // digits as "050000000", then trimmed to "05", giving "1.05s".
      std::string fraction = fmt::format("{:0{}}", rest, std::to_string(unit).size() - 1);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + suffix;
  };
  // The largest unit that fits at least once wins; zero and negative durations fall through to
  // plain nanoseconds.
  if (ns >= 1'000'000'000) return write(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return write(ns, 1'000'000, "ms");
  if (ns >= 1'000) return write(ns, 1'000, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace vl::summary
