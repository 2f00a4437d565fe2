/*
 * Sends a segment of audio to a user-configured speech service and turns the answer into a
 * TranscriptResult. Both transcribe and transcribe_timed run through exchange, which turns away
 * short or silent audio, encodes the samples as WAV, builds the request in one of two styles,
 * sends it, then decodes, checks and parses the reply. The base class's recognise takes the same
 * path and repacks the result for the speech interface. The settings are fixed at construction;
 * what changes later is one atomic flag, shared by concurrent calls, that remembers a refused
 * response format.
 */
#include "transcription/cloud_provider.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

#include "transcription/wav_buffer.hpp"
#include "support/http_client.hpp"
#include "support/server_reply.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/redact.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace vl::transcription {
namespace {

constexpr const char* kTarget = "app_lib::audio::transcription::cloud_provider";
// Counted in code points, so the cut never splits a UTF-8 sequence in an error text.
constexpr std::size_t kBodyExcerptChars = 300;

// A stored value of only white space counts as not set, so no empty model or key is sent.
bool blank(const std::optional<std::string>& value) { return !value || text::trim(*value).empty(); }

// The charset parameter of a Content-Type value, without quotes.
std::optional<std::string> charset_of(std::string_view content_type) {
  const std::string lower = text::to_lower(content_type);
  auto at = lower.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(content_type).substr(at + 8);
  rest = rest.substr(0, rest.find(';'));
  rest = text::trim(rest);
  // The size check keeps a lone quote character from being taken as both the opening and the
  // closing one.
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  return std::string(rest);
}

// The body as UTF-8 by its declared charset; UTF-8 (ill-formed bytes replaced) when none is
// declared or the label is unknown.
Result<std::string> decode_body(const std::string& body, std::optional<std::string_view> content_type) {
  const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  // UTF-8 skips the converter and is only repaired, which cannot fail.
  if (!charset || text::equals_ignore_case(*charset, "utf-8") || text::equals_ignore_case(*charset, "utf8"))
    return text::repair_utf8(body);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open(charset->c_str(), &status), ucnv_close);
  // An unknown label is not an error: the body is then read as UTF-8. Only a failure while
  // converting with a known charset is reported to the caller.
  if (U_FAILURE(status) || !converter) return text::repair_utf8(body);
  icu::UnicodeString decoded(body.data(), static_cast<std::int32_t>(body.size()), converter.get(), status);
  if (U_FAILURE(status)) return fail(fmt::format("cannot decode the body as {}: {}", *charset, u_errorName(status)));
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

// A member of an object by name, or of an array by index "0", as a JSON pointer step reads it.
const nlohmann::json* step(const nlohmann::json* node, std::string_view key) {
  // A null node is passed on as null, so a chain of steps needs just one check at its end.
  if (!node) return nullptr;
  if (node->is_object()) {
    auto it = node->find(key);
    return it == node->end() ? nullptr : &*it;
  }
  // "0" is the only index understood; an empty array gives null because front() needs an element.
  if (node->is_array() && key == "0") return node->empty() ? nullptr : &node->front();
  return nullptr;
}

// A missing or non-string "text" leaves the result's text empty rather than making the call fail.
TranscriptResult read_openai(const nlohmann::json& body) {
  TranscriptResult r;
  if (const auto* t = step(&body, "text"); t && t->is_string()) r.text = t->get<std::string>();
  // verbose_json: segments with their times; one without a text or finite times is left out.
  if (const auto* list = step(&body, "segments"); list && list->is_array()) {
    for (const auto& item : *list) {
      const auto* t = step(&item, "text");
      const auto* start = step(&item, "start");
      const auto* end = step(&item, "end");
      // One unusable segment is skipped without losing the others or the full text.
      if (!t || !t->is_string() || !start || !start->is_number() || !end || !end->is_number()) continue;
      TimedText segment{t->get<std::string>(), start->get<double>(), end->get<double>()};
      if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) continue;
      r.segments.push_back(std::move(segment));
    }
  }
  return r;
}

TranscriptResult read_deepgram(const nlohmann::json& body) {
  TranscriptResult r;
  const nlohmann::json* alternative = &body;
  // Walks to results.channels[0].alternatives[0]. A missing level turns the pointer null and the
  // remaining steps keep it null, so the check after the loop covers the whole path.
  for (std::string_view key : {"results", "channels", "0", "alternatives", "0"}) alternative = step(alternative, key);
  if (!alternative || !alternative->is_object()) return r;
  if (const auto* t = step(alternative, "transcript"); t && t->is_string()) r.text = t->get<std::string>();
  if (const auto* c = step(alternative, "confidence"); c && c->is_number())
    r.confidence = static_cast<float>(c->get<double>());
  return r;
}

// Sorts transport errors by what they say about the service: too slow, not reachable, or lost on
// the way. A cancelled request carries no fault, since the caller's abort check ended it and not
// the service.
TranscriptionError::Fault transport_fault(const Error& error) {
  using Fault = TranscriptionError::Fault;
  switch (http::error_kind(error)) {
    case http::ErrorKind::stalled: return Fault::Stalled;
    case http::ErrorKind::timed_out: return Fault::TimedOut;
    case http::ErrorKind::connect_failed:
    case http::ErrorKind::connect_timed_out:
    case http::ErrorKind::tls: return Fault::Unreachable;
    case http::ErrorKind::cancelled: return Fault::None;
    default: return Fault::ConnectionLost;
  }
}

// Meant for statuses outside 200-299. The specific codes are tested first and the rest fall
// through: 503 gives ServerError, while 400, 422 or a 3xx gives Refused.
TranscriptionError::Fault status_fault(int status) {
  using Fault = TranscriptionError::Fault;
  if (status == 401 || status == 403) return Fault::KeyRefused;
  if (status == 404 || status == 405) return Fault::NotFound;
  if (status == 429) return Fault::Busy;
  if (status >= 500) return Fault::ServerError;
  return Fault::Refused;
}

}  // namespace

// Adapts transcribe to the speech::Recogniser interface. Only the language and the abort check are
// taken from the parameters, and the service's timed segments are not passed on.
Result<speech::Recognition> TranscriptionProvider::recognise(std::vector<float> samples,
                                                            const speech::RecognitionParams& params) {
  auto out = transcribe(std::move(samples), params.language, params.should_abort);
  if (!out) return out.error();
  speech::Recognition recognition{std::move(out->text), out->confidence, out->is_partial, {}};
  for (auto& [word, start] : out->words) recognition.words.push_back({std::move(word), start});
  return recognition;
}

Status validate_endpoint_url(const database::CustomTranscriptConfig& config) {
  // Only the checks look at the trimmed text; the configuration itself is not changed.
  const std::string_view endpoint = text::trim(config.endpoint);
  if (endpoint.empty()) return fail("Endpoint URL is required");
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
    return fail("Endpoint must start with http:// or https://");
  if (config.protocol != "openai" && config.protocol != "deepgram")
    return fail(fmt::format("Unknown protocol '{}'. Use 'openai' or 'deepgram'.", config.protocol));
  return ok();
}

CustomTranscriptionProvider::CustomTranscriptionProvider(database::CustomTranscriptConfig config,
                                                         std::chrono::milliseconds timeout,
                                                         std::chrono::milliseconds stall)
    : config_(std::move(config)), timeout_(timeout), stall_(stall) {}

std::optional<std::string> CustomTranscriptionProvider::get_current_model() const {
  if (blank(config_.model)) return std::nullopt;
  return config_.model;
}

bool CustomTranscriptionProvider::is_inference_form(std::string_view endpoint) {
  std::string_view base = text::trim(endpoint);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base.ends_with("/inference");
}

std::string CustomTranscriptionProvider::openai_style_url(std::string_view endpoint) {
  if (is_inference_form(endpoint)) return http::endpoint_with_path(endpoint, "");
  return http::endpoint_with_path(endpoint, "/audio/transcriptions");
}

// Trims, then lower-cases letter by letter and gives up at the first character that is not an
// ASCII letter. " EN " gives "en", "auto" fails on its length of 4, and "e1" fails on the digit.
// With no code, exchange leaves the language out of the request.
std::optional<std::string> CustomTranscriptionProvider::language_to_send(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string code(text::trim(*language));
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  return code;
}

Result<TranscriptResult> CustomTranscriptionProvider::transcribe(std::vector<float> samples,
                                                                 std::optional<std::string> language,
                                                                 const speech::AbortCheck& abort) {
  return exchange(std::move(samples), std::move(language), abort, false);
}

Result<TranscriptResult> CustomTranscriptionProvider::transcribe_timed(std::vector<float> samples,
                                                                       std::optional<std::string> language,
                                                                       const speech::AbortCheck& abort) {
  return exchange(std::move(samples), std::move(language), abort, true);
}

// The extra time grows in proportion to the audio: 160000 samples are 10 s, so a base of 120000 ms
// gains 120000 * 10 / 12 = 100000 ms, for a limit of 220000 ms. Scaling by the base keeps the
// proportion when a shorter one is passed in.
std::chrono::milliseconds CustomTranscriptionProvider::answer_limit(std::size_t samples, std::chrono::milliseconds timeout) {
  const double seconds = static_cast<double>(samples) / 16000.0;
  return timeout + std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(timeout.count()) * seconds / 12.0));
}

Result<TranscriptResult> CustomTranscriptionProvider::exchange(std::vector<float> samples,
                                                               std::optional<std::string> language,
                                                               const speech::AbortCheck& abort, bool timed) {
  const std::size_t n = samples.size();
  // Both audio checks come before any encoding or network work, so a rejected segment costs no
  // request. 4799 samples are refused and 4800 pass.
  if (n < kMinSamples) return TranscriptionError::audio_too_short(n, kMinSamples);
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));  // a NaN never wins a comparison
  // Samples that are all NaN leave the peak at 0 and therefore count as silent too.
  if (peak < kSilencePeak) {
    log::info(kTarget, "Skipping silent segment ({} samples, peak {:.4f}): cloud endpoints reject empty audio", n, peak);
    return TranscriptionError::silent_audio(n, peak);
  }

  std::string wav = encode_wav_16k_mono(samples);
  // Releases the float samples, which are no longer needed, so they do not stay in memory next to
  // the WAV data during the request. Only n and the encoded copy are used from here on.
  samples = {};
  const auto code = language_to_send(language);
  std::string base = config_.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const bool deepgram = config_.protocol == "deepgram";
  const bool use_model = !blank(config_.model);
  const bool use_key = !blank(config_.api_key);
  // Read once and kept for the whole call, so the fallback after sending judges by the format this
  // request really asked for, even if another thread sets the flag meanwhile.
  const bool verbose = timed && !deepgram && !verbose_refused_.load();

  // Trimmed, so that a service echoing the key without its blanks is caught too.
  std::vector<std::string> secrets;
  if (use_key) secrets.emplace_back(text::trim(*config_.api_key));

  http::Request request;
  request.method = "POST";
  request.timeout = answer_limit(n, timeout_);
  // A second past the whole limit, so that a service that never answers is always told as out of
  // time, never as one that stopped mid-answer.
  request.first_byte_timeout = request.timeout + std::chrono::seconds(1);
  request.stall_timeout = stall_;
  if (abort) request.cancelled = abort;
  if (deepgram) {
    request.url = base.find("/listen") != std::string::npos ? base : base + "/v1/listen";
    std::vector<std::pair<std::string, std::string>> query{{"smart_format", "true"}};
    // The blank test only decides whether the model is sent; the value goes out as stored, and
    // build_query percent-encodes it.
    if (use_model) query.emplace_back("model", *config_.model);
    if (code) query.emplace_back("language", *code);
    // An endpoint that carries a query of its own keeps it.
    request.url += request.url.find('?') == std::string::npos ? '?' : '&';
    request.url += url::build_query(query);
    request.headers.push_back({"Content-Type", "audio/wav"});
    request.body = std::move(wav);
    if (use_key) request.headers.push_back({"Authorization", "Token " + *config_.api_key});
  } else {
    request.url = openai_style_url(base);
    http::Form form;
    auto add = [&form](std::string name, std::string data, std::string filename = {}, std::string type = {}) {
      http::FormPart part;
      part.name = std::move(name);
      part.data = std::move(data);
      part.filename = std::move(filename);
      part.content_type = std::move(type);
      form.push_back(std::move(part));
    };
    add("file", std::move(wav), "audio.wav", "audio/wav");
    add("response_format", verbose ? "verbose_json" : "json");
    if (use_model) add("model", *config_.model);
    if (code) add("language", *code);
    // The form, with the audio in it, stays owned by the request, so the fallback below can send
    // it again without encoding anew.
    request.body = std::move(form);
    if (use_key) request.headers.push_back({"Authorization", "Bearer " + *config_.api_key});
  }
  if (config_.extra_headers) {
    for (const auto& [name, value] : *config_.extra_headers) {
      // A blank name, such as an unfilled settings row, is skipped here rather than failing the
      // whole request in the header check below.
      if (text::trim(name).empty()) continue;
      request.headers.push_back({name, value});
      // Header values of this size are often credentials of their own.
      if (text::trim(value).size() >= 8) secrets.emplace_back(text::trim(value));
    }
  }

  using Fault = TranscriptionError::Fault;
  // The exit for failures from here on: it redacts the collected secrets first, then logs and
  // returns the same redacted text. A new error path should go through it too, because a service's
  // reply or a transport error may repeat a key. It captures secrets by reference and so sees the
  // extra header values added above.
  auto failed = [&](std::string message, Fault fault = Fault::None) -> Result<TranscriptResult> {
    message = text::redact_secrets(std::move(message), secrets);
    log::warn(kTarget, "☁️ Cloud transcription failed: {}", message);
    return TranscriptionError::engine_failed(message, fault);
  };

  // Runs after both styles and the extra headers have been added, so it covers the complete list
  // before anything is sent. The message names the header but leaves out its value, which may be a
  // credential.
  for (const auto& h : request.headers) {
    if (!http::is_valid_header_name(h.name)) return failed("Request failed: invalid HTTP header name");
    if (!http::is_valid_header_value(h.value)) return failed(fmt::format("Request failed: invalid value for HTTP header {}", h.name));
  }

  auto response = http::send(request);
  // A service that refuses verbose_json is asked the same with "json".
  if (response && verbose && (response->status == 400 || response->status == 422)) {
    log::info(kTarget, "☁️ The endpoint refused response_format verbose_json (HTTP {}); asking for json",
              response->status);
    // Set before the second request and never cleared, so later timed calls on this provider start
    // with "json" whatever that request brings. Calls already under way may still be refused once
    // and fall back on their own.
    verbose_refused_ = true;
    // The body is certain to hold a form here, because verbose is never true for the deepgram
    // style. Only the format part changes; audio, model and language are sent again as they were.
    for (auto& part : std::get<http::Form>(request.body))
      if (part.name == "response_format") part.data = "json";
    response = http::send(request);
  }
  if (!response) return failed("Request failed: " + response.error_text(), transport_fault(response.error()));
  // Decoded before the status is looked at, because the error text for a failed status quotes the
  // start of the body.
  auto body = decode_body(response->body, response->header("content-type"));
  if (!body) return failed("Failed to read response: " + body.error_text(), Fault::Unreadable);
  // The status is judged before parsing, so an HTML error page is reported with its HTTP status
  // and not as invalid JSON.
  if (response->status < 200 || response->status > 299)
    return failed(fmt::format("HTTP {} from {}: {}", http::status_text(response->status), url::display(request.url),
                              text::truncate_chars(*body, kBodyExcerptChars)),
                  status_fault(response->status));
  auto parsed = json::parse_strict(*body);
  if (!parsed) return failed("Invalid JSON response: " + parsed.error_text(), Fault::Unreadable);
  // The reader must match the request style chosen above, as the two styles place the transcript
  // differently. Valid JSON without a transcript still succeeds, with empty text.
  return deepgram ? read_deepgram(*parsed) : read_openai(*parsed);
}

}  // namespace vl::transcription
