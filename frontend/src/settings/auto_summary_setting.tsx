// The switch that lets a stopped recording's summary be written by itself, with what it means
// for the chosen provider: nothing leaves this computer for a local model, a hosted one receives
// every meeting.
import { useEffect, useState } from "preact/hooks";
import { useFirstRead } from "../ui/first_draw";
import { invoke, messageOf } from "../bridge/client";
import { hostedProvider, readAutoSummary, saveAutoSummary } from "../meetings/auto_summary";
import "../bridge/meetings_commands";

interface Known {
  chosen: boolean | null;
  hosted: string | null;
  // A summary model is stored: without one nothing is written by itself, whatever was chosen.
  model: boolean;
}

// `stored`: the stored provider and model, re-read when they change.
export function AutoSummarySetting({ stored }: { stored: string }) {
  const [known, setKnown] = useState<Known | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useFirstRead(known !== null || error !== null);

  useEffect(() => {
    let gone = false;
    Promise.all([readAutoSummary(), invoke("api_get_model_config")])
      .then(async ([chosen, config]) => {
        const model = config !== null && config.provider !== "" && config.model !== "";
        const hosted = model ? await hostedProvider(config) : null;
        if (!gone) setKnown({ chosen, hosted, model });
      })
      .catch((e) => !gone && setError("Could not read whether summaries are written by themselves: " + messageOf(e)));
    return () => {
      gone = true;
    };
  }, [stored]);

  if (known === null) return error ? <p class="inline-error" role="alert">{error}</p> : null;
  const on = known.model && (known.chosen ?? known.hosted === null);
  const hint = !known.model
    ? "Off until a summary model is chosen above."
    : known.hosted === null
      ? "The summary model runs on this computer: nothing leaves it."
      : known.chosen === null
        ? "Off for now: the first recording you stop asks before anything is sent to " + known.hosted + "."
        : on
          ? "Each meeting\u2019s transcript and notes are sent to " + known.hosted + " when its recording stops."
          : "Summaries are written when you ask for them on the meeting\u2019s page.";

  const toggle = async (value: boolean) => {
    const was = known;
    setBusy(true);
    setError(null);
    setKnown({ ...known, chosen: value });
    try {
      await saveAutoSummary(value);
    } catch (e) {
      setKnown(was);
      setError("Could not change the setting: " + messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="field auto-summary">
      <label class="check">
        <input type="checkbox" checked={on} disabled={busy || !known.model} aria-describedby="auto-summary-hint"
               onChange={(e) => void toggle((e.currentTarget as HTMLInputElement).checked)} />
        Write the summary by itself when a recording stops
      </label>
      <p class="muted" id="auto-summary-hint">{hint}</p>
      {error && <p class="inline-error" role="alert">{error}</p>}
    </div>
  );
}
