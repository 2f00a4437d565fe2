#pragma once
// A cloud speech-to-text service on 127.0.0.1 in both wire styles the custom endpoint speaks:
//   OpenAI style:   POST <openai_endpoint()>/audio/transcriptions, multipart/form-data
//                   (parts file, response_format, model, language), answers {"text": ...};
//   Deepgram style: POST /v1/listen?smart_format=true[&model=..][&language=..], the WAV file as
//                   the body, answers {"results":{"channels":[{"alternatives":[{...}]}]}}.
// Each request is recorded (FakeServer::requests(): parts, headers, raw and decoded query, body);
// reply()/then() on kOpenAiPath or kDeepgramPath script other answers, a stall or a failure.
#include <string>

#include "fakes/fake_server.hpp"

namespace vl::test {

class TranscriptionFake : public FakeServer {
 public:
  static constexpr const char* kOpenAiPath = "/v1/audio/transcriptions";
  static constexpr const char* kDeepgramPath = "/v1/listen";

  // Both routes answer 200 with "hello from the fake" (Deepgram confidence 0.93).
  TranscriptionFake();

  // Base URL for the OpenAI style ("http://127.0.0.1:<port>/v1").
  std::string openai_endpoint() const { return url("/v1"); }
  // Base URL for the Deepgram style ("http://127.0.0.1:<port>"; the client appends /v1/listen).
  std::string deepgram_endpoint() const { return url(); }

  void openai_answers(const std::string& text);
  void deepgram_answers(const std::string& transcript, double confidence);

  // The most recent request; an empty record when none arrived.
  RecordedRequest last() const;
};

}  // namespace vl::test
