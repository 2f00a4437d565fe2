/*
 * Cleans up dictated text with per-language patterns: one pass drops filler words, the other turns
 * spoken commands into line breaks, marks or deletions. Both walk the pattern's matches from left
 * to right and build `out`, with `copy` marking how far the input has been consumed; whatever lies
 * between matches is carried over unchanged. The command pass also checks the surroundings of each
 * phrase, such as open quotations and the word before it, and leaves the phrase as text when it
 * reads like ordinary speech. If a pattern cannot be compiled or run, that pass changes no words.
 */
#include "dictation/text_commands.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "dictation/text_language.hpp"
#include "support/log.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

constexpr const char* kTarget = "app_lib::dictation::text";

// The kind decides how much of the text before the phrase is trimmed; a deletion must also stand
// as a sentence of its own.
enum class CommandKind { line_break, punctuation, at_sign, deletion };

struct VoiceCommand {
  std::string_view phrase;  // lower case, as spoken
  CommandKind kind;
  std::string_view effect;  // the line feeds or the punctuation mark
};

// Each phrase must also appear in the phrase list given to make_rules: the pattern finds it, this
// table gives its effect. Adding a row changes the array size, which LanguageRules::table and
// make_rules spell out too.
constexpr std::array<VoiceCommand, 11> kEnglishCommands{{
    {"new paragraph", CommandKind::line_break, "\n\n"},
    {"new line", CommandKind::line_break, "\n"},
    {"question mark", CommandKind::punctuation, "?"},
    {"exclamation mark", CommandKind::punctuation, "!"},
    {"semicolon", CommandKind::punctuation, ";"},
    {"comma", CommandKind::punctuation, ","},
    {"full stop", CommandKind::punctuation, "."},
    {"add a period", CommandKind::punctuation, "."},
    {"scratch that", CommandKind::deletion, ""},
    {"delete that", CommandKind::deletion, ""},
    {"at sign", CommandKind::at_sign, "@"},
}};

constexpr std::array<VoiceCommand, 11> kGermanCommands{{
    {"neuer absatz", CommandKind::line_break, "\n\n"},
    {"absatz", CommandKind::line_break, "\n\n"},
    {"neue zeile", CommandKind::line_break, "\n"},
    {"fragezeichen", CommandKind::punctuation, "?"},
    {"ausrufezeichen", CommandKind::punctuation, "!"},
    {"semikolon", CommandKind::punctuation, ";"},
    {"komma", CommandKind::punctuation, ","},
    {"punkt setzen", CommandKind::punctuation, "."},
    {"streich das", CommandKind::deletion, ""},
    {"lösche das", CommandKind::deletion, ""},
    {"at zeichen", CommandKind::at_sign, "@"},
}};

// After one of these the phrase is an ordinary noun ("the comma", "einfach Komma").
constexpr std::array<std::string_view, 16> kArticleWords{
    "a",     "the",   "this",  "das",   "die",    "der",     "ein",    "dem",
    "eine",  "einen", "einem", "einer", "diese",  "dieser",  "diesen", "einfach"};

// The opening characters of quotations and the character that closes each.
constexpr std::array<std::pair<char32_t, char32_t>, 8> kQuotePairs{{
    {U'"', U'"'},
    {U'\'', U'\''},
    {U'\u00AB', U'\u00BB'},
    {U'\u00BB', U'\u00AB'},
    {U'\u2018', U'\u2019'},
    {U'\u201A', U'\u2019'},
    {U'\u201C', U'\u201D'},
    {U'\u201E', U'\u201C'},
}};

struct LanguageRules {
  std::optional<regex::Regex> fillers;   // a run of filler words with the commas and spaces after them
  std::optional<regex::Regex> commands;  // group 1: the spoken phrase
  std::optional<regex::Regex> greeting;  // a whole text that is a greeting and one to four names
  const std::array<VoiceCommand, 11>* table = nullptr;
};

// A failure is logged and gives an empty optional, which the passes test before use.
std::optional<regex::Regex> compiled(std::string_view pattern) {
  auto made = regex::compile(pattern);
  if (!made) {
    log::error(kTarget, "Dictation: text pattern does not compile: {}", made.error_text());
    return std::nullopt;
  }
  return std::move(*made);
}

// `alternatives` as a whole word. The boundaries are written out because this PCRE2's \b does not
// count combining marks as word characters, and would split "a\u0308komma" before "komma".
std::string whole_word(std::string_view alternatives) {
  return R"((?<![\w\p{M}]))" + std::string(alternatives) + R"((?![\w\p{M}]))";
}

LanguageRules make_rules(std::string_view fillers, std::string_view phrases, std::string_view greetings,
                         const std::array<VoiceCommand, 11>& table) {
  LanguageRules rules;
  // One match covers a whole run: "um, uh, well" loses "um, uh, " at once. For "uhm" the
  // alternative "uh" is tried first, but the word boundary rejects it and the search moves on to
  // "uhm".
  rules.fillers = compiled("(?i)(?:" + whole_word("(?:" + std::string(fillers) + ")") + "[, ]*)+");
  // The comma or full stop after a phrase is consumed with it but stays outside group 1, so it
  // does not survive next to the inserted mark.
  rules.commands = compiled("(?i)" + whole_word("(" + std::string(phrases) + ")") + "[,.]?");
  // Case is ignored for the greeting word only; the names must start with a capital, so "hi there"
  // is no match. A comma already present is matched outside the groups and so not doubled.
  rules.greeting = compiled(R"(\A((?i:)" + std::string(greetings) +
                            R"()),?[ ]+(\p{Lu}[\p{L}\p{M}'’\-]*(?:[ ]+\p{Lu}[\p{L}\p{M}'’\-]*){0,3}),?\z)");
  rules.table = &table;
  return rules;
}

// Compiled once; immutable afterwards, so every thread may use them.
const LanguageRules& rules_for(std::string_view language) {
  // Both languages are built on the first call, whichever is asked for; C++ makes that
  // initialisation thread-safe.
  static const LanguageRules english = make_rules(
      "um|uh|uhm|erm",
      "new paragraph|new line|question mark|exclamation mark|semicolon|comma|full stop|add a period|"
      "scratch that|delete that|at sign",
      "hello|hi", kEnglishCommands);
  static const LanguageRules german = make_rules(
      "ähm|äh|öh",
      "neuer absatz|absatz|neue zeile|fragezeichen|ausrufezeichen|semikolon|komma|punkt setzen|"
      "streich das|lösche das|at zeichen",
      "hallo|hi", kGermanCommands);
  // Everything not German gets the English rules, so callers check supports_text_rules first.
  return uses_german_rules(language) ? german : english;
}

bool ends_with_any(std::string_view text, std::string_view chars) {
  return !text.empty() && chars.find(text.back()) != std::string_view::npos;
}

void pop_while(std::string& out, std::string_view chars) {
  while (ends_with_any(out, chars)) out.pop_back();
}

// The start of the word (maximal run of non-white-space) that ends at `end`.
std::size_t word_start_before(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0) {
    // Steps back to the first byte of the previous character, so a multi-byte letter such as "ä"
    // is decoded whole.
    const std::size_t prev = text::floor_char_boundary(text, start - 1);
    if (text::is_whitespace(text::decode_at(text, prev).code_point)) break;
    start = prev;
  }
  return start;
}

// The last word of `text`, lower-cased; empty when it has none.
std::string last_word_lower(std::string_view text) {
  const std::string_view trimmed = text::trim_end(text);
  // Punctuation stays on the word: "the" can match an article, "the," cannot.
  return text::to_lower(trimmed.substr(word_start_before(trimmed, trimmed.size())));
}

// The end of the word that begins at `start`.
std::size_t word_end_after(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size()) {
    const text::Decoded c = text::decode_at(text, end);
    if (text::is_whitespace(c.code_point)) break;
    end += c.length;
  }
  return end;
}

bool word_has_uppercase(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const text::Decoded c = text::decode_at(word, i);
    if (text::is_uppercase(c.code_point)) return true;
    i += c.length;
  }
  return false;
}

// Follows the quotations of a text from its beginning, so that each match needs only the part
// since the previous one. An apostrophe between two letters or digits belongs to a word
// ("don't") and neither opens nor closes one.
class QuotationScan {
 public:
  explicit QuotationScan(std::string_view text) : text_(text) {}

  // Whether a quotation opened before `pos` is still open there; `pos` never moves back.
  bool open_at(std::size_t pos) {
    // Reads only characters before `pos`, so a quotation mark at `pos` itself does not count yet.
    while (at_ < pos) {
      const text::Decoded c = text::decode_at(text_, at_);
      const std::size_t next = at_ + c.length;
      const char32_t ch = c.code_point;
      const bool inside_word = ch == U'\'' && previous_ && text::is_alphanumeric(*previous_) &&
                               next < text_.size() && text::is_alphanumeric(text::decode_at(text_, next).code_point);
      if (inside_word) {
        // neither opens nor closes
      } else if (closing_) {
        // Tested before the opening marks, because some characters do both: U+201C ends a
        // quotation begun by U+201E but would otherwise open a new one. Other marks inside an open
        // quotation are ignored.
        if (ch == *closing_) closing_.reset();
      } else if (const auto pair = std::find_if(kQuotePairs.begin(), kQuotePairs.end(),
                                                [ch](const auto& p) { return p.first == ch; });
                 pair != kQuotePairs.end()) {
        closing_ = pair->second;
      }
      previous_ = ch;
      at_ = next;
    }
    return closing_.has_value();
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::optional<char32_t> closing_;
  std::optional<char32_t> previous_;
};

const VoiceCommand* command_for(const LanguageRules& rules, std::string_view spoken) {
  // Folding both sides lets "New Line" find "new line". The pointer returned leads into a constant
  // table and stays valid.
  const std::string folded = text::fold_case(spoken);
  for (const VoiceCommand& command : *rules.table) {
    if (text::fold_case(command.phrase) == folded) return &command;
  }
  return nullptr;
}

}  // namespace

std::string remove_filler_words(std::string_view text, std::string_view language, Cleanup cleanup) {
  // Without filler removal the text is still trimmed, just as on the later early returns.
  if (cleanup == Cleanup::none || !supports_text_rules(language)) return std::string(text::trim(text));
  const LanguageRules& rules = rules_for(language);
  if (!rules.fillers) return std::string(text::trim(text));
  auto matches = rules.fillers->find_all(text);
  if (!matches) {
    log::warn(kTarget, "Dictation: filler-word pass skipped: {}", matches.error_text());
    return std::string(text::trim(text));
  }

  std::string out;
  std::size_t copy = 0;
  for (const regex::Match& m : *matches) {
    // Only when the word just given its capital was itself a filler.
    if (m.start() < copy) continue;
    out.append(text.substr(copy, m.start() - copy));
    copy = m.end();
    const std::string_view kept = text::trim_end(out);
    if (!kept.empty() && !ends_with_any(kept, ".!?")) continue;
    const std::string_view rest = text.substr(m.end());
    const std::size_t word_at = m.end() + (rest.size() - text::trim_start(rest).size());
    if (word_at >= text.size()) continue;
    const std::string_view word = text.substr(word_at, word_end_after(text, word_at) - word_at);
    const text::Decoded first = text::decode_at(word, 0);
    // A capital anywhere in the word shows a chosen spelling, so "um iPhone works" becomes "iPhone
    // works".
    if (!text::is_lowercase(first.code_point) || word_has_uppercase(word)) continue;
    // The pattern takes only commas and spaces, so other white space before the word, such as a
    // line feed, is kept here.
    out.append(text.substr(m.end(), word_at - m.end()));
    out.append(text::to_upper(word.substr(0, first.length)));
    // Counts the bytes of the original letter, since `copy` indexes `text` and the upper-case form
    // may differ in length. In "So. Um, this works." the match ends at 8, "T" is appended and
    // copying resumes at 9, giving "So. This works."
    copy = word_at + first.length;
  }
  out.append(text.substr(copy));
  return std::string(text::trim(out));
}

std::string apply_voice_commands(std::string_view text, std::string_view language) {
  // A skipped pass returns the text untouched; only a completed one trims the ends.
  if (!supports_text_rules(language)) return std::string(text);
  const LanguageRules& rules = rules_for(language);
  if (!rules.commands || !rules.greeting) return std::string(text);
  auto matches = rules.commands->find_all(text);
  if (!matches) {
    log::warn(kTarget, "Dictation: voice-command pass skipped: {}", matches.error_text());
    return std::string(text);
  }

  std::string out;
  std::size_t copy = 0;
  QuotationScan quotes(text);
  for (const regex::Match& m : *matches) {
    const std::size_t start = m.start();
    const std::size_t end = m.end();
    if (start < copy) continue;
    out.append(text.substr(copy, start - copy));
    copy = end;
    const VoiceCommand* command = command_for(rules, m.str(1));
    // The pattern matched a phrase the table lacks, so the words are put back as spoken.
    if (command == nullptr) {
      out.append(text.substr(start, end - start));
      continue;
    }

    const std::string_view before = text::trim_end(text.substr(0, start));
    const std::string_view after = text::trim_start(text.substr(end));
    // The match is never empty, so end - 1 is valid. It looks at the mark the pattern consumed,
    // which is no longer part of `after`.
    const bool ends_in_stop = text[end - 1] == ',' || text[end - 1] == '.';
    const bool nothing_after = after.empty() || ends_in_stop;
    // "Wrong. Scratch that." qualifies, while "please scratch that file" fails on both sides. The
    // clause test below differs only in also accepting ",", ":" and ";" before the phrase.
    const bool own_sentence = (before.empty() || ends_with_any(before, "\n!.?")) && nothing_after;
    const bool own_clause = (before.empty() || ends_with_any(before, ",.:;!?\n")) && nothing_after;
    // Read from `out` and not from the input, so it is the last word left after earlier commands
    // have done their work.
    const std::string previous = last_word_lower(out);
    // "absatz" alone is also an everyday noun, so "im nächsten Absatz steht" keeps it, whereas
    // "neuer absatz" has its own table row and skips that test. open_at may be called here because
    // the matches come in ascending order.
    const bool ordinary =
        quotes.open_at(start) || (command->kind == CommandKind::deletion && !own_sentence) ||
        (command->phrase == "absatz" && !own_clause) ||
        std::find(kArticleWords.begin(), kArticleWords.end(), previous) != kArticleWords.end();
    if (ordinary) {
      out.append(text.substr(start, end - start));
      continue;
    }

    switch (command->kind) {
      case CommandKind::line_break:
        pop_while(out, " ");
        // Equal only while the text before the phrase is still as spoken. "Hello Anna new line how
        // are you" becomes "Hello Anna,", a line feed and "how are you"; after an earlier
        // replacement no greeting is looked for.
        if (out == before) {
          if (auto greeted = rules.greeting->replace_first(out, "$1 $2,")) out = std::move(*greeted);
        }
        out.append(command->effect);
        break;
      case CommandKind::punctuation:
        // The first call clears the blanks so that the second reaches a mark already set: "Are you
        // there. question mark" ends as "Are you there?" and not with both marks.
        pop_while(out, " ,;");
        pop_while(out, ",.;:!?");
        out.append(command->effect);
        break;
      case CommandKind::at_sign:
        pop_while(out, " ,;");
        // One blank before the sign, and the blanks after it are skipped below: "ask anna at sign
        // example" becomes "ask anna @example".
        if (!out.empty()) out.push_back(' ');
        out.append(command->effect);
        break;
      case CommandKind::deletion: {
        pop_while(out, " ,;");
        // Drops the end mark of the sentence being deleted, so the search below finds the one
        // before it. From "One. Two. Scratch that. Three" the text shrinks to "One. Two", is cut
        // after index 3 to "One." and ends as "One. Three".
        pop_while(out, " !.?");
        const std::size_t cut = out.find_last_of("\n!.?");
        // With no earlier boundary everything goes. A line feed is a boundary too and is not
        // popped above, so a deletion right after a line break removes nothing before it.
        out.resize(cut == std::string::npos ? 0 : cut + 1);
        break;
      }
    }
    if (ends_with_any(out, "@\n")) {
      while (copy < text.size() && text[copy] == ' ') ++copy;
    }
  }
  out.append(text.substr(copy));
  return std::string(text::trim(out));
}

}  // namespace vl::dictation
