#pragma once
// Turns one transcript into the final Markdown summary of one template: one pass, or, for the
// local providers when the transcript reaches the context threshold, chunk summaries combined
// into one before the final report. Blocking; model calls run one after another.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel_token.hpp"
#include "summary/llm_task.hpp"
#include "summary/template.hpp"
#include "support/result.hpp"

namespace vl::summary {

struct SummaryRequest {
  const LlmHttpClient* client = nullptr;
  LlmTaskConfig config;  // its context_threshold is T
  std::string model_name;
  std::string transcript;
  std::string custom_prompt;
  std::string template_id;
  std::vector<std::string> reference_terms;
  std::optional<std::string> language;      // a code or "auto"
  std::optional<std::string> meeting_date;  // none: today's local date
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<rt::CancelToken> token;
  std::optional<std::filesystem::path> templates_dir;  // the resource templates folder, when known
};

struct SummaryOutcome {
  std::string markdown;
  std::uint64_t chunk_count = 0;
  // The part summaries still had to be cut to fit the final request; the Markdown ends with
  // kCutNote.
  bool cut = false;
};

// The failures of the steps after the parts, followed by the model's failure.
inline constexpr std::string_view kCombineFailed =
    "The summaries of the meeting's parts could not be combined, so no summary was made: ";
inline constexpr std::string_view kFinalFailed =
    "The summary could not be written from the meeting's parts, so no summary was made: ";
// Said under a summary that had to leave out some of what it was given.
inline constexpr std::string_view kCutNote =
    "> Not all of this meeting fitted this model's window: part of it is left out of this summary.";

// Any cancellation answers a text containing "cancelled" ("Summary generation was cancelled").
// With a window its server reported, every request is sized to fit it: the instructions, the
// chat template and room for the reply are counted, and a transcript too long for the final
// request is summarised in parts, which are combined until they fit the final request. Every
// request to such a server carries a reply limit (a configured one too large for the window is
// fitted to it) and is asked once more when it fails; a second failure ends the summary with the
// step's text (part_failed_text(), kCombineFailed, kFinalFailed) and the model's failure. A
// window too small for the instructions themselves fails with window_too_small_text() before
// anything is sent.
Result<SummaryOutcome> generate_meeting_summary(const SummaryRequest& request);

// The tokens a request costs beyond its text: the chat template around two messages.
inline constexpr std::uint64_t kChatTemplateTokens = 32;
// The fewest transcript tokens a request must be able to carry to be worth sending.
inline constexpr std::uint64_t kMinimumBodyTokens = 64;

// The room kept for the reply in a window: the configured reply limit when it is set and at most
// half the window, else an eighth of the window between 256 and 1024 tokens.
std::uint64_t reply_room(std::uint64_t window, std::optional<std::uint32_t> max_tokens);

// The transcript tokens one request may carry in `window` after its fixed prompt text, the chat
// template and the reply room; 0 when nothing fits.
std::uint64_t body_budget(std::uint64_t window, std::uint64_t fixed_tokens, std::optional<std::uint32_t> max_tokens);

// The window a summary with the standard template needs at least.
std::uint64_t minimum_summary_window();

// "Part 3 of 8 of the meeting could not be summarised, so no summary was made: ", followed by the
// model's failure: a summary of the other parts would read as one of the whole meeting.
std::string part_failed_text(std::size_t part, std::size_t parts);

// "This model reads 512 tokens at once: too few for a summary. Choose a model with a larger
// window or raise its context on the server.".
std::string window_too_small_text(std::uint64_t window);

// ceil(characters x 0.35), saturated.
std::uint64_t estimate_tokens(std::string_view text);

// "- Spelling reference (...): a, b\n", or empty when no term is kept (trimmed, first of each
// case-insensitive repeat, within 1500 bytes).
std::string build_reference_terms_line(const std::vector<std::string>& terms);

// The final report's system prompt for a template (section or simple-prompt form).
std::string build_final_system_prompt(const Template& t, std::string_view template_id,
                                      const std::optional<std::string>& language_name, std::string_view date,
                                      std::string_view reference_line);

}  // namespace vl::summary
