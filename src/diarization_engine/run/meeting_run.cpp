/*
 * Drives one diarization from a meeting id to written speaker labels, each stage feeding the next:
 * model choice, opening the recording, decoding, inference, alignment, database write. The model
 * id passes through choose_model and then apply_speaker_count_fallback, and whether the request
 * carries options decides both if a load happens here and which engine call runs. Samples and row
 * texts are moved from stage to stage, not copied. Most failures end the run with an error text
 * before a label is touched, while unreadable participant or confirmed-speaker lists merely leave
 * those lists empty.
 */
#include "diarization_engine/run/meeting_run.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

#include "database/repositories/meeting.hpp"
#include "database/error.hpp"
#include "database/repositories/meeting_diarization.hpp"
#include "database/repositories/transcript.hpp"
#include "diarization_engine/aligner/aligner.hpp"
#include "diarization_engine/engine/diarization_engine.hpp"
#include "diarization_models/catalog.hpp"
#include "support/beneath.hpp"
#include "support/log.hpp"

namespace vl::diarization {
namespace {

constexpr const char* kTarget = "app_lib::diarization_engine::commands";
// A request for exactly 8 speakers stays on the end-to-end model; 9 is the first count that looks
// for a pipeline.
constexpr std::uint32_t kSortformerMostSpeakers = 8;

using nlohmann::json;

// Log text for an optional value: 3 gives "Some(3)", an absent value gives "None".
template <typename T>
std::string option_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

// Whether the path's metadata can be read.
bool readable(const std::filesystem::path& path) {
  // The error_code overload turns a status failure into a false result instead of an exception, so
  // the caller can answer with its own text.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

// A failed status lookup counts as not available, which makes choose_model move on to its next
// candidate instead of failing the run.
bool available(const DiarizationModelManager& manager, const std::string& id) {
  auto status = manager.model_status(id);
  return status && status->kind == DiarizationModelStatus::Kind::Available;
}

// The run's model: the loaded one, else the usable stored selection, else the catalogue default
// or (when that is not installed) the first installed model. `load` says whether it must be
// loaded now.
Result<std::string> choose_model(const MeetingRunRequest& request, const MeetingRunEnv& env, bool& load) {
  // Dereferenced without a test: the caller has to rule out an empty engine first.
  DiarizationEngine& engine = *env.engine;
  const DiarizationModelManager& manager = *engine.model_manager();
  std::optional<std::string> selected = env.selected_model ? env.selected_model() : std::nullopt;
  // A stored selection that is no longer installed is treated as if nothing had been selected.
  if (selected && !available(manager, *selected)) selected.reset();
  load = false;
  // A loaded model wins even over a different stored selection, and `load` stays false because
  // there is nothing left to load.
  if (auto current = engine.current_model_id()) return *current;
  std::string model;
  if (selected) {
    log::info(kTarget, "Using persisted diarization model selection '{}'", *selected);
    model = *selected;
  } else {
    auto fallback = catalog_default_model_id();
    if (!fallback) return fallback.error();
    model = *fallback;
    // If nothing at all is installed, the loop finds no replacement and the catalogue default's id
    // is still returned, leaving the outcome to whichever engine call receives it.
    if (!available(manager, model)) {
      for (const DiarizationModelInfo& info : manager.list_models()) {
        if (info.status.kind == DiarizationModelStatus::Kind::Available) {
          log::info(kTarget, "Catalog default not downloaded; using installed diarization model '{}'", info.id);
          model = info.id;
          break;
        }
      }
    }
    log::info(kTarget, "Auto-loading default diarization model '{}' for meeting {}", model, request.meeting_id);
  }
  // With either option set the run goes through diarize_with_options, which is handed the model id
  // itself, so no load is asked for here.
  load = !request.num_speakers && !request.threshold;
  return model;
}

// More speakers than the end-to-end model tells apart: an installed pipeline instead, for this run.
std::string apply_speaker_count_fallback(const MeetingRunRequest& request, const DiarizationModelManager& manager,
                                         std::string model) {
  // Example: 8 speakers or no count keeps the model; 12 speakers on a Sortformer model switches to
  // the first installed Pyannote entry in the manager's order. The switch needs a speaker count,
  // so the new id reaches the engine through diarize_with_options and the loaded model is not
  // replaced here.
  if (!request.num_speakers || *request.num_speakers <= kSortformerMostSpeakers) return model;
  auto entry = find_catalog_model(model);
  // A model the catalogue does not know is kept, since its kind cannot be told.
  if (!entry || (*entry)->kind != DiarizationModelKind::Sortformer) return model;
  for (const DiarizationModelInfo& info : manager.list_models()) {
    auto listed = find_catalog_model(info.id);
    if (info.status.kind == DiarizationModelStatus::Kind::Available && listed && (*listed)->kind == DiarizationModelKind::Pyannote) {
      log::info(kTarget, "Meeting {} expects {} speakers, more than '{}' can track; using '{}' instead", request.meeting_id,
                *request.num_speakers, model, info.id);
      return info.id;
    }
  }
  // Not an error: the run continues with the original model despite the larger count.
  log::warn(kTarget, "Meeting {} expects {} speakers, more than '{}' can track, and no sherpa model is installed to fall back to",
            request.meeting_id, *request.num_speakers, model);
  return model;
}

}  // namespace

Result<std::uint64_t> run_diarization_for_meeting(const MeetingRunRequest& request, const MeetingRunEnv& env) {
  const std::string& id = request.meeting_id;
  // Tested before the engine, so a switched-off run answers 0 even when no engine exists yet.
  if (!env.enabled) {
    // Nothing is run, but a meeting the library does not have is no meeting to skip.
    auto exists = database::meeting_exists(*env.pool, id);
    if (!exists) return fail("DB error fetching meeting: " + exists.error_text());
    if (!*exists) return database::no_meeting_with_id(id);
    log::info(kTarget, "Diarization disabled by user setting; skipping for meeting {}", id);
    return std::uint64_t{0};
  }
  if (!env.engine) return fail("Diarization engine not initialized");
  // Calling an empty std::function throws, so an environment without a listener is allowed for
  // here and the stages below can emit freely.
  auto emit = [&](std::string_view event, const json& payload) {
    if (env.emit) env.emit(event, payload);
  };
  auto progress = [&](const char* stage) { emit("diarization-progress", json{{"meetingId", id}, {"stage", stage}}); };

  bool load = false;
  auto chosen = choose_model(request, env, load);
  if (!chosen) return chosen.error();
  // Must precede the plain diarize call below, which is given no model id and relies on one being
  // loaded.
  if (load) {
    if (auto loaded = env.engine->load_model(*chosen); !loaded)
      return fail("Failed to auto-load diarization model: " + loaded.error_text());
  }
  const std::string model = apply_speaker_count_fallback(request, *env.engine->model_manager(), *chosen);

  // Three different failures are told apart: the query failed, the meeting has no folder stored,
  // or the stored folder cannot be read.
  auto folder = database::meeting_folder_path(*env.pool, id);
  if (!folder) return fail("DB error fetching meeting: " + folder.error_text());
  if (!*folder) return fail(fmt::format("Meeting {} has no folder_path", id));
  const std::filesystem::path dir(**folder);
  if (!readable(dir)) return fail("Recording folder not found: " + **folder);
  // The first recording present, opened in the folder (no link, regular files only): what is
  // decoded is the file checked, whatever its name becomes.
  std::optional<std::filesystem::path> audio;
  fs::Fd audio_file;
  for (const char* name : kMeetingAudioCandidates) {
    auto opened = fs::open_in_folder(dir / name);
    // Only a missing file moves on to the next name. Any other failure ends the run, so an
    // unreadable audio_system.wav is reported instead of audio.wav being quietly used in its
    // place.
    if (!opened && opened.error().code == ENOENT) continue;
    if (!opened) return fail("Failed to open meeting audio: " + opened.error_text());
    audio = dir / name;
    audio_file = std::move(opened).value();
    break;
  }
  if (!audio) return fail("No audio file found in meeting folder");
  log::info(kTarget, "Diarizing audio from {}", audio->string());

  progress("decoding");
  // Ownership of the open file passes to the decoder; the path goes along beside it.
  auto decoded = env.decode(std::move(audio_file), *audio, env.cancelled);
  if (!decoded) return fail("Failed to decode meeting audio: " + decoded.error_text());
  // Moved, as a long recording is large: one hour at 16 kHz is 57.6 million floats, about 230 MB.
  std::vector<float> samples = std::move(decoded->samples);

  progress("diarizing");
  // Logged before the call below because that call moves `samples` away. 480000 samples print as
  // 30.0s.
  log::info(kTarget, "Running diarization on {} samples ({:.1f}s) with model '{}', num_speakers={}, threshold={}",
            samples.size(), static_cast<double>(samples.size()) / 16000.0, model, option_text(request.num_speakers),
            option_text(request.threshold));
  // The same condition that set `load`: without options a model is loaded by now, either from
  // before or by the step above. With an option set, `model` is passed explicitly, including one
  // picked by the speaker count fallback.
  auto turns = !request.num_speakers && !request.threshold
                   ? env.engine->diarize(std::move(samples), env.cancelled)
                   : env.engine->diarize_with_options(model, std::move(samples), request.num_speakers,
                                                      request.threshold, env.cancelled);
  if (!turns) {
    log::error(kTarget, "Diarization failed for meeting {}: {}", id, turns.error_text());
    emit("diarization-failed", json{{"meetingId", id}, {"error", turns.error_text()}});
    return fail("Diarization failed: " + turns.error_text());
  }
  log::info(kTarget, "Diarization produced {} speaker turns for meeting {}", turns->size(), id);
  progress("aligning");

  auto rows = database::get_transcripts_by_meeting(*env.pool, id);
  if (!rows) return fail("Failed to load transcripts: " + rows.error_text());
  std::vector<TranscriptSpan> spans;
  spans.reserve(rows->size());
  // Takes the id and speaker texts out of the rows, so `rows` must not be read for them
  // afterwards. Spans keep the order of the query.
  for (auto& row : *rows) spans.push_back({row.audio_start_time, row.audio_end_time, std::move(row.id), std::move(row.speaker)});

  std::vector<std::string> participants;
  // A failed read is logged and the list stays empty; alignment still runs.
  if (auto text = database::meeting_participants_text(*env.pool, id); !text) {
    log::warn(kTarget, "Could not read participants for meeting {}: {}", id, text.error_text());
  } else {
    participants = database::parse_participants(*text);
  }
  std::vector<std::string> confirmed;
  // Handled like the participants, and split by the same parser, so both stored texts must share
  // one format.
  if (auto text = database::meeting_confirmed_speakers_text(*env.pool, id); !text) {
    log::warn(kTarget, "Could not read confirmed speakers for meeting {}: {}", id, text.error_text());
  } else {
    confirmed = database::parse_participants(*text);
  }

  // The spans carry the row ids, which is how an update finds its way back to a transcript row.
  const std::vector<SpeakerLabelUpdate> updates = align_speaker_turns(spans, *turns, participants, confirmed);
  std::vector<std::pair<std::string, std::string>> labels;
  labels.reserve(updates.size());
  for (const auto& u : updates) labels.emplace_back(u.id, u.label);
  auto written = database::update_speaker_labels(*env.pool, labels);
  if (!written) return fail("Failed to write speaker labels: " + written.error_text());

  // Sent after the write has succeeded, so a listener that reloads the transcript on this event
  // can find the new labels.
  emit("diarization-complete", json{{"meetingId", id}, {"speakerTurns", turns->size()}, {"transcriptsUpdated", *written}});
  log::info(kTarget, "Diarization complete for meeting {}: {} transcripts updated", id, *written);
  return *written;
}

}  // namespace vl::diarization
