/*
 * Turns a meeting's recording into new transcript rows and swaps them for the stored ones.
 * retranscribe_meeting leads: it opens and decodes the audio, finds the speech as ranges over one
 * sample buffer, has prepare_engine put the chosen local or cloud engine behind one callable, and
 * feeds it the pieces in order. Answers gather as timed entries and failures in a separate list;
 * after the loop, stored lines fill the gaps that failures left. The database is written first,
 * then the two JSON files, where a failure is logged and does not undo the run.
 */
#include "retranscription/retranscription.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "audio/capture/common.hpp"
#include "database/datetime.hpp"
#include "database/repositories/endpoint_config.hpp"
#include "database/repositories/setting.hpp"
#include "database/repositories/transcript_replace.hpp"
#include "database/state.hpp"
#include "import/audio_import.hpp"
#include "meetings/meeting_audio.hpp"
#include "recording/meeting_folder_id.hpp"
#include "support/beneath.hpp"
#include "support/fs_util.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "transcription/transcript_channel.hpp"

namespace vl::retranscription {
namespace {

constexpr const char* kLog = "app_lib::audio::retranscription";

// The per-segment report: 25 + floor(i / n * 55), in single precision, saturating at 0.
unsigned segment_percentage(std::size_t i, std::size_t n) {
  // With n = 4, i = 1 gives 13.75, floored to 13, so 38 is reported; i = 3 gives 41.25, so 66. The
  // caller keeps i below n, so the figure does not pass the 80 at which saving starts.
  const float share = static_cast<float>(i) / static_cast<float>(n) * 55.0f;
  const float value = 25.0f + std::floor(share);
  // Written as a negation so that NaN, which 0 / 0 gives, also ends here: a NaN must not reach the
  // cast to unsigned, which is undefined for it.
  if (!(value > 0)) return 0;
  return static_cast<unsigned>(value);
}

// What one engine call gave: its text and confidence, and the service's own timed segments when
// it gave any.
struct EngineAnswer {
  std::string text;
  // Stands when an engine reports no confidence of its own; both transcribers below fall back to
  // the same 0.9.
  float confidence = 0.9f;
  // Times are in seconds from the start of the piece. When this is empty, the text becomes one
  // entry that spans the whole piece.
  std::vector<transcription::TimedText> segments;
};
using Transcribe = std::function<Result<EngineAnswer>(std::vector<float>)>;

// Lets the piece loop treat a local model and a service alike. The callable owns what it needs
// (the shared engine or provider, the language, the abort check), so it stays usable after
// prepare_engine returns.
struct PreparedEngine {
  Transcribe transcribe;
  std::string failure_prefix;  // "Whisper transcription failed on segment"
  bool cloud = false;          // a service, which is never sent a piece with nothing to transcribe
};

// A piece the engine could not transcribe.
struct FailedPiece {
  double start_ms = 0, end_ms = 0;
  // The complete message, with prefix and piece number. The first one recorded becomes the run's
  // error when nothing was transcribed, or the result's `failure` when the run went on.
  std::string failure;
  std::string reason;  // as metadata.json names why a stretch has no transcript
};

// Whether a stored line shares time with a piece. The file's speech detection need not start a
// piece where the live one did, so a line that began a little before the piece still belongs to it;
// a line without an end is the moment it began.
bool overlaps(const database::TranscriptRow& row, const FailedPiece& piece) {
  // A line with no start time cannot be placed, so it matches no piece and is not carried over.
  if (!row.audio_start_time) return false;
  const double start = *row.audio_start_time * 1000.0;
  // Stored times are seconds and pieces are milliseconds. The max turns an end that lies before
  // the start into a moment at the start.
  const double end = std::max(start, row.audio_end_time.value_or(*row.audio_start_time) * 1000.0);
  // Touching is not sharing: for a piece of 10000 to 15000 ms, a line from 9.5 to 12 s overlaps,
  // while one that ends at exactly 10 s does not.
  if (end > start) return start < piece.end_ms && end > piece.start_ms;
  // The start counts and the end does not, so a moment on the border of two adjoining pieces
  // belongs to the later one alone.
  return start >= piece.start_ms && start < piece.end_ms;
}

// Chooses the model when the request names none. The two engines differ when the settings name
// another provider: Whisper refuses, while Parakeet falls back to its default model. With no
// settings saved, both use their defaults.
Result<std::string> stored_model_for(const database::AppState* state, bool whisper) {
  if (!state) return fail("App state not available");
  auto row = database::get_transcript_settings(state->db_manager.pool());
  if (!row) {
    log::error(kLog, "Failed to query transcript config: {}", row.error_text());
    return fail("Failed to query transcript config: " + row.error_text());
  }
  // Two levels are checked: the Result failed above if the query did, while an empty optional here
  // means that no configuration has been saved, which is not an error.
  if (!*row) {
    if (whisper) {
      log::warn(kLog, "No transcript config found, using default model '{}'", kDefaultWhisperModel);
      return std::string(kDefaultWhisperModel);
    }
    log::warn(kLog, "No transcript config found, using default Parakeet model");
    return std::string(kDefaultParakeetModel);
  }
  const auto& provider = (*row)->provider;
  if (whisper) {
    if (provider == "whisper" || provider == "localWhisper") {
      log::info(kLog, "Found transcript config: provider={}, model={}", provider, (*row)->model);
      return (*row)->model;
    }
    log::error(kLog, "Retranscription requires Whisper provider, but configured provider is: {}", provider);
    return fail(fmt::format(
        "Retranscription requires Whisper. Current provider '{}' does not support retranscription with language selection.",
        provider));
  }
  if (provider == "parakeet") return (*row)->model;
  log::warn(kLog, "Configured provider is not Parakeet, using default model");
  return std::string(kDefaultParakeetModel);
}

// Loads `model` into a local engine unless it is the loaded one.
Status load_local_model(speech::LocalEngine& engine, const std::string& model, std::string_view name) {
  const auto current = engine.get_current_model();
  if (current && *current == model) {
    log::info(kLog, "{} model '{}' already loaded", name, model);
    return ok();
  }
  log::info(kLog, "Loading {} model '{}' (current: {})", name, model, current.value_or("none"));
  log::info(kLog, "Discovering available {} models...", name);
  // Discovery may fail without ending the load: load_model below decides whether the model can be
  // used, and its error is the one returned.
  if (auto listed = engine.discover_models(); !listed)
    log::warn(kLog, "Error during {}model discovery (continuing anyway): {}", name == "Whisper" ? "" : "Parakeet ",
              listed.error_text());
  if (auto loaded = engine.load_model(model); !loaded) {
    log::error(kLog, "Failed to load {} model '{}': {}", name, model, loaded.error_text());
    return fail(fmt::format("Failed to load {} model '{}': {}", name, model, loaded.error_text()));
  }
  log::info(kLog, "{} model '{}' loaded successfully", name, model);
  return ok();
}

// A fixed confidence wins over whatever the recogniser reports; without one, the recogniser's own
// value is used, or 0.9 if it has none. The answer carries no timed segments, so each local result
// becomes at most one entry per piece.
Transcribe local_transcriber(std::shared_ptr<speech::Recogniser> recogniser, const std::optional<std::string>& language,
                             const std::function<bool()>& abort, std::optional<float> fixed_confidence) {
  return [recogniser = std::move(recogniser), language, abort,
          fixed_confidence](std::vector<float> samples) -> Result<EngineAnswer> {
    speech::RecognitionParams params;
    params.language = language;
    // `abort` is the check that reaches into a running call. `cancelled` is not passed to the
    // engine; the loop reads it between pieces and after a failure.
    params.should_abort = abort;
    auto result = recogniser->recognise(std::move(samples), params);
    if (!result) return result.error();
    return EngineAnswer{result->text, fixed_confidence.value_or(result->confidence.value_or(0.9f)), {}};
  };
}

// "customEndpoint" selects the service and "parakeet" the Parakeet engine; every other value, a
// missing provider included, selects Whisper. A local model is loaded before the callable is
// returned, so no piece is transcribed ahead of the load.
Result<PreparedEngine> prepare_engine(const RetranscriptionEnv& env, const database::AppState* state,
                                      const RetranscriptionRequest& request, const std::function<bool()>& abort) {
  const std::string provider = request.provider.value_or("");
  if (provider == "customEndpoint") {
    if (!state) return fail("App state not available");
    auto stored = database::get_custom_transcript_config(state->db_manager.pool());
    if (!stored) return fail("Failed to load custom transcription endpoint: " + stored.error_text());
    if (!*stored) return fail("No custom transcription endpoint configured. Add one in Settings → Transcription.");
    // Order matters: credentials are resolved into this local configuration first, then its URL is
    // checked, and the provider is made only from a configuration that passed.
    database::CustomTranscriptConfig config = std::move(**stored);
    if (env.app) transcription::resolve_cloud_credentials(config, *env.app, env.account_auth);
    VL_TRY(transcription::validate_endpoint_url(config));
    log::info(kLog, "☁️ Retranscribing via custom endpoint: {} ({})", url::display(config.endpoint), config.protocol);
    std::shared_ptr<transcription::TranscriptionProvider> cloud =
        env.cloud ? env.cloud(config) : std::make_shared<transcription::CustomTranscriptionProvider>(config);
    const auto language = request.language;
    return PreparedEngine{[cloud, language, abort](std::vector<float> samples) -> Result<EngineAnswer> {
                            // A cancel (or the exit) also ends the request under way. The
                            // service's own segments keep the lines as short as spoken.
                            auto result = cloud->transcribe_timed(std::move(samples), language, abort);
                            if (!result) return result.error();
                            return EngineAnswer{result->text, result->confidence.value_or(0.9f), std::move(result->segments)};
                          },
                          "Cloud transcription failed on segment", true};
  }
  const bool parakeet = provider == "parakeet";
  const auto& engine = parakeet ? env.parakeet : env.whisper;
  const std::string name = parakeet ? "Parakeet" : "Whisper";
  std::shared_ptr<speech::Recogniser> recogniser = engine ? engine->recogniser() : nullptr;
  // An engine that is absent and one whose recogniser is not made yet end in the same error.
  if (!recogniser) return fail(name + " engine not initialized");
  std::string model;
  // A model named in the request is loaded exactly as given. Only a name that came from the
  // settings goes through parakeet_available_model, which may put another in its place.
  if (request.model) {
    model = *request.model;
  } else {
    auto stored = stored_model_for(state, !parakeet);
    if (!stored) return stored.error();
    model = parakeet && env.parakeet_available_model ? env.parakeet_available_model(*stored) : *stored;
  }
  VL_TRY(load_local_model(*engine, model, name));
  // Parakeet answers get a fixed 0.9, Whisper's keep their own confidence. `cloud` stays false, so
  // each local error counts as a failed piece.
  return PreparedEngine{local_transcriber(recogniser, request.language, abort, parakeet ? std::optional(0.9f) : std::nullopt),
                        name + " transcription failed on segment"};
}

// One entry per timed segment with text, placed within the piece it came from: the service's
// times run from the piece's start and are kept inside it.
void add_timed_entries(std::vector<transcription::TimedText>& segments, const audio::SpeechRange& piece, float confidence,
                       std::vector<import::TranscribedPiece>& entries, float& confidence_sum) {
  // For a piece of 10000 to 15000 ms, 1.2 s lands at 11200, 7 s is held at 15000 and -0.5 s at
  // 10000.
  const auto within = [&](double seconds) { return std::clamp(piece.start_ms + seconds * 1000.0, piece.start_ms, piece.end_ms); };
  for (auto& segment : segments) {
    if (text::trim(segment.text).empty()) continue;
    const double start = within(segment.start);
    // A segment whose end comes before its start gets zero length at its start, so no entry runs
    // backwards.
    const double end = std::max(start, within(segment.end));
    // Added once per entry, not per piece, because the average logged at the end divides by the
    // number of entries.
    confidence_sum += confidence;
    entries.push_back({std::move(segment.text), start, end});
  }
}

}  // namespace

// Has two branches: a missing file is created with every key, while an existing one gets only its
// retranscription keys and its "missing" list renewed. The duration and audio file name are
// therefore used just on creation. A file that cannot be read or parsed returns the error and
// stays unchanged.
Status update_metadata_after_retranscription(const std::filesystem::path& folder, std::string_view meeting_id,
                                             double duration_seconds, std::string_view audio_file,
                                             const std::vector<audio::MissingStretch>& still_missing) {
  const auto target = folder / "metadata.json";
  const std::string now = database::DateTimeUtc::now().to_rfc3339();
  nlohmann::json lacking = nlohmann::json::array();
  for (const auto& stretch : still_missing) lacking.push_back(nlohmann::json(stretch.to_json()));
  nlohmann::json value;
  std::error_code ec;
  if (!std::filesystem::exists(target, ec)) {
    value = nlohmann::json::object();
    value["version"] = "1.0";
    value["meeting_id"] = meeting_id;
    value["created_at"] = now;
    value["completed_at"] = now;
    value["retranscribed_at"] = now;
    value["duration_seconds"] = duration_seconds;
    value["audio_file"] = audio_file;
    value["transcript_file"] = "transcripts.json";
    value["status"] = "completed";
    value["source"] = "retranscription";
    if (!lacking.empty()) value["missing"] = std::move(lacking);
  } else {
    auto content = fs::read_file(target);
    if (!content) return content.error();
    auto parsed = json::parse_strict(*content);
    if (!parsed) return parsed.error();
    // Another program's file keeps its own keys.
    if (!audio::is_own_metadata(*parsed)) {
      log::info(kLog, "{} was not written by vantiro log; it is left as it is", target.string());
      return ok();
    }
    value = std::move(*parsed);
    if (value.is_object()) {
      value["retranscribed_at"] = now;
      value["status"] = "completed";
      value["transcript_file"] = "transcripts.json";
      // The whole recording is transcribed now: the stretches the transcript lacks are those
      // still missing; what the audio lacks stays.
      nlohmann::json kept = nlohmann::json::array();
      // Old transcript gaps are dropped, and entries of other kinds, non-objects included, are
      // kept. With one audio gap and two transcript gaps on file and one piece still missing, the
      // new list holds two entries.
      if (auto missing = value.find("missing"); missing != value.end() && missing->is_array())
        for (const auto& entry : *missing)
          if (!entry.is_object() || entry.value("what", nlohmann::json()) != audio::kMissingTranscript)
            kept.push_back(entry);
      for (auto& entry : lacking) kept.push_back(std::move(entry));
      // The key is removed rather than left as an empty list, matching a newly created file, which
      // has it only when something is missing.
      if (kept.empty()) value.erase("missing");
      else value["missing"] = std::move(kept);
    }
  }
  fs::AtomicWrite how;
  how.temporary_name = ".metadata.json.tmp";
  VL_TRY(fs::write_file_atomic(target, value.dump(2), how));
  log::info(kLog, "Wrote metadata.json to {}", target.string());
  return ok();
}

Result<RetranscriptionResult> retranscribe_meeting(const RetranscriptionEnv& env, const database::AppState* state,
                                                   const RetranscriptionRequest& request, const ProgressFn& progress,
                                                   const std::function<bool()>& cancelled,
                                                   const std::function<bool()>& abort) {
  const auto report = [&](const char* stage, unsigned percent, const std::string& message) {
    if (progress) progress(stage, percent, message);
  };
  // Either callback may be empty, which counts as never cancelled.
  const auto is_cancelled = [&] { return (cancelled && cancelled()) || (abort && abort()); };

  if (!request.own_folder) return fail(kNotOwnFolder);
  auto audio_path = api::find_meeting_audio_file(request.folder);
  if (!audio_path) return audio_path.error();
  log::info(kLog, "Retranscribing meeting {} from {} (language: {}, model: {}, provider: {})", request.meeting_id,
            audio_path->string(), request.language.value_or("auto"), request.model.value_or("default"),
            request.provider.value_or("default"));

  // The audio is the folder's own: a link, a second name of a file elsewhere, or a FIFO or device
  // at its name is refused at once, never sent or waited on. The decoder reads what was opened
  // here, so a name swapped afterwards changes nothing.
  auto own = fs::open_in_folder(*audio_path);
  if (!own)
    return fail(fmt::format("The audio file {} cannot be used: {}", audio_path->string(),
                            own.error().code == ELOOP ? "it is a link" : own.error_text()));

  report("decoding", 5, "Decoding audio file...");
  if (is_cancelled()) return fail(kCancelled);
  // The decoder converts to 16 kHz mono as it reads, so the file is never held at its own rate.
  auto decoded = env.decode(std::move(*own), *audio_path, abort);
  if (!decoded) return decoded.error();
  log::info(kLog, "Decoded audio: {:.2f}s, {}Hz, {} channels", decoded->duration_seconds, decoded->source_rate,
            decoded->source_channels);

  report("decoding", 15, "Converting audio format...");
  if (is_cancelled()) return fail(kCancelled);
  const double duration = decoded->duration_seconds;
  // Held once: the speech found is ranges over it.
  const std::vector<float> mono = std::move(decoded->samples);
  log::info(kLog, "Converted to 16kHz mono format: {} samples", mono.size());

  report("vad", 20, "Detecting speech segments...");
  if (is_cancelled()) return fail(kCancelled);
  const audio::VadProgress vad_progress = [&](unsigned percent, const std::string& message) {
    // Detection owns the range from 20 to 25: at 60 percent, 60 * 0.05 gives 3, so 23 is reported.
    report("vad", 20 + static_cast<unsigned>(std::floor(percent * 0.05)), message);
    return is_cancelled();
  };
  auto segments = env.detect_speech(mono, vad_progress);
  if (!segments) return fail("VAD processing failed: " + segments.error_text());
  log::info(kLog, "VAD detected {} speech segments (redemption_time={}ms)", segments->size(), kRedemptionMs);
  // No speech is an error and not an empty transcript, so the stored lines survive. It also
  // returns before an engine is prepared, so no model is loaded for a silent recording.
  if (segments->empty()) {
    log::warn(kLog, "No speech detected in audio");
    return fail("No speech detected in audio file");
  }

  report("transcribing", 25, "Loading transcription engine...");
  auto engine = prepare_engine(env, state, request, abort);
  if (!engine) return engine.error();

  std::vector<audio::SpeechRange> pieces;
  for (const auto& segment : *segments) {
    // At 16 kHz the limit of 400000 samples is 25 seconds; a segment of exactly that length still
    // goes through whole.
    if (segment.count <= kMaxSegmentSamples) {
      pieces.push_back(segment);
      continue;
    }
    for (const auto& piece : audio::split_range_at_quiet_places(mono, segment, kMaxSegmentSamples)) pieces.push_back(piece);
  }
  segments->clear();
  log::info(kLog, "Processing {} segments (after splitting)", pieces.size());

  std::vector<import::TranscribedPiece> entries;
  std::vector<FailedPiece> failed;
  // Counts each piece the engine returned a result for, even one with blank text: silence shows
  // that the engine works and must not help trigger the early end.
  std::size_t answered = 0;
  float confidence_sum = 0;
  const std::size_t n = pieces.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (is_cancelled()) return fail(kCancelled);
    const auto& piece = pieces[i];
    const double length = (piece.end_ms - piece.start_ms) / 1000.0;
    // The progress counts segments from 1, a failure names the piece's position from 0.
    report("transcribing", segment_percentage(i, n), fmt::format("Transcribing segment {} of {} ({:.1f}s)...", i + 1, n, length));
    // 1600 samples are a tenth of a second. A shorter piece counts neither as answered nor as
    // failed, and leaves no missing stretch.
    if (piece.count < kMinPieceSamples) {
      log::debug(kLog, "Skipping segment {} ({} samples)", i + 1, piece.count);
      continue;
    }
    // The engine takes its samples by value, so the piece is copied out and `mono` stays whole for
    // those that follow.
    const auto from = mono.begin() + static_cast<std::ptrdiff_t>(piece.first);
    auto result = engine->transcribe(std::vector<float>(from, from + static_cast<std::ptrdiff_t>(piece.count)));
    if (!result) {
      // Asked before the error is judged: an aborted call comes back as an error too and would
      // otherwise be recorded as a failed piece.
      if (is_cancelled()) return fail(kCancelled);
      // A piece the service would not take (too short or silent) was never sent: nothing was said.
      if (engine->cloud && transcription::TranscriptionError::nothing_sent(result.error())) {
        log::info(kLog, "Segment {} of {} has nothing to transcribe: {}", i + 1, n, result.error_text());
        continue;
      }
      auto failure = fmt::format("{} {}: {}", engine->failure_prefix, i, result.error_text());
      failed.push_back({piece.start_ms, piece.end_ms, failure,
                        transcription::TranscriptionError::missing_reason(result.error())
                            .value_or(transcription::kEngineFailedReason)});
      // An engine that has failed every piece so far is not working at all (a service that is down
      // or hangs): the run ends instead of waiting out every piece, and the transcript stays.
      if (answered == 0 && failed.size() >= kFailuresBeforeGivingUp) {
        log::warn(kLog, "{}; the first {} segments all failed, giving up", failure, failed.size());
        return fail(failed.front().failure);
      }
      log::warn(kLog, "{}; going on with the next segment", failure);
      continue;
    }
    ++answered;
    log::debug(kLog, "Segment {}: {}", i + 1, std::string(text::truncate_bytes(result->text, 80)));
    // Timed segments take precedence over the joined text. If they are all blank, the piece adds
    // no entry and its text is not used instead.
    if (!result->segments.empty()) {
      add_timed_entries(result->segments, piece, result->confidence, entries, confidence_sum);
      continue;
    }
    if (text::trim(result->text).empty()) continue;
    confidence_sum += result->confidence;
    entries.push_back({std::move(result->text), piece.start_ms, piece.end_ms});
  }
  log::info(kLog, "Transcription complete: {} segments transcribed out of {}, avg confidence: {:.2f}", entries.size(), n,
            entries.empty() ? 0.0f : confidence_sum / static_cast<float>(entries.size()));
  // The last checkpoint: from here on a cancel is not read, so the database and the files are not
  // left half done by one.
  if (is_cancelled()) return fail(kCancelled);
  // Nothing came back: the stored transcript stays, and the first failure says why.
  if (answered == 0 && !failed.empty()) return fail(failed.front().failure);
  if (!state) return fail("App state not available");

  auto rows = import::build_transcript_segments(entries);
  std::vector<audio::MissingStretch> still_missing;
  std::size_t kept_segments = 0;
  if (!failed.empty()) {
    log::warn(kLog, "{} of {} segments could not be transcribed", failed.size(), n);
    // Read before the replacement below, which takes these rows away. If they cannot be read, the
    // run ends with nothing written.
    auto stored = database::get_transcripts_by_meeting(state->db_manager.pool(), request.meeting_id);
    if (!stored) return fail("Failed to read the stored transcript: " + stored.error_text());
    // Every stored line that shares time with a failed piece stays in place of its text, once.
    std::vector<bool> taken(stored->size(), false);
    for (const auto& piece : failed) {
      bool kept = false;
      for (std::size_t r = 0; r < stored->size(); ++r) {
        const auto& row = (*stored)[r];
        if (!overlaps(row, piece)) continue;
        kept = true;
        // A line from 8 to 22 s that spans failed pieces of 5 to 15 s and 15 to 25 s is added
        // once, yet both pieces count as kept.
        if (taken[r]) continue;
        taken[r] = true;
        rows.push_back({row.id, row.transcript, row.timestamp, row.audio_start_time, row.audio_end_time, row.duration,
                        std::nullopt, std::nullopt});
      }
      if (kept) ++kept_segments;
      else
        audio::add_missing_stretch(still_missing, {audio::kMissingTranscript, piece.start_ms / 1000.0,
                                                   (piece.end_ms - piece.start_ms) / 1000.0, piece.reason});
    }
    // Kept lines were appended after the new ones and have to be moved into place by time. The
    // stable sort leaves new lines ahead of kept ones that start at the same moment; a row with no
    // start sorts as 0.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      return a.audio_start_time.value_or(0) < b.audio_start_time.value_or(0);
    });
  }

  report("saving", 80, "Saving transcripts...");
  // An error here returns before either file is touched, so the files do not run ahead of the
  // database. Once this has succeeded, the run reports success even if a file cannot be written.
  VL_TRY(database::replace_meeting_transcripts(state->db_manager.pool(), request.meeting_id, rows));

  report("saving", 90, "Writing transcript files...");
  if (auto written = audio::write_transcripts_file(request.folder, rows); !written)
    log::warn(kLog, "Failed to write transcripts.json: {}", written.error_text());
  std::string audio_name = audio_path->filename().string();
  // The name goes into JSON, and nlohmann's dump throws on text that is not valid UTF-8, so a
  // plain name stands in for one that is not.
  if (!text::is_valid_utf8(audio_name)) audio_name = "audio.mp4";
  if (auto updated = update_metadata_after_retranscription(request.folder, request.meeting_id, duration, audio_name,
                                                          still_missing);
      !updated)
    log::warn(kLog, "Failed to update metadata.json: {}", updated.error_text());

  report("complete", 100, "Retranscription complete");
  // The row count includes stored lines that were kept. A successful result can still carry a
  // failure: it then describes the first piece that was not transcribed.
  return RetranscriptionResult{request.meeting_id,
                               rows.size(),
                               duration,
                               request.language,
                               failed.size(),
                               kept_segments,
                               failed.empty() ? std::nullopt : std::optional<std::string>(failed.front().failure)};
}

}  // namespace vl::retranscription
