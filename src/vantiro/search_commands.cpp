/*
 * Runs the contact and conversation searches. The overloads taking a store clean the typed query,
 * build a client from the stored account and pass both to the overloads taking a client, which
 * send the request, log the outcome and return the hits.
 */
#include "vantiro/search_commands.hpp"

#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::vantiro {
namespace {

constexpr const char* kTarget = "app_lib::vantiro::commands";
constexpr std::size_t kMinQueryBytes = 2;

}  // namespace

std::optional<std::string> search_text(std::string_view query) {
  const std::string_view trimmed = text::trim(query);
  // Counts bytes after trimming, not characters: " a " leaves one byte and gives none, while a
  // single "é" is two bytes in UTF-8 and is searched.
  if (trimmed.size() < kMinQueryBytes) return std::nullopt;
  return std::string(trimmed);
}

Result<std::vector<ContactHit>> search_contacts(const VantiroClient& client, const std::string& text) {
  auto answer = client.get_json<CrmResponse>("/crm", {{"searchTerm", text}, {"limit", "5"}, {"page", "1"}});
  if (!answer) {
    log::warn(kTarget, "Contact search failed: {}", answer.error_text());
    return answer.error();
  }
  log::info(kTarget, "Contact search: {} result(s)", answer->result.size());
  std::vector<ContactHit> hits;
  hits.reserve(answer->result.size());
  for (const CrmRow& row : answer->result) hits.push_back(contact_hit_from_row(row));
  return hits;
}

Result<std::vector<ConversationHit>> search_conversations(const VantiroClient& client, const std::string& text) {
  auto answer = fetch_conversations(client, "/conversations", {{"q", text}, {"status", "all"}, {"limit", "5"}});
  if (!answer) {
    log::warn(kTarget, "Conversation search failed: {}", answer.error_text());
    return answer.error();
  }
  log::info(kTarget, "Conversation search: {} result(s)", answer->conversations.size());
  // The list is a member of a local, which a plain return would copy; the move hands it over.
  return std::move(answer->conversations);
}

Result<std::vector<ContactHit>> search_contacts(const CredentialStore& store, std::string_view query) {
  auto text = search_text(query);
  // Must stay ahead of the client: a short query then succeeds with an empty list even when no
  // account is stored.
  if (!text) return std::vector<ContactHit>{};
  auto client = VantiroClient::from_credentials(store);
  if (!client) return client.error();
  return search_contacts(*client, *text);
}

Result<std::vector<ConversationHit>> search_conversations(const CredentialStore& store, std::string_view query) {
  auto text = search_text(query);
  if (!text) return std::vector<ConversationHit>{};
  auto client = VantiroClient::from_credentials(store);
  if (!client) return client.error();
  return search_conversations(*client, *text);
}

}  // namespace vl::vantiro
