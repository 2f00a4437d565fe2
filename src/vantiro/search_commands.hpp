#pragma once
// The contact and conversation searches of the scheduling service: one request each, at most five
// hits asked for, answered in the service's order. Nothing is remembered between searches. Each
// blocks across its request (bounded by the client's time-out): run it away from the threads that
// answer commands.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "vantiro/client.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/search.hpp"

namespace vl::vantiro {

// The query without Unicode white space at either end, or none when that is shorter than two
// bytes: such a search is answered empty without asking anyone.
std::optional<std::string> search_text(std::string_view query);

// GET /crm?searchTerm&limit=5&page=1 on the root base, each row reshaped for the interface. Fails
// with the client's text (also logged as "Contact search failed: ...").
Result<std::vector<ContactHit>> search_contacts(const VantiroClient& client, const std::string& text);
// GET /conversations?q&status=all&limit=5 on the root base, the hits as the service sent them.
// Fails with the client's text (also logged as "Conversation search failed: ...").
Result<std::vector<ConversationHit>> search_conversations(const VantiroClient& client, const std::string& text);

// The searches for a query as typed, with a client of the stored account. A query too short is
// answered empty before the store is opened; otherwise they fail first with the store's text or
// "Not connected to vantiro".
Result<std::vector<ContactHit>> search_contacts(const CredentialStore& store, std::string_view query);
Result<std::vector<ConversationHit>> search_conversations(const CredentialStore& store, std::string_view query);

}  // namespace vl::vantiro
