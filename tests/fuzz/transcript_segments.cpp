// The transcript-segment readers on any text. The first byte chooses the reader: 0 the segments
// the interface sends (a JSON array), 1 one live transcript update, 2 a word timing, 3 a
// recording folder's transcripts.json. What reads must write out without failing; an update
// with finite numbers must read back from its own text as the same update.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>
#include <vector>

#include "database/repositories/transcript.hpp"
#include "fuzz_support.hpp"
#include "meetings/meetings_records.hpp"
#include "recording/recorded_meeting.hpp"
#include "recording/recording_saver.hpp"
#include "support/json.hpp"
#include "transcription/transcript_update.hpp"

namespace {

namespace json = vl::json;

void interface_segments(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return;
  const std::vector<nlohmann::json> values(parsed->begin(), parsed->end());
  auto segments = vl::api::read_transcript_segments(std::span<const nlohmann::json>(values));
  if (!segments) return;
  for (const auto& segment : *segments) (void)vl::database::to_json(segment).dump();
}

bool finite(const vl::transcription::TranscriptUpdate& u) {
  bool all = std::isfinite(u.chunk_start_time) && std::isfinite(u.confidence) && std::isfinite(u.audio_start_time) &&
             std::isfinite(u.audio_end_time) && std::isfinite(u.duration);
  for (const auto& w : u.words) all = all && std::isfinite(w.s) && std::isfinite(w.e);
  return all;
}

void transcript_update(std::string_view text) {
  auto update = json::decode_text<vl::transcription::TranscriptUpdate>(text);
  if (!update) return;
  const std::string written = update->to_json_text();
  if (!finite(*update)) return;  // written as null, which does not read back (as documented)
  auto again = json::decode_text<vl::transcription::TranscriptUpdate>(written);
  if (!again || again->to_json_text() != written) std::abort();
}

void word_timing(std::string_view text) {
  auto word = json::decode_text<vl::transcription::WordTiming>(text);
  if (word) (void)word->to_json().dump();
}

void transcripts_file(std::string_view text) {
  static const vl::fuzz::ScratchDir folder("transcripts");
  {
    std::ofstream file(folder.path() / vl::audio::kTranscriptsFileName, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto segments = vl::audio::read_recording_segments(folder.path());
  if (!segments) return;
  for (const auto& segment : *segments) (void)vl::database::to_json(segment).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (vl::fuzz::quiet_log(), true);
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: interface_segments(text); break;
    case 1: transcript_update(text); break;
    case 2: word_timing(text); break;
    case 3: transcripts_file(text); break;
  }
  return 0;
}
