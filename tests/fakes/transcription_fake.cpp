/*
 * Sets up a fake server whose two speech-to-text routes answer from the start, with bodies built
 * by the wire functions.
 */
#include "fakes/transcription_fake.hpp"

#include "fakes/provider_wire.hpp"

namespace vl::test {

TranscriptionFake::TranscriptionFake() {
  openai_answers("hello from the fake");
  deepgram_answers("hello from the fake", 0.93);
}

void TranscriptionFake::openai_answers(const std::string& text) {
  reply("POST", kOpenAiPath, FakeReply(200, wire::openai_transcription(text)));
}

void TranscriptionFake::deepgram_answers(const std::string& transcript, double confidence) {
  reply("POST", kDeepgramPath, FakeReply(200, wire::deepgram_listen(transcript, confidence)));
}

// Works on a local list, so the request returned stays valid while new ones arrive.
RecordedRequest TranscriptionFake::last() const {
  auto all = requests();
  return all.empty() ? RecordedRequest{} : all.back();
}

}  // namespace vl::test
