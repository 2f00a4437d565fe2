/*
 * Finds stored interface files by path, decompresses them and builds the content-security policy
 * of pages. Request paths are normalised in find_listed_asset() and end in lookup_asset(), an
 * exact match; assets and page hashes are both searched through phf_find(). prepare_page()
 * decompresses a page, fills its placeholders and hands the nonces to build_policy(), so its body
 * and policy belong together. The tables are only read, and no state is kept between calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <cstring>

#include "config/app_config.hpp"
#include "shell/assets_siphash.hpp"
#include "shell/assets_tables.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace vl::shell {
namespace {

constexpr std::string_view kTarget = "app_lib::shell::assets";

template <typename Row>
const Row* phf_find(std::span<const Row> rows, std::uint64_t key, std::span<const phf::Displacement> pairs,
                    std::string_view path) {
  // row_index() takes remainders by both sizes, so neither may be zero.
  if (rows.empty() || pairs.empty()) return nullptr;
  const std::size_t index = phf::row_index(phf::hash(path, key), pairs.data(), pairs.size(), rows.size());
  const Row& row = rows[index];
  // An unknown path also hashes to some row; only this comparison tells a hit from a miss.
  return row.path == path ? &row : nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%". In "a%2Fb", i is 1, the digits give 2 * 16 + 15 = 47,
    // which is "/", and i ends on the "F" so that the loop steps to "b". Output is not decoded
    // again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

struct Directive {
  std::string name;
  std::string sources;
};

void add_source(Directive& d, std::string_view source) {
  if (!d.sources.empty()) d.sources += ' ';
  d.sources += source;
}

bool has_source(const Directive& d, std::string_view source) {
  std::string_view rest = d.sources;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    // Compares whole blank-separated sources, so a longer source that merely contains the text
    // does not match. For the last one `blank` is npos and substr() takes the rest.
    if (rest.substr(0, blank) == source) return true;
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return false;
}

// Adds 'self' (unless present), the nonces and the hashes to `name`, creating it when absent.
void extend(std::vector<Directive>& policy, std::string_view name, const std::vector<std::uint64_t>& nonces,
            const std::vector<std::string_view>& hashes) {
  // Without this return a directive holding just 'self' could be created, and it would take the
  // place of default-src for that kind of content.
  if (nonces.empty() && hashes.empty()) return;
  Directive* d = nullptr;
  for (Directive& existing : policy)
    if (existing.name == name) d = &existing;
  if (!d) d = &policy.emplace_back(Directive{std::string(name), {}});
  if (!has_source(*d, "'self'")) add_source(*d, "'self'");
  for (std::uint64_t n : nonces) add_source(*d, "'nonce-" + std::to_string(n) + "'");
  for (std::string_view h : hashes) add_source(*d, h);
}

// Extends a copy of the configured directives, so one page's hashes and nonces never reach
// another. With "default-src 'self'" and "script-src 'self'" configured, no hashes and script
// nonce 7, the result is "default-src 'self'; script-src 'self' 'nonce-7'".
std::string build_policy(std::string_view page_path, const std::vector<std::uint64_t>& script_nonces,
                         const std::vector<std::uint64_t>& style_nonces) {
  std::vector<Directive> policy;
  for (const config::CspDirective& d : config::app_configuration().security.content_security_policy)
    policy.push_back({std::string(d.name), std::string(d.sources)});
  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> style_hashes;
  for (const ScriptHash& h : asset_csp_hashes(page_path))
    (h.kind == ScriptHash::Kind::script ? script_hashes : style_hashes).push_back(h.source);
  extend(policy, "script-src", script_nonces, script_hashes);
  extend(policy, "style-src", style_nonces, style_hashes);
  std::string out;
  for (const Directive& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.sources.empty()) out += ' ' + d.sources;
  }
  return out;
}

std::uint64_t fresh_nonce() {
  const std::string bytes = crypto::random_bytes(sizeof(std::uint64_t));
  std::uint64_t n = 0;
  // Needs all eight bytes in the string. Byte order does not matter for a random number, and
  // memcpy() avoids an unaligned read.
  std::memcpy(&n, bytes.data(), sizeof n);
  return n;
}

// Replaces each occurrence of `placeholder` with its own fresh nonce.
std::vector<std::uint64_t> fill_placeholders(std::string& text, std::string_view placeholder) {
  std::vector<std::uint64_t> nonces;
  std::size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    const std::uint64_t n = fresh_nonce();
    const std::string digits = std::to_string(n);
    text.replace(at, placeholder.size(), digits);
    // Continues behind the inserted digits, whose count varies, so the body's length can change
    // here.
    at += digits.size();
    nonces.push_back(n);
  }
  return nonces;
}

}  // namespace

const Asset* lookup_asset(std::string_view path) {
  return phf_find(tables::kAssetRows, tables::kAssetKey, tables::kAssetDisplacements, path);
}

const Asset* find_listed_asset(std::string_view request_path) {
  // Dropped before decoding, so an encoded slash at the end is kept. "/docs/" becomes "docs" and
  // is tried as "/docs", "/docs.html" and "/docs/index.html".
  if (ends_with(request_path, "/")) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  // Also guarantees that front() below has a character to read.
  if (path.empty()) path = "index.html";
  if (path.front() == '/') path.erase(0, 1);
  if (const Asset* a = lookup_asset("/" + path)) return a;
  for (std::string_view suffix : {".html", "/index.html"}) {
    const std::string candidate = "/" + path + std::string(suffix);
    log::debug(kTarget, "Asset `{}` not found; fallback to {}", path, candidate);
    if (const Asset* a = lookup_asset(candidate)) return a;
  }
  return nullptr;
}

const Asset* find_asset(std::string_view request_path) {
  if (const Asset* a = find_listed_asset(request_path)) return a;
  log::debug(kTarget, "Asset `{}` not found; fallback to /index.html", request_path);
  return lookup_asset("/index.html");
}

std::vector<ScriptHash> asset_csp_hashes(std::string_view page_path) {
  // The entries are copied, but their `source` views still point into the constant tables.
  std::vector<ScriptHash> out(tables::kGlobalScriptHashes.begin(), tables::kGlobalScriptHashes.end());
  if (const auto* page = phf_find(tables::kPageRows, tables::kPageKey, tables::kPageDisplacements, page_path))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

bool has_policy(const Asset& asset) { return ends_with(asset.path, ".html"); }

std::string content_security_policy(const Asset& page) {
  if (!has_policy(page)) return {};
  return build_policy(page.path, {}, {});
}

Result<PreparedPage> prepare_page(const Asset& page) {
  auto body = decompress(page);
  if (!body) return body.error();
  PreparedPage out{std::move(body.value()), {}};
  // Other assets leave with an empty policy, and their placeholder flag is not consulted.
  if (!has_policy(page)) return out;
  std::vector<std::uint64_t> script_nonces;
  std::vector<std::uint64_t> style_nonces;
  if (page.has_nonce_placeholder) {
    script_nonces = fill_placeholders(out.body, tables::kScriptNoncePlaceholder);
    style_nonces = fill_placeholders(out.body, tables::kStyleNoncePlaceholder);
  }
  // The header has to name the very nonces written into this body; a second call for the same page
  // draws new ones.
  out.policy = build_policy(page.path, script_nonces, style_nonces);
  return out;
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written. A stream
  // longer than recorded fails to decode; one that yields 90 bytes where 100 are recorded decodes,
  // and the size comparison rejects it.
  std::size_t size = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(asset.brotli_size, asset.brotli_data, &size,
                                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size)
    return fail("Stored asset " + std::string(asset.path) + " is damaged");
  return out;
}

std::size_t asset_count() { return tables::kAssetRows.size(); }
// `index` must be below asset_count(); the span does not check it.
const Asset& asset_at(std::size_t index) { return tables::kAssetRows[index]; }

}  // namespace vl::shell
