/*
 * Returns at once and leaves the app and the recording as they are.
 */
#include "audio/recording/auto_stop_watcher.hpp"

namespace vl::audio {

void run_auto_stop(shell::App&, std::uint64_t) {}

}  // namespace vl::audio
