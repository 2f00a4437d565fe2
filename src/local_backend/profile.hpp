#pragma once
// The profile the local back end keeps, and the bodies of the requests that read and change it.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "support/result.hpp"

namespace vl::local_backend {

// As the back end answers it; written with its keys in field order, an empty optional as null.
struct Profile {
  std::string id;
  std::optional<std::string> name;
  std::string email;
  std::optional<std::string> company;
  std::optional<std::string> position;
  std::string created_at;  // the back end's text, never parsed
  std::string updated_at;

  // Keys matched exactly; unknown keys skipped; a repeated key, a missing required field, null
  // for a required field or a value other than text (or null, when optional) is an error.
  static Result<Profile> from_json(const nlohmann::json& value);
  nlohmann::ordered_json to_json() const;
};

// The request bodies, written as compact JSON with every key in this order.
struct GetProfileRequest {
  std::string email;
  std::string to_json_text() const;
};

struct SaveProfileRequest {
  std::string id;
  std::string email;
  std::string to_json_text() const;
};

struct UpdateProfileRequest {
  std::string email;
  std::string company;
  std::string position;
  std::string to_json_text() const;
};

}  // namespace vl::local_backend
