#pragma once
// Regular expressions over UTF-8 (PCRE2 in UTF and Unicode-property mode): \w, \d, \s, \b and
// case-insensitive matching follow Unicode, alternation is leftmost-first. Ill-formed UTF-8 in a
// subject never matches but is no error. Every match runs under a step and memory limit, so a
// pattern that backtracks without end fails with an error instead of hanging. A compiled Regex
// is immutable: one object may be used from many threads at once. Offsets are byte offsets.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::regex {

enum Flags : unsigned {
  none = 0,
  case_insensitive = 1u << 0,  // like (?i)
  multiline = 1u << 1,         // ^ and $ also at line feeds, like (?m)
  dotall = 1u << 2,            // . also matches a line feed, like (?s)
};
constexpr Flags operator|(Flags a, Flags b) { return Flags(unsigned(a) | unsigned(b)); }

// One capture group of a match. `text` views the subject that was searched.
struct Group {
  bool matched = false;  // false for a group that took no part in the match
  std::size_t start = 0;
  std::size_t end = 0;
  std::string_view text;
};

// groups[0] is the whole match, groups[i] capture group i (every group of the pattern is present).
struct Match {
  std::vector<Group> groups;

  std::size_t start() const { return groups[0].start; }
  std::size_t end() const { return groups[0].end; }
  // The text of group `i`; empty when it did not take part or does not exist.
  std::string_view str(std::size_t i = 0) const;
  bool matched(std::size_t i) const { return i < groups.size() && groups[i].matched; }
};

class Regex {
 public:
  const std::string& pattern() const { return pattern_; }
  std::size_t group_count() const { return group_count_; }

  // True when the whole subject matches. Fails only when a limit is hit.
  Result<bool> match(std::string_view subject) const;

  // The leftmost match at or after byte `start`, or nothing.
  Result<std::optional<Match>> search(std::string_view subject, std::size_t start = 0) const;

  // Every non-overlapping match, left to right. After an empty match the next one must begin
  // later or be non-empty, so the scan always moves on.
  Result<std::vector<Match>> find_all(std::string_view subject) const;

  // Replaces every match (or only the first) with `replacement`, in which $1, ${1} or ${name}
  // stand for a group (an unset group gives nothing), $$ for a dollar sign, and \n, \t, \\ are
  // escapes. A reference to a group that does not exist is an error.
  Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;
  Result<std::string> replace_first(std::string_view subject, std::string_view replacement) const;

  // Replaces every match with what `choose` returns for it.
  Result<std::string> replace_all_with(
      std::string_view subject, const std::function<std::string(const Match&)>& choose) const;

  struct Code;  // the compiled pattern, shared by copies

 private:
  friend Result<Regex> compile(std::string_view pattern, Flags flags);
  Result<std::string> substitute(std::string_view subject, std::string_view replacement,
                                 bool global) const;

  std::shared_ptr<const Code> code_;
  std::string pattern_;
  std::size_t group_count_ = 0;
};

// Compiles `pattern`. A bad pattern fails with
// "Invalid regular expression at offset N: <reason>" (N a byte offset into the pattern).
Result<Regex> compile(std::string_view pattern, Flags flags = Flags::none);

}  // namespace vl::regex
