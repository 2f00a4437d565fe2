// "Recordings not in your library": recordings the program found in its recordings folders when it
// started that no meeting holds (a crash between a stop and its store, or a recording of an older
// version), each with "Add to library". Shown only while there is something to show; a recording
// whose meeting was deleted is never listed.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { RecordingNotInLibrary } from "../bridge/meetings_commands";
import { formatDate } from "./format";
import { detailsHref } from "./meeting_list";

type Outcome = { kind: "added"; title: string; meetingId: string } | { kind: "error"; text: string };

export function RecordingsNotInLibrary({ events, onAdded }: { events: EventStream; onAdded: () => void }) {
  const [recordings, setRecordings] = useState<RecordingNotInLibrary[]>([]);
  const [adding, setAdding] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  const load = useCallback(async () => {
    try {
      setRecordings(await invoke("list_recordings_not_in_library"));
    } catch (error) {
      setOutcome({ kind: "error", text: "Could not look for recordings outside the library: " + messageOf(error) });
    }
  }, []);

  useEffect(() => {
    const offs = [
      events.onConnected((again) => {
        if (again) void load();
      }),
      // A recording held after a stop on a full disk is on the disk now.
      events.on("recording-saved", () => void load()),
    ];
    void load();
    return () => offs.forEach((off) => off());
  }, [events, load]);

  const add = async (recording: RecordingNotInLibrary) => {
    setAdding(recording.folder_path);
    try {
      const { meeting_id } = await invoke("add_recording_to_library", { folderPath: recording.folder_path });
      setRecordings((list) => list.filter((r) => r.folder_path !== recording.folder_path));
      setOutcome({ kind: "added", title: recording.title, meetingId: meeting_id });
      onAdded();
    } catch (error) {
      setOutcome({ kind: "error", text: "Could not add \u201c" + recording.title + "\u201d: " + messageOf(error) });
    } finally {
      setAdding(null);
    }
  };

  if (recordings.length === 0 && outcome === null) return null;
  return (
    <section class="card" aria-labelledby="unsaved-heading">
      <h2 id="unsaved-heading">Recordings not in your library</h2>
      {recordings.length > 0 ? (
        <p class="muted">
          These recordings are on this computer but not among your meetings, for example because the program ended
          before it could store them.
        </p>
      ) : (
        <p class="muted">Every recording is in your library now.</p>
      )}
      {recordings.length > 0 && (
        <ul class="meetings" aria-label="Recordings not in your library">
          {recordings.map((r) => (
            <li class="meeting" key={r.folder_path}>
              <span class="title-text">{r.title}</span>
              <span class="facts">
                {r.created_at ? formatDate(r.created_at) + " \u00b7 " : ""}
                <span class="path">{r.folder_path}</span>
              </span>
              <div class="row-actions">
                <button type="button" aria-label={"Add " + r.title + " to library"} disabled={adding !== null} onClick={() => void add(r)}>
                  {adding === r.folder_path ? "Adding\u2026" : "Add to library"}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {outcome?.kind === "added" && (
        <p role="status" aria-label="Library result">
          {"Added \u201c" + outcome.title + "\u201d to your library. "}
          <a href={detailsHref(outcome.meetingId)}>Open the meeting</a>
        </p>
      )}
      {outcome?.kind === "error" && (
        <p class="inline-error" role="alert" aria-label="Library result">
          {outcome.text}
        </p>
      )}
    </section>
  );
}
