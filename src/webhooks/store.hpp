#pragma once
// The user's webhook endpoints: the key "endpoints" of the store file "webhooks.json" in the
// application data folder. Secrets and custom header values are written protected by the key
// store; values found in the clear are read as they are. Safe from any thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/result.hpp"
#include "webhooks/endpoint.hpp"

namespace vl {
class StoreFiles;
}
namespace vl::secrets {
class KeyStore;
}

namespace vl::webhooks {

inline constexpr const char* kWebhooksStore = "webhooks.json";

class WebhookStore {
 public:
  // `folder` answers the application data folder at each call; `keys` may be null, and then a
  // secret can be neither written nor read back from its protected form.
  WebhookStore(std::shared_ptr<StoreFiles> stores, std::shared_ptr<secrets::KeyStore> keys,
               std::function<Result<std::filesystem::path>()> folder);

  // The stored list in stored order; empty when there is no file or no key. Fails with
  // "Failed to open webhook store: ..." or "Failed to read webhook configuration: ..."; one bad
  // element fails the whole load.
  // Reads the file once without revealing a secret, so that what would block its reading is set
  // aside and a list that cannot be read is logged.
  void check_file() const;
  Result<std::vector<WebhookEndpoint>> load_webhook_endpoints() const;

  // Replaces the stored list and writes the file now. A failed write leaves the store as it was
  // ("Failed to save webhook configuration: ..."); "Failed to serialize webhook configuration: ..."
  // when a secret cannot be protected.
  Status save_webhook_endpoints(const std::vector<WebhookEndpoint>& endpoints) const;

  // Runs `change` over the loaded list and saves what it leaves, under one lock, so that two
  // overlapping edits never lose one another's change. Answers the list as saved.
  Result<std::vector<WebhookEndpoint>> edit(
      const std::function<void(std::vector<WebhookEndpoint>&)>& change) const;

 private:
  std::shared_ptr<StoreFiles> stores_;
  std::shared_ptr<secrets::KeyStore> keys_;
  std::function<Result<std::filesystem::path>()> folder_;
  mutable std::mutex edits_;
};

}  // namespace vl::webhooks
