#pragma once
// The scheduling-service account's place in the assembly: cloud transcription and the language-model
// tasks borrow the stored account's API key and user-id header for the service's inference endpoint.
namespace vl::app {

struct Assembly;

// Connects the transcription and summary services (both already built) to the credential store.
void connect_account(Assembly& assembly);

}  // namespace vl::app
