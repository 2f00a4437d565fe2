#include "shell/page_route.hpp"

#include "shell/assets.hpp"

namespace vl::shell {
namespace {

bool names_a_page(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos || last.substr(dot) == ".html";
}

}  // namespace

PageReply serve_page(std::string_view path, bool accepts_brotli, bool versioned) {
  PageReply reply;
  // An in-app address (no file extension, or a page's) that names no page gets the page that says
  // so, with its status; other files keep the fallback to the start page.
  const Asset* asset = find_listed_asset(path);
  if (!asset && names_a_page(path)) {
    asset = lookup_asset("/404.html");
    if (asset) reply.status = 404;
  }
  if (!asset) asset = find_asset(path);
  if (!asset) {
    reply.status = 404;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = "Not found";
    return reply;
  }
  reply.content_type = std::string(asset->mime_type);
  auto damaged = [&reply] {
    reply.status = 500;
    reply.content_type = "text/plain; charset=utf-8";
    reply.csp.clear();
    reply.body = "Damaged asset";
  };
  if (asset->has_nonce_placeholder) {
    // Filled with a fresh nonce per response, so it cannot go out as stored.
    auto page = prepare_page(*asset);
    if (!page) return damaged(), reply;
    reply.body = std::move(page->body);
    reply.csp = std::move(page->policy);
    return reply;
  }
  if (has_policy(*asset)) reply.csp = content_security_policy(*asset);
  // Pages themselves are asked for afresh each time: they name the versions of the rest.
  else if (versioned && reply.status == 200 && asset == find_listed_asset(path)) {
    reply.cache_control = "public, max-age=31536000, immutable";
  }
  if (accepts_brotli) {
    reply.content_encoding = "br";
    reply.body.assign(reinterpret_cast<const char*>(asset->brotli_data), asset->brotli_size);
    return reply;
  }
  auto bytes = decompress(*asset);
  if (!bytes) return damaged(), reply;
  reply.body = std::move(bytes).value();
  return reply;
}

}  // namespace vl::shell
