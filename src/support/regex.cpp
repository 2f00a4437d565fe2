/*
 * Wraps PCRE2 for compiling patterns, matching, searching and replacing. Compiling builds one
 * shared code object, and each operation then creates its own match context with resource limits,
 * so nothing is carried from one call to the next except the thread's JIT stack. Matching and
 * searching go through one helper that turns PCRE2's return codes into a match, no match or an
 * error, while template replacement calls PCRE2's own substitution. Offsets are in bytes, and the
 * matches handed back hold views into the subject, which must outlive them.
 */
#include "support/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

namespace vl::regex {
namespace {

// Enough for any sensible pattern over a meeting transcript, small enough that a pattern that
// backtracks exponentially fails within a fraction of a second.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 250'000;
// The unit is KiB, so 64 * 1024 allows 64 MiB.
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

// A default-built string_view has a null data pointer; an empty literal stands in, so PCRE2 gets a
// valid pointer along with length 0.
PCRE2_SPTR sptr(std::string_view s) {
  return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : "");
}

std::string error_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
    return fmt::format("error {}", code);
  }
  return reinterpret_cast<const char*>(buffer);
}

struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};
using MatchContext = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// A JIT stack may serve one match at a time, so each thread has its own.
pcre2_jit_stack* thread_jit_stack() {
  // Starts at 32 KiB and may grow to 1 MiB. The thread owns it, so a context that refers to it
  // must be used on the same thread.
  thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(
      pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr));
  return stack.get();
}

// Steps over UTF-8 continuation bytes (10xxxxxx) so that the next search starts on a character:
// from 0 in "é" (C3 A9) it returns 2. A stray continuation byte is skipped as well.
std::size_t next_char(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

// Owns the compiled pattern and frees it when the last Regex sharing it goes.
struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~Code() { pcre2_code_free(code); }

  MatchContext context() const {
    MatchContext c(pcre2_match_context_create(nullptr));
    // PCRE2 accepts a null context and then applies its built-in limits instead of the ones here.
    if (!c) return c;
    pcre2_set_match_limit(c.get(), kMatchLimit);
    pcre2_set_depth_limit(c.get(), kDepthLimit);
    pcre2_set_heap_limit(c.get(), kHeapLimitKiB);
    if (jit) {
      if (pcre2_jit_stack* stack = thread_jit_stack()) {
        pcre2_jit_stack_assign(c.get(), nullptr, stack);
      }
    }
    return c;
  }
};

namespace {

// Runs one match. Returns 1 on a match, 0 on none, or an error.
Result<int> run(const Regex::Code& code, std::string_view subject, std::size_t start,
                std::uint32_t options, pcre2_match_data* data, pcre2_match_context* context) {
  const int rc =
      pcre2_match(code.code, sptr(subject), subject.size(), start, options, data, context);
  // Finding nothing is a normal result; other negative codes, such as a limit being hit, become
  // errors.
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) return fail(fmt::format("Regular expression match failed: {}", error_message(rc)));
  return 1;
}

// Group 0 is the whole match. The list always has `group_count` + 1 entries, so a group that took
// no part keeps its place as a default Group and later groups keep their numbers.
Match read_match(std::string_view subject, pcre2_match_data* data, std::size_t group_count) {
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  const std::size_t pairs = std::min<std::size_t>(pcre2_get_ovector_count(data), group_count + 1);
  Match m;
  m.groups.resize(group_count + 1);
  for (std::size_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    // \K inside a look-ahead can put the start after the end; report it as empty.
    const std::size_t start = ov[2 * i], end = std::max(ov[2 * i], ov[2 * i + 1]);
    m.groups[i] = Group{true, start, end, subject.substr(start, end - start)};
  }
  return m;
}

// Returns the bare failure rather than a Result, so methods with different Result types can all
// use it.
const auto kNotCompiled = [] { return fail("Regular expression is not compiled"); };

}  // namespace

std::string_view Match::str(std::size_t i) const {
  return matched(i) ? groups[i].text : std::string_view();
}

Result<Regex> compile(std::string_view pattern, Flags flags) {
  // Patterns work on Unicode characters, also for classes such as \w. Invalid UTF-8 in a subject
  // does not fail the call; it simply cannot be matched. The pattern itself must be valid.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & case_insensitive) options |= PCRE2_CASELESS;
  if (flags & multiline) options |= PCRE2_MULTILINE;
  if (flags & dotall) options |= PCRE2_DOTALL;

  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* raw = pcre2_compile(sptr(pattern), pattern.size(), options, &error, &offset, nullptr);
  if (!raw) {
    return fail(fmt::format("Invalid regular expression at offset {}: {}", offset,
                            error_message(error)));
  }
  auto code = std::make_shared<Regex::Code>();
  // From here the shared object owns `raw`, so no later step has to free it.
  code->code = raw;
  std::uint32_t jit_available = 0;
  pcre2_config(PCRE2_CONFIG_JIT, &jit_available);
  // Without JIT (unsupported machine, no executable memory) the interpreter does the same work.
  code->jit = jit_available && pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE) == 0;

  std::uint32_t captures = 0;
  pcre2_pattern_info(raw, PCRE2_INFO_CAPTURECOUNT, &captures);

  Regex regex;
  regex.code_ = std::move(code);
  regex.pattern_ = std::string(pattern);
  regex.group_count_ = captures;
  return regex;
}

Result<bool> Regex::match(std::string_view subject) const {
  if (!code_) return kNotCompiled();
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  MatchContext context = code_->context();
  // Anchoring both ends makes the engine try further alternatives until the whole subject fits:
  // "a|ab" matches "ab", although a plain search would stop at "a".
  auto rc = run(*code_, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get(), context.get());
  if (!rc) return rc.error();
  return *rc == 1;
}

Result<std::optional<Match>> Regex::search(std::string_view subject, std::size_t start) const {
  if (!code_) return kNotCompiled();
  // A start equal to the size is allowed, since an empty match can still lie at the very end.
  if (start > subject.size()) return std::optional<Match>();
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  MatchContext context = code_->context();
  // The whole subject is passed with an offset, not a cut-off tail, so look-behinds and ^ still
  // see the text before `start`.
  auto rc = run(*code_, subject, start, 0, data.get(), context.get());
  if (!rc) return rc.error();
  if (*rc == 0) return std::optional<Match>();
  return std::optional<Match>(read_match(subject, data.get(), group_count_));
}

// After an empty match the same offset is tried again for a non-empty one, so the loop neither
// sticks nor misses text. With "a*" on "baa": empty at 0, the retry fails and moves to 1, "aa" at
// 1 to 3, then empty at 3, where the retry fails and the loop ends. An error part-way discards the
// matches found so far.
Result<std::vector<Match>> Regex::find_all(std::string_view subject) const {
  if (!code_) return kNotCompiled();
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr));
  MatchContext context = code_->context();
  std::vector<Match> matches;
  std::size_t offset = 0;
  std::uint32_t options = 0;
  while (offset <= subject.size()) {
    auto rc = run(*code_, subject, offset, options, data.get(), context.get());
    if (!rc) return rc.error();
    if (*rc == 0) {
      // An unrestricted search that fails has covered the rest of the subject; an anchored retry
      // has only ruled out this position.
      if (options == 0) break;
      // No non-empty match where the last empty one was: move one character on.
      if (offset >= subject.size()) break;
      offset = next_char(subject, offset);
      options = 0;
      continue;
    }
    Match m = read_match(subject, data.get(), group_count_);
    const std::size_t end = m.end();
    const bool empty = m.start() == end;
    matches.push_back(std::move(m));
    if (end < offset) break;  // cannot happen without \K tricks; never loop
    options = empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    offset = end;
  }
  return matches;
}

Result<std::string> Regex::substitute(std::string_view subject, std::string_view replacement,
                                      bool global) const {
  if (!code_) return kNotCompiled();
  MatchContext context = code_->context();
  // Groups that took no part are replaced by nothing instead of raising an error, and a buffer
  // that is too small makes PCRE2 report the size it needs.
  std::uint32_t options = PCRE2_SUBSTITUTE_EXTENDED | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                          PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  if (global) options |= PCRE2_SUBSTITUTE_GLOBAL;
  // A first guess: 10 bytes of subject and 5 of replacement give 79. The spare 64 also leave room
  // for the closing zero PCRE2 writes.
  std::string out(subject.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(code_->code, sptr(subject), subject.size(), 0, options, nullptr,
                                    context.get(), sptr(replacement), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      // On success `length` leaves out the closing zero, so this cuts off the unused rest. With no
      // match, the result is the subject unchanged.
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) {
      return fail(fmt::format("Regular expression replacement failed: {}", error_message(rc)));
    }
    out.assign(length, '\0');  // `length` now holds the size needed
  }
  return fail("Regular expression replacement failed: output size changed");
}

Result<std::string> Regex::replace_all(std::string_view subject,
                                       std::string_view replacement) const {
  return substitute(subject, replacement, true);
}

Result<std::string> Regex::replace_first(std::string_view subject,
                                         std::string_view replacement) const {
  return substitute(subject, replacement, false);
}

// The text from `choose` is inserted as it stands, without expanding "$1", and is not searched
// again. For \d+ on "a1b22", "a" is copied, 1 to 2 replaced, "b" copied and 3 to 5 replaced. All
// matches are found first, so a match error means `choose` is never called.
Result<std::string> Regex::replace_all_with(
    std::string_view subject, const std::function<std::string(const Match&)>& choose) const {
  auto matches = find_all(subject);
  if (!matches) return matches.error();
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const Match& m : *matches) {
    if (m.start() < copied) continue;  // only \K can make matches overlap
    out.append(subject.substr(copied, m.start() - copied));
    out += choose(m);
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace vl::regex
