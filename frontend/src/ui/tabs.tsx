// A row of tabs over panels, as assistive technology knows them: the tab list is one stop of the
// Tab key, the arrow keys, Home and End move between the tabs and show the panel at once. A panel
// is built the first time it is shown and then kept (hidden), so what it holds survives a switch.
import type { ComponentChildren } from "preact";
import { useRef, useState } from "preact/hooks";

export interface TabDef {
  id: string;
  label: string;
  render: () => ComponentChildren;
}

export function Tabs(props: { label: string; tabs: TabDef[]; idPrefix: string }) {
  const { label, tabs, idPrefix } = props;
  const [current, setCurrent] = useState(tabs[0]?.id ?? "");
  const [opened, setOpened] = useState<Set<string>>(() => new Set([current]));
  const buttons = useRef<Record<string, HTMLButtonElement | null>>({});

  const choose = (id: string, focus: boolean) => {
    setCurrent(id);
    setOpened((o) => (o.has(id) ? o : new Set(o).add(id)));
    if (focus) buttons.current[id]?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const at = tabs.findIndex((t) => t.id === current);
    let next = -1;
    if (e.key === "ArrowRight") next = (at + 1) % tabs.length;
    else if (e.key === "ArrowLeft") next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    const tab = tabs[next];
    if (tab) choose(tab.id, true);
  };

  return (
    <div class="tabs">
      <div class="tab-list" role="tablist" aria-label={label} onKeyDown={onKeyDown}>
        {tabs.map((t) => (
          <button
            key={t.id}
            ref={(b) => {
              buttons.current[t.id] = b;
            }}
            type="button"
            role="tab"
            id={idPrefix + "-tab-" + t.id}
            aria-selected={t.id === current}
            aria-controls={idPrefix + "-panel-" + t.id}
            tabIndex={t.id === current ? 0 : -1}
            onClick={() => choose(t.id, false)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {tabs.map((t) => (
        <div
          key={t.id}
          class="tab-panel"
          role="tabpanel"
          id={idPrefix + "-panel-" + t.id}
          aria-labelledby={idPrefix + "-tab-" + t.id}
          hidden={t.id !== current}
        >
          {opened.has(t.id) && t.render()}
        </div>
      ))}
    </div>
  );
}
