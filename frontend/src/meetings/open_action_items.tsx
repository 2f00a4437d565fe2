// The open action items of every meeting in one place, grouped by meeting (newest first), each
// with its owner and due date, a box to mark it done and a link to its meeting. Shown above the
// meetings list with their count; past the first few they are folded, so the list stays in reach.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { ActionItemWithMeeting } from "../bridge/meetings_commands";
import "../bridge/meetings_commands";

interface Group {
  meetingId: string;
  title: string;
  items: ActionItemWithMeeting[];
}

// Items shown before "Show all".
const FOLDED = 5;

export function groupByMeeting(items: ActionItemWithMeeting[]): Group[] {
  const groups: Group[] = [];
  for (const item of items) {
    let group = groups.find((g) => g.meetingId === item.meetingId);
    if (!group) groups.push((group = { meetingId: item.meetingId, title: item.meetingTitle, items: [] }));
    group.items.push(item);
  }
  return groups;
}

// `refresh`: changes whenever the meetings shown may have changed (a delete, an import); null until
// the meetings are first read, which changes nothing the first read here has not seen.
export function OpenActionItems({ refresh }: { refresh: unknown }) {
  const [items, setItems] = useState<ActionItemWithMeeting[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<Set<string>>(new Set());
  const [unfolded, setUnfolded] = useState(false);

  const load = useCallback(async () => {
    try {
      setItems(await invoke("api_get_all_action_items", { includeDone: false }));
      setError(null);
    } catch (e) {
      setError("The action items could not be read: " + messageOf(e));
    }
  }, []);
  const beforeFirstList = useRef(refresh === null);
  useEffect(() => {
    if (beforeFirstList.current && refresh !== null) {
      beforeFirstList.current = false;
      return;
    }
    void load();
  }, [load, refresh]);

  const mark = async (item: ActionItemWithMeeting, status: "open" | "done") => {
    setDone((d) => {
      const next = new Set(d);
      if (status === "done") next.add(item.id);
      else next.delete(item.id);
      return next;
    });
    try {
      await invoke("api_update_action_item", { id: item.id, text: item.text, owner: item.owner, dueDate: item.dueDate, status });
    } catch (e) {
      setError("\u201c" + item.text + "\u201d was not changed: " + messageOf(e));
      setDone((d) => {
        const next = new Set(d);
        if (status === "done") next.delete(item.id);
        else next.add(item.id);
        return next;
      });
    }
  };

  const all = items ?? [];
  const open = all.filter((item) => !done.has(item.id)).length;
  const folds = all.length > FOLDED;
  const groups = groupByMeeting(folds && !unfolded ? all.slice(0, FOLDED) : all);
  // Nothing open: the page has nothing to say about action items.
  if (groups.length === 0 && error === null) return null;
  return (
    <section class="card open-action-items" aria-labelledby="open-items-heading">
      <h2 id="open-items-heading">
        Open action items <span class="item-count">{open.toLocaleString()}</span>
      </h2>
      {error && <p class="inline-error" role="alert">{error}</p>}
      <div id="open-items-list">
        {groups.map((g) => (
          <div class="item-group" key={g.meetingId}>
            <h3>
              <a href={"/meeting-details.html?id=" + encodeURIComponent(g.meetingId)}>{g.title}</a>
            </h3>
            <ul aria-label={"Open items of " + g.title}>
              {g.items.map((item) => {
                const isDone = done.has(item.id);
                return (
                  <li key={item.id} class={isDone ? "done" : undefined}>
                    <label>
                      <input type="checkbox" checked={isDone} onChange={() => void mark(item, isDone ? "open" : "done")} />
                      <span class="item-text">{item.text}</span>
                    </label>
                    {(item.owner || item.dueDate) && (
                      <span class="item-meta">
                        {[item.owner, item.dueDate ? "due " + item.dueDate : null].filter(Boolean).join(" · ")}
                      </span>
                    )}
                  </li>
                );
              })}
            </ul>
          </div>
        ))}
      </div>
      {folds && (
        <button type="button" class="fold-items" aria-expanded={unfolded} aria-controls="open-items-list" onClick={() => setUnfolded((u) => !u)}>
          {unfolded ? "Show fewer" : "Show all " + all.length.toLocaleString() + " items"}
        </button>
      )}
    </section>
  );
}
