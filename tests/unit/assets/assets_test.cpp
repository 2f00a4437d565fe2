/*
 * Compares the packed frontend with the bundler's output directory on disk, so that directory must
 * exist and match the tables built in. Files are looked up by exact path, decompressed and
 * compared with their source; request paths are then followed through the fallback order to the
 * served page's status and cache header, and to the script hashes and style nonce of its policy.
 * Expected hashes are recomputed here from the files rather than read from the tables, so a stale
 * table fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/page_route.hpp"
#include "shell/assets_tables.hpp"
#include "support/crypto.hpp"
#include "support/test_env.hpp"

namespace vl::shell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, since the result is hashed and compared byte
// for byte. A file that can't be opened gives an empty string, not an error.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the build packs: the bundler's output, not the sources.
fs::path frontend() { return test::binary_dir() / "frontend"; }

// Builds a policy hash source from the raw digest bytes, not from their hex form, with the single
// quotes that the policy syntax requires.
std::string hash_source(std::string_view bytes) {
  const auto digest = crypto::sha256(bytes);
  return "'sha256-" + crypto::base64_encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) + "'";
}

// A failed decompression marks the test as failed but still returns an empty string, so the
// caller's comparison runs on and reports as well.
std::string decompressed(const Asset& a) {
  auto bytes = decompress(a);
  EXPECT_TRUE(bytes.ok()) << a.path;
  return bytes.ok() ? *bytes : std::string();
}

// Returns the value of one directive, up to the next semicolon, or an empty string when it is
// absent. Anchoring at the start or after "; " keeps a name from matching the tail of a longer
// one.
std::string directive(const std::string& policy, const std::string& name) {
  const std::regex pattern("(^|; )" + name + " ([^;]*)");
  std::smatch m;
  return std::regex_search(policy, m, pattern) ? m[2].str() : std::string();
}

TEST(Assets, every_interface_file_is_stored_once_and_decompresses_to_its_source) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(frontend())) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    ++files;
    const std::string path = "/" + fs::relative(entry.path(), frontend()).generic_string();
    const Asset* a = lookup_asset(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->path, path);
    std::string served = decompressed(*a);
    // The build adds the style-nonce placeholder to inline style elements; nothing else changes.
    const std::string added = std::string(" nonce=\"") + std::string(tables::kStyleNoncePlaceholder) + "\"";
    for (std::size_t at; (at = served.find(added)) != std::string::npos;) served.erase(at, added.size());
    EXPECT_EQ(served, read_file(entry.path())) << path;
  }
  // Each counted file was found above, so equal counts rule out a stored asset without a source
  // file; the set then rules out a path stored twice.
  EXPECT_EQ(asset_count(), files);
  std::set<std::string_view> paths;
  for (std::size_t i = 0; i < asset_count(); ++i) paths.insert(asset_at(i).path);
  EXPECT_EQ(paths.size(), files);
}

TEST(Assets, lookup_misses_paths_that_differ_in_case_slash_or_suffix) {
  ASSERT_NE(lookup_asset("/index.html"), nullptr);
  for (const char* path : {"index.html", "/INDEX.html", "/index.htm", "/index.html/", "//index.html", "/index.html ",
                           "", "/", "/no-such-file.js", "/index"})
    EXPECT_EQ(lookup_asset(path), nullptr) << path;
}

TEST(Assets, request_paths_fall_back_through_the_serving_order) {
  struct Case {
    const char* request;
    const char* served;
  };
  // The percent-encoded request decodes to /404.html, while the malformed escape %zz ends at the
  // start page like an unknown route.
  for (const Case& c : {Case{"/", "/index.html"}, Case{"", "/index.html"}, Case{"/index", "/index.html"},
                        Case{"/404", "/404.html"}, Case{"/404/", "/404.html"}, Case{"404.html", "/404.html"},
                        Case{"/%34%30%34.html", "/404.html"}, Case{"/style.css", "/style.css"},
                        Case{"/meetings/unknown/route", "/index.html"}, Case{"/%zz", "/index.html"}}) {
    const Asset* a = find_asset(c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
  }
}

TEST(PageRoute, an_in_app_address_that_names_no_page_gets_the_not_found_page) {
  struct Case {
    const char* request;
    int status;
    const char* title;  // in the served page
  };
  for (const Case& c : {Case{"/", 200, "<title>vantiro log</title>"}, Case{"/settings", 200, "<title>Settings - vantiro log"},
                        Case{"/meetings/", 200, "<title>Meetings - vantiro log"},
                        Case{"/no-such-page", 404, "<title>Page not found"},
                        Case{"/meetings/unknown/route", 404, "<title>Page not found"},
                        Case{"/gone.html", 404, "<title>Page not found"},
                        // Other files keep the start page as their last fallback.
                        Case{"/favicon.ico", 200, "<title>vantiro log</title>"}}) {
    const PageReply reply = serve_page(c.request, false);
    EXPECT_EQ(reply.status, c.status) << c.request;
    EXPECT_NE(reply.body.find(c.title), std::string::npos) << c.request;
    EXPECT_FALSE(reply.csp.empty()) << c.request;
  }
}

TEST(PageRoute, only_a_versioned_script_or_style_found_as_named_is_kept_for_good) {
  struct Case {
    const char* request;
    bool versioned;
    bool kept;
  };
  for (const Case& c : {Case{"/index.js", true, true}, Case{"/style.css", true, true}, Case{"/index.js", false, false},
                        // Pages are read afresh: they name the versions of the rest.
                        Case{"/index.html", true, false}, Case{"/settings", true, false},
                        // Neither the not-found page nor the start page in place of an unknown file.
                        Case{"/gone.js", true, false}, Case{"/no-such-page", true, false}}) {
    const PageReply reply = serve_page(c.request, true, c.versioned);
    // The reply leaves cache_control empty when the file isn't to be kept, so emptiness must be
    // the opposite of `kept`: /index.js is kept with a version and not without one.
    EXPECT_EQ(reply.cache_control.empty(), !c.kept) << c.request << " versioned " << c.versioned;
    if (c.kept) {
      EXPECT_EQ(reply.cache_control, "public, max-age=31536000, immutable") << c.request;
    }
  }
}

TEST(PageRoute, every_page_names_the_current_version_of_each_script_and_style_it_loads) {
  std::size_t named = 0;
  for (const auto& entry : fs::directory_iterator(frontend())) {
    if (entry.path().extension() != ".html") continue;
    const std::string html = read_file(entry.path());
    // Group 1 is the file name, group 2 the whole ?v= part and group 3 its hex digits. Group 2 is
    // optional so that an unversioned reference still matches and is reported instead of passing
    // unseen.
    const std::regex reference(R"re((?:src|href)="/([\w.-]+\.(?:js|css))(\?v=([0-9a-f]+))?")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
      const std::string file = (*it)[1];
      ASSERT_TRUE((*it)[2].matched) << entry.path() << " names " << file << " without its version";
      EXPECT_NE(lookup_asset("/" + file), nullptr) << entry.path() << " names " << file;
      // The version is the first 16 hex digits of the file's SHA-256, so a changed script or style
      // gets a new address and an immutable cached copy is not reused.
      EXPECT_EQ((*it)[3].str(), crypto::sha256_hex(read_file(frontend() / file)).substr(0, 16)) << entry.path() << " names " << file;
      ++named;
    }
  }
  // Guards against a pattern or folder that matches nothing, in which case the loop would pass
  // without checking a reference.
  EXPECT_GT(named, 10u);
}

TEST(Assets, page_policy_lists_every_script_file_hash_then_the_inline_ones) {
  std::vector<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(frontend()))
    if (entry.path().extension() == ".js") expected.push_back(hash_source(read_file(entry.path())));
  ASSERT_FALSE(expected.empty());
  const std::string page = read_file(frontend() / "index.html");
  const std::size_t global_count = expected.size();
  for (std::size_t open = page.find("<script>"); open != std::string::npos; open = page.find("<script>", open + 1)) {
    const std::size_t close = page.find("</script>", open);
    ASSERT_NE(close, std::string::npos);
    // 8 is the length of "<script>", so the hashed text is just what lies between the tags, as a
    // browser hashes it.
    expected.push_back(hash_source(page.substr(open + 8, close - open - 8)));
  }

  const auto hashes = asset_csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), expected.size());
  // Directory iteration has no fixed order, so the file hashes are checked as members of a set
  // rather than by position.
  std::set<std::string> global(expected.begin(), expected.begin() + static_cast<long>(global_count));
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i].kind, ScriptHash::Kind::script);
    // Two quotes, the 7 characters of sha256- and 44 base64 characters for 32 bytes: 2 + 7 + 44 =
    // 53.
    EXPECT_EQ(hashes[i].source.size(), 53u);
    if (i < global_count) {
      EXPECT_TRUE(global.count(std::string(hashes[i].source))) << hashes[i].source;
    }
  }
  if (expected.size() > global_count) {
    EXPECT_EQ(hashes.back().source, expected.back());
  }
  // An unknown page still gets the hashes of the script files, with no inline ones added.
  EXPECT_EQ(asset_csp_hashes("/not-a-page.html").size(), global_count);

  const std::string policy = content_security_policy(*lookup_asset("/index.html"));
  std::string script_src = "'self'";
  for (const ScriptHash& h : hashes) script_src += " " + std::string(h.source);
  EXPECT_EQ(directive(policy, "script-src"), script_src);
  EXPECT_EQ(directive(policy, "default-src"), "'self'");
  EXPECT_EQ(directive(policy, "connect-src").rfind("'self' ", 0), 0u) << policy;
}

TEST(Assets, only_pages_carry_a_policy) {
  for (std::size_t i = 0; i < asset_count(); ++i) {
    const Asset& a = asset_at(i);
    const bool page = a.path.ends_with(".html");
    EXPECT_EQ(has_policy(a), page) << a.path;
    if (!page) {
      EXPECT_EQ(content_security_policy(a), "") << a.path;
    }
  }
}

TEST(Assets, not_found_page_gets_a_fresh_style_nonce_per_response) {
  const Asset* page = lookup_asset("/404.html");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->has_nonce_placeholder);
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto prepared = prepare_page(*page);
    ASSERT_TRUE(prepared.ok()) << prepared.error_text();
    EXPECT_EQ(prepared->body.find(tables::kStyleNoncePlaceholder), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(prepared->body, m, std::regex("<style nonce=\"([0-9]+)\">")));
    // A browser ignores 'unsafe-inline' once a nonce is present, so the policy must name the very
    // nonce written into this body or the page's inline style is dropped.
    EXPECT_EQ(directive(prepared->policy, "style-src"), "'self' 'unsafe-inline' 'nonce-" + m[1].str() + "'");
    nonces.insert(m[1].str());
  }
  EXPECT_EQ(nonces.size(), 2u);
  for (std::size_t i = 0; i < asset_count(); ++i) {
    if (asset_at(i).path != "/404.html") {
      EXPECT_FALSE(asset_at(i).has_nonce_placeholder) << asset_at(i).path;
    }
  }
}

TEST(Assets, truncated_stream_or_wrong_size_fails_instead_of_serving_part) {
  const Asset* original = lookup_asset("/index.js");
  ASSERT_NE(original, nullptr);
  // Changes are made to copies of the asset record, so the shared table stays as it is for other
  // tests.
  Asset truncated = *original;
  truncated.brotli_size = original->brotli_size / 2;
  EXPECT_FALSE(decompress(truncated).ok());

  Asset wrong_size = *original;
  wrong_size.original_size = original->original_size - 1;
  EXPECT_FALSE(decompress(wrong_size).ok());
  wrong_size.original_size = original->original_size + 1;
  EXPECT_FALSE(decompress(wrong_size).ok());
}

}  // namespace
}  // namespace vl::shell
