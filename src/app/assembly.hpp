#pragma once
// What this build of the program consists of: its services, built once in dependency order and
// connected here, the bound commands, and the hooks of the set-up step and the exit path.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "app/exit_path.hpp"
#include "app/setup.hpp"
#include "local_backend/local_backend_client.hpp"
#include "runtime/cancel_token.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"
#include "shell/platform_plugins.hpp"
#include "tray/launcher_entry.hpp"
#include "tray/tray_service.hpp"

namespace vl {
class OnnxRuntime;
class StoreFiles;
class DamagedFiles;
}
namespace vl::audio {
class AudioHost;
class PulseLibrary;
class BatchModels;
class MicrophoneLevelMonitor;
class SystemLevelMonitor;
class MeetingAppDetector;
class RecordingService;
class RecordingLibrary;
}
namespace vl::import {
class ImportService;
class MediaLibrary;
}
namespace vl::ollama {
class OllamaPulls;
struct OllamaMetadataCaches;
}
namespace vl::openai {
struct HostedModelCaches;
}
namespace vl::secrets {
class KeyStore;
}
namespace vl::dictation {
class DictationHotkeys;
class DictationPill;
}
namespace vl::rt {
class TaskPool;
}
namespace vl::summary {
class BuiltinRuntime;
class SummaryService;
}
namespace vl::notifications {
class DesktopNotices;
class NotificationService;
}
namespace vl::builtin_models {
class ModelManagerState;
}
namespace vl::vantiro {
class AccountCommands;
class AccountLock;
class SchedulerSlot;
class SchedulerRunner;
}
namespace vl::whisper_engine {
class WhisperService;
}
namespace vl::parakeet {
class ParakeetService;
}
namespace vl::link_import {
class LinkImports;
}
namespace vl::retranscription {
class RetranscriptionRunner;
}
namespace vl::transcription {
class TranscriptionService;
}
namespace vl::diarization {
class DiarizationService;
}
namespace vl::webhooks {
class WebhookService;
}
namespace vl::dictation {
class DictationCaptureService;
class DictationModel;
class DictationSound;
class DictationStatusHub;
}

namespace vl::app {

class Console;
class FileAccess;
class DiarizationRuns;
struct DictationWiring;
class ModelDownloads;
class ModuleWiring;
class UiLanguage;

struct Assembly {
  // Cancelled first at exit: the pending bridge calls answer "The program is closing", and the
  // waits tied to it (children or watchers) end. Never cancelled before the exit.
  rt::CancelToken closing;
  CommandTable commands;
  SetupHooks setup;
  ExitHooks exit;
  // The speech runtime the set-up step loads; the engines and recordings run their models on it.
  std::shared_ptr<OnnxRuntime> onnx;
  // The media decoder's module, loaded when a file is first read; the imports, the source check,
  // the retranscriptions and the diarization runs read files through it.
  std::shared_ptr<import::MediaLibrary> media;
  // Answers the commands and runs short async work; stopped last.
  std::shared_ptr<rt::TaskPool> tasks;
  // The services, also registered with the App, in build order.
  // The sound server's module, loaded on first use; it is the audio host too.
  std::shared_ptr<audio::PulseLibrary> sound_server;
  std::shared_ptr<audio::AudioHost> audio_host;
  std::shared_ptr<secrets::KeyStore> keys;
  // The store files set aside as damaged during this run, for the start page.
  std::shared_ptr<DamagedFiles> damaged_files;
  std::shared_ptr<StoreFiles> store_files;
  std::shared_ptr<openai::HostedModelCaches> hosted_models;
  std::shared_ptr<ollama::OllamaMetadataCaches> ollama_metadata;
  std::shared_ptr<transcription::TranscriptionService> transcription;
  std::shared_ptr<whisper_engine::WhisperService> whisper;
  std::shared_ptr<parakeet::ParakeetService> parakeet;
  std::shared_ptr<audio::RecordingService> recording;
  // The recordings no meeting held when the program started, which the meetings page offers.
  std::shared_ptr<audio::RecordingLibrary> recordings_library;
  std::shared_ptr<audio::MeetingAppDetector> meeting_apps;
  std::shared_ptr<audio::BatchModels> batch_models;
  std::shared_ptr<audio::MicrophoneLevelMonitor> level_monitor;
  std::shared_ptr<audio::SystemLevelMonitor> system_level_monitor;
  // The dictation microphone captures, on threads of their own; shutdown ends them.
  std::shared_ptr<dictation::DictationCaptureService> dictation_capture;
  std::shared_ptr<FileAccess> files;
  std::shared_ptr<Console> console;
  std::shared_ptr<UiLanguage> ui_language;
  // Runs long model calls, downloads and peer calls (the model commands and the summary jobs),
  // away from the task pool that answers commands.
  std::shared_ptr<rt::TaskPool> model_work;
  std::shared_ptr<summary::SummaryService> summary;
  // The built-in model runner's owner; the summary tasks generate through it.
  std::shared_ptr<summary::BuiltinRuntime> builtin_runtime;
  // File and link imports, on the model executor; the exit cancels and waits for them.
  std::shared_ptr<import::ImportService> imports;
  std::shared_ptr<ollama::OllamaPulls> ollama_pulls;
  // The speech-model download commands under way, which the exit ends as cancelled.
  std::shared_ptr<ModelDownloads> model_downloads;
  // Speaker diarization: the models folder, the engine slot, the switch and the model downloads.
  std::shared_ptr<diarization::DiarizationService> diarization;
  // The built-in language models' manager slot, registered with the App.
  std::shared_ptr<builtin_models::ModelManagerState> builtin_models;
  // The per-meeting diarization runs, which the exit ends as cancelled.
  std::shared_ptr<DiarizationRuns> diarization_runs;
  // The local back end's client, built by assemble() from these options (tests set the address).
  local_backend::LocalBackendOptions local_backend_options;
  std::shared_ptr<local_backend::LocalBackendClient> local_backend;
  // The notification manager's slot and the desktop's notification service.
  std::shared_ptr<notifications::NotificationService> notifications;
  // The call offer and the automatic stop told on the desktop while no page is open; run() sets
  // `page_open` (from the event streams) before the set-up step.
  std::shared_ptr<notifications::DesktopNotices> desktop_notices;
  std::function<bool()> page_open;
  // Link imports and retranscriptions run on threads of their own, ended by stop_model_work().
  std::shared_ptr<link_import::LinkImports> link_imports;
  std::shared_ptr<retranscription::RetranscriptionRunner> retranscriptions;
  std::shared_ptr<tray::TrayService> tray;
  // The unread count on the launcher entry, following the module badges.
  std::shared_ptr<tray::LauncherEntry> launcher_entry;
  // The webhook endpoints and their deliveries; the exit ends the waits of those under way.
  std::shared_ptr<webhooks::WebhookService> webhooks;
  // Where dictation stands (status, cancel generation, toggle lock), shared by its services.
  std::shared_ptr<dictation::DictationStatusHub> dictation_state;
  // The dictation session, toggle, shortcut installer and the hooks of the dictation commands.
  std::shared_ptr<DictationWiring> dictation;
  // Dictation's speech model (loaded on demand, warmed up in the background) and the take's
  // sounds; the exit ends their threads.
  std::shared_ptr<dictation::DictationModel> dictation_model;
  std::shared_ptr<dictation::DictationSound> dictation_sound;
  // The global dictation shortcuts' thread (started by the shortcut installer) and the overlay
  // window, whose desktop run() connects when a display is present.
  std::shared_ptr<dictation::DictationHotkeys> dictation_hotkeys;
  std::shared_ptr<dictation::DictationPill> dictation_pill;
  // The scheduling-service account's lock and the running meeting scheduler's slot, registered
  // with the App; the account operations take the lock first.
  std::shared_ptr<vantiro::AccountLock> account_lock;
  std::shared_ptr<vantiro::SchedulerSlot> scheduler_slot;
  // Runs the meeting scheduler's loops; the exit wakes and joins them.
  std::shared_ptr<vantiro::SchedulerRunner> scheduler_runner;
  // The account's sign-in, connect and disconnect; the exit ends a sign-in under way.
  std::shared_ptr<vantiro::AccountCommands> account_commands;
  // The embedded web modules: their state, views' tasks, bridge and bridge loop; the exit stops
  // the loop and the tasks.
  std::shared_ptr<ModuleWiring> modules;
  // The desktop's tray icons, set by run() when a display is present; without it there is no tray.
  tray::TrayIconFactory tray_icons;
  // What answers the pages' notification plugin calls; the notifications service fills it.
  std::shared_ptr<shell::NotificationPlugin> notification_plugin;
  // The desktop's dialogs for the dialog plugin; empty without a display.
  shell::DialogRunner dialogs;

  // Stops the services' threads, the last-built first, and then the task pool (waiting for the
  // commands under way). Run after the exit path and before the App goes away; idempotent.
  void shutdown();
  // Ends the running speech-model downloads, summary jobs, pulls and local back-end calls as
  // cancelled and joins the model executor; the exit path runs it before the database closes, so
  // that the jobs can still write their endings. Idempotent.
  void stop_model_work();

  // Every connection between services that the assembly makes (the set-up and exit hooks and the
  // services' hooks), by name, and whether it is made. A new hook belongs here too.
  struct Connection {
    std::string_view name;
    bool connected;
  };
  std::vector<Connection> connections() const;
};

// Builds and connects the services of this build, registers them with `app`, and binds every
// command and hook. Fails only on a binding mistake (a name outside the fixed table or bound
// twice).
Status assemble(Assembly& assembly, shell::App& app);

}  // namespace vl::app
