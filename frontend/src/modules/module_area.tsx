// The area of a page that an embedded module's own view lies over. It tells the back end where it
// is on the page (in CSS pixels) when it appears, keeps that place as the layout changes, hides
// the modules while a dialog is open and when the page is left, and shows the back end's answer
// when the module cannot open.
import { useEffect, useRef, useState } from "preact/hooks";
import { bridgeHeaders, invoke, messageOf } from "../bridge/client";
import type { ModuleBounds, ModuleId } from "../bridge/module_commands";
import "../bridge/module_commands";

function measure(element: HTMLElement): ModuleBounds {
  const r = element.getBoundingClientRect();
  return { x: r.left, y: r.top, width: r.width, height: r.height, viewportHeight: window.innerHeight };
}

// A request that outlives the page: the next page must not find a module lying over it.
function hideModulesOnLeave(): void {
  void fetch("/invoke/vantiro_module_hide_all", {
    method: "POST",
    headers: { ...bridgeHeaders(), "Content-Type": "application/json" },
    body: "{}",
    cache: "no-store",
    keepalive: true,
  }).catch(() => {
    // the page is gone; nothing can be told
  });
}

// A link to another page of the program waits (briefly) for the modules to be hidden before it
// leaves, so that none lies over the next page; leaving any other way hides them on the way out.
function hideBeforeLeaving(event: MouseEvent): void {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = (event.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
  if (!link || (link.target && link.target !== "_self") || link.hasAttribute("download")) return;
  const to = new URL(link.href, window.location.href);
  if (to.origin !== window.location.origin || to.pathname === window.location.pathname) return;
  event.preventDefault();
  const leave = () => window.location.assign(to.href);
  const hidden = invoke("vantiro_module_hide_all").catch(() => {});
  void Promise.race([hidden, new Promise((done) => setTimeout(done, 500))]).then(leave);
}

const dialogOpen = () => document.querySelector("dialog[open]") !== null;

// The module pages follow the interface's theme.
export function useModuleTheme(): void {
  useEffect(() => {
    const dark = window.matchMedia("(prefers-color-scheme: dark)");
    const tell = () => void invoke("vantiro_module_set_theme", { dark: dark.matches }).catch(() => {});
    tell();
    dark.addEventListener("change", tell);
    return () => dark.removeEventListener("change", tell);
  }, []);
}

// What the back end said, in the words the area shows.
function problemWords(text: string, name: string): { title: string; detail: string } {
  if (text.startsWith("unavailable: ")) return { title: "Not part of your workspace", detail: text.slice("unavailable: ".length) };
  // A run without a display (headless, or this page opened in another browser).
  if (text === "Embedded pages need a display") return { title: name + " needs the vantiro log window", detail: text };
  return { title: name + " cannot open here", detail: text };
}

export function ModuleArea({ module, name, opening }: { module: ModuleId; name: string; opening: string }) {
  const area = useRef<HTMLDivElement>(null);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    const element = area.current;
    if (!element) return;
    let gone = false;
    let shown = false;
    let hiddenForDialog = false;
    let last = "";
    const show = () => {
      const bounds = measure(element);
      last = JSON.stringify(bounds);
      invoke("vantiro_module_show", { module, bounds }).then(
        () => !gone && setProblem(null),
        (error) => !gone && setProblem(messageOf(error)),
      );
    };
    const update = () => {
      if (gone) return;
      if (dialogOpen()) {
        if (!hiddenForDialog) {
          hiddenForDialog = true;
          void invoke("vantiro_module_hide_all").catch(() => {});
        }
        return;
      }
      if (!shown || hiddenForDialog) {
        shown = true;
        hiddenForDialog = false;
        show();
        return;
      }
      const bounds = measure(element);
      const text = JSON.stringify(bounds);
      if (text === last) return;
      last = text;
      void invoke("vantiro_module_set_bounds", { module, bounds }).catch(() => {});
    };
    // The first observation comes once the area is laid out.
    const resized = new ResizeObserver(update);
    resized.observe(element);
    resized.observe(document.body);
    const changed = new MutationObserver(update);
    changed.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["open"] });
    window.addEventListener("resize", update);
    window.addEventListener("pagehide", hideModulesOnLeave);
    document.addEventListener("click", hideBeforeLeaving);
    return () => {
      document.removeEventListener("click", hideBeforeLeaving);
      gone = true;
      resized.disconnect();
      changed.disconnect();
      window.removeEventListener("resize", update);
      window.removeEventListener("pagehide", hideModulesOnLeave);
      void invoke("vantiro_module_hide_all").catch(() => {});
    };
  }, [module]);

  const words = problem === null ? null : problemWords(problem, name);
  return (
    <div class="module-area" ref={area} role="region" aria-label={name} aria-busy={problem === null}>
      {words === null ? (
        <div class="module-waiting" role="status">
          <p>{opening}</p>
          <div class="progress" aria-hidden="true" />
        </div>
      ) : (
        <div class="module-problem" role="alert">
          <h2>{words.title}</h2>
          <p>{words.detail}</p>
        </div>
      )}
    </div>
  );
}
