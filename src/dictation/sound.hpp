#pragma once
// The short sounds of a take: one when it starts, another when its capture has stopped. Played
// through the desktop's event sounds when the system has them, else as a short tone through the
// sound server. Safe from any thread.
#include <string>

#include "runtime/cancel_token.hpp"
#include "runtime/thread_group.hpp"

namespace vl::dictation {

// The tone for a start (true) or an end (false): 16-bit little-endian mono at 16 kHz.
std::string dictation_tone(bool start);

class DictationSound {
 public:
  DictationSound() = default;
  // stop().
  ~DictationSound();
  DictationSound(const DictationSound&) = delete;
  DictationSound& operator=(const DictationSound&) = delete;

  // Starts the sound on a thread of its own and returns at once; a sound that cannot play is
  // ignored. Nothing plays after stop().
  void play_dictation_sound(bool start);
  // Cuts short the sounds still playing and joins their threads. Idempotent.
  void stop();

 private:
  rt::CancelToken stop_;
  rt::ThreadGroup players_;
};

}  // namespace vl::dictation
