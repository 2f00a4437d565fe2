// The keyring module: the program's secrets key in the Secret Service through libsecret (see
// support/keyring_module.hpp).
#include <libsecret/secret.h>

#include "support/keyring_module.hpp"

namespace vl::secrets {
namespace {

// Lookup and store must pass the same value, or a stored key is not found again.
constexpr const char* kPurpose = "secrets-at-rest";

// The entry with a null name ends the attribute list. The schema is static because libsecret gets
// a pointer to it.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.vantiro.app.Key",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error, which must not be null; the message is copied before the error is
// freed.
std::string taken(GError* error) {
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return text;
}

// Blocks until the service answers or the call is cancelled. An answer with neither error nor
// secret means that no key is stored.
KeyringLookup lookup(GCancellable* cancellable) {
  GError* error = nullptr;
  gchar* text = secret_password_lookup_sync(key_schema(), cancellable, &error, "purpose", kPurpose, nullptr);
  KeyringLookup answer;
  if (error) {
    if (text) secret_password_free(text);
    answer.error = taken(error);
    return answer;
  }
  if (text) {
    answer.secret = std::string(text);
    secret_password_free(text);
  }
  return answer;
}

// A stored item with the same attributes is replaced, not joined by a second one.
KeyringStore store(const std::string& secret, GCancellable* cancellable) {
  GError* error = nullptr;
  const gboolean done = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "vantiro log secrets key",
                                                   secret.c_str(), cancellable, &error, "purpose", kPurpose, nullptr);
  KeyringStore answer;
  answer.stored = done == TRUE;
  if (error) answer.error = taken(error);
  return answer;
}

constexpr Keyring kKeyring{&lookup, &store};

}  // namespace
}  // namespace vl::secrets

// C linkage and default visibility keep the symbol findable by its plain name. The table is
// static, so the caller must not free it.
extern "C" __attribute__((visibility("default"))) const vl::secrets::Keyring* vl_keyring() {
  return &vl::secrets::kKeyring;
}
