#pragma once
// Provider keys are kept in the settings rows in the protected form of support/secrets.hpp;
// values written in the clear by earlier versions are read as they are.
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::secrets {
class KeyStore;
}

namespace vl::database {

// The clear key, through `keys`. None when the value is protected but cannot be unprotected
// (another user's or machine's key, a damaged value, no key store): logged with `where`, never
// with the value.
std::optional<std::string> reveal_stored_key(secrets::KeyStore* keys, std::string_view stored, std::string_view where);

std::optional<std::string> reveal_stored_key(secrets::KeyStore* keys, const std::optional<std::string>& stored,
                                             std::string_view where);

// The form in which a key is written: `clear` protected through `keys`. Fails, rather than store
// the key in the clear, when no key store is connected or protection fails.
Result<std::string> protect_key(secrets::KeyStore* keys, std::string_view clear);

}  // namespace vl::database
