// The main window's start page: choose the devices, record a meeting, take notes beside its live
// transcript, and stop, which opens the stored meeting.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { AudioDevice, RecordingPreferences, RecordingState } from "../bridge/commands";
import { bridgeHeaders, invoke, messageOf } from "../bridge/client";
import "../bridge/live_commands";
import "../bridge/meetings_commands";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { Events } from "../bridge/events";
import { FirstDrawContext, useFirstDraw } from "../ui/first_draw";
import { TITLE_MAX } from "../meetings/format";
import { fileStamp, formatElapsed } from "../ui/format";
import { type Notice, NoticeBar } from "../ui/notice";
import { PageHeader } from "../ui/page_header";
import { problemNotice } from "../ui/problem";
import { calendarRecording, forgetCalendarRecording, linkCalendarMeeting } from "../calendar/calendar_recording";
import { DevicePicker, preferredChoice, rememberDevices } from "./device_picker";
import { DeviceWatch } from "./device_watch";
import { LevelMeter } from "./level_meter";
import { addNotesToMeeting, followHeldNotes, followRunningRecording, heldNotes, holdNotes, releaseHeldNotes, tieHeldNotes } from "./held_notes";
import { LiveNotes } from "./live_notes";
import { RecordingNotices } from "./recording_notices";
import { SavingNotice } from "./saving_notice";
import { SpeechSetupBanner } from "./speech_setup_banner";
import { type LostStretches, lineOfSegment, lineOfUpdate, meetingSegments, mergeLines, Transcript, type TranscriptLine } from "./transcript";

type Phase = "idle" | "starting" | "recording" | "pausing" | "paused" | "resuming" | "stopping";

const PHASE_WORDS: Record<Phase, string> = {
  idle: "Not recording",
  starting: "Starting…",
  recording: "Recording",
  pausing: "Pausing…",
  paused: "Paused",
  resuming: "Resuming…",
  stopping: "Stopping… waiting for the last words to be transcribed",
};


function phaseOf(state: RecordingState): Phase {
  if (!state.is_recording) return "idle";
  return state.is_paused ? "paused" : "recording";
}

function elapsedOf(state: RecordingState): number | null {
  return state.active_duration ?? state.recording_duration;
}

// The meeting page opens on this meeting knowing that its recording has just stopped.
const JUST_RECORDED = "justRecordedMeeting";
// The back end's text for a device that went away during the recording.
const DEVICE_LOST = "Audio device was disconnected";

// A meter's stop when its effect ends, and when the window closes during the recording, so that
// no device stays open behind it. The cleanup for an effect.
function leaveWithPage(address: string, stop: () => Promise<null>): () => void {
  const leave = () => {
    void fetch(address, {
      method: "POST", keepalive: true, body: "{}", headers: { ...bridgeHeaders(), "Content-Type": "application/json" },
    }).catch(() => {
      // the page is gone; the monitor ends with the program at the latest
    });
  };
  addEventListener("pagehide", leave);
  return () => {
    removeEventListener("pagehide", leave);
    stop().catch(() => {
      // the monitor ends with the program at the latest
    });
  };
}

function openMeeting(meetingId: string) {
  sessionStorage.setItem(JUST_RECORDED, meetingId);
  location.assign("/meeting-details.html?id=" + encodeURIComponent(meetingId));
}

// The recorder's first reads, asked for as the page's script starts, beside the checks that decide
// whether the recorder shows at all; each is used once, by the recorder's first read of it.
export interface RecorderReads {
  state: Promise<RecordingState>;
  devices: Promise<AudioDevice[]>;
  preferences: Promise<RecordingPreferences | null>;
}

export function readRecorderAhead(): RecorderReads {
  const reads: RecorderReads = {
    state: invoke("get_recording_state"),
    devices: invoke("get_audio_devices"),
    preferences: invoke("get_recording_preferences").catch(() => null),
  };
  // Unused when the first launch shows instead: a failure then is nobody's to report.
  for (const read of [reads.state, reads.devices]) read.catch(() => {});
  return reads;
}

export function RecordingPage({ events, ahead }: { events: EventStream; ahead?: RecorderReads | undefined }) {
  const early = useRef<Partial<RecorderReads>>({ ...ahead });
  const take = <K extends keyof RecorderReads>(key: K, read: () => RecorderReads[K]): RecorderReads[K] => {
    const got = early.current[key];
    delete early.current[key];
    return got ?? read();
  };
  const [connection, setConnection] = useState<Connection>(events.state);
  const [devices, setDevices] = useState<AudioDevice[] | null>(null);
  const [mic, setMic] = useState("");
  const [system, setSystem] = useState("");
  const [meetingName, setMeetingName] = useState("");
  const [phase, setPhase] = useState<Phase>("idle");
  const [elapsed, setElapsed] = useState<number | null>(null);
  const [lines, setLines] = useState<TranscriptLine[]>([]);
  const [lost, setLost] = useState<LostStretches | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [notes, setNotes] = useState(() => heldNotes(null));
  // The meeting the stop saved while its notes could not be added to it, with their recording.
  const [notesFor, setNotesFor] = useState<{ meetingId: string; folder: string | null } | null>(null);
  const [meterProblem, setMeterProblem] = useState<string | null>(null);
  const [systemMeterProblem, setSystemMeterProblem] = useState<string | null>(null);
  const notesNow = useRef(notes);
  // The recording the pane's notes belong to, by its meeting folder (null: the next recording),
  // and when it began.
  const notesFolder = useRef<string | null>(null);
  const notesBegan = useRef<number | null>(null);
  const saveFolder = useRef<string | null>(null);
  // The lines as received, ahead of rendering: the stop that follows the last lines in the
  // same read of the stream must save all of them. The name as of the last render, and whether
  // this recording was saved already (the stop is announced once, but be sure).
  const linesNow = useRef<TranscriptLine[]>([]);
  const addLines = useCallback((incoming: TranscriptLine[]) => {
    linesNow.current = mergeLines(linesNow.current, incoming);
    setLines(linesNow.current);
  }, []);
  const nameNow = useRef("");
  nameNow.current = meetingName;
  const saved = useRef(false);

  const fail = useCallback((prefix: string, error: unknown) => setNotice(problemNotice(prefix, messageOf(error))), []);

  // Once a recording runs, the pane holds that recording's notes: those typed before it began
  // join them.
  const followRecording = useCallback(async (known?: RecordingState) => {
    let folder: string | null;
    let began: number | null;
    try {
      ({ folder, began } = await followRunningRecording(known));
    } catch {
      return; // asked again on the next start or reconnect; until then the notes wait for the next recording
    }
    if (folder === null) return;
    // Notes of an earlier recording that failed to reach its meeting stay held for it; the page
    // that loads next adds them.
    if (notesFolder.current !== folder) setNotesFor(null);
    notesFolder.current = folder;
    notesBegan.current = began;
    // Tied again here: keystrokes typed while the folder was asked for are in the notes too.
    const text = tieHeldNotes(folder, began);
    notesNow.current = text;
    setNotes(text);
  }, []);

  const readElapsed = useCallback(
    () =>
      invoke("get_recording_state").then(
        (state) => setElapsed(elapsedOf(state)),
        () => {
          // the connection state tells of a lost back end; the catch-up after it reads again
        },
      ),
    [],
  );

  // Reads the recorder's state and the transcript so far; after a reconnect this is how the
  // page catches up with what happened while it was not listening.
  const catchUp = useCallback(async () => {
    try {
      const state = await take("state", () => invoke("get_recording_state"));
      // The running recording's notes are in the pane by the time the page says it records.
      if (state.is_recording) await followRecording(state);
      setPhase((current) => (current === "stopping" || current === "starting" ? current : phaseOf(state)));
      setElapsed(elapsedOf(state));
      if (!state.is_recording) return;
      const [history, name] = await Promise.all([invoke("get_transcript_history"), invoke("get_recording_meeting_name")]);
      addLines(history.map(lineOfSegment));
      if (name !== null) setMeetingName(name);
    } catch (error) {
      fail("Could not read the recording state:", error);
    }
  }, [fail, addLines, followRecording]);

  // Adds the notes of the recording in `folder` to its saved meeting and opens it; on failure the
  // notes stay held here. Another page may have added them already; then nothing is held any more.
  const finish = useCallback(async (meetingId: string, folder: string | null) => {
    try {
      await addNotesToMeeting(meetingId, heldNotes(folder));
    } catch (error) {
      setNotesFor({ meetingId, folder });
      fail("The meeting was saved, but your notes were not added to it. They are kept here:", error);
      return;
    }
    releaseHeldNotes(folder);
    openMeeting(meetingId);
  }, [fail]);

  // The back end stores every stopped recording as the one meeting of its folder before it
  // announces the stop; this save answers that same meeting (and stores the lines only when the
  // back end could not). A recording without lines is a meeting too, to be transcribed again.
  const saveMeeting = useCallback(async (stopped: Events["recording-stopped"]) => {
    if (saved.current) return;
    saved.current = true;
    const origin = calendarRecording();
    forgetCalendarRecording();
    const where = stopped.folder_path ? " The recording is in " + stopped.folder_path + "." : "";
    const segments = meetingSegments(linesNow.current);
    if (segments.length === 0 && !stopped.folder_path) {
      const kept = notesNow.current.trim() === "" ? "" : " Your notes are kept for the next recording.";
      setNotice({ kind: "info", text: "Recording stopped. Nothing was recorded or transcribed, so no meeting was saved." + kept });
      return;
    }
    const title = stopped.meeting_name ?? (nameNow.current.trim() || "Meeting of " + new Date().toLocaleString());
    try {
      const answer = await invoke("api_save_transcript", { meetingTitle: title, transcripts: segments, folderPath: stopped.folder_path });
      // A meeting from the calendar is linked to its event before its page summarises and sends it.
      if (origin) {
        try {
          await linkCalendarMeeting(origin, answer.meeting_id);
        } catch (error) {
          console.warn("The meeting was not linked to its calendar event:", error);
        }
      }
      setNotice({ kind: "info", text: "Recording stopped. Meeting \u201c" + title + "\u201d saved. Opening it\u2026" });
      // The pane's notes are this recording's unless they belong to an earlier one still.
      const own = notesFolder.current;
      await finish(answer.meeting_id, own === null || own === stopped.folder_path ? own : stopped.folder_path);
    } catch (error) {
      fail("Recording stopped, but the meeting was not saved (your notes are kept here)." + where, error);
    }
  }, [fail, finish]);

  const loadDevices = useCallback(async () => {
    try {
      const [list, preferences] = await Promise.all([
        take("devices", () => invoke("get_audio_devices")),
        take("preferences", () => invoke("get_recording_preferences").catch(() => null)),
      ]);
      saveFolder.current = preferences?.save_folder ?? null;
      setDevices(list);
      const inputs = list.filter((d) => d.device_type === "Input");
      const outputs = list.filter((d) => d.device_type === "Output");
      setMic((v) => v || preferredChoice(inputs, preferences?.preferred_mic_device));
      setSystem((v) => v || preferredChoice(outputs, preferences?.preferred_system_device));
    } catch (error) {
      setDevices([]);
      fail("Could not list the audio devices:", error);
    }
  }, [fail]);

  useEffect(() => {
    const offs = [
      events.onConnection(setConnection),
      events.onConnected((again) => {
        if (again) void catchUp();
      }),
      events.on("transcript-update", (u) => addLines([lineOfUpdate(u)])),
      events.on("recording-started", () => {
        setPhase("recording");
        setLost(null);
        void followRecording();
      }),
      // Each stretch the engine could not transcribe, counted, the last one's text kept.
      events.on("transcription-warning", (text) =>
        setLost((l) => ({ count: (l?.count ?? 0) + 1, raw: messageOf(text) }))),
      events.on("recording-paused", () => {
        setPhase("paused");
        void readElapsed();
      }),
      events.on("recording-resumed", () => {
        setPhase("recording");
        void readElapsed();
      }),
      events.on("recording-stopped", (p) => {
        setPhase("idle");
        void saveMeeting(p);
      }),
      events.on("recording-stop-complete", () => setPhase("idle")),
      events.on("recording-error", (text) => {
        // A lost device is said by the device watch, with the device's name and a choice of another.
        if (messageOf(text) !== DEVICE_LOST) setNotice({ kind: "error", text: "Recording problem: " + messageOf(text) });
        void catchUp();
      }),
      events.on("transcription-error", (p) => {
        // A stretch that fails while the recording runs is counted by the recording's notices.
        if (p.userMessage.startsWith("Transcription failed: ")) return;
        setNotice(p.userMessage.startsWith("Recording cannot start: ") ? problemNotice("Recording cannot start:", p.error)
                                                                         : problemNotice("", p.userMessage || p.error));
      }),
    ];
    // The stream may have connected between the first render and this subscription.
    setConnection(events.state);
    void catchUp();
    void loadDevices().then(() => {
      // The tray's Start item sends the window here with this entry set.
      if (sessionStorage.getItem("autoStartRecording") !== "true") return;
      sessionStorage.removeItem("autoStartRecording");
      // After the render that holds the chosen devices.
      setTimeout(() => void startRef.current?.(new Event("submit")), 0);
    });
    return () => offs.forEach((off) => off());
  }, [events, catchUp, loadDevices, saveMeeting, addLines, followRecording, readElapsed]);

  const running = phase !== "idle";
  const live = running && phase !== "starting" && phase !== "stopping";

  // The meters run while the recording does; each opens a stream of its own.
  useEffect(() => {
    if (!live) return;
    const device = devices?.find((d) => d.device_type === "Input" && mic !== "" && mic.startsWith(d.name + " ("));
    setMeterProblem(null);
    invoke("start_audio_level_monitoring", { deviceNames: device ? [device.name] : [] }).catch((error) =>
      setMeterProblem("The microphone level cannot be shown: " + messageOf(error)),
    );
    return leaveWithPage("/invoke/stop_audio_level_monitoring", () => invoke("stop_audio_level_monitoring"));
  }, [live, mic, devices]);

  useEffect(() => {
    if (!live) return;
    const device = devices?.find((d) => d.device_type === "Output" && system !== "" && system.startsWith(d.name + " ("));
    setSystemMeterProblem(null);
    invoke("start_system_level_monitoring", { deviceName: device ? device.name : null }).catch((error) =>
      setSystemMeterProblem("The system audio level cannot be shown: " + messageOf(error)),
    );
    return leaveWithPage("/invoke/stop_system_level_monitoring", () => invoke("stop_system_level_monitoring"));
  }, [live, system, devices]);

  useEffect(
    () =>
      followHeldNotes(() => {
        const text = heldNotes(notesFolder.current);
        notesNow.current = text;
        setNotes(text);
      }),
    [],
  );

  const changeNotes = (text: string) => {
    notesNow.current = text;
    setNotes(text);
    if (!holdNotes(notesFolder.current, text, notesBegan.current)) setNotice({ kind: "error", text: "Your notes cannot be kept in this window. Copy them somewhere safe before you close it." });
  };
  // The elapsed time counts on here while the recording runs; the recorder's own figure is read at
  // each change of its state (the events above), never once a second.
  useEffect(() => {
    if (phase !== "recording") return;
    const timer = setInterval(() => setElapsed((e) => (e === null ? e : e + 1)), 1000);
    return () => clearInterval(timer);
  }, [phase]);

  const start = async (e: Event) => {
    e.preventDefault();
    setNotice(null);
    // Notes still held for an earlier recording stay held for its meeting; the pane is the new one's.
    if (notesFolder.current !== null) {
      notesFolder.current = notesBegan.current = null;
      notesNow.current = heldNotes(null);
      setNotes(notesNow.current);
      setNotesFor(null);
    }
    linesNow.current = [];
    setLines([]);
    setLost(null);
    saved.current = false;
    setElapsed(0);
    setPhase("starting");
    try {
      const name = meetingName.trim();
      await invoke("start_recording_with_devices_and_meeting", {
        micDeviceName: mic || null,
        systemDeviceName: system || null,
        meetingName: name === "" ? null : name,
      });
      setPhase("recording");
      void followRecording();
      rememberDevices(mic, system).catch((error: unknown) =>
        setNotice({ kind: "error", text: "The devices chosen could not be kept for the next recording: " + messageOf(error) }));
    } catch (error) {
      setPhase("idle");
      fail("Recording did not start:", error);
    }
  };

  const startRef = useRef<((e: Event) => Promise<void>) | null>(null);
  startRef.current = start;

  const pause = async () => {
    setPhase("pausing");
    try {
      await invoke("pause_recording");
      setPhase("paused");
    } catch (error) {
      fail("Could not pause:", error);
      await catchUp();
    }
  };

  const resume = async () => {
    setPhase("resuming");
    try {
      await invoke("resume_recording");
      setPhase("recording");
    } catch (error) {
      fail("Could not resume:", error);
      await catchUp();
    }
  };

  const stop = async () => {
    setPhase("stopping");
    try {
      if (saveFolder.current === null) saveFolder.current = (await invoke("get_recording_preferences")).save_folder;
      const savePath = saveFolder.current.replace(/\/+$/, "") + "/recording-" + fileStamp(new Date()) + ".wav";
      await invoke("stop_recording", { args: { save_path: savePath } });
      setPhase("idle");
    } catch (error) {
      fail("Could not stop the recording:", error);
      setPhase("idle");
      await catchUp();
    }
  };

  const busy = phase === "starting" || phase === "pausing" || phase === "resuming" || phase === "stopping";

  const stateLine = (
    <div class="state">
      {/* Only a change of state is announced; the clock beside it counts on unannounced. */}
      <span role="status" aria-label="Recording state">
        <span class={"dot " + phase} aria-hidden="true" />
        <span class="phase">{PHASE_WORDS[phase]}</span>
      </span>
      {running && (
        <span class="elapsed" role="timer" aria-label="Elapsed time">
          {formatElapsed(elapsed)}
        </span>
      )}
    </div>
  );
  const setUp = !running || phase === "starting";
  // Out of sight until the devices and the speech banner are known: nothing moves once seen.
  const { draw, drawn } = useFirstDraw(devices !== null);

  return (
    <>
      <PageHeader current="recording" connection={connection} events={events} />
      <FirstDrawContext.Provider value={draw}>
      <main class={"recorder-page" + (setUp ? "" : " live") + (drawn ? "" : " drawing")} aria-busy={drawn ? undefined : "true"}>
        <NoticeBar notice={notice} onDismiss={() => setNotice(null)} />
        <SpeechSetupBanner />
        <RecordingNotices events={events} stopping={phase === "stopping"} active={phase !== "idle"} />
        <DeviceWatch live={live} />
        <SavingNotice events={events} />
        {setUp ? (
          <section class="card recorder" aria-labelledby="recorder-heading">
            <h2 id="recorder-heading">Record a meeting</h2>
            <form onSubmit={start}>
              <div class="field">
                <label for="meeting-name">Meeting name</label>
                <input
                  id="meeting-name"
                  type="text"
                  maxLength={TITLE_MAX}
                  autocomplete="off"
                  placeholder="Optional"
                  value={meetingName}
                  disabled={running}
                  onInput={(e) => setMeetingName((e.currentTarget as HTMLInputElement).value)}
                />
              </div>
              <div class="pickers">
                <DevicePicker
                  id="microphone"
                  label="Microphone"
                  devices={devices?.filter((d) => d.device_type === "Input") ?? null}
                  value={mic}
                  disabled={running}
                  onChange={setMic}
                />
                <DevicePicker
                  id="system-audio"
                  label="System audio"
                  devices={devices?.filter((d) => d.device_type === "Output") ?? null}
                  value={system}
                  disabled={running}
                  onChange={setSystem}
                />
              </div>
              <div class="controls">
                <button type="submit" class="primary" disabled={busy}>
                  Start recording
                </button>
                <button type="button" class="quiet" onClick={() => void loadDevices()} disabled={running}>
                  Refresh devices
                </button>
              </div>
            </form>
            {stateLine}
          </section>
        ) : (
          <section class="live-bar" aria-label="Recording controls">
            <div class="live-what">
              <p class="live-name" title={meetingName.trim() || undefined}>
                {meetingName.trim() || "Untitled meeting"}
              </p>
              <CalendarOrigin name={meetingName.trim()} />
              {stateLine}
            </div>
            <div class="level-meters">
              <LevelMeter events={events} source="audio-levels" label="Microphone" unavailable={meterProblem} />
              <LevelMeter events={events} source="system-audio-levels" label="System audio" unavailable={systemMeterProblem} />
            </div>
            <div class="controls">
              {phase === "paused" || phase === "resuming" ? (
                <button type="button" onClick={resume} disabled={busy}>
                  Resume
                </button>
              ) : (
                <button type="button" onClick={pause} disabled={busy}>
                  Pause
                </button>
              )}
              <button type="button" class="stop" onClick={stop} disabled={phase === "stopping"}>
                Stop recording
              </button>
            </div>
          </section>
        )}
        <div class="live-grid">
          <LiveNotes
            text={notes}
            recording={running}
            onChange={changeNotes}
            unsavedFor={notesFor?.meetingId ?? null}
            onRetry={() => {
              if (notesFor === null) return;
              setNotice(null);
              void finish(notesFor.meetingId, notesFor.folder);
            }}
          />
          <Transcript lines={lines} recording={running} lost={lost} />
        </div>
      </main>
      </FirstDrawContext.Provider>
    </>
  );
}

// Says which calendar meeting started this recording, when one did.
function CalendarOrigin({ name }: { name: string }) {
  const origin = calendarRecording();
  if (origin === null || origin.title !== name) return null;
  return (
    <p class="calendar-origin">
      {origin.automatic ? "Started by your calendar when the meeting began" : "Started from your calendar"}
    </p>
  );
}
