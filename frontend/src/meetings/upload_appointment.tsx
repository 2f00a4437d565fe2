// Uploads this meeting's transcript and summary to one of the account's appointments, chosen from
// those around the meeting's day, and says in plain words what the service made of it. Shown only
// while an account is connected.
import { useEffect, useState } from "preact/hooks";
import { useFirstRead } from "../ui/first_draw";
import { invoke, messageOf } from "../bridge/client";
import type { SyncTranscriptionResult, UpcomingMeeting } from "../bridge/vantiro_commands";
import "../bridge/vantiro_commands";
import { markdownOf } from "./summary_panel";

const DAY_MS = 86_400_000;
// Days on either side of the meeting's own day that the picker offers.
const AROUND = 1;

type Outcome = { kind: "accepted" } | { kind: "refused"; reason: string } | { kind: "failed"; reason: string };

function outcomeOf(result: SyncTranscriptionResult): Outcome {
  if (result.ok) return { kind: "accepted" };
  if (result.refused) return { kind: "refused", reason: result.message ?? "no reason given" };
  return { kind: "failed", reason: result.message ?? "the service did not say why" };
}

// Whole local days from today to the meeting's day (negative for a past meeting).
function daysFromToday(when: Date): number {
  const midnight = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  return Math.round((midnight(when) - midnight(new Date())) / DAY_MS);
}

const label = (m: UpcomingMeeting) => {
  const start = new Date(m.startTime);
  const when = Number.isNaN(start.getTime())
    ? m.startTime
    : start.toLocaleString(undefined, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
  return when + " \u00b7 " + m.title;
};

export function UploadToAppointment(props: { meetingId: string; savedAt: string; lengthSeconds: number | null; transcript: string | null }) {
  const { meetingId, savedAt, lengthSeconds, transcript } = props;
  const [connected, setConnected] = useState(false);
  const [asked, setAsked] = useState(false);
  useFirstRead(asked);
  const [open, setOpen] = useState(false);
  const [choices, setChoices] = useState<UpcomingMeeting[] | null>(null);
  const [chosen, setChosen] = useState<string>("");
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke("vantiro_is_connected").then(setConnected, () => setConnected(false)).finally(() => setAsked(true));
  }, []);

  // A recording is stored when it stops: it began its length before that.
  const saved = new Date(savedAt);
  const valid = !Number.isNaN(saved.getTime());
  const start = valid && lengthSeconds !== null ? new Date(saved.getTime() - lengthSeconds * 1000) : saved;
  const actualTimes = () => (valid && lengthSeconds !== null ? { start: start.toISOString(), end: saved.toISOString() } : null);

  const pick = async () => {
    setOpen(true);
    setError(null);
    setChoices(null);
    const offset = valid ? daysFromToday(start) : 0;
    try {
      const list = await invoke("vantiro_get_appointments_in_range", {
        daysBack: Math.max(0, -offset + AROUND),
        daysAhead: Math.max(0, offset + AROUND),
      });
      // The one closest to the meeting's start first.
      const at = valid ? start.getTime() : Date.now();
      const sorted = [...list].sort(
        (a, b) => Math.abs(new Date(a.startTime).getTime() - at) - Math.abs(new Date(b.startTime).getTime() - at),
      );
      setChoices(sorted);
      setChosen(sorted[0]?.appointmentId ?? "");
    } catch (e) {
      setError("Could not read your appointments: " + messageOf(e));
    }
  };

  const upload = async (e: Event) => {
    e.preventDefault();
    if (chosen === "") return;
    setBusy(true);
    setError(null);
    setOutcome(null);
    try {
      const summary = markdownOf((await invoke("api_get_summary", { meetingId })).data);
      const times = actualTimes();
      const result = await invoke("vantiro_sync_transcription", {
        appointmentId: chosen,
        transcription: transcript,
        summary,
        actualStartAt: times?.start ?? null,
        actualEndAt: times?.end ?? null,
      });
      setOutcome(outcomeOf(result));
    } catch (err) {
      setOutcome({ kind: "failed", reason: messageOf(err) });
    } finally {
      setBusy(false);
    }
  };

  if (!connected) return null;
  const chosenTitle = choices?.find((c) => c.appointmentId === chosen)?.title ?? "the appointment";
  return (
    <div class="send-hook upload-appointment">
      {!open && (
        <div class="send-hook-row">
          <button type="button" onClick={() => void pick()}>
            Upload to appointment
          </button>
          <span class="muted">Adds the transcript and summary to the meeting in your vantiro calendar.</span>
        </div>
      )}
      {open && (
        <form class="appointment-picker" onSubmit={(e) => void upload(e)}>
          {choices === null && error === null && <p class="muted">Reading your appointments around this day{"\u2026"}</p>}
          {choices !== null && choices.length === 0 && <p class="muted">No appointment on your calendar around this meeting's day.</p>}
          {choices !== null && choices.length > 0 && (
            <label>
              Appointment
              <select value={chosen} onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}>
                {choices.map((c) => (
                  <option key={c.appointmentId} value={c.appointmentId ?? ""}>
                    {label(c)}
                  </option>
                ))}
              </select>
            </label>
          )}
          <div class="send-hook-row">
            {choices !== null && choices.length > 0 && (
              <button type="submit" class="primary" disabled={busy || transcript === null}>
                {busy ? "Uploading\u2026" : "Upload"}
              </button>
            )}
            <button type="button" class="quiet" onClick={() => { setOpen(false); setOutcome(null); }}>
              Close
            </button>
          </div>
        </form>
      )}
      <div role="status" aria-label="Appointment upload">
        {outcome?.kind === "accepted" && <p class="ok">Uploaded to {chosenTitle}.</p>}
        {outcome?.kind === "refused" && <p class="refused">Not uploaded: vantiro refused it ({outcome.reason}).</p>}
      </div>
      {outcome?.kind === "failed" && <p class="inline-error" role="alert">Upload failed: {outcome.reason}</p>}
      {error && <p class="inline-error" role="alert">{error}</p>}
    </div>
  );
}
