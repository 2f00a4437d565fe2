#pragma once
// The dictation session's parts over the program's own services: the microphone captures of the
// capture service and the partial transcriber.
#include <functional>
#include <memory>

#include "dictation/capture.hpp"
#include "dictation/incremental.hpp"
#include "dictation/session_parts.hpp"

namespace vl::dictation {

std::shared_ptr<SessionMicrophone> capture_service_microphone(std::shared_ptr<DictationCaptureService> captures);

std::function<SessionPartials(shell::App&, PartialsRequest)> incremental_partials(
    std::shared_ptr<IncrementalTranscriber> transcriber);

}  // namespace vl::dictation
