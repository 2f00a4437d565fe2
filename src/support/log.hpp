#pragma once
// The one logging facade: a level and a target (the module path, e.g. "app_lib::audio::pipeline").
// Records go to standard error. Safe from any thread. Never pass secrets to it.
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vl::log {

enum class Level { error = 1, warn, info, debug, trace };

// Name of the environment variable the filter is read from; main() forces it to "info".
inline constexpr const char* kFilterVariable = "VANTIRO_LOG_FILTER";

// Starts the console logger from the filter variable ("info", "warn", "off",
// "target=level,level", ...). A second call fails: the logger starts exactly once.
bool init();

// Parses a filter text and installs it (used by init(); tests call it directly).
void set_filter(std::string_view filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Replaces the console output, for tests; an empty function restores standard error.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_sink(Sink sink);

std::string_view level_name(Level level);

// Text arguments of a record are written through printable(): whatever a caller or a page passes
// cannot forge a line, drive the terminal or grow the log without bound.
inline constexpr std::size_t kArgumentChars = 200;

// `text` with control characters (C0, DEL, C1), the line and paragraph separators, the
// bidirectional controls and bytes that are not UTF-8 escaped (\n, \r, \t, \x1b, \u{85},
// \u{2028}, \u{202e}), cut after kArgumentChars characters with "…(N bytes)" giving the whole size.
std::string printable(std::string_view text);

namespace detail {
template <typename T>
decltype(auto) loggable(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return printable(value);
  } else if constexpr (std::is_array_v<T> && (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)) {
    return printable(std::string_view(value));
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return printable(value ? std::string_view(value) : std::string_view());
  } else {
    return (value);
  }
}
}  // namespace detail

template <typename... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (!enabled(level, target)) return;
  std::tuple<decltype(detail::loggable(args))...> values(detail::loggable(args)...);
  write(level, target,
        std::apply([&](auto&... v) { return fmt::vformat(fmt::string_view(format), fmt::make_format_args(v...)); }, values));
}
template <typename... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::error, target, f, std::forward<A>(a)...); }
template <typename... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::warn, target, f, std::forward<A>(a)...); }
template <typename... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::info, target, f, std::forward<A>(a)...); }
template <typename... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::debug, target, f, std::forward<A>(a)...); }
template <typename... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) { emit(Level::trace, target, f, std::forward<A>(a)...); }

}  // namespace vl::log
