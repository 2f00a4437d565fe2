#pragma once
// The pure parts of importing a meeting from a web link: checking the link the user typed, the
// two command lines given to the link downloader (the audio download and the title lookup), the
// reader of its output lines, the new meeting's title, and the downloader tool's state file.
// Nothing here keeps state; everything is safe from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.hpp"
#include "support/url.hpp"

namespace vl::link_import {

inline constexpr std::size_t kMaxLinkBytes = 2048;
inline constexpr std::size_t kMaxTitleChars = 200;

// The link checked and parsed (http or https with a host); `text` of the Url is its normalised
// form, which is what the downloader receives.
using ValidatedLink = url::Url;

// Trims, then refuses with one of "Please enter a link.", "The link is too long.", "The link must
// not contain spaces.", "This is not a valid link.", "Only http and https links are supported.".
Result<ValidatedLink> validate_link(std::string_view typed);

// The audio download: 26 arguments, 28 with an ffmpeg location; the link is always last, after
// "--", so that it is never read as an option.
std::vector<std::string> build_download_args(const ValidatedLink& link, const std::filesystem::path& folder,
                                             const std::optional<std::filesystem::path>& ffmpeg);
// The title lookup: ten arguments, the link last after "--".
std::vector<std::string> build_title_lookup_args(const ValidatedLink& link);

struct Progress {
  float percent = 0;  // 0..100
};
struct Title {
  std::string text;
};
struct File {
  std::filesystem::path path;
};
// What one output line means; monostate for every other line.
using DownloaderLine = std::variant<std::monostate, Progress, Title, File>;

DownloaderLine parse_downloader_line(std::string_view line);

// The requested title, else the reported one (both trimmed, when not empty), else the link's host,
// else "Import"; at most 200 characters.
std::string choose_import_title(const std::optional<std::string>& requested, const std::optional<std::string>& reported,
                                const ValidatedLink& link);

// The downloader's state file "state.json" in its tool folder.
struct ToolState {
  std::string sha256;  // lower-case hex of the installed executable, empty when none
  std::uint64_t checked_at = 0;  // seconds since 1970 of the last successful update check
  bool operator==(const ToolState&) const = default;
};

// The default record when the file is missing, unreadable or lacks a field; never fails.
ToolState read_tool_state(const std::filesystem::path& folder);
// Compact JSON {"sha256":..,"checked_at":..}, replacing the file; a failure is only logged.
void write_tool_state(const std::filesystem::path& folder, const ToolState& state);

// The lower-case SHA-256 the checksum list gives for `file_name` (leading "*" marks dropped,
// names compared exactly, hashes of exactly 64 hex digits only), or nothing.
std::optional<std::string> find_checksum_in_list(std::string_view list, std::string_view file_name);

// Whole seconds since 1970-01-01 UTC of `now`, 0 before that.
std::uint64_t unix_time_seconds(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// "<app data>/tools/yt-dlp", not created; the resolver's text when the data folder is unknown.
Result<std::filesystem::path> yt_dlp_tool_path();

}  // namespace vl::link_import
