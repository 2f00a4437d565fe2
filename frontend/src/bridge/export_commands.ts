// Saving a meeting's text where the person chose.
import "./commands";

declare module "./commands" {
  interface Commands {
    // The chosen path, or null when the dialog was cancelled.
    "plugin:dialog|save": {
      args: { options: { title?: string; defaultPath?: string; filters?: { name: string; extensions: string[] }[] } };
      result: string | null;
    };
    save_transcript: { args: { filePath: string; content: string }; result: null };
  }
}
