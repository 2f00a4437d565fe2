#include "summary/participants.hpp"

#include "database/repositories/meeting.hpp"

namespace vl::summary {

// The database layer reads the participants column by the same rules.
std::vector<std::string> parse_participant_names(const std::optional<std::string>& stored) {
  return database::parse_participants(stored);
}

}  // namespace vl::summary
