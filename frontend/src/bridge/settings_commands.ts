// The commands of the first launch, the onboarding and the settings page, added to the bridge's
// table of command signatures.

type NoArgs = Record<string, never>;

// A speech model's files on disk, as the Whisper and Parakeet engines report it.
export type SpeechModelStatus =
  | "Available"
  | "Missing"
  | { Downloading: { progress: number } }
  | { Error: string }
  | { Corrupted: { file_size: number; expected_min_size: number } };

export interface WhisperModelInfo {
  name: string;
  path: string;
  size_mb: number;
  accuracy: string;
  speed: string;
  status: SpeechModelStatus;
  description: string;
}

export interface ParakeetModelInfo {
  name: string;
  path: string;
  size_mb: number;
  quantization: string;
  speed: string;
  status: SpeechModelStatus;
  description: string;
}

export interface OllamaModel {
  name: string;
  id: string;
  size: string;
  modified: string;
}

export interface OnboardingStatus {
  version: string;
  completed: boolean;
  current_step: number;
  model_status: { parakeet: string; summary: string };
  last_updated: string;
  hosted: boolean;
}

type ModelName = { modelName: string };
type OllamaTarget = { modelName: string; endpoint: string | null };

declare module "./commands" {
  // The switches the recording page leaves alone.
  interface RecordingPreferences {
    transcribe_microphone: boolean;
    transcribe_system_audio: boolean;
    auto_stop_on_silence: boolean;
    offer_unscheduled_calls: boolean;
    echo_cancellation: boolean;
  }

  interface Commands {
    check_first_launch: { args: NoArgs; result: boolean };
    check_default_legacy_database: { args: NoArgs; result: string | null };
    import_and_initialize_database: { args: { legacyDbPath: string }; result: null };
    get_database_directory: { args: NoArgs; result: string };
    // Each shows its folder in the desktop's file manager.
    open_database_folder: { args: NoArgs; result: null };
    open_models_folder: { args: NoArgs; result: null };
    open_parakeet_models_folder: { args: NoArgs; result: null };
    get_onboarding_status: { args: NoArgs; result: OnboardingStatus | null };
    // `hosted`: the account's transcription in place of the local models, which completing then
    // leaves alone; `dictationOnly`: refused until a dictation was tried.
    complete_onboarding: { args: { model: string; hosted?: boolean; dictationOnly?: boolean }; result: null };
    save_onboarding_status_cmd: { args: { status: OnboardingStatus }; result: null };
    reset_onboarding_status_cmd: { args: NoArgs; result: null };
    set_ui_locale: { args: { locale: string }; result: null };
    set_language_preference: { args: { language: string }; result: null };
    set_recording_preferences: { args: { preferences: RecordingPreferences }; result: null };
    // The desktop's chooser: the chosen path (a list with `multiple`), or null when cancelled.
    "plugin:dialog|open": {
      args: { options: { title?: string; defaultPath?: string; directory?: boolean; multiple?: boolean } };
      result: string | string[] | null;
    };
    get_default_recordings_folder_path: { args: NoArgs; result: string };
    open_recordings_folder: { args: NoArgs; result: null };
    whisper_get_available_models: { args: NoArgs; result: WhisperModelInfo[] };
    whisper_get_current_model: { args: NoArgs; result: string | null };
    whisper_get_models_directory: { args: NoArgs; result: string };
    // Words the local speech engine is steered towards for the recording under way; null clears them.
    transcription_set_context_bias: { args: { context: string | null }; result: null };
    whisper_download_model: { args: ModelName; result: null };
    whisper_cancel_download: { args: ModelName; result: null };
    whisper_delete_corrupted_model: { args: ModelName; result: string };
    whisper_load_model: { args: ModelName; result: null };
    parakeet_get_available_models: { args: NoArgs; result: ParakeetModelInfo[] };
    parakeet_get_current_model: { args: NoArgs; result: string | null };
    parakeet_get_models_directory: { args: NoArgs; result: string };
    parakeet_download_model: { args: ModelName; result: null };
    parakeet_retry_download: { args: ModelName; result: null };
    parakeet_cancel_download: { args: ModelName; result: null };
    parakeet_delete_corrupted_model: { args: ModelName; result: string };
    parakeet_load_model: { args: ModelName; result: null };
    get_ollama_models: { args: { endpoint: string | null }; result: OllamaModel[] };
    get_ollama_model_context: { args: { modelName: string; endpoint: string | null }; result: number };
    pull_ollama_model: { args: OllamaTarget; result: null };
    delete_ollama_model: { args: OllamaTarget; result: null };
  }
}
