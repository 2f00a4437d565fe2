// The summary templates: each template's sections at a glance, a copy of any template to make one
// of your own, edited here, checked with the program's own rules and saved; your own can be deleted.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { TemplateInfo } from "../bridge/meetings_commands";
import type { FullTemplate, TemplateSection, TemplateText } from "../bridge/template_commands";
import "../bridge/meetings_commands";
import "../bridge/template_commands";

const FORMATS: [TemplateSection["format"], string][] = [
  ["paragraph", "A paragraph"],
  ["list", "A list"],
  ["string", "One line"],
];

interface Draft {
  // The id it is saved under: its own when editing one of yours, else made from the name.
  savedAs: string | null;
  name: string;
  description: string;
  sections: TemplateSection[];
  language_instruction: string | null;
  prompt: string | null;
}

// The id a new template is saved under: its name's letters, digits and underscores.
export function idFromName(name: string): string {
  return name.trim().toLowerCase().replace(/\s+/g, "_").replace(/[^\p{L}\p{N}_]/gu, "");
}

function textOf(d: Draft): string {
  const t: TemplateText = { name: d.name, description: d.description, sections: d.sections };
  if (d.language_instruction) t.language_instruction = d.language_instruction;
  if (d.prompt) t.prompt = d.prompt;
  return JSON.stringify(t);
}

// The check's texts name sections by their place from 0 and by their title; the editor calls them
// "Heading 1…" and their fields "Title" and "What to write".
export function templateProblemWords(problem: string, sections: TemplateSection[]): string {
  const untitled = /^Section (\d+) has empty title$/.exec(problem);
  if (untitled) return "Heading " + (Number(untitled[1]) + 1) + " needs a title.";
  const place = (title: string) => {
    const i = sections.findIndex((s) => s.title === title);
    return i >= 0 ? "Heading " + (i + 1) + " (\u201c" + title + "\u201d)" : "The heading \u201c" + title + "\u201d";
  };
  const unwritten = /^Section '(.*)' has empty instruction$/.exec(problem);
  if (unwritten) return place(unwritten[1]!) + " needs a text under \u201cWhat to write\u201d.";
  const format = /^Section '(.*)' has invalid format '.*'/.exec(problem);
  if (format) return place(format[1]!) + " needs a choice under \u201cWritten as\u201d.";
  if (problem === "Template must have at least one section or a prompt") return "A template needs at least one heading.";
  if (problem === "Template name cannot be empty") return "A template needs a name.";
  if (problem === "Template description cannot be empty") return "A template needs a description.";
  return problem;
}

export function TemplatesSection() {
  const [list, setList] = useState<TemplateInfo[] | null>(null);
  const [open, setOpen] = useState<FullTemplate | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      setList(await invoke("api_list_templates"));
    } catch (e) {
      setProblem("The templates could not be read: " + messageOf(e));
    }
  }, []);
  useEffect(() => void load(), [load]);

  const show = async (id: string) => {
    setProblem(null);
    setDone(null);
    setDraft(null);
    try {
      setOpen(await invoke("api_get_full_template", { templateId: id }));
    } catch (e) {
      setProblem("This template could not be read: " + messageOf(e));
    }
  };

  const edit = (t: FullTemplate, copy: boolean) => {
    setDone(null);
    setProblem(null);
    setDraft({
      savedAs: copy ? null : t.id,
      name: copy ? t.name + " (mine)" : t.name,
      description: t.description,
      sections: t.sections.map((s) => ({ ...s })),
      language_instruction: t.language_instruction,
      prompt: t.prompt,
    });
  };

  const change = (patch: Partial<Draft>) => {
    setDone(null);
    setDraft((d) => (d ? { ...d, ...patch } : d));
  };
  const changeSection = (i: number, patch: Partial<TemplateSection>) =>
    change({ sections: draft!.sections.map((s, j) => (j === i ? { ...s, ...patch } : s)) });

  const check = async (d: Draft): Promise<boolean> => {
    try {
      await invoke("api_validate_template", { templateJson: textOf(d) });
      setProblem(null);
      return true;
    } catch (e) {
      setProblem(templateProblemWords(messageOf(e), d.sections));
      return false;
    }
  };

  const save = async (d: Draft) => {
    setBusy(true);
    try {
      if (!(await check(d))) return;
      const answer = await invoke("api_save_custom_template", { templateId: d.savedAs ?? idFromName(d.name), templateJson: textOf(d) });
      setDraft(null);
      setDone("Saved \u201c" + d.name + "\u201d. It is offered for every meeting's summary.");
      await load();
      await show(answer.template_id);
      setDone("Saved \u201c" + d.name + "\u201d. It is offered for every meeting's summary.");
    } catch (e) {
      setProblem(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (t: FullTemplate) => {
    setBusy(true);
    try {
      await invoke("api_delete_custom_template", { templateId: t.id });
      setOpen(null);
      setDone("Deleted \u201c" + t.name + "\u201d.");
      await load();
    } catch (e) {
      setProblem(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card templates" aria-labelledby="templates-heading">
      <h2 id="templates-heading">Summary templates</h2>
      <p class="muted">A template sets the headings a summary has and what goes under each.</p>
      {list === null && problem === null && <p class="muted">Reading the templates…</p>}
      {list && (
        <ul class="template-list" aria-label="Templates">
          {list.map((t) => (
            <li key={t.id}>
              <button type="button" class="quiet" aria-pressed={open?.id === t.id} onClick={() => void show(t.id)}>
                {t.name}
              </button>
              {t.is_custom && <span class="tag">Yours</span>}
              <span class="muted">{t.description}</span>
            </li>
          ))}
        </ul>
      )}
      {problem && <p class="inline-error" role="alert">{problem}</p>}
      {done && <p class="saved" role="status">{done}</p>}
      {open && !draft && (
        <div class="template-view" aria-label={"Template " + open.name} role="region">
          <h3>{open.name}</h3>
          {open.sections.length > 0 ? (
            <ol class="template-sections">
              {open.sections.map((s) => (
                <li key={s.title}>
                  <strong>{s.title}</strong> <span class="muted">({FORMATS.find(([f]) => f === s.format)?.[1].toLowerCase() ?? s.format})</span>
                  <p>{s.instruction}</p>
                </li>
              ))}
            </ol>
          ) : (
            <p class="muted">This template gives the model a prompt of its own instead of headings.</p>
          )}
          <div class="controls">
            <button type="button" onClick={() => edit(open, true)}>Make a copy to edit</button>
            {open.is_custom && (
              <>
                <button type="button" onClick={() => edit(open, false)}>Edit</button>
                <button type="button" class="quiet danger" disabled={busy} onClick={() => void remove(open)}>Delete</button>
              </>
            )}
          </div>
        </div>
      )}
      {draft && (
        <form
          class="template-edit"
          aria-label="Edit template"
          onSubmit={(e) => {
            e.preventDefault();
            void save(draft);
          }}
        >
          <div class="field">
            <label for="template-name">Name</label>
            <input id="template-name" value={draft.name} onInput={(e) => change({ name: (e.currentTarget as HTMLInputElement).value })} />
          </div>
          <div class="field">
            <label for="template-description">Description</label>
            <input id="template-description" value={draft.description} onInput={(e) => change({ description: (e.currentTarget as HTMLInputElement).value })} />
          </div>
          {draft.sections.map((s, i) => (
            <fieldset key={i} class="template-section">
              <legend>{"Heading " + (i + 1)}</legend>
              <div class="field">
                <label for={"section-title-" + i}>Title</label>
                <input id={"section-title-" + i} value={s.title} onInput={(e) => changeSection(i, { title: (e.currentTarget as HTMLInputElement).value })} />
              </div>
              <div class="field">
                <label for={"section-instruction-" + i}>What to write</label>
                <textarea id={"section-instruction-" + i} rows={2} value={s.instruction}
                  onInput={(e) => changeSection(i, { instruction: (e.currentTarget as HTMLTextAreaElement).value })} />
              </div>
              <div class="field">
                <label for={"section-format-" + i}>Written as</label>
                <select id={"section-format-" + i} value={s.format}
                  onChange={(e) => changeSection(i, { format: (e.currentTarget as HTMLSelectElement).value as TemplateSection["format"] })}>
                  {FORMATS.map(([f, label]) => <option key={f} value={f}>{label}</option>)}
                </select>
              </div>
              <button type="button" class="quiet" onClick={() => change({ sections: draft.sections.filter((_, j) => j !== i) })}>
                {"Remove heading " + (i + 1)}
              </button>
            </fieldset>
          ))}
          <div class="controls">
            <button type="button" class="quiet" onClick={() => change({ sections: [...draft.sections, { title: "", instruction: "", format: "paragraph" }] })}>
              + Add a heading
            </button>
          </div>
          <div class="controls">
            <button type="submit" class="primary" disabled={busy}>Save template</button>
            <button type="button" disabled={busy} onClick={() => void check(draft).then((ok) => ok && setDone("The template is ready to save."))}>
              Check
            </button>
            <button type="button" class="quiet" onClick={() => setDraft(null)}>Cancel</button>
          </div>
        </form>
      )}
    </section>
  );
}
