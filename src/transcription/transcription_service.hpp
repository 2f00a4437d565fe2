#pragma once
// What the transcription of one running program shares: the language preference, the current
// recording's vocabulary, the "speech-detected" flag of the running recording and the sequence
// ids of "transcript-update", the account credentials source the account subsystem connects, and
// the local engines a recording may be transcribed with. The composition root makes one, connects
// the engines and registers it with the App; every member is safe from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/cloud_credentials.hpp"

namespace vl::speech {
class LocalEngine;
}

namespace vl::transcription {

// Held weakly: the engines' own connections hold the transcription service.
struct LocalEngines {
  std::weak_ptr<speech::LocalEngine> whisper;
  std::weak_ptr<speech::LocalEngine> parakeet;
};

class TranscriptionService {
 public:
  TranscriptionService() = default;
  TranscriptionService(const TranscriptionService&) = delete;
  TranscriptionService& operator=(const TranscriptionService&) = delete;

  // Stores the value unchanged, without checks ("auto" or a language code, in memory only).
  void set_language_preference(std::string language);
  // A copy of the stored value; "auto" until the first set. The optional is kept for callers
  // that treat "no preference" like "auto".
  std::optional<std::string> language_preference() const;

  // Replaces the recording vocabulary; an empty list clears it. Waits for readers in progress.
  void set_recording_vocabulary(std::vector<std::string> terms);
  // `text` corrected with the recording vocabulary; an unchanged copy while it is empty. Readers
  // run concurrently.
  std::string apply_recording_vocabulary(std::string_view text) const;

  // The signed-in account's credentials; empty (no account connected) until the account
  // subsystem connects it.
  void set_account_auth_resolver(AccountAuthResolver resolver);
  AccountAuthResolver account_auth_resolver() const;

  void connect_engines(LocalEngines engines);
  // The connected engine, or null while none is connected (or it is gone).
  std::shared_ptr<speech::LocalEngine> whisper_engine() const;
  std::shared_ptr<speech::LocalEngine> parakeet_engine() const;

  // Set by the worker when it sends the first "speech-detected" of a recording; the recording
  // start clears it.
  std::atomic<bool> speech_detected_emitted{false};
  // Draws the sequence id of every "transcript-update"; never reset within a run.
  std::atomic<std::uint64_t> sequence_counter{0};

 private:
  mutable std::mutex mutex_;
  std::string language_ = "auto";
  AccountAuthResolver resolver_;
  LocalEngines engines_;
  mutable std::shared_mutex vocabulary_mutex_;
  std::vector<std::string> vocabulary_;
};

// The error a command answers when the App has no transcription service.
inline constexpr const char* kNoTranscriptionService = "Transcription is not available in this build";

}  // namespace vl::transcription
