#pragma once
// Secrets kept out of texts a person reads (error details, stored failures): the keys the caller
// knows of, and anything shaped like a key a server may echo back. Pure; safe from any thread.
#include <span>
#include <string>
#include <string_view>

namespace vl::text {

inline constexpr std::string_view kRedacted = "[redacted]";

// `text` with every occurrence of each of `secrets` (blank ones and ones shorter than 4
// characters are left alone) and every bearer-shaped key replaced by "[redacted]": the token
// after "Bearer " (any case), and a word starting "sk-", "sk_", "gsk_" or "xai-" with at least
// three more key characters.
std::string redact_secrets(std::string text, std::span<const std::string> secrets = {});

// True for the name of an argument or field that holds a secret ("apiKey", "api_key", "token",
// "secret", "password", any case).
bool names_a_secret(std::string_view name);

}  // namespace vl::text
