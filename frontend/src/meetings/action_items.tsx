// The meeting's action items: ticked off, edited, added by hand or found by the chosen model. The
// list is read again whenever the back end says the meeting's items changed (a finished summary
// replaces the ones the model found).
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import type { ActionItem } from "../bridge/meetings_commands";
import { chosenModelAndLanguage } from "./model_choice";
import { isCancelled, ModelProblem } from "./model_problem";
import { ItemMeta } from "./open_action_items";
import { useFirstRead } from "../ui/first_draw";

function optional(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

function ItemEditor(props: { item: ActionItem; busy: boolean; onSave: (item: ActionItem) => void; onCancel: () => void }) {
  const { item, busy, onSave, onCancel } = props;
  const [text, setText] = useState(item.text);
  const [owner, setOwner] = useState(item.owner ?? "");
  const [due, setDue] = useState(item.dueDate ?? "");
  const id = "edit-" + item.id;
  return (
    <form
      class="item-edit"
      aria-label={"Edit action item: " + item.text}
      onSubmit={(e) => {
        e.preventDefault();
        onSave({ ...item, text: text.trim(), owner: optional(owner), dueDate: optional(due) });
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") onCancel();
      }}
    >
      <div class="field">
        <label for={id + "-text"}>What is to be done</label>
        <input id={id + "-text"} type="text" value={text} disabled={busy} onInput={(e) => setText(e.currentTarget.value)} />
      </div>
      <div class="pickers">
        <div class="field">
          <label for={id + "-owner"}>Owner</label>
          <input id={id + "-owner"} type="text" value={owner} disabled={busy} onInput={(e) => setOwner(e.currentTarget.value)} />
        </div>
        <div class="field">
          <label for={id + "-due"}>Due</label>
          <input id={id + "-due"} type="text" value={due} disabled={busy} onInput={(e) => setDue(e.currentTarget.value)} />
        </div>
      </div>
      <div class="controls">
        <button type="submit" class="primary" disabled={busy || text.trim() === ""}>
          Save action item
        </button>
        <button type="button" onClick={onCancel} disabled={busy}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function ItemRow(props: {
  item: ActionItem;
  busy: boolean;
  onToggle: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { item, busy } = props;
  const id = "item-" + item.id;
  return (
    <>
      <input id={id} type="checkbox" checked={item.status === "done"} disabled={busy} onChange={props.onToggle} />
      <label for={id} class={item.status === "done" ? "done" : ""}>
        {item.text}
      </label>
      <ItemMeta item={item} done={item.status === "done"} class="facts" />
      <div class="row-actions">
        <button type="button" class="quiet" aria-label={"Edit action item: " + item.text} onClick={props.onEdit} disabled={busy}>
          Edit
        </button>
        <button type="button" class="quiet danger" aria-label={"Delete action item: " + item.text} onClick={props.onDelete} disabled={busy}>
          Delete
        </button>
      </div>
    </>
  );
}

export function ActionItems({ meetingId, events }: { meetingId: string; events: EventStream }) {
  const [items, setItems] = useState<ActionItem[] | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [finding, setFinding] = useState(false);
  const [added, setAdded] = useState("");
  const [addedOwner, setAddedOwner] = useState("");
  const [addedDue, setAddedDue] = useState("");
  // The field for a new item shows once "+ Add" is pressed.
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [findError, setFindError] = useState<string | null>(null);  // the model's, told in plain words
  useFirstRead(items !== null);

  const load = useCallback(async () => {
    try {
      setItems(await invoke("api_get_action_items", { meetingId }));
    } catch (e) {
      setItems((list) => list ?? []);
      setError("Could not read the action items: " + messageOf(e));
    }
  }, [meetingId]);

  useEffect(() => {
    void load();
    return events.on("action-items-updated", (p) => {
      if (p.meetingId === meetingId) void load();
    });
  }, [events, load, meetingId]);

  // Runs one change; the list is read again afterwards, so it shows what is stored.
  const change = async (what: string, run: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await run();
      return true;
    } catch (e) {
      setError(what + " " + messageOf(e));
      return false;
    } finally {
      setBusy(false);
      await load();
    }
  };

  // Shown changed at once; the list read afterwards tells whether it stuck.
  const update = (item: ActionItem) => {
    setItems((list) => list?.map((i) => (i.id === item.id ? item : i)) ?? null);
    return change("Could not change the action item:", async () => {
      const found = await invoke("api_update_action_item", {
        id: item.id, text: item.text, owner: item.owner, dueDate: item.dueDate, status: item.status,
      });
      if (!found) throw new Error("It was deleted meanwhile.");
    });
  };

  const find = async () => {
    setFinding(true);
    setError(null);
    setFindError(null);
    try {
      const choice = await chosenModelAndLanguage();
      setItems(await invoke("api_extract_action_items", { ...choice, meetingId }));
    } catch (e) {
      const raw = messageOf(e);
      if (!isCancelled(raw)) setFindError(raw);
    } finally {
      setFinding(false);
    }
  };

  const stopFinding = async () => {
    try {
      await invoke("api_cancel_meeting_task", { meetingId, task: "action-items" });
    } catch (e) {
      setError("Could not stop the search: " + messageOf(e));
    }
  };

  const open = items?.filter((i) => i.status === "open").length ?? 0;
  return (
    <section class="card" aria-labelledby="items-heading">
      <h2 id="items-heading">Action items</h2>
      <p class="muted" role="status" aria-label="Action item count">
        {items === null
          ? "Reading the action items\u2026"
          : finding
            ? "Looking for action items in the meeting\u2026"
            : items.length === 0
              ? "No action items."
              : open + " of " + items.length + " open."}
      </p>
      {error && (
        <p class="inline-error" role="alert">
          {error}
        </p>
      )}
      {findError && <ModelProblem lead="Could not find action items:" raw={findError} />}
      {items && items.length > 0 && (
        <ul class="items" aria-label="Action items">
          {items.map((item) => (
            <li key={item.id} class="item">
              {editing === item.id ? (
                <ItemEditor
                  item={item}
                  busy={busy}
                  onCancel={() => setEditing(null)}
                  onSave={(next) => {
                    void update(next).then((ok) => ok && setEditing(null));
                  }}
                />
              ) : (
                <ItemRow
                  item={item}
                  busy={busy}
                  onToggle={() => void update({ ...item, status: item.status === "done" ? "open" : "done" })}
                  onEdit={() => setEditing(item.id)}
                  onDelete={() => void change("Could not delete the action item:", () => invoke("api_delete_action_item", { id: item.id }))}
                />
              )}
            </li>
          ))}
        </ul>
      )}
      {adding ? (
        <form
          class="item-add"
          onSubmit={(e) => {
            e.preventDefault();
            const text = added.trim();
            if (text === "") return;
            void change("Could not add the action item:", () =>
              invoke("api_create_action_item", { meetingId, text, owner: optional(addedOwner), dueDate: optional(addedDue) }),
            ).then((ok) => {
              if (!ok) return;
              setAdded("");
              setAddedOwner("");
              setAddedDue("");
              setAdding(false);
            });
          }}
        >
          <div class="field">
            <label for="new-item">New action item</label>
            <input id="new-item" type="text" value={added} disabled={busy} autoFocus
                   onInput={(e) => setAdded(e.currentTarget.value)}
                   onKeyDown={(e) => { if (e.key === "Escape") { setAdded(""); setAdding(false); } }} />
          </div>
          <div class="pickers">
            <div class="field">
              <label for="new-item-owner">Owner</label>
              <input id="new-item-owner" type="text" value={addedOwner} disabled={busy} placeholder="Optional"
                     onInput={(e) => setAddedOwner(e.currentTarget.value)} />
            </div>
            <div class="field">
              <label for="new-item-due">Due</label>
              <input id="new-item-due" type="date" value={addedDue} disabled={busy}
                     onInput={(e) => setAddedDue(e.currentTarget.value)} />
            </div>
          </div>
          <div class="controls">
            <button type="submit" disabled={busy || added.trim() === ""}>Add action item</button>
            <button type="button" class="quiet" onClick={() => { setAdded(""); setAdding(false); }}>Cancel</button>
          </div>
        </form>
      ) : (
        <div class="controls item-tools">
          <button type="button" class="quiet" aria-label="Add an action item" onClick={() => setAdding(true)}>+ Add</button>
          <button type="button" class="quiet" onClick={() => void find()} disabled={busy || finding}>
            {finding ? "Finding\u2026" : "Find action items"}
          </button>
          {finding && (
            <button type="button" onClick={() => void stopFinding()}>
              Stop looking
            </button>
          )}
        </div>
      )}
    </section>
  );
}
