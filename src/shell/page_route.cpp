#include "shell/page_route.hpp"

#include "shell/assets.hpp"

namespace vl::shell {

PageReply serve_page(std::string_view path, bool accepts_brotli) {
  PageReply reply;
  const Asset* asset = find_asset(path);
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
