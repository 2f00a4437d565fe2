#pragma once
// The scheduling service's search records: inbox conversations and CRM contacts as its answers
// carry them, and the hits written back to the interface. Reading follows the same rules as the
// calendar records (calendar_event.hpp); writers give every key in declaration order, absent as null.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vl::vantiro {

// One conversation; read from the inbox answer and written with the same keys. `source` and `id`
// are required and refuse null; positions 3 to 7 may be left off the array form.
struct ConversationHit {
  std::string source;
  std::string id;
  std::optional<std::string> contactName;
  std::optional<std::string> lastMessagePreview;
  // Date-time text, kept as received.
  std::optional<std::string> lastMessageAt;
  std::optional<std::uint32_t> unreadCount;
  std::optional<std::string> lastMessageDirection;

  static Result<ConversationHit> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
  bool operator==(const ConversationHit&) const = default;
};

// A missing `conversations` is an empty list; null is refused.
struct ConversationsResponse {
  std::vector<ConversationHit> conversations;

  static Result<ConversationsResponse> from_json(const nlohmann::json& value);
  bool operator==(const ConversationsResponse&) const = default;
};

struct CrmCompany {
  std::optional<std::string> name;

  static Result<CrmCompany> from_json(const nlohmann::json& value);
  bool operator==(const CrmCompany&) const = default;
};

// `id` is required and refuses null; all seven array positions are required.
struct CrmContact {
  std::string id;
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;
  std::optional<std::string> email;
  std::optional<std::string> phoneNumber;
  // Free text, beside the company record.
  std::optional<std::string> employer;
  std::optional<CrmCompany> crmCompany;

  static Result<CrmContact> from_json(const nlohmann::json& value);
  bool operator==(const CrmContact&) const = default;
};

// `item` is required and refuses null.
struct CrmRow {
  CrmContact item;
  std::optional<std::string> nextAppointmentIso;

  static Result<CrmRow> from_json(const nlohmann::json& value);
  bool operator==(const CrmRow&) const = default;
};

// A missing `result` is an empty list; null is refused.
struct CrmResponse {
  std::vector<CrmRow> result;

  static Result<CrmResponse> from_json(const nlohmann::json& value);
  bool operator==(const CrmResponse&) const = default;
};

// One contact-search result; only written.
struct ContactHit {
  std::string id;
  std::string name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> company;
  // As the service sent it.
  std::optional<std::string> nextAppointment;

  nlohmann::ordered_json to_json() const;
  bool operator==(const ContactHit&) const = default;
};

}  // namespace vl::vantiro
