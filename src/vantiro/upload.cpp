/*
 * Sends one meeting's transcript upload and sorts the answer into accepted, refused or failed. The
 * overload taking a credential store builds a client and hands over to the one taking a client,
 * which makes the request with the JSON from upload_body. A refusal comes back as a value, so
 * callers must look at the result's flags as well as at the error.
 */
#include "vantiro/upload.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vl::vantiro {
namespace {

constexpr const char* kTarget = "app_lib::vantiro::client";

}  // namespace

std::string upload_body(const TranscriptionUpload& upload) {
  // A plain json object keeps its keys sorted, which is the order the service is sent.
  nlohmann::json body = nlohmann::json::object();
  if (upload.transcription) body["transcription"] = *upload.transcription;
  if (upload.summary) body["summary"] = *upload.summary;
  // A start without an end, or the reverse, is dropped without an error while the texts still go.
  if (upload.actual_start_at && upload.actual_end_at) {
    body["actualStartAt"] = *upload.actual_start_at;
    body["actualEndAt"] = *upload.actual_end_at;
  }
  return json::dump_compact(body);
}

Result<SyncTranscriptionResult> sync_transcription(const VantiroClient& client, const TranscriptionUpload& upload) {
  const std::string& id = upload.appointment_id;
  log::info(kTarget, "Updating transcription for appointment: {}", id);
  // The raw id serves the log lines; only the path gets the encoded form.
  ServiceRequest request = client.request("PATCH", "/appointment/" + path_segment(id) + "/transcription");
  request.http.body = upload_body(upload);
  auto answer = request.send();
  if (!answer) return fail("Failed to update transcription: " + answer.error_text());
  const std::string body = answer->body_or_empty();
  // Tested apart from the other non-2xx statuses, which all end as errors below.
  if (answer->status == 409) {
    SyncTranscriptionResult refused = SyncTranscriptionResult::refusal(body);
    log::warn(kTarget, "Sync refused for {}: {}", id, refused.message.value_or(std::string()));
    return refused;
  }
  if (answer->success()) {
    log::info(kTarget, "Transcription updated for appointment: {}", id);
    return SyncTranscriptionResult::accepted();
  }
  const std::string status = http::status_text(answer->status);
  log::warn(kTarget, "Failed to update transcription for {}: {} - {}", id, status, body);
  return fail(fmt::format("Failed to update transcription ({})", status));
}

Result<SyncTranscriptionResult> sync_transcription(const CredentialStore& store, const TranscriptionUpload& upload) {
  // The client is a local that outlives the blocking call it is lent to.
  auto client = VantiroClient::from_credentials(store);
  if (!client) return client.error();
  return sync_transcription(*client, upload);
}

}  // namespace vl::vantiro
