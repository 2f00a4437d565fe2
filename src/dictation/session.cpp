/*
 * Carries one dictation from microphone to text: a capture is acquired, armed, optionally
 * transcribed in the background while it records, then finished or cancelled. Finishing stops the
 * capture, collects the background texts, transcribes what they left over in stretches and joins
 * everything into one outcome. The ready microphone, the current capture and the partials each sit
 * in a slot with its own mutex, and no method holds two of these at once. Slots are emptied by
 * moving the value out under the lock, so finish and cancel cannot both end the same capture.
 */
#include "dictation/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include "dictation/model.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace vl::dictation {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIncrementalTarget = "app_lib::dictation::incremental";
// Compared with the take's length after the stop tail and the pre-roll are taken off, not with its
// full duration.
constexpr float kSpeechFloorSeconds = 0.4f;
// The 250 ms that stopping a capture keeps recording, at 16 kHz.
constexpr std::uint64_t kStopTailSamples = 4000;
// Root mean square over one short window, on samples scaled to -1..1.
constexpr float kSpeechRms = 0.003f;

// Two absent names match; an absent name and a given one do not, whichever device the absent one
// would lead to.
bool same_microphone(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Some sample is finite and not below 0.00001 in size.
bool has_signal(std::span<const float> samples) {
  // NaN and infinity do not count as signal, so a take made only of them is discarded like an
  // empty one.
  return std::any_of(samples.begin(), samples.end(),
                     [](float s) { return std::isfinite(s) && std::fabs(s) >= 0.00001f; });
}

// Two seconds of exact zeros after the first loud sample: the microphone went dead.
bool went_silent(std::span<const float> samples, std::uint32_t rate) {
  // At 16000 Hz this is 32000 zeros in a row. Zeros before the first loud sample are ignored, so a
  // slow start does not count as a dead microphone.
  const std::uint64_t limit = 2ull * rate;
  bool loud_seen = false;
  std::uint64_t run = 0;
  for (float s : samples) {
    if (!loud_seen) {
      loud_seen = std::fabs(s) > 0.001f;
      continue;
    }
    // One sample that is not exactly zero restarts the count, so the faint noise of a quiet but
    // live microphone never adds up.
    run = s == 0.0f ? run + 1 : 0;
    if (run >= limit) return true;
  }
  return false;
}

// Some window of rate/50 samples (the last may be shorter) reaches the speech level.
bool shows_speech(std::span<const float> samples, std::uint32_t rate) {
  // 20 ms of audio: 320 samples at 16000 Hz. The minimum of 1 keeps the loop moving when the rate
  // is below 50.
  const std::size_t window = std::max<std::size_t>(rate / 50, 1);
  for (std::size_t at = 0; at < samples.size(); at += window) {
    const auto part = samples.subspan(at, std::min(window, samples.size() - at));
    double sum = 0.0;
    for (float s : part) sum += static_cast<double>(s) * s;
    // Averaging keeps clicks out: one sample of 0.05 among 319 zeros gives about 0.0028, just
    // under the level. Dividing by the part's own size judges a short last window fairly.
    if (std::sqrt(sum / static_cast<double>(part.size())) >= kSpeechRms) return true;
  }
  return false;
}

// Lowest byte first, as WAV requires, whatever the machine's byte order: 16000 (0x3E80) becomes 80
// 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// Removes the file when the finish ends, whatever the outcome.
struct TemporaryFile {
  fs::path path;
  ~TemporaryFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// ".tmp", six random characters and ".wav" in the system's temporary folder, created new.
Result<int> create_temporary_wav(TemporaryFile& file) {
  // The terminating zero is left out of the modulus below, which leaves 62 characters; byte 62
  // wraps round to 'a'.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = ".tmp";
    for (unsigned char byte : crypto::random_bytes(6)) name.push_back(kAlphabet[byte % (sizeof(kAlphabet) - 1)]);
    name += ".wav";
    const fs::path path = folder / name;
    // O_EXCL makes the open fail if the name exists, so no other file is overwritten; that case
    // alone is retried, up to 16 times. Mode 0600 keeps the recorded speech readable by its owner
    // only. The caller must close the returned descriptor.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Set only once the file is ours; until then the destructor has an empty path and removes
      // nothing.
      file.path = path;
      return fd;
    }
    if (errno != EEXIST) return fail(std::strerror(errno));
  }
  return fail(std::strerror(EEXIST));
}

}  // namespace

// 16-bit PCM mono at 16 kHz: the 44-byte header, then each sample limited to -1..1.
std::string dictation_wav_bytes(std::span<const float> samples) {
  const auto m = static_cast<std::uint32_t>(samples.size());
  std::string out;
  out.reserve(44 + 2 * static_cast<std::size_t>(m));
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus two bytes per sample. One
  // second of audio gives 32036.
  put_u32(out, 36 + 2 * m);
  out += "WAVEfmt ";
  // The format block: 16 bytes long, PCM, one channel, 16000 samples and 32000 bytes a second, 2
  // bytes per frame, 16 bits per sample.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16000);
  put_u32(out, 32000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, 2 * m);
  for (float s : samples) {
    // The inner limit already bounds the product to -32767..32767, and the cast then drops the
    // fraction: 0.5 becomes 16383.
    const float scaled = std::clamp(std::clamp(s, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)));
  }
  return out;
}

// The generation counter is kept by reference, as an atomic cannot be copied, so it must outlive
// the session.
DictationSession::DictationSession(DictationSessionParts parts, const std::atomic<std::uint64_t>& generation,
                                   rt::Clock& clock)
    : parts_(std::move(parts)), generation_(generation), clock_(clock) {}

// Puts a capture in the slot but leaves the session inactive; arm_dictation_capture completes the
// start. A held microphone is used up either way: it becomes this take's capture if its name
// matches and its thread still runs, otherwise it is let go before a new one is started.
Status DictationSession::acquire_dictation_capture(std::optional<std::string> preferred_microphone) {
  if (active_.load()) return fail(kSessionAlreadyRunning);
  if (parts_.recording_active && parts_.recording_active()) return fail(kRecordingInProgress);

  std::unique_ptr<SessionCapture> reused;
  {
    std::lock_guard lock(ready_mutex_);
    if (ready_microphone_) {
      Ready held = std::move(*ready_microphone_);
      ready_microphone_.reset();
      if (held.capture && same_microphone(held.name, preferred_microphone) && held.capture->capture_thread_running())
        reused = std::move(held.capture);
    }
  }
  std::unique_ptr<SessionCapture> capture;
  if (reused) {
    // A held capture was started with false in hold_microphone_ready and has to be told to record;
    // a fresh one below gets true instead.
    reused->start_recording();
    capture = std::move(reused);
  } else {
    capture = parts_.microphone->start_capture(std::move(preferred_microphone), true);
  }
  std::lock_guard lock(capture_mutex_);
  capture_ = std::move(capture);
  return ok();
}

// Takes the capture out of its slot while it is opened, so the mutex is not held during that call.
// If opening fails the capture is destroyed, and the next attempt has to acquire again.
Status DictationSession::arm_dictation_capture() {
  std::unique_ptr<SessionCapture> capture;
  {
    std::lock_guard lock(capture_mutex_);
    capture = std::move(capture_);
  }
  if (!capture) return fail(kNoSessionRunning);
  if (auto opened = parts_.microphone->open_capture(*capture); !opened) return opened.error();
  {
    std::lock_guard lock(capture_mutex_);
    capture_ = std::move(capture);
  }
  // Set only after a successful open; from here acquire_dictation_capture refuses a second
  // session.
  active_.store(true);
  return ok();
}

// Starts background transcription for the current capture. Without a capture, or without a
// start_partials part, it returns quietly and finish_dictation_session transcribes the whole take.
// The shared state is held by shared_ptr, so the partials can keep using it after the capture
// object has gone.
void DictationSession::begin_dictation_session(shell::App& app, std::vector<std::string> vocabulary,
                                               bool vocabulary_boost, std::string language, std::uint64_t generation) {
  std::shared_ptr<DictationCaptureShared> shared;
  {
    std::lock_guard lock(capture_mutex_);
    if (!capture_) return;
    shared = capture_->shared();
  }
  if (!parts_.start_partials) return;
  SessionPartials partials = parts_.start_partials(
      app, PartialsRequest{std::move(vocabulary), std::move(language), std::move(shared), vocabulary_boost, generation});
  std::optional<SessionPartials> leftover;
  {
    std::lock_guard lock(partials_mutex_);
    // Swapped under the lock but stopped after it, so the stop callback never runs with the mutex
    // held.
    leftover = std::move(partials_);
    partials_ = std::move(partials);
  }
  // A leftover belongs to a take that ended some other way: it has nothing left to do.
  if (leftover && leftover->stop) leftover->stop();
}

// Ends the take in a fixed order: claim the capture, stop the partials, stop the microphone, wait
// for the partials, transcribe the rest. The generation only decides whether the stop sound plays;
// the outcome is returned even if it has moved.
Result<DictationOutcome> DictationSession::finish_dictation_session(shell::App&, const DictationTakeSettings& settings,
                                                                    const std::vector<std::string>& vocabulary,
                                                                    std::uint64_t generation) {
  std::unique_ptr<SessionCapture> capture;
  {
    std::lock_guard lock(capture_mutex_);
    capture = std::move(capture_);
  }
  if (!capture) return fail(kNoSessionRunning);
  active_.store(false);
  std::optional<SessionPartials> partials;
  {
    std::lock_guard lock(partials_mutex_);
    partials = std::move(partials_);
    partials_.reset();
  }
  // The partial transcriber winds down while the capture records its last 250 ms.
  if (partials && partials->stop) partials->stop();

  auto take = parts_.microphone->stop_capture(std::move(capture));
  if (!take) return take.error();
  if (settings.sound && generation_.load() == generation && parts_.play_sound) parts_.play_sound(false);

  // Taken after the capture has stopped, so transcribe_ms leaves out the recorded tail but
  // includes the wait for the partials.
  const auto started = clock_.now();
  SessionPartialsResult partial;
  if (partials) {
    // The same stop has already been called above, so the callback has to accept a repeat.
    if (partials->stop) partials->stop();
    auto ended = partials->await ? partials->await() : Result<SessionPartialsResult>(SessionPartialsResult{});
    if (ended) {
      partial = std::move(*ended);
    } else {
      log::warn(kIncrementalTarget, "Dictation: background transcription ended abnormally: {}", ended.error_text());
      // Marked as failed with nothing committed, which makes transcribe_take start again from the
      // first sample instead of losing the take.
      partial = SessionPartialsResult{{}, 0, true};
    }
  }
  return transcribe_take(*take, settings, vocabulary, std::move(partial), started);
}

Result<DictationOutcome> DictationSession::transcribe_take(const SessionTakeAudio& take,
                                                           const DictationTakeSettings& settings,
                                                           const std::vector<std::string>& vocabulary,
                                                           SessionPartialsResult partial,
                                                           rt::Clock::TimePoint started) {
  const std::uint64_t n = take.samples.size();
  // At least 1, so that a reported rate of 0 cannot cause a division by zero.
  const std::uint64_t r = std::max<std::uint32_t>(take.sample_rate, 1);
  const float duration = static_cast<float>(n) / static_cast<float>(r);
  // Lengths are converted to 16 kHz before the tail and pre-roll come off. 30000 samples at 48000
  // Hz become 10000, less 4000 leaves 6000, or 0.375 s without pre-roll: discarded, although the
  // take lasted 0.625 s.
  const std::uint64_t scaled = n * 16000 / r;
  const std::uint64_t held = scaled > kStopTailSamples ? scaled - kStopTailSamples : 0;
  const std::uint64_t pre = take.preroll_samples * 16000 / r;
  const float speech_seconds = static_cast<float>(held > pre ? held - pre : 0) / 16000.0f;
  if (!(speech_seconds >= kSpeechFloorSeconds && n > 0 && has_signal(take.samples))) {
    log::info(kSessionTarget, "Dictation discarded: {:.2f}s is below the {:.1f}s floor", duration, kSpeechFloorSeconds);
    // Too short or silent is not an error: the caller gets a success with empty text and the
    // duration.
    DictationOutcome discarded;
    discarded.duration_seconds = duration;
    return discarded;
  }

  std::optional<std::string> notice;
  // A dead microphone takes precedence over an interruption, as only one notice fits in the
  // outcome.
  if (went_silent(take.samples, take.sample_rate)) notice = kSilenceNotice;
  else if (take.interrupted) notice = kInterruptionNotice;

  const std::string& language = settings.language;
  // This path sends the whole take, so the background texts are not used.
  if (settings.platform_speech) return platform_speech(take, language, vocabulary);

  std::vector<std::string> texts;
  std::uint64_t committed = 0;
  if (!partial.failed) {
    texts = std::move(partial.texts);
    committed = partial.committed_samples;
  }
  // Committed samples are counted at the take's own rate, not at 16 kHz. The limit matters because
  // a subspan starting past the end is undefined.
  const std::span<const float> tail = std::span<const float>(take.samples).subspan(std::min(committed, n));
  log::info(kSessionTarget, "Dictation: {} stretches done before release, {:.1f}s left", texts.size(),
            static_cast<float>(tail.size()) / static_cast<float>(r));

  // Cuts are offsets from the start of the tail. For a tail of 100000 and cuts 40000, 40000,
  // 120000, the stretches are 0-40000 and 40000-100000: the repeat is skipped and the last cut is
  // limited to the end.
  std::vector<std::uint64_t> cuts = parts_.split_at_pauses ? parts_.split_at_pauses(tail, take.sample_rate)
                                                           : std::vector<std::uint64_t>{};
  cuts.push_back(tail.size());
  std::uint64_t from = 0;
  for (std::uint64_t to : cuts) {
    to = std::min<std::uint64_t>(to, tail.size());
    if (to <= from) continue;
    const auto stretch = tail.subspan(from, to - from);
    // Moved on before the speech check, so a skipped stretch is not added to the next one.
    from = to;
    // Once some text exists, a stretch without speech is not sent to the engine.
    if (!texts.empty() && !shows_speech(stretch, take.sample_rate)) continue;
    auto resampled = parts_.resample(stretch, take.sample_rate);
    if (!resampled) return resampled.error();
    auto text = parts_.transcribe(std::move(*resampled), vocabulary, language, settings.vocabulary_boost);
    // One failed stretch fails the whole take; a text with a gap in it is never returned.
    if (!text) return text.error();
    texts.push_back(std::move(*text));
  }

  DictationOutcome outcome;
  // Kept as it was before vocabulary correction and trimming; both apply to the text field only.
  outcome.raw_text = parts_.join_texts(texts);
  const std::string corrected =
      parts_.correct_vocabulary ? parts_.correct_vocabulary(outcome.raw_text, vocabulary) : outcome.raw_text;
  outcome.text = std::string(text::trim(corrected));
  outcome.language = language;
  outcome.notice = std::move(notice);
  outcome.transcribe_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count());
  outcome.duration_seconds = duration;
  log::info(kSessionTarget, "🗣️ Dictation: {:.1f}s audio -> {} chars in {}ms", duration, corrected.size(),
            outcome.transcribe_ms);
  return outcome;
}

Result<DictationOutcome> DictationSession::platform_speech(const SessionTakeAudio& take, const std::string& language,
                                                           const std::vector<std::string>& vocabulary) {
  auto resampled = parts_.resample(take.samples, take.sample_rate);
  if (!resampled) return resampled.error();
  TemporaryFile file;
  auto fd = create_temporary_wav(file);
  if (!fd) return fd.error();
  const std::string bytes = dictation_wav_bytes(*resampled);
  const ssize_t written = ::write(*fd, bytes.data(), bytes.size());
  // Saved at once, because close may overwrite errno before the message is built.
  const int write_errno = errno;
  ::close(*fd);
  if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) {
    const std::string reason = written < 0 ? std::strerror(write_errno) : "failed to write whole buffer";
    return fail(fmt::format("{} ({})", reason, file.path.string()));
  }
  const std::string path = file.path.string();
  // Checked before the path goes into the JSON, since nlohmann's dump throws by default on invalid
  // UTF-8.
  if (!text::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
  const nlohmann::json request = {{"op", "speechStart"},
                                  {"id", crypto::uuid_v4()},
                                  {"path", path},
                                  {"language", language},
                                  {"vocabulary", vocabulary}};
  if (!parts_.native_bridge_request) return fail(kPlatformSpeechUnavailable);
  // This platform's bridge refuses every request; an accepted start is not followed up here.
  if (auto answer = parts_.native_bridge_request(request); !answer) return answer.error();
  return fail(kPlatformSpeechUnavailable);
}

// Drops the capture without transcribing and tells the partials to stop without waiting for their
// result. Calling it with nothing running is harmless, and a microphone held ready stays held.
void DictationSession::cancel_dictation_session() {
  bool released = false;
  {
    std::lock_guard lock(capture_mutex_);
    if (capture_) {
      capture_.reset();
      released = true;
    }
  }
  if (released) log::info(kSessionTarget, "Dictation cancelled");
  active_.store(false);
  std::optional<SessionPartials> partials;
  {
    std::lock_guard lock(partials_mutex_);
    partials = std::move(partials_);
    partials_.reset();
  }
  if (partials && partials->stop) partials->stop();
}

// No request lets the held microphone go; a request for the one already held keeps it while its
// thread runs. The lock stays held while the new capture starts, so acquire_dictation_capture
// waits for it.
void DictationSession::hold_microphone_ready(std::optional<ReadyMicrophone> request) {
  std::lock_guard lock(ready_mutex_);
  if (!request) {
    ready_microphone_.reset();
    return;
  }
  if (ready_microphone_ && ready_microphone_->capture && same_microphone(ready_microphone_->name, request->name) &&
      ready_microphone_->capture->capture_thread_running())
    return;
  log::info(kSessionTarget, "Dictation: holding the microphone ready");
  auto capture = parts_.microphone->start_capture(request->name, false);
  // The new capture starts before the old one is let go.
  ready_microphone_.reset();
  ready_microphone_ = Ready{std::move(capture), std::move(request->name)};
}

// Tells only that a capture is stored; one whose thread has ended still counts until it is
// replaced, released or taken.
bool DictationSession::holds_ready_microphone() const {
  std::lock_guard lock(ready_mutex_);
  return ready_microphone_.has_value();
}

}  // namespace vl::dictation
