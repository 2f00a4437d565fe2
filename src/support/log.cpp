/*
 * Filters log records by level and target and sends them to a sink, the console logger or plain
 * standard error. One process-wide state holds the rules and outputs behind a reader-writer lock:
 * checks and writes share it, changes take it exclusively. Filter text is parsed into a list whose
 * first rule is the default, and the longest matching target rule decides. Records work before the
 * logger is started, at error level and through the plain fallback. Text arguments are escaped and
 * cut by a separate function that touches no shared state.
 */
#include "support/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace vl::log {
namespace {

// Levels are kept as numbers so that "off" can be 0, below error at 1: no record's level is low
// enough to pass it.
struct Rule {
  std::string target;  // empty: the default rule
  int level;           // 0 = off
};

// `rules` is never empty and its first element is the default rule; enabled() reads front()
// without a check. Code that replaces the list must keep both.
struct State {
  std::shared_mutex mutex;
  std::vector<Rule> rules{{"", static_cast<int>(Level::error)}};
  Sink sink;
  std::shared_ptr<spdlog::logger> console;
};

// A local static is built on first use, so code that logs while other statics are still being set
// up finds it ready.
State& state() {
  static State s;
  return s;
}

std::atomic<bool> started{false};

// `valid` tells "off" from an unknown word, as both return 0.
int parse_level(std::string_view text, bool& valid) {
  valid = true;
  if (text == "off") return 0;
  if (text == "error") return 1;
  if (text == "warn") return 2;
  if (text == "info") return 3;
  if (text == "debug") return 4;
  if (text == "trace") return 5;
  valid = false;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A target rule matches the target itself and every module below it.
bool matches(std::string_view rule, std::string_view target) {
  // "app" matches "app" and "app::audio" but not "application": what follows the prefix must be
  // nothing or "::".
  if (target.substr(0, rule.size()) != rule) return false;
  return target.size() == rule.size() || target.substr(rule.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "INFO";
}

// "warn,app::audio=debug" gives the default rule level 2 and adds a rule for app::audio at 4. The
// list is built aside and swapped in under the lock, so no reader sees it half parsed.
void set_filter(std::string_view filter) {
  std::vector<Rule> rules{{"", static_cast<int>(Level::error)}};
  size_t start = 0;
  // `<=` lets an empty filter or a trailing comma through as one last empty item, which is
  // skipped.
  while (start <= filter.size()) {
    size_t comma = filter.find(',', start);
    std::string_view item = trim(filter.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) {
      bool valid = false;
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        int level = parse_level(item, valid);
        // A bare level word changes the default; when several are given, the last one counts.
        if (valid) rules.front().level = level;
        else rules.push_back({std::string(item), static_cast<int>(Level::trace)});  // bare target: everything
      } else {
        int level = parse_level(trim(item.substr(eq + 1)), valid);
        // An item with an unknown level is dropped and the others still apply.
        if (valid) rules.push_back({std::string(trim(item.substr(0, eq))), level});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::unique_lock lock(state().mutex);
  state().rules = std::move(rules);
}

bool init() {
  // The exchange lets exactly one caller through, even when threads race. It also keeps the
  // logger's name from being registered twice, which spdlog answers with an exception.
  if (started.exchange(true)) return false;
  const char* filter = std::getenv(kFilterVariable);
  set_filter(filter ? filter : "error");
  auto console = spdlog::stderr_color_mt("vantiro_log");
  console->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  // The console lets everything through, leaving enabled() as the one place that filters.
  console->set_level(spdlog::level::trace);
  // Locked only now because set_filter() above takes the same mutex itself.
  std::unique_lock lock(state().mutex);
  state().console = std::move(console);
  return true;
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(state().mutex);
  int allowed = state().rules.front().level;
  size_t best = 0;
  for (size_t i = 1; i < state().rules.size(); ++i) {
    const Rule& rule = state().rules[i];
    // `>=` lets the later of two rules with equally long targets win: after "app=warn,app=debug"
    // the level is debug.
    if (rule.target.size() >= best && matches(rule.target, target)) {
      best = rule.target.size();
      allowed = rule.level;
    }
  }
  // With debug (4) allowed, info (3) passes and trace (5) does not.
  return static_cast<int>(level) <= allowed;
}

void write(Level level, std::string_view target, std::string_view message) {
  // Held while the sink runs, so a sink must not call set_sink() or set_filter(), which need this
  // mutex exclusively. The lock is shared: several threads may be inside the sink at once.
  std::shared_lock lock(state().mutex);
  if (state().sink) {
    state().sink(level, target, message);
  } else if (state().console) {
    state().console->log(to_spdlog(level), "{}: {}", target, message);
  } else {
    fmt::print(stderr, "{} {}: {}\n", level_name(level), target, message);
  }
}

namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t sequence_length(std::string_view text) {
  // `text` must not be empty.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong forms, and leads above 0xf4 would pass U+10FFFF.
  if (lead >= 0xc2 && lead <= 0xdf) length = 2, min = 0x80;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3, min = 0x800;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4, min = 0x10000;
  else return 0;
  if (text.size() < length) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1f for two bytes, 0x0f for three, 0x07
  // for four.
  std::uint32_t code = lead & (0xff >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  // `min` rejects overlong forms: e0 80 80 decodes to 0, below 0x800. Surrogates are no characters
  // in UTF-8 either.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// The code point of a well-formed sequence of `length` bytes.
std::uint32_t code_point(std::string_view text, std::size_t length) {
  // Right for two to four bytes; for a single byte this mask would lose a bit, so callers ask only
  // when length is above 1.
  std::uint32_t code = static_cast<unsigned char>(text[0]) & (0xff >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  return code;
}

// Characters that split a line or reorder what follows them in a reader's view: the line and
// paragraph separators and the bidirectional marks, embeddings, overrides and isolates.
bool moves_text(std::uint32_t code) {
  return code == 0x061c || code == 0x200e || code == 0x200f || (code >= 0x2028 && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kArgumentChars * 2));
  std::size_t at = 0;
  std::size_t chars = 0;
  while (at < text.size()) {
    // Tested before the next character is taken, so a text of exactly kArgumentChars characters
    // gets no cut mark.
    if (chars == kArgumentChars) {
      out += fmt::format("\u2026({} bytes)", text.size());
      break;
    }
    const std::size_t length = sequence_length(text.substr(at));
    const auto byte = static_cast<unsigned char>(text[at]);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", byte);
      // Moves one byte on, so a good sequence right after a stray byte is still recognised.
      at += 1;
    } else if (length == 1 && (byte < 0x20 || byte == 0x7f)) {
      switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", byte);
      }
      at += 1;
    } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[at + 1]));
      at += 2;
    } else if (length > 1 && moves_text(code_point(text.substr(at), length))) {
      out += fmt::format("\\u{{{:x}}}", code_point(text.substr(at), length));
      at += length;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
    ++chars;
  }
  return out;
}

void set_sink(Sink sink) {
  // Waits for writes in progress, so once this returns the old sink is no longer running.
  std::unique_lock lock(state().mutex);
  state().sink = std::move(sink);
}

}  // namespace vl::log
