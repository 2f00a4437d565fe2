// The transcription settings commands, added to the bridge's table of command signatures.

type NoArgs = Record<string, never>;

// The engine recordings use. "openai", "groq", "deepgram" and "elevenLabs" only keep a key that no
// recording uses; the page sets those services up as a custom endpoint instead.
export type TranscriptProvider =
  | "parakeet"
  | "localWhisper"
  | "customEndpoint"
  | "openai"
  | "groq"
  | "deepgram"
  | "elevenLabs";

export interface TranscriptConfig {
  provider: string;
  model: string;
  apiKey: string | null;
}

export interface CustomTranscriptConfig {
  endpoint: string;
  api_key: string | null;
  model: string | null;
  protocol: "openai" | "deepgram";
  extra_headers: Record<string, string> | null;
}

export interface SavedStatus {
  status: "success";
  message: string;
}

declare module "./commands" {
  interface Commands {
    api_get_transcript_config: { args: NoArgs; result: TranscriptConfig };
    api_save_transcript_config: {
      args: { provider: TranscriptProvider; model: string; apiKey?: string | null };
      result: SavedStatus;
    };
    api_get_transcript_api_key: { args: { provider: TranscriptProvider }; result: string };
    api_save_custom_transcript_config: {
      args: { endpoint: string; apiKey?: string | null; model?: string | null; protocol?: string | null };
      result: SavedStatus;
    };
    api_get_custom_transcript_config: { args: NoArgs; result: CustomTranscriptConfig | null };
    // Sends a short test clip to the service as a recording would; stores nothing.
    // `address` is where the clip went; `form` says which address form the service answered at;
    // `useEndpoint`, when a bare address answered only at its /inference, is the address to keep.
    api_test_custom_transcript_connection: {
      args: { endpoint: string; apiKey?: string | null; model?: string | null; protocol?: string | null };
      result: SavedStatus & { address: string; form: "inference" | "transcriptions" | "listen"; useEndpoint?: string };
    };
    api_save_custom_vocabulary: { args: { terms: string[] }; result: string[] };
    api_get_custom_vocabulary: { args: NoArgs; result: string[] };
  }
}
