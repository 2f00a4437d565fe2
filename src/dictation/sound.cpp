/*
 * Plays a short cue by running an external player on a background thread. play_dictation_sound
 * tries the desktop's event sound first and falls back to feeding a generated tone to pacat; both
 * runs go through `bounded`, which ties them to the shared stop token. Nothing resets that token,
 * so after stop() the object stays silent for good.
 */
#include "dictation/sound.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "support/process.hpp"

namespace vl::dictation {
namespace {

using namespace std::chrono_literals;

// The freedesktop names closest to the two system sounds a take plays.
const char* event_sound(bool start) { return start ? "dialog-information" : "dialog-warning"; }

process::Command bounded(process::Command command, const rt::CancelToken& stop) {
  command.timeout = 3000ms;
  command.kill_grace = 500ms;
  command.cancelled = [stop] { return stop.is_cancelled(); };
  return command;
}

bool played(const Result<process::Output>& out) { return out.ok() && out->success(); }

}  // namespace

std::string dictation_tone(bool start) {
  // A rising blip to start, a lower, longer one to end; faded in and out so it does not click.
  const double frequency = start ? 880.0 : 520.0;
  const std::size_t count = start ? 1440 : 2240;  // 90 ms, 140 ms
  const std::size_t fade = 160;                   // 10 ms
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    double gain = 0.25;
    // Ramps up from 0 over the first 160 samples and down over the last ones; at i = 80 the gain
    // is 0.25 * 80 / 160 = 0.125.
    if (i < fade) gain *= static_cast<double>(i) / fade;
    if (count - i < fade) gain *= static_cast<double>(count - i) / fade;
    const auto value = static_cast<std::int16_t>(
        std::lround(32767.0 * gain * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / 16000.0)));
    // Unsigned, so the shift below yields the plain high byte: -2 becomes 0xfffe and is written as
    // fe ff.
    const auto bits = static_cast<std::uint16_t>(value);
    out.push_back(static_cast<char>(bits & 0xff));
    out.push_back(static_cast<char>(bits >> 8));
  }
  return out;
}

DictationSound::~DictationSound() { stop(); }

void DictationSound::play_dictation_sound(bool start) {
  if (stop_.is_cancelled()) return;
  (void)players_.start([this, start] {
    if (process::find_program("canberra-gtk-play")) {
      auto out = process::run(bounded({.program = "canberra-gtk-play", .args = {"-i", event_sound(start)}}, stop_));
      // A player cut off by stop() does not count as played either; without the token check the
      // tone would be tried next.
      if (played(out) || stop_.is_cancelled()) return;
    }
    process::Command tone{.program = "pacat",
                          .args = {"--playback", "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                                   "--client-name=vantiro log", "--stream-name=Dictation sound"}};
    tone.stdin_data = dictation_tone(start);
    (void)process::run(bounded(std::move(tone), stop_));
  });
}

void DictationSound::stop() {
  // Cancelling first lets running players end early; joining first could wait out their time
  // limits.
  stop_.cancel();
  players_.stop();
}

}  // namespace vl::dictation
