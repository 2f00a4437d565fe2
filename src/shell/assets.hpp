#pragma once
// The web interface stored in the executable: every file of frontend/ Brotli-compressed, found
// through a perfect-hash table, with the SHA-256 script hashes each page's content-security
// policy names. All tables are constants in read-only data, never copied; an exact lookup
// allocates nothing. Every function is safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vl::shell {

// One source of the policy: "'sha256-<44 Base64 characters>'".
struct ScriptHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string_view source;
};

struct Asset {
  std::string_view path;       // below the interface folder, leading "/": "/index.html"
  std::string_view mime_type;  // "text/html; charset=utf-8", "text/javascript; charset=utf-8", ...
  const unsigned char* brotli_data = nullptr;  // one Brotli stream, in place in the executable
  std::size_t brotli_size = 0;
  std::size_t original_size = 0;
  // The page holds nonce placeholders of the shell: it must go through prepare_page and cannot
  // be sent as stored.
  bool has_nonce_placeholder = false;
};

// The asset whose path equals `path` exactly (case and leading "/" count), or null.
const Asset* lookup_asset(std::string_view path);

// The asset served for a request path: one trailing "/" dropped, percent-decoded, "" becomes
// "index.html", one leading "/" dropped; then tried as "/<p>", "/<p>.html", "/<p>/index.html" and
// finally "/index.html", so an unknown route gets the start page. Null only when even the start
// page is missing.
const Asset* find_asset(std::string_view request_path);

// The same without the last step: null for a path that names no asset.
const Asset* find_listed_asset(std::string_view request_path);

// All script-file hashes, then the inline-script hashes of `page_path` (none for other paths).
std::vector<ScriptHash> asset_csp_hashes(std::string_view page_path);

// Whether a response for this asset carries a content-security policy (pages: paths ending ".html").
bool has_policy(const Asset& asset);

// The policy header value for a page without nonce placeholders: the configured directives plus a
// "script-src" of 'self' and the page's hashes. Empty for assets that carry no policy.
std::string content_security_policy(const Asset& page);

// A page ready to send: placeholders replaced by a fresh nonce each, and the policy naming them.
struct PreparedPage {
  std::string body;
  std::string policy;
};
// Decompresses `page`, fills its nonce placeholders with fresh random numbers and builds its
// policy. Fails when the stored stream is damaged.
Result<PreparedPage> prepare_page(const Asset& page);

// The original bytes of the asset, for clients that do not accept "br". Fails when the stored
// stream is damaged or does not have the recorded size.
Result<std::string> decompress(const Asset& asset);

// Every stored asset, in table order (for tests and tools).
std::size_t asset_count();
const Asset& asset_at(std::size_t index);

}  // namespace vl::shell
