/*
 * Removes secrets from a text in two passes: first the exact strings the caller knows, then a
 * left-to-right scan that finds keys by their shape. The scan compares against a lower-cased copy
 * but takes its output from the original, so letter case outside the keys survives. A separate
 * test judges by a field's name whether it holds a secret.
 */
#include "support/redact.hpp"

#include <array>

#include "support/text.hpp"

namespace vl::text {
namespace {

constexpr std::size_t kShortestSecret = 4;
constexpr std::size_t kShortestKeyTail = 3;

bool key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// What a key's first letters may not follow: "task-sk-abc" is one word, not a key.
bool word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A sentence's full stop after a key is not part of it.
std::size_t key_end(const std::string& text, std::size_t from) {
  // Trimming stops at `start`, so callers can subtract without wrapping, and a run of only dots
  // counts as empty.
  const std::size_t start = from;
  while (from < text.size() && key_char(text[from])) ++from;
  while (from > start && text[from - 1] == '.') --from;
  return from;
}

// Replaces the keys that follow "Bearer " and the words that start like a provider's key.
void redact_shapes(std::string& text) {
  const std::string lower = ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  constexpr std::array<std::string_view, 4> kPrefixes{"sk-", "sk_", "gsk_", "xai-"};
  std::size_t i = 0;
  while (i < text.size()) {
    if (lower.compare(i, 7, "bearer ") == 0) {
      const std::size_t token = i + 7;
      const std::size_t end = key_end(text, token);
      if (end > token) {
        out.append(text, i, 7);
        out.append(kRedacted);
        i = end;
        continue;
      }
    }
    if (i == 0 || !word_char(text[i - 1])) {
      bool replaced = false;
      for (std::string_view prefix : kPrefixes) {
        if (lower.compare(i, prefix.size(), prefix) != 0) continue;
        const std::size_t end = key_end(text, i + prefix.size());
        // "sk-ab" has a tail of 2 and stays; "sk-abc." has 3 once the full stop is dropped and
        // becomes "[redacted].".
        if (end - (i + prefix.size()) < kShortestKeyTail) continue;
        out.append(kRedacted);
        i = end;
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  text = std::move(out);
}

}  // namespace

std::string redact_secrets(std::string text, std::span<const std::string> secrets) {
  for (const auto& raw : secrets) {
    const std::string_view secret = trim(raw);
    if (secret.size() < kShortestSecret) continue;
    // Searching resumes after the inserted marker, so a secret such as "redacted" cannot match
    // inside it and loop for ever.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
  // Runs last: a known secret like "sk-abc:def" must be matched whole before the scan, which stops
  // at the colon, splits it.
  redact_shapes(text);
  return text;
}

bool names_a_secret(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view part : {"key", "token", "secret", "password"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace vl::text
