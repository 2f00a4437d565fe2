// The built-in language models' commands and their download event, added to the bridge's tables
// of command signatures and event payloads.
import "./commands";
import "./events";

type NoArgs = Record<string, never>;
type Named = { modelName: string };

export type BuiltinModelStatus =
  | { type: "not_downloaded" }
  | { type: "downloading"; progress: number }
  | { type: "available" }
  | { type: "corrupted"; file_size: number; expected_min_size: number }
  | { type: "error"; Error: string };

export interface BuiltinModelInfo {
  name: string;
  display_name: string;
  status: BuiltinModelStatus;
  path: string;
  size_mb: number;
  context_size: number;
  description: string;
  gguf_file: string;
}

export interface BuiltinDownloadProgress {
  model: string;
  progress: number;
  status: "downloading" | "completed" | "error" | "cancelled";
  downloaded_mb?: number | null;
  total_mb?: number | null;
  speed_mbps?: number | null;
  error?: string;
}

declare module "./commands" {
  interface Commands {
    builtin_ai_list_models: { args: NoArgs; result: BuiltinModelInfo[] };
    builtin_ai_get_model_info: { args: Named; result: BuiltinModelInfo | null };
    builtin_ai_is_model_ready: { args: Named & { refresh?: boolean | null }; result: boolean };
    builtin_ai_get_available_summary_model: { args: NoArgs; result: string | null };
    builtin_ai_get_recommended_model: { args: NoArgs; result: string };
    builtin_ai_download_model: { args: Named; result: null };
    builtin_ai_cancel_download: { args: Named; result: null };
    builtin_ai_delete_model: { args: Named; result: null };
  }
}

declare module "./events" {
  interface Events {
    "builtin-ai-download-progress": BuiltinDownloadProgress;
  }
}
