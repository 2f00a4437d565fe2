// The views of the settings page, in the order of its list, with the headings of the sections each
// holds: an address naming a view or one of its headings opens that view.
export interface SettingsView {
  id: string;
  label: string;
  headings: string[];
}

export const VIEWS: SettingsView[] = [
  { id: "account", label: "Account", headings: ["account-heading", "setup-again-heading"] },
  { id: "recordings", label: "Recordings", headings: ["recordings-heading"] },
  { id: "notifications", label: "Notifications", headings: ["notifications-heading"] },
  { id: "dictation", label: "Dictation", headings: ["dictation-heading"] },
  { id: "dictation-history", label: "Dictation history", headings: ["dictation-history-heading"] },
  { id: "transcription", label: "Transcription",
    headings: ["transcription-heading", "language-heading", "vocabulary-heading", "parakeet-heading", "whisper-heading"] },
  { id: "speakers", label: "Speakers", headings: ["diarization-heading"] },
  { id: "summaries", label: "Summaries", headings: ["summary-heading", "builtin-heading", "ollama-heading"] },
  { id: "templates", label: "Summary templates", headings: ["templates-heading"] },
  { id: "webhooks", label: "Webhooks", headings: ["webhooks-heading"] },
  { id: "storage", label: "Where your data is kept", headings: ["storage-heading"] },
];

// The view an address fragment ("#summaries", "#diarization-heading") names, else the first.
export function viewOf(fragment: string): { view: SettingsView; heading: string | null } {
  const name = fragment.replace(/^#/, "");
  const byId = VIEWS.find((v) => v.id === name);
  if (byId) return { view: byId, heading: null };
  const byHeading = VIEWS.find((v) => v.headings.includes(name));
  if (byHeading) return { view: byHeading, heading: name };
  return { view: VIEWS[0]!, heading: null };
}
