#pragma once
// X11 stays out of the test's translation unit: its macros clash with everything.
#include <cstddef>
#include <filesystem>

namespace vl::test {

// The whole screen of $DISPLAY as a PNG; answers the number of distinct colours seen (0 when the
// display cannot be opened).
std::size_t screenshot(const std::filesystem::path& png);

}  // namespace vl::test
