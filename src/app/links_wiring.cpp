/*
 * Connects retranscription and link imports to the program's services by filling structs of
 * callbacks and handing them to the object that will call them. The callbacks capture the
 * services' shared pointers by value, so a service lives as long as the callback that needs it and
 * the Assembly itself is not kept. Small differences between the two sides, such as a missing
 * engine or a result nobody needs, are settled inside the callbacks.
 */
#include "app/links_wiring.hpp"

#include <cstdlib>

#include "app/assembly.hpp"
#include "app/meeting_audio.hpp"
#include "import/media_library.hpp"
#include "audio/capture/common.hpp"
#include "import/import_service.hpp"
#include "support/text.hpp"
#include "parakeet_engine/parakeet_service.hpp"
#include "recording/ffmpeg.hpp"
#include "transcription/transcription_service.hpp"
#include "whisper_engine/whisper_service.hpp"

namespace vl::app {

link_import::DownloaderOptions downloader_options_from_environment() {
  link_import::DownloaderOptions options;
  // getenv answers null for an unset variable, and the option then keeps its default; the two
  // variables are read independently of each other.
  if (const char* base = std::getenv(kDownloaderReleaseVariable)) options.release_base = base;
  if (const char* sha = std::getenv(kDownloaderChecksumVariable)) options.trusted_sha256 = sha;
  return options;
}

std::shared_ptr<retranscription::RetranscriptionRunner> make_retranscription_runner(const Assembly& a) {
  retranscription::RunnerHooks hooks;
  auto& env = hooks.env;
  env.decode = opened_meeting_audio_reader(a.media);
  // The pause length is fixed here, so the runner passes only the samples and a progress callback.
  env.detect_speech = [onnx = a.onnx](std::span<const float> samples, const audio::VadProgress& progress) {
    return audio::detect_speech_ranges_in_file(onnx, samples, retranscription::kRedemptionMs, progress);
  };
  env.whisper = a.whisper;
  env.parakeet = a.parakeet;
  // Without a loaded engine there is nothing to search, and the requested name comes back
  // unchanged.
  env.parakeet_available_model = [parakeet = a.parakeet](const std::string& name) {
    auto engine = parakeet->engine();
    return engine ? engine->find_available_model(name) : name;
  };
  // Asked at each use: the account subsystem may connect its resolver after the assembly.
  env.account_auth = [transcription = a.transcription](shell::App& app) -> std::optional<transcription::AccountAuth> {
    // Either the service or its resolver can be absent; both cases end in nullopt, so the runner
    // sees one form of "no account".
    auto resolve = transcription ? transcription->account_auth_resolver() : transcription::AccountAuthResolver();
    return resolve ? resolve(app) : std::nullopt;
  };
  hooks.unload_model_after_batch = [batch = a.batch_models](bool parakeet) { batch->unload_model_after_batch(parakeet); };
  return std::make_shared<retranscription::RetranscriptionRunner>(std::move(hooks));
}

std::shared_ptr<link_import::LinkImports> make_link_imports(std::shared_ptr<import::ImportService> imports) {
  link_import::FileImportHooks file_import;
  file_import.try_claim = [imports] { return imports->claim(); };
  file_import.release = [imports] { imports->release(); };
  file_import.cancel_requested = [imports] { return imports->cancel_requested(); };
  file_import.run_import_job = [imports](shell::App& app, const std::filesystem::path& file, const std::string& title,
                                         const std::optional<std::string>& language, const std::optional<std::string>& model,
                                         const std::optional<std::string>& provider) -> Status {
    // Linux file names may hold bytes that are not UTF-8, so the path is repaired before it enters
    // the request as text. The job's own result is dropped: the link import learns only success or
    // the error.
    auto done = imports->run_import_job(app, import::ImportRequest{text::repair_utf8(file.string()), title, language, model, provider});
    if (!done) return done.error();
    return ok();
  };
  link_import::LinkImportOptions options;
  options.ffmpeg = [] { return audio::get_ffmpeg_path(); };
  return std::make_shared<link_import::LinkImports>(
      std::make_shared<link_import::LinkDownloader>(downloader_options_from_environment()), std::move(file_import),
      std::move(options));
}

}  // namespace vl::app
