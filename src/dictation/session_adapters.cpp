/*
 * Puts the capture service and the partial transcriber behind the interfaces the dictation session
 * works with. A started capture is wrapped for the session to hold; opening and stopping unwrap it
 * again, because the capture is moved into the service for both. The partials adapter starts one
 * transcription per call and answers with two closures over a shared handle.
 */
#include "dictation/session_adapters.hpp"

namespace vl::dictation {
namespace {

class ServiceCapture final : public SessionCapture {
 public:
  explicit ServiceCapture(DictationCapture capture) : capture(std::move(capture)) {}
  void start_recording() override { DictationCaptureService::start_capture_recording(capture); }
  bool capture_thread_running() const override { return DictationCaptureService::is_capture_thread_running(capture); }
  std::shared_ptr<DictationCaptureShared> shared() const override { return capture.shared(); }

  DictationCapture capture;
};

class ServiceMicrophone final : public SessionMicrophone {
 public:
  explicit ServiceMicrophone(std::shared_ptr<DictationCaptureService> captures) : captures_(std::move(captures)) {}

  std::unique_ptr<SessionCapture> start_capture(std::optional<std::string> microphone, bool recording) override {
    return std::make_unique<ServiceCapture>(captures_->start_dictation_capture(std::move(microphone), recording));
  }

  // On an error the inner capture has already been moved out and nothing is put back, so the
  // wrapper is then fit only to be destroyed.
  Status open_capture(SessionCapture& capture) override {
    // An unchecked downcast: it holds only for captures that came from start_capture of this
    // class.
    auto& held = static_cast<ServiceCapture&>(capture);
    auto opened = captures_->open_dictation_capture(std::move(held.capture));
    if (!opened) return opened.error();
    held.capture = std::move(*opened);
    return ok();
  }

  // The wrapper is owned here and destroyed on return, on success and on error alike, so a failed
  // stop cannot be tried again.
  Result<SessionTakeAudio> stop_capture(std::unique_ptr<SessionCapture> capture) override {
    auto& held = static_cast<ServiceCapture&>(*capture);
    auto taken = captures_->stop_dictation_capture(std::move(held.capture));
    if (!taken) return taken.error();
    return SessionTakeAudio{std::move(taken->samples), taken->preroll_samples, taken->sample_rate, taken->interrupted};
  }

 private:
  std::shared_ptr<DictationCaptureService> captures_;
};

}  // namespace

std::shared_ptr<SessionMicrophone> capture_service_microphone(std::shared_ptr<DictationCaptureService> captures) {
  return std::make_shared<ServiceMicrophone>(std::move(captures));
}

std::function<SessionPartials(shell::App&, PartialsRequest)> incremental_partials(
    std::shared_ptr<IncrementalTranscriber> transcriber) {
  return [transcriber](shell::App& app, PartialsRequest request) {
    // Both closures below hold the handle, so it lives until the last copy of either is gone.
    auto handle = std::make_shared<IncrementalTranscriptionHandle>(transcriber->start_incremental_transcription(
        app, std::move(request.vocabulary), std::move(request.language), std::move(request.capture),
        request.vocabulary_boost, request.generation));
    SessionPartials partials;
    partials.stop = [handle] { handle->stop.cancel(); };
    partials.await = [handle]() -> Result<SessionPartialsResult> {
      // The result can be taken once; a later await gets this error text instead of reaching get()
      // again.
      if (!handle->task.valid()) return fail("the partial transcription has already ended");
      IncrementalTranscriptionResult result = handle->task.get();
      return SessionPartialsResult{std::move(result.texts), result.committed_samples, result.failed};
    };
    return partials;
  };
}

}  // namespace vl::dictation
