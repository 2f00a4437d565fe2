/*
 * Pins two flush ids to their numeric values at compile time.
 */
#include "audio/pipeline/chunk.hpp"

namespace vl::audio {

static_assert(kFlushIdFloor == 18446744073709551605ull);
static_assert(kFlushIdTertiary == 18446744073709551613ull);

}  // namespace vl::audio
