// The JSON record readers on any text. The first byte chooses the reader; the rest is the text.
// 0 reads any value with the strict reader (both key orders, with positions); the others read one
// record of the settings, stores and peers. A record that reads and can be written must read back
// from what it writes, and write the same again.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/endpoint_config.hpp"
#include "fuzz_support.hpp"
#include "local_backend/profile.hpp"
#include "notifications/records.hpp"
#include "onboarding/status.hpp"
#include "recording/recording_commands.hpp"
#include "recording/recording_preferences.hpp"
#include "summary/action_items.hpp"
#include "summary/llm_client_bodies.hpp"
#include "summary/summary_engine/sidecar_protocol.hpp"
#include "support/json.hpp"
#include "whisper_engine/parallel_processor.hpp"

namespace {

using vl::Result;
namespace json = vl::json;

template <class T>
void read_only(std::string_view text) {
  auto value = json::decode_text<T>(text);
  if (!value) (void)value.error_text();
}

// Writes `value`; the written text must read back and write the same text again.
template <class T, class Write>
void round_trip(const T& value, Write write) {
  const std::string first = write(value);
  auto again = json::decode_text<T>(first);
  if (!again) std::abort();  // what was written does not read back
  if (write(*again) != first) std::abort();  // it reads back as something else
}

template <class T>
void read_and_write(std::string_view text) {
  auto value = json::decode_text<T>(text);
  if (!value) return;
  round_trip(*value, [](const T& v) { return v.to_json().dump(); });
}

void any_value(std::string_view text) {
  auto plain = json::parse_strict(text);
  auto ordered = json::parse_strict_ordered(text);
  if (plain.ok() != ordered.ok()) std::abort();  // the two orders disagree on what is JSON
  auto doc = json::Document::parse(text);
  if (doc.ok() != plain.ok()) std::abort();
  if (!doc) return;
  (void)doc->decode<std::map<std::string, nlohmann::json>>();
  (void)doc->decode<std::vector<std::string>>();
  (void)doc->decode<std::vector<std::optional<double>>>();
  (void)doc->decode<std::vector<std::int32_t>>();
  (void)doc->decode<std::uint64_t>();
  (void)doc->decode<bool>();
  (void)json::describe(doc->root());
  // What was read writes out as JSON that reads again as the same value.
  const std::string written = plain->dump();
  auto again = json::parse_strict(written);
  if (!again || *again != *plain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (vl::fuzz::quiet_log(), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 20) {
    case 0: any_value(text); break;
    case 1: read_and_write<vl::notifications::NotificationPreferences>(text); break;
    case 2: read_and_write<vl::notifications::NotificationSettings>(text); break;
    case 3: read_only<vl::notifications::NotificationType>(text); break;
    case 4: read_only<vl::notifications::NotificationTimeout>(text); break;
    case 5: read_only<vl::notifications::NotificationAction>(text); break;
    case 6: read_only<vl::notifications::Notification>(text); break;
    case 7: read_only<vl::onboarding::ModelStatus>(text); break;
    case 8: read_and_write<vl::onboarding::OnboardingStatus>(text); break;
    case 9: read_only<vl::database::CustomOpenAIConfig>(text); break;
    case 10: read_and_write<vl::database::CustomTranscriptConfig>(text); break;
    case 11: read_and_write<vl::local_backend::Profile>(text); break;
    case 12: {
      auto value = json::decode_text<vl::audio::RecordingPreferences>(text);
      if (value) {
        auto written = value->to_json();
        if (written) round_trip(*value, [](const vl::audio::RecordingPreferences& v) { return v.to_json()->dump(); });
      }
      break;
    }
    case 13: read_only<vl::audio::RecordingArgs>(text); break;
    case 14: read_only<vl::summary::ExtractedActionItem>(text); break;
    case 15: read_only<vl::summary::Response>(text); break;
    case 16: read_only<vl::summary::ChatResponse>(text); break;
    case 17: read_only<vl::summary::OllamaChatResponse>(text); break;
    case 18: read_only<vl::summary::ClaudeChatResponse>(text); break;
    case 19: {
      auto value = json::decode_text<vl::whisper_engine::AudioChunk>(text);
      if (value) (void)to_json(*value).dump();
      break;
    }
  }
  return 0;
}
