/*
 * Keeps the endpoint list under one key of a store file, with secrets and header values protected
 * there and in clear text in memory. Loading reveals each value on its own, so one that fails
 * marks its endpoint and not the list. Saving protects everything before it touches the store.
 * Changes to the current list belong in `edit`, which holds a lock from load to save.
 */
#include "webhooks/store.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "support/json.hpp"
#include "support/secrets.hpp"
#include "support/store_file.hpp"

namespace vl::webhooks {
namespace {

constexpr const char* kEndpointsKey = "endpoints";

// A value without the protection mark passes through as it is, so clear text in the file can be
// read even without a key store.
Result<std::string> reveal(secrets::KeyStore* keys, const std::string& stored) {
  if (!secrets::is_protected(stored)) return stored;
  if (!keys) return fail("no key store is available to read the secret");
  return keys->unprotect(stored);
}

// An empty value stays empty and needs no key store, so an endpoint without secrets can be saved
// when there is none.
Result<std::string> protect(secrets::KeyStore* keys, const std::string& clear) {
  if (clear.empty()) return clear;
  if (!keys) return fail("no key store is available to protect the secret");
  return keys->protect(clear);
}

}  // namespace

WebhookStore::WebhookStore(std::shared_ptr<StoreFiles> stores, std::shared_ptr<secrets::KeyStore> keys,
                           std::function<Result<std::filesystem::path>()> folder)
    : stores_(std::move(stores)), keys_(std::move(keys)), folder_(std::move(folder)) {}

namespace {

Result<std::shared_ptr<StoreFile>> open_store(StoreFiles* stores,
                                              const std::function<Result<std::filesystem::path>()>& folder) {
  if (!stores) return fail(std::string("Failed to open webhook store: ") + kNoStoreFiles);
  auto dir = folder();
  if (!dir) return fail("Failed to open webhook store: " + dir.error_text());
  auto opened = stores->open(*dir / kWebhooksStore);
  if (!opened) return fail("Failed to open webhook store: " + opened.error_text());
  return opened;
}

}  // namespace

void WebhookStore::check_file() const {
  auto file = open_store(stores_.get(), folder_);
  // Neither a store that fails to open nor the outcome of the read is reported; callers learn
  // nothing from the return.
  if (file) (void)(*file)->read<std::vector<WebhookEndpoint>>(kEndpointsKey, json::decode<std::vector<WebhookEndpoint>>);
}

Result<std::vector<WebhookEndpoint>> WebhookStore::load_webhook_endpoints() const {
  auto file = open_store(stores_.get(), folder_);
  if (!file) return file.error();
  // A list that cannot be read stays as it is: every load fails with the reason, and no endpoint
  // is dropped.
  auto read = (*file)->read_checked<std::vector<WebhookEndpoint>>(kEndpointsKey,
                                                                   json::decode<std::vector<WebhookEndpoint>>);
  if (!read) return fail("Failed to read webhook configuration: " + read.error_text());
  if (!*read) return std::vector<WebhookEndpoint>{};
  auto& endpoints = *read;
  // A value the key cannot read back marks its webhook only; the others work on.
  for (auto& endpoint : *endpoints) {
    auto secret = reveal(keys_.get(), endpoint.secret);
    // Or-ed, so a flag already set in the file stays, and a header that reads well later cannot
    // clear an earlier failure. The failed value becomes empty, which keeps its protected text
    // from being used as the secret.
    endpoint.needsSecret = endpoint.needsSecret || !secret;
    endpoint.secret = secret ? std::move(*secret) : std::string();
    for (auto& header : endpoint.headers) {
      auto clear = reveal(keys_.get(), header.value);
      endpoint.needsSecret = endpoint.needsSecret || !clear;
      header.value = clear ? std::move(*clear) : std::string();
    }
  }
  return std::move(*endpoints);
}

Status WebhookStore::save_webhook_endpoints(const std::vector<WebhookEndpoint>& endpoints) const {
  auto file = open_store(stores_.get(), folder_);
  if (!file) return file.error();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& endpoint : endpoints) {
    // Works on a copy so that the caller's list keeps its clear text; `edit` returns that same
    // list after saving.
    WebhookEndpoint stored = endpoint;
    auto secret = protect(keys_.get(), endpoint.secret);
    if (!secret) return fail("Failed to serialize webhook configuration: " + secret.error_text());
    stored.secret = std::move(*secret);
    for (auto& header : stored.headers) {
      auto value = protect(keys_.get(), header.value);
      if (!value) return fail("Failed to serialize webhook configuration: " + value.error_text());
      header.value = std::move(*value);
    }
    list.push_back(nlohmann::json(stored.to_json()));
  }
  // Kept for the way back: if the save fails, the old value is set again, or the key removed if
  // there was none, so the open store does not go on holding a list that was never saved.
  std::optional<nlohmann::json> previous = (*file)->get(kEndpointsKey);
  (*file)->set(kEndpointsKey, std::move(list));
  auto saved = (*file)->save();
  if (saved) return ok();
  if (previous) (*file)->set(kEndpointsKey, std::move(*previous));
  else (*file)->remove(kEndpointsKey);
  return fail("Failed to save webhook configuration: " + saved.error_text());
}

Result<std::vector<WebhookEndpoint>> WebhookStore::edit(
    const std::function<void(std::vector<WebhookEndpoint>&)>& change) const {
  // Covers load, change and save together. Otherwise two edits could start from the same list and
  // the later save would drop the earlier change. A direct call to `save_webhook_endpoints` does
  // not take this lock.
  std::lock_guard lock(edits_);
  auto endpoints = load_webhook_endpoints();
  if (!endpoints) return endpoints.error();
  change(*endpoints);
  VL_TRY(save_webhook_endpoints(*endpoints));
  return endpoints;
}

}  // namespace vl::webhooks
