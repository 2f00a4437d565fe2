#pragma once
// The AI clean-up's prompt and its guard against changes of meaning: a model reply is accepted
// only when it differs from the dictated text in punctuation, capitalisation and spacing, or
// once spoken self-corrections ("no wait", "I mean", ...) are taken out. Pure; safe from any
// thread.
#include <string>
#include <string_view>
#include <vector>

namespace vl::dictation {

// The fixed system text of the clean-up request (906 bytes, no final line feed).
extern const std::string_view kCleanupSystemText;

// The system text, followed by the vocabulary line when a term qualifies: each term's white-space
// runs collapsed to single spaces, terms that end up empty or longer than 40 characters skipped,
// at most 50 kept, in the given order (duplicates stay).
std::string build_cleanup_prompt(const std::vector<std::string>& terms);

// "<transcript>\n" + text + "\n</transcript>\n\nReturn only the cleaned-up transcript text."
std::string build_cleanup_message(std::string_view text);

// The reply trimmed, an opening "<transcript>" and a closing "</transcript>" dropped (each on its
// own), and trimmed again.
std::string strip_transcript_tags(std::string_view reply);
// The trimmed reply without one opening <tag> at its start and one closing </tag> at its end.
std::string strip_enclosing_tag(std::string_view reply, std::string_view tag);

// True when `after` has the same words as `before` in the same lines and order, once punctuation
// and case are set aside, keeps its numbers, negations, capitalised words and question marks, and
// has about as many words.
bool cleanup_edit_matches(std::string_view before, std::string_view after);

// cleanup_edit_matches, or the same for a variant of `before` with up to three self-corrections
// taken out (the two-word phrase and one to six words before it; at most 256 variants tried).
bool cleanup_edit_is_faithful(std::string_view before, std::string_view after);

}  // namespace vl::dictation
