// One stored meeting: its recording and transcript, notes, summary, action items, a follow-up
// e-mail and questions about it.
import type { RefObject } from "preact";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { MeetingMetadata, StoredSegment } from "../bridge/meetings_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { TranscribeAgain } from "./transcribe_again";
import { ActionItems } from "./action_items";
import { AskMeeting } from "./ask_meeting";
import { FollowupEmail } from "./followup_email";
import { formatDate } from "./format";
import { mediaUrl } from "./media_url";
import { NotesEditor } from "./notes_editor";
import { SpeakersPanel } from "./speakers_panel";
import { SummaryPanel } from "./summary_panel";
import { type TranscriptLine, VirtualTranscript } from "./virtual_transcript";

// Segments read per call: the first screen shows after one page, the rest follow behind it.
export const SEGMENTS_PER_READ = 500;

function lineOf(s: StoredSegment): TranscriptLine {
  return { id: s.id, start: s.audio_start_time ?? null, stamp: s.timestamp, speaker: s.speaker ?? null, text: s.text };
}

// The lines as the summary reads them, one "speaker: text" line per segment.
function summaryText(lines: TranscriptLine[]): string {
  return lines.map((l) => (l.speaker ?? "Unknown") + ": " + l.text.trim()).join("\n");
}

type Recording = { state: "looking" } | { state: "none" } | { state: "ready"; url: string } | { state: "failed"; text: string };

function RecordingPlayer(props: {
  recording: Recording;
  player: RefObject<HTMLAudioElement | null>;
  playError: string | null;
  onError: () => void;
}) {
  const { recording, player, playError, onError } = props;
  if (recording.state === "looking") return <p class="muted">Looking for the recording…</p>;
  if (recording.state === "none") return <p class="muted">No recording was kept for this meeting.</p>;
  const problem = recording.state === "failed" ? recording.text : playError;
  return (
    <>
      {recording.state === "ready" && (
        <audio ref={player} class="player" controls preload="metadata" src={recording.url} aria-label="Meeting recording" onError={onError} />
      )}
      {problem && (
        <p class="inline-error" role="alert">
          {problem}
        </p>
      )}
    </>
  );
}

const reloadPage = () => location.reload();

export function DetailsPage({ events, meetingId }: { events: EventStream; meetingId: string | null }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  const [meeting, setMeeting] = useState<MeetingMetadata | null>(null);
  const [lines, setLines] = useState<TranscriptLine[]>([]);
  const [total, setTotal] = useState<number | null>(null);
  const [complete, setComplete] = useState(false);
  const [recording, setRecording] = useState<Recording>({ state: "looking" });
  const [playError, setPlayError] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const player = useRef<HTMLAudioElement>(null);

  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    return off;
  }, [events]);

  useEffect(() => {
    if (meetingId === null) return;
    let gone = false;
    const findRecording = async (found: MeetingMetadata) => {
      if (!found.folder_path) return setRecording({ state: "none" });
      try {
        const path = await invoke("get_meeting_audio_path", { folderPath: found.folder_path });
        if (gone) return;
        setRecording(path === null ? { state: "none" } : { state: "ready", url: await mediaUrl(path) });
      } catch (e) {
        setRecording({ state: "failed", text: "The recording cannot be found: " + messageOf(e) });
      }
    };
    void (async () => {
      let found: MeetingMetadata;
      try {
        found = await invoke("api_get_meeting_metadata", { meetingId });
      } catch (e) {
        setNotice({ kind: "error", text: "Could not open this meeting: " + messageOf(e) });
        return;
      }
      if (gone) return;
      setMeeting(found);
      document.title = found.title + " - vantiro log";
      void findRecording(found);
      try {
        for (let offset = 0; !gone; offset += SEGMENTS_PER_READ) {
          const page = await invoke("api_get_meeting_transcripts", { meetingId, limit: SEGMENTS_PER_READ, offset });
          if (gone) return;
          setTotal(page.total_count);
          setLines((l) => l.concat(page.transcripts.map(lineOf)));
          if (!page.has_more || page.transcripts.length === 0) break;
        }
        setComplete(true);
      } catch (e) {
        setNotice({ kind: "error", text: "Could not read the whole transcript: " + messageOf(e) });
      }
    })();
    return () => {
      gone = true;
    };
  }, [meetingId]);

  const onTitle = useCallback((title: string) => {
    setMeeting((m) => (m && m.title !== title ? { ...m, title } : m));
    document.title = title + " - vantiro log";
  }, []);

  const seek = useCallback((seconds: number) => {
    const audio = player.current;
    if (!audio) return;
    audio.currentTime = seconds;
    setPlayError(null);
    audio.play().catch((e: unknown) => {
      // A pause or another seek before playing began is no failure.
      if (e instanceof DOMException && e.name === "AbortError") return;
      setPlayError("The recording does not play: " + messageOf(e));
    });
  }, []);

  const text = useMemo(() => (complete ? summaryText(lines) : null), [complete, lines]);
  const canSeek = recording.state === "ready" ? seek : null;

  if (meetingId === null) {
    return (
      <>
        <PageHeader current="meetings" connection={connection} />
        <main>
          <p class="notice error" role="alert">
            No meeting was named. <a href="/meetings.html">Choose one from the meetings.</a>
          </p>
        </main>
      </>
    );
  }

  return (
    <>
      <PageHeader current="meetings" connection={connection} />
      <main class="details">
        <NoticeBar notice={notice} onDismiss={() => setNotice(null)} />
        <section class="card overview" aria-labelledby="meeting-title">
          <p class="back">
            <a href="/meetings.html">All meetings</a>
          </p>
          <h2 id="meeting-title">{meeting?.title ?? "Opening the meeting\u2026"}</h2>
          {meeting && (
            <p class="facts">
              {formatDate(meeting.created_at)}
              {meeting.participants.length > 0 && " \u00b7 with " + meeting.participants.join(", ")}
            </p>
          )}
          {meeting && (
            <RecordingPlayer
              recording={recording}
              player={player}
              playError={playError}
              onError={() => setRecording({ state: "failed", text: "The recording cannot be played." })}
            />
          )}
        </section>
        <div class="columns">
          <section class="card transcript-card" aria-labelledby="transcript-heading">
            <h2 id="transcript-heading">
              Transcript {total === 0 && <span class="badge">Not transcribed</span>}
            </h2>
            <p class="muted" role="status" aria-label="Transcript state">
              {total === null
                ? "Reading the transcript\u2026"
                : total === 0
                  ? "This meeting was not transcribed. Use \u201cTranscribe again\u201d to make its transcript from the recording."
                  : complete
                    ? total + (total === 1 ? " segment." : " segments.")
                    : "Read " + lines.length + " of " + total + " segments\u2026"}
            </p>
            {lines.length > 0 && <VirtualTranscript lines={lines} total={total ?? lines.length} onSeek={canSeek} label="Transcript" />}
          </section>
          {meeting && (
            <div class="side">
              <SpeakersPanel meetingId={meetingId} events={events} onLabels={(m) => setLines((ls) => ls.map((l) => (m.has(l.id) ? { ...l, speaker: m.get(l.id) ?? null } : l)))} />
              <NotesEditor meetingId={meetingId} />
              <SummaryPanel meetingId={meetingId} transcript={text} onTitle={onTitle} />
              <ActionItems meetingId={meetingId} events={events} />
              <FollowupEmail meetingId={meetingId} />
              <AskMeeting meetingId={meetingId} />
              <TranscribeAgain meetingId={meetingId} events={events} onChanged={reloadPage} />
            </div>
          )}
        </div>
      </main>
    </>
  );
}
