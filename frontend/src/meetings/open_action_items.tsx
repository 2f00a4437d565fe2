// The open action items of every meeting in one place, grouped by meeting (newest first), each
// with its owner and due date, a box to mark it done and a link to its meeting. Shown above the
// meetings list with their count; past the first few they are folded, and unfolded they scroll in a
// bounded box of their own, so the list stays in reach.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { ActionItemWithMeeting } from "../bridge/meetings_commands";
import "../bridge/meetings_commands";
import { dueWords } from "./format";

interface Group {
  meetingId: string;
  title: string;
  items: ActionItemWithMeeting[];
}

// Items shown before "Show all".
const FOLDED = 5;

// The owner and the due date, the date in the reader's own form and "Overdue" once it has passed.
export function ItemMeta({ item, done, class: name = "item-meta" }: {
  item: { owner: string | null; dueDate: string | null; createdAt?: string };
  done: boolean;
  class?: string;
}) {
  const due = item.dueDate ? dueWords(item.dueDate, new Date(), item.createdAt) : null;
  if (!item.owner && !due) return null;
  const overdue = due !== null && due.overdue && !done;
  return (
    <span class={overdue ? name + " overdue" : name}>
      {[item.owner, due?.words].filter(Boolean).join(" \u00b7 ")}
      {overdue && <span class="badge warn">Overdue</span>}
    </span>
  );
}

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
// the meetings are first read, which changes nothing the first read here has not seen. `first`:
// the items read before the page was first drawn, so that they are drawn with the list in one pass
// (undefined: read them here).
export function OpenActionItems({ refresh, first }: { refresh: unknown; first?: ActionItemWithMeeting[] | null | undefined }) {
  const [items, setItems] = useState<ActionItemWithMeeting[] | null>(first ?? null);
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
  const readAhead = useRef(first !== undefined && first !== null);
  useEffect(() => {
    if (readAhead.current) {
      readAhead.current = false;
      if (refresh === null) return;
    }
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

  // The overdue ones first, each part in the order read; a tick moves nothing.
  const late = (item: ActionItemWithMeeting) => item.dueDate !== null && dueWords(item.dueDate, new Date(), item.createdAt).overdue;
  const read = items ?? [];
  const all = [...read.filter(late), ...read.filter((item) => !late(item))];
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
      <div id="open-items-list" class={unfolded ? "unfolded" : undefined} tabIndex={unfolded ? 0 : undefined}
           role={unfolded ? "region" : undefined} aria-label={unfolded ? "All open action items" : undefined}>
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
                    <ItemMeta item={item} done={isDone} />
                  </li>
                );
              })}
            </ul>
          </div>
        ))}
      </div>
      {folds && (
        <button type="button" class="fold-items" aria-expanded={unfolded} aria-controls="open-items-list" onClick={() => setUnfolded((u) => !u)}>
          {unfolded ? "Show fewer" : "Show all " + open.toLocaleString() + (open === 1 ? " item" : " items")}
        </button>
      )}
    </section>
  );
}
