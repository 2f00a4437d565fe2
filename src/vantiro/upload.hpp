#pragma once
// The transcript upload: a finished meeting's transcript, summary and actual times sent to its
// appointment at the scheduling service. Nothing is read from or written to the database; the
// texts arrive as the interface sends them. Blocks across its one request (bounded by the client's
// time-out): run it away from the threads that answer commands.
#include <optional>
#include <string>

#include "support/result.hpp"
#include "vantiro/client.hpp"
#include "vantiro/credentials.hpp"
#include "vantiro/upload_result.hpp"

namespace vl::vantiro {

// What the interface hands over for one meeting; an absent text is not sent.
struct TranscriptionUpload {
  std::string appointment_id;
  std::optional<std::string> transcription;
  std::optional<std::string> summary;
  std::optional<std::string> actual_start_at;
  std::optional<std::string> actual_end_at;
};

// The request body: a JSON object of strings with its keys in ascending byte order. The transcript
// and summary go when given (an empty text too); the two times only when both are given.
std::string upload_body(const TranscriptionUpload& upload);

// PATCH /appointment/{id}/transcription on the v4 base, the id percent-encoded as one path segment.
// A 2xx answer is accepted and a 409 is a refusal carrying the service's reason (neither is an
// error). Fails with "Failed to update transcription: {error}" when no answer arrives and
// "Failed to update transcription ({status})" for any other status, whose body only the log keeps.
Result<SyncTranscriptionResult> sync_transcription(const VantiroClient& client, const TranscriptionUpload& upload);
// The same with a client of the stored account: fails first with the store's text or
// "Not connected to vantiro", and then nothing is sent.
Result<SyncTranscriptionResult> sync_transcription(const CredentialStore& store, const TranscriptionUpload& upload);

}  // namespace vl::vantiro
