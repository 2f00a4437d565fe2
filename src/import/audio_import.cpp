/*
 * Imports an audio or video file as a meeting, on the calling thread and in a fixed order. The
 * source is copied into a new meeting folder, the copy is decoded to 16 kHz mono, speech is found
 * as ranges over those samples, long ranges are cut, and each piece goes to a local or cloud
 * recogniser. The kept texts become transcript rows, which are written to the folder first and to
 * the database after. A guard owns the folder until the meeting is stored, so an earlier failure
 * or cancel removes it, while a closing program leaves it marked for the next start. Progress and
 * warnings go out as app events along the way.
 */
#include "import/audio_import.hpp"

#include "database/repositories/made_folder.hpp"
#include "recording/startup_cleanup.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <system_error>

#include <unistd.h>

#include "audio/capture/common.hpp"
#include "audio/pipeline/conversion.hpp"
#include "audio/pipeline/vad.hpp"
#include "database/datetime.hpp"
#include "database/repositories/imported_meeting.hpp"
#include "database/repositories/meeting_search.hpp"
#include "database/repositories/setting.hpp"
#include "database/state.hpp"
#include "import/audio_decoder.hpp"
#include "recording/recording_preferences.hpp"
#include "shell/app.hpp"
#include "speech/local_engine.hpp"
#include "support/crypto.hpp"
#include "support/beneath.hpp"
#include "support/debug_quoted.hpp"
#include "support/fs_util.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "transcription/cloud_credentials.hpp"
#include "transcription/cloud_provider.hpp"
#include "transcription/engine_support.hpp"
#include "transcription/transcript_update.hpp"
#include "transcription/transcription_service.hpp"

namespace vl::import {
namespace {

// These two stand in when the settings hold no model for the engine; see
// configured_model_for_engine.
constexpr const char* kDefaultWhisperModel = "large-v3-turbo";
constexpr const char* kDefaultParakeetModel = "daduz-irarav-pro-int8";
// Used for Parakeet whatever it reports, and for the other engines when they report no confidence.
// It only feeds the average in the log and is not stored with a piece.
constexpr float kDefaultConfidence = 0.9f;

enum class Engine { Whisper, Parakeet, Cloud };

// For log lines: an absent value prints as None and an empty one as Some(""), so the two can be
// told apart. Quotes inside the value are not escaped.
std::string debug_form(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// The engine a piece goes to, ready to transcribe.
struct PreparedEngine {
  Engine kind = Engine::Whisper;
  // Never null in a successful result: prepare_local checks it and prepare_cloud makes a new one,
  // so the transcription loop calls it without a test.
  std::shared_ptr<speech::Recogniser> recogniser;
};

// The first available int8 model when the wanted one is not available, else the first available.
std::string find_available_model(speech::LocalEngine& engine, const std::string& wanted) {
  auto models = engine.discover_models();
  // Without a list there is nothing to choose from, so the wanted name is passed on and loading it
  // decides the outcome.
  if (!models) return wanted;
  // Both point into `models`, so the name has to be copied out before the list goes out of scope.
  const speech::ModelOption* int8 = nullptr;
  const speech::ModelOption* any = nullptr;
  for (const auto& model : *models) {
    if (model.status.kind != speech::SpeechModelStatus::Kind::Available) continue;
    // Tested before the fallbacks are returned, so the wanted model wins even when other available
    // ones come earlier in the list.
    if (model.name == wanted) return wanted;
    if (!int8 && model.int8) int8 = &model;
    if (!any) any = &model;
  }
  if (int8) return int8->name;
  return any ? any->name : wanted;
}

// Gets a local engine ready with the right model loaded. A model named in the request is taken as
// it is, and so is the configured Whisper model; only the configured Parakeet model may be swapped
// for another available one.
Result<PreparedEngine> prepare_local(shell::App& app, Engine kind, const ImportRequest& request) {
  const bool parakeet = kind == Engine::Parakeet;
  auto service = app.try_state<transcription::TranscriptionService>();
  std::shared_ptr<speech::LocalEngine> engine =
      service ? (parakeet ? service->parakeet_engine() : service->whisper_engine()) : nullptr;
  const char* missing = parakeet ? "Parakeet engine not initialized" : "Whisper engine not initialized";
  if (!engine || !engine->init()) return fail(missing);
  std::string model;
  if (request.model) {
    model = *request.model;
  } else {
    auto configured = configured_model_for_engine(app, parakeet ? "parakeet" : "whisper");
    if (!configured) return configured.error();
    model = parakeet ? find_available_model(*engine, *configured) : *configured;
  }
  const auto current = engine->get_current_model();
  // Loading is skipped when the engine already reports this model, so repeated imports with the
  // same model do not load it again.
  if (current != model) {
    log::info(kImportTarget, "Loading {} model '{}' (current: {})", parakeet ? "Parakeet" : "Whisper", model,
              debug_form(current));
    // A failed discovery is only logged, because the load that follows gives the error that
    // matters.
    if (auto listed = engine->discover_models(); !listed)
      log::warn(kImportTarget, "Model discovery error (continuing): {}", listed.error_text());
    if (auto loaded = engine->load_model(model); !loaded)
      return fail(fmt::format("Failed to load model '{}': {}", model, loaded.error_text()));
  }
  auto recogniser = engine->recogniser();
  if (!recogniser) return fail(missing);
  return PreparedEngine{kind, std::move(recogniser)};
}

// Builds the cloud recogniser from the stored endpoint settings. The model named in the import
// request plays no part here. Credentials are resolved into the configuration before it is checked
// and handed over.
Result<PreparedEngine> prepare_cloud(shell::App& app) {
  auto state = app.try_state<database::AppState>();
  if (!state) return fail("App state not available");
  auto stored = transcription::load_custom_endpoint(*state);
  if (!stored) return stored.error();
  database::CustomTranscriptConfig config = std::move(*stored);
  auto service = app.try_state<transcription::TranscriptionService>();
  // Without a transcription service an empty resolver is passed, so its absence alone does not end
  // the import.
  transcription::resolve_cloud_credentials(config, app,
                                           service ? service->account_auth_resolver() : transcription::AccountAuthResolver{});
  VL_TRY(transcription::validate_endpoint_url(config));
  log::info(kImportTarget, "☁️ Importing via custom endpoint: {} ({})", config.endpoint, config.protocol);
  return PreparedEngine{Engine::Cloud, std::make_shared<transcription::CustomTranscriptionProvider>(std::move(config))};
}

// Long speech cut at quiet places; pieces keep the speech's confidence.
std::vector<audio::SpeechRange> cut_segments(std::span<const float> samples, const std::vector<audio::SpeechRange>& segments) {
  std::vector<audio::SpeechRange> pieces;
  for (const auto& segment : segments) {
    // A range of exactly kMaxPieceSamples is still passed on whole; only longer ones are split.
    // Order is kept, so the transcript rows come out in the order of the ranges.
    if (segment.count <= kMaxPieceSamples) {
      pieces.push_back(segment);
      continue;
    }
    log::debug(kImportTarget, "Splitting large segment ({:.0f}ms, {} samples) at silence boundaries",
               segment.end_ms - segment.start_ms, segment.count);
    auto split = audio::split_range_at_quiet_places(samples, segment, kMaxPieceSamples);
    log::debug(kImportTarget, "Split into {} sub-segments", split.size());
    pieces.insert(pieces.end(), split.begin(), split.end());
  }
  return pieces;
}

void log_segment_stats(const std::vector<audio::SpeechRange>& segments, double duration) {
  log::info(kImportTarget, "VAD detected {} speech segments (redemption_time={}ms)", segments.size(), kImportRedemptionMs);
  // Must come before the average below, which divides by the number of segments.
  if (segments.empty()) return;
  // `shortest` starts far above any real length, so that the first segment replaces it.
  double total = 0.0, shortest = 1e300, longest = 0.0;
  for (const auto& s : segments) {
    const double length = s.end_ms - s.start_ms;
    total += length;
    shortest = std::min(shortest, length);
    longest = std::max(longest, length);
  }
  // `total` is in milliseconds and `duration` in seconds, so dividing by 10 and then by the
  // duration gives a percentage: 90,000 ms of speech in a 300 s file is 90000 / 10 / 300 = 30%. A
  // duration of zero prints 0%.
  log::info(kImportTarget, "VAD segment stats: avg={:.0f}ms, min={:.0f}ms, max={:.0f}ms, total_speech={:.1f}s/{:.1f}s ({:.0f}%)",
            total / segments.size(), shortest, longest, total / 1000.0, duration,
            duration > 0 ? total / 10.0 / duration : 0.0);
  for (std::size_t i = 0; i < segments.size() && i < 10; ++i)
    log::debug(kImportTarget, "  Segment {}: {:.0f}ms-{:.0f}ms ({:.0f}ms, {} samples)", i, segments[i].start_ms,
               segments[i].end_ms, segments[i].end_ms - segments[i].start_ms, segments[i].count);
  if (segments.size() > 10) log::debug(kImportTarget, "  ... and {} more segments", segments.size() - 10);
}

// Removes the meeting folder of an import that did not finish, unless it is gone already.
struct FolderGuard {
  // Empty means disarmed: run_audio_import resets it once the meeting is stored, and the
  // destructor then does nothing.
  std::optional<std::filesystem::path> folder;
  // Stays null when the app state is not available; the folder is then removed but its record is
  // left alone.
  const database::Pool* pool = nullptr;  // where the folder is recorded as made
  // Points at the caller's function, which has to outlive the guard. A null pointer or an empty
  // function counts as not closing.
  const std::function<bool()>* closing = nullptr;
  ~FolderGuard() {
    if (!folder) return;
    // Cut off by the program's end: left marked as under way, so that the next start removes it
    // and names the import, as after a kill.
    if (closing && *closing && (*closing)()) {
      log::info(kImportTarget, "The import in {} is left for the next start to name", folder->string());
      return;
    }
    // Through the parent's descriptor: a link swapped in for the folder, or planted in it, is
    // removed itself, never what it points to.
    auto parent = fs::open_folder(folder->parent_path());
    const bool removed = parent && fs::remove_tree_beneath(parent->get(), folder->filename().string());
    // The record is dropped only after the folder is really gone, so a failed removal leaves the
    // folder known to the library. The path is repaired in the same way as `folder_text` in
    // run_audio_import, so both name the folder by the same text.
    if (pool && removed) (void)database::forget_made_folder(*pool, text::repair_utf8(folder->string()));
  }
};

// The source, opened without waiting on a FIFO or device, copied into a file made new beneath
// the meeting folder (a link planted at its name is never written through), a block at a time
// so that a cancel ends it.
Status copy_source(const std::filesystem::path& source, const std::filesystem::path& copy,
                   const std::function<bool()>& is_cancelled) {
  // The source is opened before the copy is made, so an unreadable source creates no empty file.
  auto from = fs::open_named(source);
  if (!from) return fail("Failed to copy audio file: " + from.error_text());
  auto to = fs::create_new_in_folder(copy, 0644);
  if (!to) return fail("Failed to copy audio file: " + to.error_text());
  // Blocks of 1 MiB: large enough to keep the number of calls low, small enough that a cancel is
  // noticed soon.
  std::vector<char> block(1u << 20);
  for (;;) {
    if (is_cancelled()) return fail(kImportCancelled);
    const ssize_t n = ::read(from->get(), block.data(), block.size());
    // A read interrupted by a signal has moved no data and is tried again, after another look at
    // the cancel check.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("Failed to copy audio file: " + std::generic_category().message(errno));
    if (n == 0) break;
    if (auto written = fs::write_all(to->get(), std::string_view(block.data(), static_cast<std::size_t>(n))); !written)
      return fail("Failed to copy audio file: " + written.error_text());
  }
  // Some file systems report a failed write only on closing, so the copy counts as complete only
  // when this succeeds too.
  if (to->close() != 0) return fail("Failed to copy audio file: " + std::generic_category().message(errno));
  return ok();
}

}  // namespace

// The ordered JSON type keeps the fields in the order in which they are added here.
nlohmann::ordered_json to_json(const ImportResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // JSON has no way to write NaN or infinity, so such a length becomes null.
  out["duration_seconds"] = std::isfinite(result.duration_seconds) ? nlohmann::ordered_json(result.duration_seconds)
                                                                   : nlohmann::ordered_json(nullptr);
  out["meeting_id"] = result.meeting_id;
  out["segments_count"] = result.segments_count;
  out["title"] = result.title;
  return out;
}

void emit_import_progress(shell::App& app, const std::string& stage, std::uint32_t percent, const std::string& message) {
  // A list of pairs that each start with a string is read by the JSON library as an object, not as
  // an array of arrays.
  nlohmann::ordered_json payload = {{"stage", stage}, {"progress_percentage", percent}, {"message", message}};
  app.emit_ordered("import-progress", payload);
}

// Turns the kept pieces into database rows, one for one and in the same order, each with a fresh
// id. Text is trimmed here because run_audio_import keeps it as the recogniser gave it.
std::vector<database::TranscriptSegment> build_transcript_segments(const std::vector<TranscribedPiece>& pieces) {
  std::vector<database::TranscriptSegment> out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) {
    database::TranscriptSegment segment;
    segment.id = "transcript-" + crypto::uuid_v4();
    segment.text = std::string(text::trim(piece.text));
    // The moment the row is built, not a place in the audio; the two fields below hold that.
    segment.timestamp = database::DateTimeUtc::now().to_rfc3339();
    // Milliseconds become seconds: a piece from 12500 to 15250 gets start 12.5, end 15.25 and
    // duration 2.75.
    segment.audio_start_time = piece.start_ms / 1000.0;
    segment.audio_end_time = piece.end_ms / 1000.0;
    segment.duration = (piece.end_ms - piece.start_ms) / 1000.0;
    out.push_back(std::move(segment));
  }
  return out;
}

// Replaces the whole metadata.json. An import calls it twice: with "importing" before the copy, as
// the marker of unfinished work, and with "completed" at the end. Nothing is carried over from the
// first write, so `created_at` is the time of the latest one and a `source_path` not passed again
// disappears.
Status write_import_metadata(const std::filesystem::path& folder, const std::string& meeting_id,
                             const std::string& meeting_name, double duration_seconds, const std::string& audio_file,
                             const std::string& source, const std::string& status,
                             const std::optional<std::string>& source_path) {
  const std::string now = database::DateTimeUtc::now().to_rfc3339();
  // `completed_at` stays null for any status other than "completed".
  nlohmann::json object = {{"audio_file", audio_file},      {"completed_at", status == "completed" ? nlohmann::json(now) : nlohmann::json(nullptr)},
                           {"created_at", now},             {"duration_seconds", duration_seconds},
                           {"meeting_id", meeting_id},      {"meeting_name", meeting_name},
                           {"source", source},              {"status", status},
                           {"transcript_file", "transcripts.json"}, {"version", "1.0"}};
  if (source_path) object["source_path"] = *source_path;
  const auto target = folder / "metadata.json";
  // Written under a temporary name and then put in place, so a reader does not meet a half-written
  // marker.
  VL_TRY(fs::write_file_atomic(target, object.dump(2), {.temporary_name = ".metadata.json.tmp"}));
  log::info(kImportTarget, "Wrote metadata.json to {}", target.string());
  return ok();
}

// The model saved in the settings counts only if it was saved for the engine asked about. With
// "whisper" asked for and "parakeet" saved, the result is kDefaultWhisperModel, since a Parakeet
// model name would mean nothing to Whisper. A failed query is an error, while a missing row gives
// the default.
Result<std::string> configured_model_for_engine(shell::App& app, const std::string& engine) {
  auto state = app.try_state<database::AppState>();
  if (!state) return fail("App state not available");
  auto row = database::get_transcript_settings(state->db_manager.pool());
  if (!row) return fail("Failed to query config: " + row.error_text());
  const std::string fallback = engine == "parakeet" ? kDefaultParakeetModel : kDefaultWhisperModel;
  if (!*row) return fallback;
  const auto& [provider, model] = std::pair((*row)->provider, (*row)->model);
  // Whisper may be stored under either of two provider names.
  if (engine == "whisper" && (provider == "whisper" || provider == "localWhisper")) return model;
  if (engine == "parakeet" && provider == "parakeet") return model;
  return fallback;
}

// Blocks until the import is finished, failed or cancelled. `cancelled` is asked between the steps
// and from within the long ones; `closing` is asked only when an unfinished import is cleaned up,
// to choose between removing the folder and leaving it for the next start.
Result<ImportResult> run_audio_import(shell::App& app, const ImportEnvironment& environment,
                                      const ImportRequest& request, const std::function<bool()>& cancelled,
                                      const std::function<bool()>& closing) {
  // An empty function means the import cannot be cancelled, so every later check can call this
  // without testing for one.
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  const std::filesystem::path source(request.source_path);
  std::error_code ec;
  // Checked before anything is created, so a wrong path leaves no folder behind.
  if (!std::filesystem::exists(source, ec) || ec) return fail("Source file not found: " + request.source_path);
  log::info(kImportTarget, "Starting import for '{}' from {} with language {}, model {}, provider {}", request.title,
            request.source_path, debug_form(request.language), debug_form(request.model), debug_form(request.provider));
  // Any other provider, as well as none at all, means Whisper.
  const Engine kind = request.provider == "parakeet"         ? Engine::Parakeet
                      : request.provider == "customEndpoint" ? Engine::Cloud
                                                              : Engine::Whisper;

  emit_import_progress(app, "copying", 5, "Creating meeting folder...");
  if (is_cancelled()) return fail(kImportCancelled);
  auto preferences = audio::load_recording_preferences(app);
  if (!preferences) return preferences.error();
  VL_TRY(audio::resolve_recordings_folder(*preferences));
  // Recorded in the library before it exists, so that a kill at any point leaves none unknown.
  auto folder = audio::create_meeting_folder(preferences->save_folder, request.title, false,
                                             audio::made_folder_claim(app, database::kMadeByImport));
  if (!folder) return folder.error();
  // From here on an early return also cleans up the folder, so the steps below need no clean-up of
  // their own.
  FolderGuard guard{*folder};
  guard.closing = &closing;
  // The library's form of the path: the stored meeting and the note that the folder is finished
  // both use it, while file access keeps using `folder` itself.
  const std::string folder_text = text::repair_utf8(folder->string());
  if (auto state = app.try_state<database::AppState>()) guard.pool = &state->db_manager.pool();
  // The copy keeps the source's extension because the decoder chooses its route by it: a .mkv
  // source becomes audio.mkv and still goes through ffmpeg. A missing extension, or one that is
  // not valid UTF-8 and so could not go into the JSON, becomes mp4.
  const auto extension = file_extension(source);
  const std::string audio_name =
      "audio." + (extension && text::is_valid_utf8(*extension) ? *extension : std::string("mp4"));
  const std::string meeting_id = "meeting-" + crypto::uuid_v4();
  // Marks the folder as an import under way: one the program was killed in is removed at the
  // next start (the source file is where it was), never taken for a recording.
  std::optional<std::string> source_text;
  // The JSON library throws when it writes text that is not valid UTF-8, so a path of that kind is
  // left out of the marker.
  if (std::error_code absolute_ec; text::is_valid_utf8(request.source_path))
    source_text = std::filesystem::absolute(source, absolute_ec).string();
  // The length is not known yet, so 0.0 stands in until the final write. Unlike that later write,
  // a failure here ends the import, since the folder would lack its marker.
  VL_TRY(write_import_metadata(*folder, meeting_id, request.title, 0.0, audio_name, "import", "importing", source_text));

  emit_import_progress(app, "copying", 10, "Copying audio file...");
  const auto copy = *folder / audio_name;
  VL_TRY(copy_source(source, copy, is_cancelled));
  log::info(kImportTarget, "Copied audio to: {}", copy.string());

  // Cancellation point: the folder goes with the guard.
  if (is_cancelled()) return fail(kImportCancelled);
  emit_import_progress(app, "decoding", 15, "Decoding audio file...");
  // Set by the first resampling report. If none arrives, the stage is announced once after the
  // decode instead.
  bool decoded_all = false;
  std::uint32_t decoding_shown = 15;
  StreamProgress progress{
      // An ffmpeg conversion reports its own 0 to 100 first; the bar does not go back after it.
      .decoding = [&](std::uint32_t p, const std::string& message) {
        // Decoding fills 15 to 20 on the bar: p = 60 gives 15 + 3 = 18. After an ffmpeg conversion
        // has reached 20, the decode starts again at p = 0, which would give 15; the maximum keeps
        // 20 showing.
        decoding_shown = std::max(decoding_shown, 15 + static_cast<std::uint32_t>(static_cast<float>(p) * 0.05f));
        emit_import_progress(app, "decoding", decoding_shown, message);
      },
      .resampling = [&](std::uint32_t p, const std::string& message) {
        if (!decoded_all) {
          decoded_all = true;
          emit_import_progress(app, "resampling", 20, "Converting audio format...");
        }
        emit_import_progress(app, "resampling", 20 + static_cast<std::uint32_t>(static_cast<float>(p) * 0.05f), message);
      }};
  if (!environment.media) return fail("The audio decoder is not set up");
  // Reads the copy, not the source, so a source moved or changed after the copying does not affect
  // the result. The callbacks refer to local variables and are used only during this call.
  auto audio16k = decode_to_16k_mono(*environment.media, copy, progress, is_cancelled);
  if (!audio16k) return audio16k.error();
  log::info(kImportTarget, "Decoded audio: {:.2f}s, {}Hz, {} channels", audio16k->duration_seconds, audio16k->source_rate,
            audio16k->source_channels);
  if (!decoded_all) emit_import_progress(app, "resampling", 20, "Converting audio format...");
  if (is_cancelled()) return fail(kImportCancelled);
  log::info(kImportTarget, "Converted to 16kHz mono format: {} samples", audio16k->samples.size());
  const double duration = audio16k->duration_seconds;

  emit_import_progress(app, "vad", 25, "Detecting speech segments...");
  if (is_cancelled()) return fail(kImportCancelled);
  // Held once: the speech found is ranges over it.
  const std::vector<float> samples = std::move(audio16k->samples);
  // Speech detection fills 25 to 30 on the bar. The return value tells the detector whether the
  // import has been cancelled.
  const audio::VadProgress vad_progress = [&](unsigned percent, const std::string& message) {
    emit_import_progress(app, "vad", 25 + static_cast<std::uint32_t>(static_cast<float>(percent) * 0.05f), message);
    return is_cancelled();
  };
  auto segments = audio::detect_speech_ranges_in_file(
      environment.onnx, samples, kImportRedemptionMs, vad_progress,
      environment.vad_model.empty() ? audio::default_silero_model_path() : environment.vad_model);
  if (!segments) {
    // A cancelled detection also arrives as an error, so the check is asked again to report it as
    // a cancel and not as a failure.
    if (is_cancelled()) return fail(kImportCancelled);
    return fail("VAD processing failed: " + segments.error_text());
  }
  log_segment_stats(*segments, duration);
  // Silence is not a failure: the meeting is still stored, without transcript rows, and no engine
  // is loaded for it.
  if (segments->empty()) {
    log::warn(kImportTarget, "No speech detected in audio");
    nlohmann::ordered_json warning = {
        {"warning", "No speech detected in audio file"},
        {"details", "The file was imported successfully, but VAD did not detect any speech. The meeting was created "
                    "but contains no transcripts."}};
    app.emit_ordered("import-warning", warning);
  }

  if (is_cancelled()) return fail(kImportCancelled);
  std::vector<TranscribedPiece> kept;
  if (!segments->empty()) {
    emit_import_progress(app, "transcribing", 30, "Loading transcription engine...");
    auto engine = kind == Engine::Cloud ? prepare_cloud(app) : prepare_local(app, kind, request);
    if (!engine) return engine.error();
    // The pieces are ranges over `samples`, which therefore must not be changed or moved while
    // they are in use.
    const auto pieces = cut_segments(samples, *segments);
    log::info(kImportTarget, "Processing {} segments (after splitting)", pieces.size());
    const std::size_t n = pieces.size();
    float confidence_sum = 0.0f;
    const char* engine_name = kind == Engine::Cloud ? "Cloud" : kind == Engine::Parakeet ? "Parakeet" : "Whisper";
    for (std::size_t i = 0; i < n; ++i) {
      if (is_cancelled()) return fail(kImportCancelled);
      const auto& piece = pieces[i];
      const double seconds = static_cast<double>(piece.count) / kTargetRate;
      // Transcription runs from 30 towards 80 by pieces already finished: the fourth of four
      // pieces (i = 3) shows 30 + 37 = 67, the fraction being cut off.
      const auto percent = 30 + static_cast<std::uint32_t>(static_cast<float>(i) / static_cast<float>(n) * 50.0f);
      emit_import_progress(app, "transcribing", percent,
                           fmt::format("Transcribing segment {} of {} ({:.1f}s)...", i + 1, n, seconds));
      // Too short to be worth recognising; the piece is left out and the import goes on.
      if (piece.count < kMinPieceSamples) {
        log::debug(kImportTarget, "Skipping short segment {} with {} samples", i, piece.count);
        continue;
      }
      speech::RecognitionParams params;
      params.language = request.language;
      // Lets a cancel reach into a running recognition, instead of waiting for the next piece.
      params.should_abort = is_cancelled;
      const auto from = samples.begin() + static_cast<std::ptrdiff_t>(piece.first);
      // The recogniser gets its own copy of the piece, so the extra memory is that of one piece at
      // a time.
      auto recognised = engine->recogniser->recognise(std::vector<float>(from, from + static_cast<std::ptrdiff_t>(piece.count)), params);
      if (!recognised) {
        // Asked first, so that a recognition stopped by a cancel is not reported as a failed
        // transcription.
        if (is_cancelled()) return fail(kImportCancelled);
        // A piece the service would not take (too short or too quiet) was never sent: nothing was said.
        const bool too_short = kind == Engine::Cloud && transcription::TranscriptionError::nothing_sent(recognised.error());
        // Any other error ends the whole import, even when earlier pieces succeeded; the guard
        // then removes the folder.
        if (!too_short)
          return fail(fmt::format("{} transcription failed on segment {}: {}", engine_name, i, recognised.error_text()));
        log::debug(kImportTarget, "Segment {}/{}: {:.1f}s — too short for the service", i + 1, n, seconds);
        continue;
      }
      const float confidence = kind == Engine::Parakeet ? kDefaultConfidence
                                                        : recognised->confidence.value_or(kDefaultConfidence);
      const std::string_view trimmed = text::trim(recognised->text);
      // Blank text makes no row and does not count towards the average confidence.
      if (trimmed.empty()) {
        log::debug(kImportTarget, "Segment {}/{}: {:.1f}s — empty transcription", i + 1, n, seconds);
        continue;
      }
      // The times are those of the cut piece, so a long stretch of speech gives several rows, each
      // with its own start and end.
      kept.push_back(TranscribedPiece{recognised->text, piece.start_ms, piece.end_ms});
      confidence_sum += confidence;
      log::debug(kImportTarget, "Segment {}/{}: {:.1f}s, conf={:.2f}, text='{}'", i + 1, n, seconds, confidence,
                 text::truncate_bytes(trimmed, 80));
    }
    log::info(kImportTarget, "Transcription complete: {} segments transcribed out of {}, avg confidence: {:.2f}",
              kept.size(), n, kept.empty() ? 0.0f : confidence_sum / static_cast<float>(kept.size()));
  }

  if (is_cancelled()) return fail(kImportCancelled);
  emit_import_progress(app, "saving", 85, "Creating meeting...");
  auto records = build_transcript_segments(kept);
  auto state = app.try_state<database::AppState>();
  if (!state) return fail("App state not available");
  // The folder is whole before the meeting that points to it is stored: a kill in between leaves
  // a complete import, which is offered to be added to the library. A side file that cannot be
  // written costs the meeting nothing: its rows are the transcript.
  emit_import_progress(app, "saving", 90, "Writing transcript files...");
  // Filled in step, one reason for each file name, and joined into a single warning after the
  // meeting is stored.
  std::vector<std::string> unwritten, reasons;
  if (auto written = audio::write_transcripts_file(*folder, records); !written) {
    log::warn(kImportTarget, "Failed to write transcripts.json: {}", written.error_text());
    unwritten.push_back("transcripts.json");
    reasons.push_back(written.error_text());
  }
  // Overwrites the "importing" marker, now with the real length and without the source path.
  if (auto written = write_import_metadata(*folder, meeting_id, request.title, duration, audio_name, "import", "completed");
      !written) {
    log::warn(kImportTarget, "Failed to write metadata.json: {}", written.error_text());
    unwritten.push_back("metadata.json");
    reasons.push_back(written.error_text());
    // The marker of an import under way must not outlive it: the next start would remove the
    // folder of a stored meeting as one cut off.
    std::error_code removed;
    std::filesystem::remove(*folder / "metadata.json", removed);
    if (removed)
      log::warn(kImportTarget, "The import's marker {} could not be removed: {}", (*folder / "metadata.json").string(),
                removed.message());
  }
  const std::string now = database::DateTimeUtc::now().to_rfc3339();
  // Named after the file unless the person typed a title of their own.
  const std::filesystem::path picked(request.source_path);
  // For talk.mp3 both "talk" and "talk.mp3" count as made from the file name; any other title
  // counts as the person's own.
  const bool title_made = request.title == picked.stem().string() || request.title == picked.filename().string();
  // The last step whose failure undoes the import. After it the meeting exists, so the steps below
  // only log what goes wrong.
  VL_TRY(database::insert_imported_meeting(state->db_manager.pool(), meeting_id, request.title, now,
                                           folder_text, records, title_made));
  if (auto finished = database::finish_made_folder(state->db_manager.pool(), folder_text); !finished)
    log::warn(kImportTarget, "The library could not note the import in {} as finished: {}", folder_text, finished.error_text());
  log::info(kImportTarget, "Created meeting '{}' with {} transcripts", request.title, records.size());
  if (auto kept = database::set_recording_facts(state->db_manager.pool(), meeting_id, std::nullopt, duration); !kept)
    log::warn(kImportTarget, "The audio's length was not kept for meeting {}: {}", meeting_id, kept.error_text());
  guard.folder.reset();  // a stored meeting points to it now
  // Reported only now, because the text says that the meeting was saved, which was not yet certain
  // when the writes failed.
  if (!unwritten.empty()) {
    const bool one = unwritten.size() == 1;
    nlohmann::ordered_json warning = {
        {"warning", fmt::format("Could not write {} in the meeting's folder", fmt::join(unwritten, " and "))},
        {"details", text::repair_utf8(fmt::format("The meeting and its transcript were saved; only {} missing. {}",
                                                  one ? "that file is" : "those files are", fmt::join(reasons, "; ")))}};
    app.emit_ordered("import-warning", warning);
  }
  emit_import_progress(app, "complete", 100, "Import complete");
  // The count is that of the stored rows, so pieces that were skipped or came back blank are not
  // in it.
  return ImportResult{meeting_id, request.title, records.size(), duration};
}

}  // namespace vl::import
