// Which engine transcribes recordings and imports: Parakeet or Whisper on this computer, or a cloud
// transcription service kept as the custom endpoint. A service chosen by an earlier version only
// kept its key, which no recording used; the section says so and sets it up properly when asked.
// Each change is stored as it is made: typed fields once typing pauses, a key once its field is left.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { TranscriptProvider } from "../bridge/transcription_settings_commands";
import { useFirstRead } from "../ui/first_draw";
import { type Notice, NoticeBar } from "../ui/notice";
import { SaveMark, useAutosave } from "./autosave";
import { speechModelName } from "./speech_model_names";
import { type Engine } from "./speech_models";
import {
  addressProblem, type CheckOutcome, formOfStored, selectService, serviceReady, type ServiceForm, ServiceFields, serviceForm, type ServiceId,
  serviceName, serviceWhere, storeService,
} from "./transcription_service";

type Choice = "parakeet" | "localWhisper" | "service";

const CHOICES: Record<Choice, string> = {
  parakeet: "Parakeet (on this computer)",
  localWhisper: "Whisper (on this computer)",
  service: "A transcription service",
};

const DEFAULT_PARAKEET = "daduz-irarav-pro-int8";
const DEFAULT_WHISPER = "base";

// The key-only choices of earlier versions, and the service each becomes.
const KEY_ONLY: Partial<Record<TranscriptProvider, ServiceId>> = { openai: "openai", groq: "groq", deepgram: "deepgram" };

interface Form {
  choice: Choice;
  parakeetModel: string;
  whisperModel: string;
  service: ServiceForm;
}

interface Stored {
  service: ServiceForm | null;
  // What the section has to say about the stored choice before anything is saved.
  warning: string | null;
}

async function readStored(): Promise<{ form: Form; stored: Stored; unreadable: string | null }> {
  let unreadable: string | null = null;
  const [read, custom] = await Promise.all([
    // A choice that cannot be read is shown as the default, so that a valid one can be saved.
    invoke("api_get_transcript_config").catch((error: unknown) => {
      unreadable = messageOf(error);
      return null;
    }),
    invoke("api_get_custom_transcript_config"),
  ]);
  const provider = (read?.provider ?? "parakeet") as TranscriptProvider;
  const storedService = custom ? formOfStored(custom) : null;
  const form: Form = {
    choice: "parakeet",
    parakeetModel: provider === "parakeet" && read ? read.model : DEFAULT_PARAKEET,
    whisperModel: provider === "localWhisper" && read ? read.model : DEFAULT_WHISPER,
    service: storedService ?? serviceForm("openai"),
  };
  let warning: string | null = null;
  let kept = storedService;
  if (provider === "localWhisper") form.choice = "localWhisper";
  else if (provider === "customEndpoint") {
    form.choice = "service";
    if (!custom) warning = "No transcription service is set up yet: recordings cannot be transcribed until one is saved.";
  } else if (KEY_ONLY[provider] !== undefined) {
    const service = KEY_ONLY[provider]!;
    const key = await invoke("api_get_transcript_api_key", { provider });
    form.choice = "service";
    form.service = { ...serviceForm(service, key !== "" ? key : null), model: read?.model || serviceForm(service).model };
    kept = form.service;
    warning = "An earlier version kept " + serviceName(form.service) + " only as a key, which recordings did not use. " +
              "Set it up to transcribe with " + serviceName(form.service) + (key !== "" ? " using the kept key." : ".");
  } else if (provider === "elevenLabs") {
    form.choice = "service";
    warning = "ElevenLabs cannot transcribe recordings here: it speaks neither the OpenAI nor the Deepgram request style. " +
              "Choose another service or a model on this computer.";
  }
  return { form, stored: { service: kept, warning }, unreadable };
}


type ModelOption = { id: string; label: string };

function modelOptions(engine: Engine, ids: string[], current: string): ModelOption[] {
  const all = ids.includes(current) ? ids : [current, ...ids];
  return all.map((id) => ({ id, label: speechModelName(engine, id) }));
}

export function TranscriptionSection() {
  const [form, setForm] = useState<Form | null>(null);
  const [stored, setStored] = useState<Stored | null>(null);
  const [models, setModels] = useState<{ parakeet: string[]; whisper: string[] }>({ parakeet: [], whisper: [] });
  const [notice, setNotice] = useState<Notice | null>(null);
  useFirstRead(form !== null || notice !== null);

  const load = useCallback(async () => {
    const read = await readStored();
    setForm(read.form);
    setStored(read.stored);
    if (read.unreadable !== null) setNotice({ kind: "error", text: "The stored transcription choice cannot be read: " + read.unreadable });
  }, []);

  useEffect(() => {
    load().catch((error) =>
      setNotice({ kind: "error", text: "Could not read the transcription settings: " + messageOf(error) }),
    );
    // The lists only offer names; downloading is the model sections' work.
    Promise.all([invoke("parakeet_get_available_models"), invoke("whisper_get_available_models")]).then(
      ([parakeet, whisper]) => setModels({ parakeet: parakeet.map((m) => m.name), whisper: whisper.map((m) => m.name) }),
      () => setModels({ parakeet: [], whisper: [] }),
    );
  }, [load]);

  // The service's last check of its fields as they stand: a failed one is said beside the save mark.
  const [serviceCheck, setServiceCheck] = useState<CheckOutcome>(null);
  const saver = useAutosave(async (value: Form, latest) => {
    let name: string = CHOICES[value.choice];
    if (value.choice === "parakeet") {
      await invoke("api_save_transcript_config", { provider: "parakeet", model: value.parakeetModel });
    } else if (value.choice === "localWhisper") {
      await invoke("api_save_transcript_config", { provider: "localWhisper", model: value.whisperModel });
    } else {
      await storeService(value.service);
      await selectService(value.service);
      // A known service's name only at its own address; another address is named by its host.
      name = value.service.service === "other" ? serviceName(value.service) : serviceWhere(value.service);
    }
    // The form stays as the person left it; only a typed key moves into the kept one.
    let kept: ServiceForm | null = null;
    if (value.choice === "service") {
      const custom = await invoke("api_get_custom_transcript_config");
      kept = { ...value.service, key: "", storedKey: custom?.api_key ?? null, forgetKey: false };
    }
    if (latest()) {
      if (kept !== null) {
        const service = kept;
        setForm((f) => (f ? { ...f, service } : f));
        if (formRef.current) formRef.current = { ...formRef.current, service };
      }
      setStored((s) => ({ service: kept ?? s?.service ?? null, warning: null }));
      setNotice(null);
    }
    return "Saved: " + name;
  });

  const formRef = useRef(form);
  formRef.current = form;
  // A service waits for its address, and a known service for its key, before it is stored.
  const store = (next: Form, typed: boolean) => {
    if (next.choice === "service" && !serviceReady(next.service)) {
      saver.drop();
      return;
    }
    if (typed) saver.later(next);
    else saver.now(next);
  };
  const change = (patch: Partial<Form>, typed = false) => {
    if (!formRef.current) return;
    const next = { ...formRef.current, ...patch };
    formRef.current = next;
    setForm(next);
    store(next, typed);
  };
  // A typed key is stored once its field is left: a pause inside it would store half a key.
  const changeService = (service: ServiceForm) => {
    const before = formRef.current?.service;
    const typed = before !== undefined && before.service === service.service && before.protocol === service.protocol &&
                  before.forgetKey === service.forgetKey;
    if (typed && before.address === service.address && before.model === service.model) {
      if (!formRef.current) return;
      const next = { ...formRef.current, service };
      formRef.current = next;
      setForm(next);
      // What was waiting goes with the key when its field is left; a read-back meanwhile would
      // take the typed key away.
      saver.drop();
      return;
    }
    change({ service }, typed);
  };
  const leaveService = () => {
    const f = formRef.current;
    if (f && f.choice === "service" && f.service.key !== "") store(f, false);
    else void saver.flush();
  };

  return (
    <section class="card" aria-labelledby="transcription-heading">
      <h2 id="transcription-heading">Transcription</h2>
      <SaveMark state={saver.state} failing={form?.choice === "service" && serviceCheck?.ok === false
        ? "its connection check failed." : null} />
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Transcription notice" />
      {form === null || stored === null ? (
        <p class="muted">Reading the transcription settings{"\u2026"}</p>
      ) : (
        <form onSubmit={(e) => e.preventDefault()}>
          {stored.warning !== null && (
            <div class="warning" role="note" aria-label="About the stored choice">
              <p>{stored.warning}</p>
              {form.choice === "service" && stored.service !== null && (
                <button type="button" onClick={() => saver.now(form)}>{"Transcribe with " + serviceName(form.service)}</button>
              )}
            </div>
          )}
          <fieldset class="choices engine-choices">
            <legend>Transcription engine</legend>
            {(Object.keys(CHOICES) as Choice[]).map((c) => (
              <label key={c} class="choice">
                <input type="radio" name="transcription-provider" value={c} checked={form.choice === c}
                       onChange={() => change({ choice: c })} />
                <span>
                  <span>{CHOICES[c]}</span>
                  {c === "service" && (
                    <span class="muted">OpenAI, Groq, Deepgram or another service you have a key for. Audio is sent to the service.</span>
                  )}
                </span>
              </label>
            ))}
          </fieldset>

          {form.choice === "parakeet" && (
            <div class="field">
              <label for="transcription-parakeet-model">Parakeet model</label>
              <select id="transcription-parakeet-model" value={form.parakeetModel}
                      onChange={(e) => change({ parakeetModel: (e.currentTarget as HTMLSelectElement).value })}>
                {modelOptions("parakeet", models.parakeet, form.parakeetModel).map((m) => <option key={m.id} value={m.id}>{m.label}</option>)}
              </select>
            </div>
          )}

          {form.choice === "localWhisper" && (
            <div class="field">
              <label for="transcription-whisper-model">Whisper model</label>
              <select id="transcription-whisper-model" value={form.whisperModel}
                      onChange={(e) => change({ whisperModel: (e.currentTarget as HTMLSelectElement).value })}>
                {modelOptions("whisper", models.whisper, form.whisperModel).map((m) => <option key={m.id} value={m.id}>{m.label}</option>)}
              </select>
            </div>
          )}

          {form.choice === "service" && !serviceReady(form.service) && addressProblem(form.service.address) === null && (
            <p class="muted" role="note">
              {form.service.service === "other" ? "Enter the service\u2019s address to transcribe with it."
                : "Enter your " + serviceName(form.service) + " API key to transcribe with it."}
            </p>
          )}
          {form.choice === "service" && (
            <ServiceFields idPrefix="transcription" form={form.service} stored={stored.service} onCheck={setServiceCheck}
                           onChange={changeService} onLeave={leaveService} />
          )}

        </form>
      )}
    </section>
  );
}
