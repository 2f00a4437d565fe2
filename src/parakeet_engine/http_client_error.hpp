#pragma once
// The text of a failed HTTP client construction, shared by the model downloads.
#include <string>

#include "support/result.hpp"

namespace vl {

// "Failed to create HTTP client: <error>".
std::string http_client_error(const Error& error);

}  // namespace vl
