#pragma once
// A file path as a person types or pastes it into the import's path field: "~" and "~/…" start
// in the home folder, and a "file:" link to a file on this computer ("file:///…",
// "file://localhost/…", "file:/…", as file managers copy them) is its percent-decoded path.
// Pure; safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vl::import {

// Anything else is answered as typed. Fails with "Could not find the home folder: HOME is not
// set" for "~" without `home`, "Only files on this computer can be imported: {}" for a link that
// names another host, and "Not a valid file link: {}" for a link without an absolute path or whose
// escapes are broken or decode to a NUL character.
Result<std::string> expand_typed_path(std::string_view typed, const std::optional<std::filesystem::path>& home);

}  // namespace vl::import
