// The settings page's views to choose from: a side list in a wide window, a menu that stays at the
// top in a narrow one. The view shown is marked.
import { useState } from "preact/hooks";
import { VIEWS } from "./settings_views";

export function SettingsNav({ current }: { current: string }) {
  const [open, setOpen] = useState(false);
  const label = VIEWS.find((v) => v.id === current)?.label ?? "";
  return (
    <nav class={"settings-nav" + (open ? " open" : "")} aria-label="Settings sections">
      <button type="button" class="settings-menu" aria-expanded={open} aria-controls="settings-view-list"
              onClick={() => setOpen((o) => !o)}>
        <span class="muted">Settings:</span> {label}
      </button>
      <ul id="settings-view-list">
        {VIEWS.map((v) => (
          <li key={v.id}>
            <a href={"#" + v.id} aria-current={current === v.id ? "location" : undefined} onClick={() => setOpen(false)}>
              {v.label}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}
