/*
 * Turns provider keys between their stored and clear forms through the key store. Reading is
 * lenient, as a key that cannot be opened is logged and becomes none; writing is strict and
 * returns an error.
 */
#include "database/repositories/stored_key.hpp"

#include "support/log.hpp"
#include "support/secrets.hpp"

namespace vl::database {

std::optional<std::string> reveal_stored_key(secrets::KeyStore* keys, std::string_view stored, std::string_view where) {
  // This test comes before the one for a key store, so a value stored in the clear can be read
  // even when no store is connected.
  if (!secrets::is_protected(stored)) return std::string(stored);
  if (!keys) {
    log::warn("app_lib::database::repositories::setting", "Stored key in {} cannot be read: no key store is connected",
              where);
    return std::nullopt;
  }
  auto clear = keys->unprotect(stored);
  if (!clear) {
    log::warn("app_lib::database::repositories::setting", "Stored key in {} cannot be read: {}", where,
              clear.error_text());
    return std::nullopt;
  }
  return std::move(clear).value();
}

std::optional<std::string> reveal_stored_key(secrets::KeyStore* keys, const std::optional<std::string>& stored,
                                             std::string_view where) {
  // A NULL column is no fault, so it gives none without a warning.
  if (!stored) return std::nullopt;
  return reveal_stored_key(keys, std::string_view(*stored), where);
}

Result<std::string> protect_key(secrets::KeyStore* keys, std::string_view clear) {
  if (!keys) return fail("The key cannot be stored: no key store is available to protect it");
  auto stored = keys->protect(clear);
  if (!stored) return fail("The key cannot be stored: " + stored.error_text());
  return stored;
}

}  // namespace vl::database
