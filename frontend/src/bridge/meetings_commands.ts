// The argument and result shapes of the commands the meetings and meeting details pages call:
// stored meetings, their notes, summaries, action items and the questions about them; and the
// event that tells of changed action items.
import "./commands";
import "./events";

type NoArgs = Record<string, never>;

export interface MeetingListItem {
  id: string;
  title: string;
  created_at: string;
  duration_seconds: number | null;
  speaker_count: number;
  has_summary: boolean;
  calendar_event_key: string | null;
  meeting_link: string | null;
  // False for a meeting stored without a transcript segment (its transcription failed).
  has_transcript: boolean;
  // The line the list shows: the summary's first line of text, else the first spoken words.
  first_line: string | null;
  first_line_from: "summary" | "transcript" | null;
  // When the recording began and how long its audio is, for a meeting made from one.
  started_at: string | null;
  audio_seconds: number | null;
}

// A recording in a recordings folder that no meeting holds, found when the program started.
export interface RecordingNotInLibrary {
  folder_path: string;
  title: string;
  created_at: string | null;
}

export interface TranscriptSearchHit {
  id: string;  // the meeting's id
  title: string;
  matchContext: string;
  timestamp: string;
}

// One stored segment; absent optional values are left out.
export interface StoredSegment {
  id: string;
  text: string;
  timestamp: string;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
  speaker?: string;
}

export interface MeetingMetadata {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
  folder_path?: string;
  participants: string[];
  // When the recording began, for a meeting made from one: the time the list shows.
  started_at?: string;
}

export interface TranscriptPage {
  transcripts: StoredSegment[];
  total_count: number;
  has_more: boolean;
}

export interface MeetingNotes {
  meeting_id: string;
  notes_markdown: string | null;
  notes_json: string | null;
  created_at: string;
  updated_at: string;
}

export interface TemplateInfo {
  id: string;
  name: string;
  description: string;
  is_custom: boolean;
}

export type SummaryState = "idle" | "pending" | "completed" | "failed" | "cancelled";

export interface SummaryStatus {
  status: SummaryState;
  meetingName: string | null;
  meeting_id: string;
  start: string | null;
  end: string | null;
  data: unknown;
  error: string | null;
  // Present (true) when a failed or cancelled run left the previous run's summary in `data`.
  dataIsPrevious?: boolean;
  // Present (true) when the completed summary was edited by the person since it was written.
  dataIsEdited?: boolean;
}

export interface ActionItem {
  id: string;
  meetingId: string;
  text: string;
  owner: string | null;
  dueDate: string | null;
  status: "open" | "done";
  source: "ai" | "manual";
  createdAt: string;
  updatedAt: string;
}

// An item of the list across meetings: the item and its meeting's title.
export interface ActionItemWithMeeting extends ActionItem {
  meetingTitle: string;
}

export interface FollowupEmail {
  subject: string;
  body: string;
}

export interface ChatTurn {
  role: "user" | "assistant";
  content: string;
}

export interface ModelConfig {
  provider: string;
  model: string;
  whisperModel: string;
  apiKey: string | null;
  ollamaEndpoint: string | null;
}

// A stretch of a meeting's recording without audio (the disk was full) or without transcript;
// "metadata": the folder's metadata.json cannot say what the recording lacks (the reason why).
export interface MissingStretch {
  what: "audio" | "system_audio" | "transcript" | "metadata";
  start_seconds: number;
  length_seconds: number;
  reason?: string;
}

// The provider and model a generation runs with.
interface ModelChoice {
  model: string;
  modelName: string;
}

// A generation that writes for the user also names the language chosen in the settings.
type WritingChoice = ModelChoice & { language?: string };

declare module "./commands" {
  interface Commands {
    // `limit`: only the first so many, in the same order and form.
    api_get_meetings: { args: { limit?: number }; result: MeetingListItem[] };
    list_recordings_not_in_library: { args: NoArgs; result: RecordingNotInLibrary[] };
    add_recording_to_library: { args: { folderPath: string }; result: { meeting_id: string } };
    api_search_transcripts: { args: { query: string }; result: TranscriptSearchHit[] };
    api_save_meeting_title: { args: { meetingId: string; title: string }; result: { message: string } };
    api_delete_meeting: { args: { meetingId: string }; result: { message: string; status: string } };
    api_get_meeting_metadata: { args: { meetingId: string }; result: MeetingMetadata };
    api_get_meeting_transcripts: { args: { meetingId: string; limit: number; offset: number }; result: TranscriptPage };
    get_meeting_audio_path: { args: { folderPath: string }; result: string | null };
    get_meeting_missing_stretches: { args: { meetingId: string }; result: MissingStretch[] };
    api_get_meeting_notes: { args: { meetingId: string }; result: MeetingNotes | null };
    api_save_meeting_notes: { args: { meetingId: string; notesMarkdown: string }; result: null };
    api_get_model_config: { args: NoArgs; result: ModelConfig | null };
    api_list_templates: { args: NoArgs; result: TemplateInfo[] };
    api_get_last_template_id: { args: NoArgs; result: string };
    api_save_last_template_id: { args: { templateId: string }; result: { message: string; status: string } };
    api_process_transcript: {
      args: WritingChoice & { text: string; meetingId: string; templateId: string; customPrompt?: string };
      result: { message: string; process_id: string };
    };
    api_get_summary: { args: { meetingId: string }; result: SummaryStatus };
    api_cancel_summary: { args: { meetingId: string }; result: { message: string; meeting_id: string } };
    api_cancel_meeting_task: {
      args: { meetingId: string; task: "question" | "email" | "action-items" };
      result: { cancelled: boolean };
    };
    api_save_meeting_summary: { args: { meetingId: string; summary: unknown }; result: { message: string } };
    api_get_action_items: { args: { meetingId: string }; result: ActionItem[] };
    api_get_all_action_items: { args: { includeDone: boolean }; result: ActionItemWithMeeting[] };
    api_extract_action_items: { args: WritingChoice & { meetingId: string }; result: ActionItem[] };
    api_create_action_item: {
      args: { meetingId: string; text: string; owner: string | null; dueDate: string | null };
      result: ActionItem;
    };
    api_update_action_item: {
      args: { id: string; text: string; owner: string | null; dueDate: string | null; status: ActionItem["status"] };
      result: boolean;
    };
    api_delete_action_item: { args: { id: string }; result: boolean };
    api_draft_followup_email: { args: WritingChoice & { meetingId: string }; result: FollowupEmail };
    api_ask_meeting: { args: ModelChoice & { meetingId: string; question: string; history: ChatTurn[] }; result: string };
  }
}

declare module "./events" {
  interface Events {
    "action-items-updated": { meetingId: string };
    // A line or a stretch of a stopped recording that its transcription service settled later;
    // `outstanding` stretches are still with the service.
    "late-transcript": { meeting_id: string; outstanding: number };
  }
}
