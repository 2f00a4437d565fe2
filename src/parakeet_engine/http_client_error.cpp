/*
 * Puts a fixed prefix before the message of a failed HTTP client.
 */
#include "parakeet_engine/http_client_error.hpp"

namespace vl {

std::string http_client_error(const Error& error) { return "Failed to create HTTP client: " + error.message; }

}  // namespace vl
