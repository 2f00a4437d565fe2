// The models an Ollama server holds: list them, pull one with its progress, delete one. The
// server's address is the summary model's, given by its section.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { OllamaModel } from "../bridge/settings_commands";
import { type Notice, NoticeBar } from "../ui/notice";
import { plainWords, Problem } from "../ui/problem";
import { ModelActions, ModelCard } from "./model_card";

// "5 January 2026" for the server's time stamp; a text that is no time stays as it is.
function day(stamp: string): string {
  const time = new Date(stamp);
  return Number.isNaN(time.getTime()) ? stamp : time.toLocaleDateString(undefined, { day: "numeric", month: "long", year: "numeric" });
}

// Why the server's models could not be listed.
export function OllamaProblem({ raw, label }: { raw: string; label: string }) {
  return <Problem raw={raw} label={label} lead={plainWords(raw) === null ? "Could not list the Ollama models:" : undefined} />;
}

// `endpoint`: null for this computer. `onChanged`: a model was pulled or deleted.
export function OllamaSection({ events, endpoint, onChanged }: {
  events: EventStream;
  endpoint: string | null;
  onChanged?: () => void;
}) {
  const [models, setModels] = useState<OllamaModel[] | null>(null);
  const [listing, setListing] = useState(false);
  const [pullName, setPullName] = useState("");
  const [pulls, setPulls] = useState<Record<string, number>>({});
  const [deleting, setDeleting] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  // Why the list could not be had; gone once a list comes.
  const [listProblem, setListProblem] = useState<string | null>(null);

  const target = endpoint;
  const targetRef = useRef(target);
  targetRef.current = target;

  // An answer for an address no longer in the field is dropped: a slow failure for the address
  // before must not empty the list the current one gave.
  const refresh = useCallback(async (address: string | null) => {
    setListing(true);
    try {
      const listed = await invoke("get_ollama_models", { endpoint: address });
      if (address !== targetRef.current) return;
      setModels(listed);
      setListProblem(null);
    } catch (error) {
      if (address !== targetRef.current) return;
      setModels([]);
      setListProblem(messageOf(error));
    } finally {
      if (address === targetRef.current) setListing(false);
    }
  }, []);

  const setPull = useCallback((name: string, progress: number | null) => {
    setPulls((all) => {
      const next = { ...all };
      if (progress === null) delete next[name];
      else next[name] = progress;
      return next;
    });
  }, []);

  // A pull's end is said by its events too, so that a page opened again while it ran hears it.
  const changed = useRef(onChanged);
  changed.current = onChanged;
  useEffect(() => {
    const offs = [
      events.on("ollama-model-download-progress", (p) => setPull(p.modelName, Math.min(100, p.progress))),
      events.on("ollama-model-download-complete", (p) => {
        setPull(p.modelName, null);
        setNotice({ kind: "info", text: "Ollama model " + p.modelName + " is downloaded." });
        void refresh(targetRef.current).then(() => changed.current?.());
      }),
      events.on("ollama-model-download-error", (p) => {
        setPull(p.modelName, null);
        setNotice({ kind: "error", text: "Ollama model " + p.modelName + " was not downloaded: " + p.error });
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [events, setPull, refresh]);

  // Listed again once the address has stayed a moment, not on every key typed into it.
  useEffect(() => {
    const timer = setTimeout(() => void refresh(target), 300);
    return () => clearTimeout(timer);
  }, [refresh, target]);

  const pull = async (e: Event) => {
    e.preventDefault();
    const name = pullName.trim();
    if (name === "") return;
    setNotice(null);
    setPull(name, 0);
    try {
      await invoke("pull_ollama_model", { modelName: name, endpoint: target });
      setPullName("");
      setNotice({ kind: "info", text: "Ollama model " + name + " is downloaded." });
    } catch (error) {
      setNotice({ kind: "error", text: "Ollama model " + name + " was not downloaded: " + messageOf(error) });
    } finally {
      setPull(name, null);
      await refresh(target);
      onChanged?.();
    }
  };

  const remove = async (name: string) => {
    setDeleting(name);
    try {
      await invoke("delete_ollama_model", { modelName: name, endpoint: target });
      setNotice({ kind: "info", text: "Ollama model " + name + " was deleted." });
    } catch (error) {
      setNotice({ kind: "error", text: "Ollama model " + name + " was not deleted: " + messageOf(error) });
    } finally {
      setDeleting(null);
      await refresh(target);
      onChanged?.();
    }
  };

  return (
    <section class="card" aria-labelledby="ollama-heading">
      <h2 id="ollama-heading">Ollama models</h2>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Ollama notice" />
      <div class="controls">
        <button type="button" disabled={listing} onClick={() => void refresh(target)}>
          {listing ? "Listing\u2026" : "Refresh the list"}
        </button>
      </div>
      {listProblem !== null && (
        <OllamaProblem raw={listProblem} label="Ollama list problem" />
      )}
      {models === null ? (
        <p class="muted" role="status">Asking the Ollama server{"\u2026"}</p>
      ) : (
        <ul class="models" aria-label="Ollama model list">
          {models.map((m) => (
            <ModelCard key={m.name} label={"Ollama model " + m.name} name={m.name}
                       badges={[{ text: "On the Ollama server", tone: "ok" }]} description=""
                       facts={m.modified !== "" ? [m.size, "changed " + day(m.modified)] : [m.size]}>
              <ModelActions name={m.name} actions={[]}
                            removal={{ question: "Delete " + m.name + " from the Ollama server?", onConfirm: () => void remove(m.name),
                                       disabled: deleting === m.name, deleting: deleting === m.name }} />
            </ModelCard>
          ))}
        </ul>
      )}
      <form onSubmit={pull}>
        <div class="field">
          <label for="ollama-pull">Model to download</label>
          <input id="ollama-pull" type="text" autocomplete="off" spellcheck={false} placeholder="for example llama3.2:3b"
                 value={pullName} onInput={(e) => setPullName((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <div class="controls">
          <button type="submit" class="primary" disabled={pullName.trim() === "" || pullName.trim() in pulls}>
            Download from Ollama
          </button>
        </div>
      </form>
      {Object.entries(pulls).map(([name, progress]) => (
        <div key={name} class="download">
          <progress max={100} value={progress} aria-label={"Download of " + name} aria-valuetext={progress + " %"} />
          <span class="download-words">{name}: {progress} %</span>
        </div>
      ))}
    </section>
  );
}
