#include "app/handlers/import_commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "app/file_access.hpp"
#include "app/handlers/database_commands.hpp"
#include "import/audio_probe.hpp"
#include "import/audio_import.hpp"
#include "import/import_service.hpp"
#include "import/typed_path.hpp"
#include "support/log.hpp"

namespace vl::app {
namespace {

constexpr const char* kTarget = "app_lib::audio::import";

// The probe of a file the user chose; a file that passes may be read by an import from then on,
// and by nothing else.
CommandResult probe_and_allow(CommandContext& context, import::MediaDecoder& media, const std::string& path) {
  auto info = import::probe_audio_file(media, path);
  if (!info) return info.error();
  if (auto files = context.app().try_state<FileAccess>()) files->allow_import(path);
  return import::to_json(*info);
}

CommandResult validate_audio_file(CommandContext& context, import::MediaDecoder& media) {
  auto path = context.arg<std::string>("path");
  if (!path) return path.error();
  log::info(kTarget, "Validating audio file: {}", *path);
  // A typed "~/…" or a pasted "file://" link names the file it stands for.
  std::optional<std::filesystem::path> home;
  if (const char* value = std::getenv("HOME"); value && *value) home = std::filesystem::path(value);
  auto expanded = import::expand_typed_path(*path, home);
  if (!expanded) return expanded.error();
  return probe_and_allow(context, media, *expanded);
}

CommandResult select_and_validate_audio(CommandContext& context, import::MediaDecoder& media) {
  log::info(kTarget, "Opening file dialog for audio import");
  auto dialogs = context.app().try_state<database::FileDialogs>();
  database::OpenFileDialog dialog = dialogs ? dialogs->open_file : nullptr;
  // Without a desktop window there is nobody to answer a dialog: saying so lets the page offer
  // the typed path instead of taking the silence for a cancelled choice.
  if (!dialog) {
    log::warn(kTarget, "No file dialog is available on this system");
    return fail(std::string(kNoFileChooser));
  }
  database::FileDialogFilter filter{"Audio Files", {}};
  for (auto extension : import::kSupportedAudioFormats) filter.extensions.emplace_back(extension);
  auto picked = dialog(filter);
  if (!picked) {
    log::info(kTarget, "User cancelled file selection");
    return nlohmann::json(nullptr);
  }
  const std::string chosen = picked->string();
  log::info(kTarget, "User selected: {}", chosen);
  auto answer = probe_and_allow(context, media, chosen);
  if (!answer) log::error(kTarget, "Validation failed: {}", answer.error_text());
  return answer;
}

}  // namespace

std::vector<std::pair<std::string_view, CommandFn>> import_commands(std::shared_ptr<import::ImportService> imports) {
  std::vector<std::pair<std::string_view, CommandFn>> out;
  // The service keeps the decoder for as long as the commands hold it.
  out.emplace_back("validate_audio_file_command", [imports](CommandContext& context) -> CommandResult {
    return validate_audio_file(context, *imports->environment().media);
  });
  out.emplace_back("select_and_validate_audio_command", [imports](CommandContext& context) -> CommandResult {
    return select_and_validate_audio(context, *imports->environment().media);
  });
  out.emplace_back("start_import_audio_command", [imports](CommandContext& context) -> CommandResult {
    auto source = context.arg<std::string>("sourcePath");
    if (!source) return source.error();
    auto title = context.arg<std::string>("title");
    if (!title) return title.error();
    auto language = context.optional_arg<std::string>("language");
    if (!language) return language.error();
    auto model = context.optional_arg<std::string>("model");
    if (!model) return model.error();
    auto provider = context.optional_arg<std::string>("provider");
    if (!provider) return provider.error();
    if (imports->in_progress()) return fail(import::kImportAlreadyRunning);
    // Only a file the user picked and that passed the check is read.
    auto files = context.app().try_state<FileAccess>();
    if (!files) return fail("Access to " + *source + " is not allowed");
    auto allowed = files->check_import(*source);
    if (!allowed) return allowed.error();
    import::ImportRequest request{*source, *title, *language, *model, *provider};
    if (!imports->start_file_import(context.app(), std::move(request))) return fail("The application is closing");
    return nlohmann::ordered_json{{"message", "Import started"}};
  });
  out.emplace_back("cancel_import_command", [imports](CommandContext&) -> CommandResult {
    if (!imports->cancel()) return fail(import::kNoImportRunning);
    return nlohmann::json(nullptr);
  });
  out.emplace_back("is_import_in_progress_command",
                   [imports](CommandContext&) -> CommandResult { return nlohmann::json(imports->in_progress()); });
  return out;
}

}  // namespace vl::app
