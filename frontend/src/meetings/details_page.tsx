// One stored meeting: the title and the recording, the transcript as the page's main surface in a
// scrolling pane of its own, and beside it (below it on a narrow window) the summary, the action
// items and the notes, then the speakers, a follow-up e-mail, questions and "Transcribe again" in tabs.
import type { RefObject } from "preact";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { MeetingMetadata, StoredSegment } from "../bridge/meetings_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { FirstDrawContext, useFirstDraw } from "../ui/first_draw";
import { Tabs } from "../ui/tabs";
import { ActionItems } from "./action_items";
import { AskMeeting } from "./ask_meeting";
import { FollowupEmail } from "./followup_email";
import { formatDate, formatLength } from "./format";
import { MeetingTitle } from "./meeting_title";
import { MissingStretches } from "./missing_stretches";
import { mediaUrl } from "./media_url";
import { NotesEditor } from "./notes_editor";
import { SendWebhook } from "./send_webhook";
import { ExportTranscript } from "./export_transcript";
import { UploadToAppointment } from "./upload_appointment";
import { SpeakersPanel } from "./speakers_panel";
import { SummaryPanel } from "./summary_panel";
import { TranscribeAgain } from "./transcribe_again";
import { FindableTranscript } from "./transcript_find";
import { useLineEditing } from "./line_editor";
import { MeetingLinks, namedSpeakers } from "./meeting_links";
import type { TranscriptLine } from "./virtual_transcript";

// Segments read per call: a short first page fills the first screen soon, the rest follow behind
// it in longer ones.
export const SEGMENTS_PER_READ = 500;
const NOBODY: string[] = [];
const FIRST_READ = 100;

function lineOf(s: StoredSegment): TranscriptLine {
  return {
    id: s.id,
    start: s.audio_start_time ?? null,
    end: s.audio_end_time ?? null,
    stamp: s.timestamp,
    speaker: s.speaker ?? null,
    text: s.text,
  };
}

// Seconds from the start of the recording to the end of its last line, when known.
function lengthOf(lines: TranscriptLine[]): number | null {
  const ends = lines.map((l) => l.end).filter((e): e is number => e !== null);
  return ends.length > 0 ? Math.max(...ends) : null;
}

// The lines as the summary reads them, one "speaker: text" line per segment.
function summaryText(lines: TranscriptLine[]): string {
  return lines.map((l) => (l.speaker ?? "Unknown") + ": " + l.text.trim()).join("\n");
}

// `folder`: the meeting names a folder, but it holds no recording the program may play (none there,
// or a folder the program did not make itself).
export type Recording = { state: "looking" } | { state: "none"; folder?: string } | { state: "ready"; url: string } | { state: "failed"; text: string };

type Opening = { state: "opening" } | { state: "open"; meeting: MeetingMetadata } | { state: "missing" } | { state: "failed"; text: string };

type Reading = "reading" | "complete" | "failed";

function RecordingPlayer(props: {
  recording: Recording;
  player: RefObject<HTMLAudioElement | null>;
  playError: string | null;
  onError: () => void;
  onLength: (seconds: number) => void;
}) {
  const { recording, player, playError, onError, onLength } = props;
  if (recording.state === "looking") return <p class="muted">Looking for the recording…</p>;
  if (recording.state === "none" && recording.folder !== undefined)
    return (
      <p class="muted">
        No recording can be played from <code class="path">{recording.folder}</code>: it holds none, or vantiro log did not make
        that folder itself and opens no file in it.
      </p>
    );
  if (recording.state === "none") return <p class="muted">No recording was kept for this meeting.</p>;
  const problem = recording.state === "failed" ? recording.text : playError;
  return (
    <>
      {recording.state === "ready" && (
        <audio ref={player} class="player" controls preload="metadata" src={recording.url} aria-label="Meeting recording" onError={onError}
               onLoadedMetadata={(e) => onLength(e.currentTarget.duration)} />
      )}
      {problem && (
        <p class="inline-error" role="alert">
          {problem}
        </p>
      )}
    </>
  );
}

// `hasRecording`: null while the recording is looked for.
function transcriptState(reading: Reading, total: number | null, read: number, late: boolean, hasRecording: boolean | null): string {
  if (reading === "failed") return read === 0 ? "The transcript could not be read." : "Only " + read + " lines could be read.";
  if (total === null) return "Reading the transcript\u2026";
  if (total === 0 && late) return "The transcription service is still transcribing this recording\u2026";
  if (total === 0 && hasRecording === false) return "This meeting has no transcript, and no recording to make one from.";
  if (total === 0)
    return "No speech was heard in the recording. If someone spoke, \u201cTranscribe again\u201d transcribes it anew.";
  if (reading === "complete") return total + (total === 1 ? " line." : " lines.");
  return "Read " + read + " of " + total + " lines\u2026";
}

function NotFound({ connection, text }: { connection: Connection; text: string | null }) {
  return (
    <>
      <PageHeader current="meetings" connection={connection} ownHeading />
      <main class="meeting-page">
        <header class="meeting-head card">
          <p class="back">
            <a href="/meetings.html">All meetings</a>
          </p>
          <h1>{text === null ? "Meeting not found" : "The meeting could not be opened"}</h1>
          <p role="alert">
            {text === null ? "This meeting was not found. It may have been deleted." : text}
          </p>
          <p>
            <a href="/meetings.html">Choose a meeting from the list.</a>
          </p>
        </header>
      </main>
    </>
  );
}

// Set by the recorder for the meeting its stop just saved; read once, so a reload asks nothing.
const JUST_RECORDED = "justRecordedMeeting";

function takeJustRecorded(meetingId: string | null): boolean {
  if (meetingId === null || sessionStorage.getItem(JUST_RECORDED) !== meetingId) return false;
  sessionStorage.removeItem(JUST_RECORDED);
  return true;
}

export function DetailsPage({ events, meetingId }: { events: EventStream; meetingId: string | null }) {
  const [justRecorded] = useState(() => takeJustRecorded(meetingId));
  const [connection, setConnection] = useState<Connection>(events.state);
  const [opening, setOpening] = useState<Opening>({ state: "opening" });
  const [lines, setLines] = useState<TranscriptLine[]>([]);
  const [total, setTotal] = useState<number | null>(null);
  const [reading, setReading] = useState<Reading>("reading");
  const [readCount, setReadCount] = useState(0);
  const [recording, setRecording] = useState<Recording>({ state: "looking" });
  const [playError, setPlayError] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  // Stretches of the recording still with its transcription service; their lines come later.
  const [late, setLate] = useState(false);
  const player = useRef<HTMLAudioElement>(null);
  // Each read of the transcript has its number; a read that a newer one replaced stops.
  const readNumber = useRef(0);

  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    return off;
  }, [events]);

  // The first read shows each page as it comes; a read again (after a change elsewhere) replaces
  // the lines at once when it has them all, so the list never stands empty meanwhile.
  const readTranscript = useCallback(
    async (progressive: boolean) => {
      if (meetingId === null) return;
      const mine = ++readNumber.current;
      const gathered: TranscriptLine[] = [];
      try {
        for (let offset = 0; ; ) {
          const limit = offset === 0 && progressive ? FIRST_READ : SEGMENTS_PER_READ;
          const page = await invoke("api_get_meeting_transcripts", { meetingId, limit, offset });
          offset += limit;
          if (readNumber.current !== mine) return;
          gathered.push(...page.transcripts.map(lineOf));
          setTotal(page.total_count);
          if (progressive) {
            setLines(gathered.slice());
            setReadCount(gathered.length);
          }
          if (!page.has_more || page.transcripts.length === 0) break;
        }
        setLines(gathered);
        setReadCount(gathered.length);
        setReading("complete");
      } catch (e) {
        if (readNumber.current !== mine) return;
        setReading("failed");
        setNotice({ kind: "error", text: "Could not read the whole transcript: " + messageOf(e) });
      }
    },
    [meetingId],
  );

  // A layout effect, so that the first requests leave before the first paint rather than after it.
  useLayoutEffect(() => {
    if (meetingId === null) return;
    let gone = false;
    const findRecording = async (found: MeetingMetadata) => {
      if (!found.folder_path) return setRecording({ state: "none" });
      try {
        const path = await invoke("get_meeting_audio_path", { folderPath: found.folder_path });
        if (gone) return;
        setRecording(path === null ? { state: "none", folder: found.folder_path } : { state: "ready", url: await mediaUrl(path) });
      } catch (e) {
        setRecording({ state: "failed", text: "The recording cannot be found: " + messageOf(e) });
      }
    };
    void (async () => {
      // The transcript is asked for at once, beside the meeting itself: its first lines come sooner.
      const transcriptRead = readTranscript(true);
      let found: MeetingMetadata;
      try {
        found = await invoke("api_get_meeting_metadata", { meetingId });
      } catch (e) {
        readNumber.current++;
        if (gone) return;
        const text = messageOf(e);
        setOpening(text.startsWith("Meeting not found") ? { state: "missing" } : { state: "failed", text: "Could not open this meeting: " + text });
        return;
      }
      if (gone) return;
      setOpening({ state: "open", meeting: found });
      document.title = (found.title || "Untitled meeting") + " - vantiro log";
      void findRecording(found);
      await transcriptRead;
    })();
    return () => {
      gone = true;
      readNumber.current++;
    };
  }, [meetingId, readTranscript]);

  const onTitle = useCallback((title: string) => {
    setOpening((o) => (o.state === "open" && o.meeting.title !== title ? { state: "open", meeting: { ...o.meeting, title } } : o));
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

  const cue = useCallback((seconds: number) => {
    if (player.current) player.current.currentTime = seconds;
  }, []);

  const reread = useCallback(() => readTranscript(false), [readTranscript]);
  // A line the transcription service gave after the stop joins the list at its time.
  useEffect(
    () => events.on("late-transcript", (changed) => {
      if (changed.meeting_id === meetingId) void reread();
    }),
    [events, meetingId, reread],
  );
  const complete = reading === "complete";
  const text = useMemo(() => (complete ? summaryText(lines) : null), [complete, lines]);
  const length = useMemo(() => lines.reduce((m, l) => Math.max(m, l.end ?? 0), 0), [lines]);
  const named = useMemo(() => namedSpeakers(lines.map((l) => l.speaker)), [lines]);
  // The recording's own length, as the list and the player give it.
  const [audioSeconds, setAudioSeconds] = useState<number | null>(null);
  const replaceLine = useCallback((id: string, change: Partial<TranscriptLine>) => {
    setLines((all) => all.map((l) => (l.id === id ? { ...l, ...change } : l)));
  }, []);
  const people = opening.state === "open" ? opening.meeting.participants : NOBODY;
  const editing = useLineEditing(lines, people, replaceLine);
  const canSeek = recording.state === "ready" ? seek : null;
  const hasRecording = recording.state === "looking" ? null : recording.state !== "none";
  // The page is seen once the meeting, its recording, the transcript's first lines and what its
  // parts read first are in: drawn in one pass, nothing moves under the reader's eyes afterwards.
  const { draw, drawn } = useFirstDraw(opening.state === "open" && recording.state !== "looking" && (total !== null || reading === "failed"));

  if (meetingId === null) return <NotFound connection={connection} text="No meeting was named in the address." />;
  if (opening.state === "missing") return <NotFound connection={connection} text={null} />;
  if (opening.state === "failed") return <NotFound connection={connection} text={opening.text} />;

  const meeting = opening.state === "open" ? opening.meeting : null;
  // Without a recording to measure, the length is the transcript's, and said to be.
  const spoken = complete && (recording.state === "none" || recording.state === "failed") && formatLength(length);
  const heard = recording.state === "ready" && audioSeconds !== null ? formatLength(audioSeconds) : null;
  const facts = meeting ? [formatDate(meeting.started_at ?? meeting.created_at), heard ?? (spoken ? spoken + " spoken" : null)].filter((f) => f !== null) : [];

  // Sending by hand is one of the tools once a webhook is switched on.
  const [hooksOn, setHooksOn] = useState(false);
  useEffect(() => {
    invoke("webhook_list").then((list) => setHooksOn(list.some((e) => e.enabled)), () => setHooksOn(false));
  }, []);

  const skipPast = (e: Event) => {
    e.preventDefault();
    document.getElementById("meeting-results")?.focus();
  };

  return (
    <>
      <PageHeader current="meetings" connection={connection} ownHeading events={events} />
      <FirstDrawContext.Provider value={draw}>
      <main class={drawn ? "meeting-page" : "meeting-page drawing"} aria-busy={drawn ? undefined : "true"}>
        <div class="meeting-notices">
          <NoticeBar notice={notice} onDismiss={() => setNotice(null)} />
        </div>
        <header class="meeting-head">
          <p class="back">
            <a href="/meetings.html">All meetings</a>
          </p>
          {meeting ? (
            <MeetingTitle meetingId={meetingId} title={meeting.title} onRenamed={onTitle} />
          ) : (
            <h1 id="meeting-title">Opening the meeting{"\u2026"}</h1>
          )}
          {meeting && <p class="facts">{facts.join(" \u00b7 ")}</p>}
          {meeting && <MeetingLinks meeting={meeting} speakers={named}
                                    onChanged={(m) => setOpening({ state: "open", meeting: m })} />}
          {meeting && (
            <RecordingPlayer
              recording={recording}
              player={player}
              playError={playError}
              onError={() => setRecording({ state: "failed", text: "The recording cannot be played." })}
              onLength={(seconds) => setAudioSeconds(Number.isFinite(seconds) && seconds > 0 ? seconds : null)}
            />
          )}
          {meeting && <MissingStretches meetingId={meetingId} events={events} onOutstanding={setLate} />}
          {meeting && (
            <UploadToAppointment meetingId={meetingId} savedAt={meeting.created_at} lengthSeconds={lengthOf(lines)} transcript={text} />
          )}
        </header>
        <section class="card transcript-pane" aria-labelledby="transcript-heading">
          <div class="pane-head">
            <h2 id="transcript-heading">
              Transcript
              {total === 0 && !late && hasRecording !== null && (
                <> <span class="badge">{hasRecording ? "No speech heard" : "No transcript"}</span></>
              )}
            </h2>
            <p class="muted" role="status" aria-label="Transcript state">
              {transcriptState(reading, total, readCount, late, hasRecording)}
            </p>
          </div>
          {lines.length > 0 && (
            <>
              <p class="hint" id="transcript-keys">
                {canSeek
                  ? "In the list, the arrow keys move from line to line and Enter plays the recording from the line."
                  : "In the list, the arrow keys move from line to line."}
                {complete && " E or a double click corrects a line."}
              </p>
              <FindableTranscript
                lines={lines}
                total={total ?? lines.length}
                complete={complete}
                onSeek={canSeek}
                onCue={canSeek ? cue : null}
                label="Transcript"
                describedBy="transcript-keys"
                editing={complete ? editing : null}
                shown={drawn}
              >
                <a class="skip-link" href="#meeting-results" onClick={skipPast}>
                  Skip past the transcript
                </a>
              </FindableTranscript>
            </>
          )}
        </section>
        {meeting && (
          <section class="results" id="meeting-results" tabIndex={-1} aria-label="Meeting result">
            {/* A summary waits for the lines still to come. */}
            <SummaryPanel meetingId={meetingId} transcript={late ? null : text} onTitle={onTitle} justRecorded={justRecorded} />
            <ActionItems meetingId={meetingId} events={events} />
            <NotesEditor meetingId={meetingId} />
          </section>
        )}
        {meeting && (
          <section class="card tools" id="meeting-tools" tabIndex={-1} aria-label="Meeting tools">
            <Tabs
              label="Meeting tools"
              idPrefix="tools"
              tabs={[
                {
                  id: "speakers",
                  label: "Speakers",
                  render: () => (
                    <SpeakersPanel
                      meetingId={meetingId}
                      events={events}
                      lines={complete ? lines : null}
                      hasRecording={hasRecording}
                      onChanged={reread}
                    />
                  ),
                },
                { id: "email", label: "Follow-up e-mail", render: () => <FollowupEmail meetingId={meetingId} /> },
                { id: "questions", label: "Questions", render: () => <AskMeeting meetingId={meetingId} /> },
                { id: "export", label: "Save as text", render: () => <ExportTranscript title={meeting.title} lines={complete ? lines : null} /> },
                ...(hooksOn ? [{ id: "webhook", label: "Send to webhook", render: () => <SendWebhook meetingId={meetingId} /> }] : []),
                {
                  id: "again",
                  label: "Transcribe again",
                  render: () => (
                    <TranscribeAgain
                      meetingId={meetingId}
                      events={events}
                      hasRecording={hasRecording}
                      segments={complete ? lines.length : null}
                      onChanged={reread}
                    />
                  ),
                },
              ]}
            />
          </section>
        )}
      </main>
      </FirstDrawContext.Provider>
    </>
  );
}
