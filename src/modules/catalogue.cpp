#include "modules/catalogue.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "support/text.hpp"
#include "support/url.hpp"
#include "vantiro/hosts.hpp"

namespace vl::modules {
namespace {

struct Entry {
  std::string_view identifier;
  std::string_view label;
  std::string_view base_path;
  std::string_view name;
};

constexpr std::array<Entry, 4> kEntries{{
    {"calendar", "module-calendar", "/calendar", "Calendar"},
    {"inbox", "module-inbox", "/conversations", "Inbox"},
    {"chat", "module-chat", "/team-chat", "Team Chat"},
    {"time", "module-time", "/projects", "Time"},
}};

const Entry& entry(Module m) { return kEntries[position(m)]; }

std::string host_of(const std::string& origin) {
  auto parsed = url::parse(origin);
  return parsed ? parsed->host : std::string();
}

// The parsed address with `pair` appended to its query; the fragment stays behind it.
std::string with_query_pair(const url::Url& u, std::string_view pair) {
  std::string text = u.text;
  std::string fragment;
  if (auto hash = text.find('#'); hash != std::string::npos) {
    fragment = text.substr(hash);
    text.resize(hash);
  }
  std::string query;
  if (auto mark = text.find('?'); mark != std::string::npos) {
    query = text.substr(mark + 1);
    text.resize(mark);
  }
  if (!query.empty()) query += '&';
  query += pair;
  return text + "?" + query + fragment;
}

}  // namespace

std::size_t position(Module m) { return static_cast<std::size_t>(m); }
std::string_view identifier(Module m) { return entry(m).identifier; }
std::string_view view_label(Module m) { return entry(m).label; }
std::string_view base_path(Module m) { return entry(m).base_path; }
std::string_view display_name(Module m) { return entry(m).name; }

std::optional<Module> module_from_identifier(std::string_view id) {
  for (Module m : kModules) {
    if (identifier(m) == id) return m;
  }
  return std::nullopt;
}

std::string web_app_host() { return host_of(vantiro::web_app_origin()); }
std::string login_host() { return host_of(vantiro::login_realm_base()); }
std::string app_api_host() { return host_of(vantiro::api_origin()); }
std::string web_app_base() { return vantiro::web_app_origin(); }

bool on_origin_of(std::string_view uri, std::string_view base) {
  auto page = url::parse(uri);
  auto origin = url::parse(base);
  if (!page || !origin || page->host.empty()) return false;
  return page->scheme == origin->scheme && page->host == origin->host && page->port == origin->port;
}

Result<std::string> module_base_url(Module m) {
  auto parsed = url::parse(web_app_base() + std::string(base_path(m)) + "?shell=desktop");
  if (!parsed) return parsed.error();
  return parsed->text;
}

std::optional<std::string> module_url_for_path(Module m, std::string_view path) {
  if (!path.starts_with(base_path(m))) return std::nullopt;
  if (path.starts_with("//")) return std::nullopt;
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  auto parsed = url::parse(web_app_base() + std::string(path));
  if (!parsed || parsed->host != web_app_host()) return std::nullopt;
  return with_query_pair(*parsed, "shell=desktop");
}

std::uint32_t title_unread_count(std::string_view title) {
  if (!title.starts_with('(')) return 0;
  auto close = title.find(')', 1);
  if (close == std::string_view::npos) return 0;
  std::string_view digits = text::trim(title.substr(1, close - 1));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return 0;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::array<std::uint8_t, 16 * 16 * 4> module_badge_icon() {
  std::array<std::uint8_t, 16 * 16 * 4> pixels{};
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      const float dx = static_cast<float>(c) - 7.5F;
      const float dy = static_cast<float>(r) - 7.5F;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float coverage = std::min(1.0F, std::max(0.0F, 8.0F - d));
      std::uint8_t* p = &pixels[static_cast<std::size_t>((r * 16 + c) * 4)];
      p[0] = 234;
      p[1] = 84;
      p[2] = 68;
      p[3] = static_cast<std::uint8_t>(255.0F * coverage);
    }
  }
  return pixels;
}

}  // namespace vl::modules
