#pragma once
// The one logging facade: a level and a target (the module path, e.g. "app_lib::audio::pipeline").
// Records go to standard error. Safe from any thread. Never pass secrets to it.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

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

template <typename... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<A>(args)...));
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
