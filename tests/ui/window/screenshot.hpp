#pragma once
// X11 stays out of the test's translation unit: its macros clash with everything.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace vl::test {

struct Screen {
  std::size_t colours = 0;  // distinct colours seen; 0 when the display cannot be opened
  std::size_t marked = 0;   // pixels of exactly the colour asked for
};

// The whole screen of $DISPLAY as a PNG, with how many pixels show `mark` (0xRRGGBB).
Screen screenshot(const std::filesystem::path& png, std::uint32_t mark = 0);

}  // namespace vl::test
