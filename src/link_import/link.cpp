/*
 * Holds the steps of a link import that need no process or network of their own. A typed link is
 * checked and rewritten to one standard form, which then goes into the argument lists for yt-dlp.
 * Those arguments make yt-dlp print marked lines, which the line parser turns back into progress,
 * title and file values. The rest chooses the title of the import, keeps the small state record of
 * the installed downloader and reads the release's checksum list.
 */
#include "link_import/link.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uidna.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace vl::link_import {
namespace {

// The markers must match the print and progress templates in the argument lists below, including
// the space at the end.
constexpr std::string_view kProgressMarker = "VTLOG_PROGRESS ";
constexpr std::string_view kTitleMarker = "VTLOG_TITLE ";
constexpr std::string_view kFileMarker = "VTLOG_FILE ";
constexpr std::string_view kStateFile = "state.json";

// Goes by code points rather than bytes, so that whitespace beyond ASCII can be found too.
bool has_whitespace(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = text::decode_at(text, at);
    if (text::is_whitespace(decoded.code_point)) return true;
    at += decoded.length;
  }
  return false;
}

// Empty text passes, so callers must check the length themselves. The unsigned type matters
// because isxdigit is undefined for negative values.
bool is_hex(std::string_view text) {
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

std::string path_text(const std::filesystem::path& path) { return text::repair_utf8(path.string()); }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// For http and https, browsers take any run of "/" and "\" after the scheme as the "//" and a
// "\" before the query as "/"; the URL parser wants the written form.
std::string with_standard_slashes(std::string_view link) {
  // After the colon, \host\a?b\c becomes //host/a?b\c: backslashes in the query stay as typed.
  // Other schemes are returned untouched, so that the caller can refuse them by name.
  const auto colon = link.find(':');
  if (colon == std::string_view::npos) return std::string(link);
  const std::string scheme = text::ascii_lower(link.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::string(link);
  std::string_view rest = link.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string out = scheme + "://" + std::string(rest);
  // The search starts behind the "://" just written; without a query or fragment the whole rest is
  // converted.
  const auto end = std::min(out.find_first_of("?#", scheme.size() + 3), out.size());
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(scheme.size() + 3),
               out.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  return out;
}

// A host with letters beyond ASCII in its ASCII (punycode) form; nothing when it has none.
std::optional<std::string> ascii_host(const std::string& host) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Punycode can be longer than the UTF-8 input. Should the buffer still be too small, ICU reports
  // a failure status and the host is refused.
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Label lengths and hyphen positions are not checked for web addresses.
  constexpr uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                   UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                   UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // ICU reports problems with the name itself in info.errors and not in the status, so both must
  // be looked at. A host such as münchen.de passes and becomes xn--mnchen-3ya.de.
  if (U_FAILURE(status) || (info.errors & ~kNotChecked) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Percent-encodes, after the host, the bytes browsers encode there: controls, bytes beyond ASCII,
// and per part the characters that would end it or that the address may not carry as written.
std::string encode_after_host(std::string_view rest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The part changes at the first "?" in the path and at the first "#" outside the fragment, and
  // those two characters stay as written. The percent sign is not encoded, so existing escapes are
  // kept. For example, /a{b}?q='x' becomes /a%7Bb%7D?q=%27x%27.
  enum class In { path, query, fragment } in = In::path;
  std::string out;
  for (const char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    bool encode = c < 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>';
    if (in == In::path && ch == '?') in = In::query;
    else if (in != In::fragment && ch == '#') in = In::fragment;
    else if (in == In::path) encode = encode || ch == '`' || ch == '{' || ch == '}';
    else if (in == In::query) encode = encode || ch == '\'';
    else encode = encode || ch == '`';
    if (!encode) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// Everything but https gets 80, which is right only because the caller has already limited the
// scheme to http and https.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

// Cheap checks on length and whitespace come before parsing, each with its own message for the
// user. On success the text field is rebuilt from its parts, and that is the address handed to the
// downloader.
Result<ValidatedLink> validate_link(std::string_view typed) {
  const std::string_view link = text::trim(typed);
  if (link.empty()) return fail("Please enter a link.");
  if (link.size() > kMaxLinkBytes) return fail("The link is too long.");
  if (has_whitespace(link)) return fail("The link must not contain spaces.");
  auto parsed = url::parse(with_standard_slashes(link));
  if (!parsed) return fail("This is not a valid link.");
  if (parsed->scheme != "http" && parsed->scheme != "https") return fail("Only http and https links are supported.");
  if (parsed->host.empty()) return fail("This is not a valid link.");
  // The downloader gets the address in the form a browser shows it: host in lower case (ASCII form
  // for other letters), no default port, the rest percent-encoded where a browser encodes it.
  if (!is_ascii(parsed->host)) {
    auto host = ascii_host(parsed->host);
    if (!host || host->empty()) return fail("This is not a valid link.");
    parsed->host = std::move(*host);
  }
  const std::string& text = parsed->text;
  const auto begin = text.find("://") + 3;
  const auto end = std::min(text.find_first_of("/?#", begin), text.size());
  // Looks for the last "@" before the path, query or fragment, and keeps the user part in front of
  // it unchanged. In u:p@host:80/a@b the first "@" is taken, as the second lies past the slash;
  // for http the result ends in u:p@host/a@b.
  const auto at = text.rfind('@', end);
  const auto userinfo_end = at != std::string::npos && at >= begin ? at + 1 : begin;
  std::string serialized = text.substr(0, userinfo_end) + parsed->host;
  if (parsed->explicit_port && parsed->port != default_port(parsed->scheme))
    serialized += ":" + std::to_string(parsed->port);
  serialized += encode_after_host(std::string_view(text).substr(end));
  parsed->text = std::move(serialized);
  return parsed;
}

std::vector<std::string> build_download_args(const ValidatedLink& link, const std::filesystem::path& folder,
                                             const std::optional<std::filesystem::path>& ffmpeg) {
  // Printing makes yt-dlp quiet and can make it only simulate, so --no-simulate and --progress
  // turn the download and its progress back on. With --newline each progress report is a line of
  // its own, as the parser needs. The file is printed after the final move, so its path is the
  // finished one. In the format list the first available choice wins.
  std::vector<std::string> args = {
      "--ignore-config",
      "--no-playlist",
      "--no-mtime",
      "--match-filter",
      "!is_live",
      "-f",
      "bestaudio[ext=m4a]/bestaudio[ext=mp3]/bestaudio[ext=webm]/best[ext=mp4]/bestaudio/best",
      "--max-filesize",
      "4G",
      "--socket-timeout",
      "30",
      "--retries",
      "3",
      "--no-simulate",
      "--newline",
      "--progress",
      "--progress-template",
      "download:VTLOG_PROGRESS %(progress._percent_str)s",
      "--print",
      "before_dl:VTLOG_TITLE %(title)s",
      "--print",
      "after_move:VTLOG_FILE %(filepath)s",
      "-o",
      path_text(folder / "audio.%(ext)s"),
  };
  if (ffmpeg) {
    args.emplace_back("--ffmpeg-location");
    args.push_back(path_text(*ffmpeg));
  }
  // Ends the options, so that the link is taken as an address whatever it starts with. It must
  // stay directly before the link.
  args.emplace_back("--");
  args.push_back(link.text);
  return args;
}

// Prints only the title, with the same marker as a download, so one parser serves both.
std::vector<std::string> build_title_lookup_args(const ValidatedLink& link) {
  return {"--ignore-config", "--no-playlist", "--skip-download", "--no-warnings", "--socket-timeout", "15",
          "--print", "VTLOG_TITLE %(title)s", "--", link.text};
}

// Lines without a known marker give an empty answer. Because the line is trimmed first, a marker
// with nothing behind it loses its space and no longer matches, so a file value has a path that is
// not empty.
DownloaderLine parse_downloader_line(std::string_view raw) {
  const std::string_view line = text::trim(raw);
  if (line.starts_with(kProgressMarker)) {
    std::string_view rest = text::trim(line.substr(kProgressMarker.size()));
    while (!rest.empty() && rest.back() == '%') rest.remove_suffix(1);
    rest = text::trim(rest);
    if (rest.starts_with('+') && !rest.substr(1).starts_with('-')) rest.remove_prefix(1);  // from_chars takes no '+'
    float value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The whole rest must be one number: 42.5% gives 42.5, while trailing text or NaN gives an
    // empty answer instead of a wrong percentage.
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || std::isnan(value)) return {};
    return Progress{std::clamp(value, 0.0f, 100.0f)};
  }
  if (line.starts_with(kTitleMarker)) {
    const std::string_view rest = text::trim(line.substr(kTitleMarker.size()));
    // yt-dlp prints NA for a field it has no value for.
    if (rest.empty() || rest == "NA") return {};
    return Title{std::string(rest)};
  }
  if (line.starts_with(kFileMarker)) return File{std::filesystem::path(std::string(text::trim(line.substr(kFileMarker.size()))))};
  return {};
}

std::string choose_import_title(const std::optional<std::string>& requested, const std::optional<std::string>& reported,
                                const ValidatedLink& link) {
  // A view into one of the arguments or the literal, valid until the copy is made at the return.
  // Blank titles count as absent, so the order is request, reported title, host, then "Import".
  std::string_view chosen;
  if (requested && !text::trim(*requested).empty()) chosen = text::trim(*requested);
  else if (reported && !text::trim(*reported).empty()) chosen = text::trim(*reported);
  else if (!link.host.empty()) chosen = link.host;
  else chosen = "Import";
  return std::string(text::truncate_chars(chosen, kMaxTitleChars));
}

// Any missing, broken or wrongly typed record gives an empty state, whose empty hash makes the
// downloader treat the tool as not installed. A negative or fractional time is also refused.
ToolState read_tool_state(const std::filesystem::path& folder) {
  auto content = fs::read_file(folder / kStateFile);
  if (!content) return {};
  auto parsed = json::parse_strict(*content);
  if (!parsed || !parsed->is_object()) return {};
  const auto sha = parsed->find("sha256");
  const auto checked = parsed->find("checked_at");
  if (sha == parsed->end() || !sha->is_string()) return {};
  if (checked == parsed->end() || !checked->is_number_unsigned()) return {};
  return ToolState{sha->get<std::string>(), checked->get<std::uint64_t>()};
}

void write_tool_state(const std::filesystem::path& folder, const ToolState& state) {
  nlohmann::ordered_json out;
  out["sha256"] = state.sha256;
  out["checked_at"] = state.checked_at;
  // The next read gives the old record, and so at worst a check that was not needed.
  if (auto written = fs::write_file_atomic(folder / kStateFile, out.dump()); !written)
    log::warn("app_lib::audio::url_import", "Failed to update the downloader's state file: {}", written.error_text());
}

// Returns the first usable entry for the name, in lower case. Each line is read as a hash and a
// name; a matching name with a hash that is not 64 hex digits is passed over and the search goes
// on.
std::optional<std::string> find_checksum_in_list(std::string_view list, std::string_view file_name) {
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Takes the word off the front of the line, so the calls must come in the order hash, then
    // name.
    auto next_word = [&line]() -> std::string_view {
      std::size_t start = 0;
      while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
      std::size_t stop = start;
      while (stop < line.size() && !std::isspace(static_cast<unsigned char>(line[stop]))) ++stop;
      const std::string_view word = line.substr(start, stop - start);
      line.remove_prefix(stop);
      return word;
    };
    const std::string_view hash = next_word();
    std::string_view name = next_word();
    if (hash.empty() || name.empty()) continue;
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name != file_name) continue;
    if (hash.size() != 64 || !is_hex(hash)) continue;
    return text::ascii_lower(hash);
  }
  return std::nullopt;
}

// Times before 1970 give 0 instead of wrapping to a huge number. The downloader takes 0 as no
// usable time and then skips the daily check of a good installed copy.
std::uint64_t unix_time_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Only builds the path; whether anything exists there is not checked.
Result<std::filesystem::path> yt_dlp_tool_path() {
  auto data = paths::app_data_dir();
  if (!data) return fail("No app data folder: " + data.error_text());
  return *data / "tools" / "yt-dlp";
}

}  // namespace vl::link_import
