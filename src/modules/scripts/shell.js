// Fits a page of the web application into the desktop: the dark style sheet, the title signals
// for readiness and refusal, and a bounded retry of Team Chat's own sign-in. The desktop fills in
// the theme, the module's base path and the web application's host before injecting it.
(() => {
  const dark = __DARK__;
  const modulePath = "__MODULE_PATH__";
  const appHost = __WEB_APP_HOST__;
  if (location.hostname !== appHost) return;

  const families = ["slate", "gray", "zinc", "neutral", "stone"];
  const escape = (name) => name.replace(/[:/.]/g, (c) => "\\" + c);
  const remap = (classes, guard, declaration, state = "") =>
    classes.map((c) => `.dark .${escape(c)}${state}:not([class*="${guard}"])`).join(",\n") +
    ` { ${declaration} !important; }`;
  const each = (make) => families.flatMap(make);

  const rootVars = {
    "--background": "220 12% 8%",
    "--foreground": "210 20% 98%",
    "--card": "220 11% 11%",
    "--card-foreground": "210 20% 98%",
    "--popover": "220 11% 11%",
    "--popover-foreground": "210 20% 98%",
    "--primary": "217.2 91.2% 59.8%",
    "--primary-foreground": "0 0% 100%",
    "--secondary": "220 9% 17%",
    "--secondary-foreground": "210 20% 98%",
    "--muted": "220 9% 17%",
    "--muted-foreground": "220 9% 65%",
    "--accent": "220 9% 20%",
    "--accent-foreground": "210 20% 98%",
    "--border": "220 9% 19%",
    "--border-strong": "220 9% 27%",
    "--input": "220 9% 22%",
    "--ring": "217.2 91.2% 59.8%",
  };
  const shades = { 700: "hsl(220 9% 22%)", 800: "hsl(220 11% 13%)", 900: "hsl(220 12% 9%)", 950: "hsl(220 12% 7%)" };
  const rootLines = ["color-scheme: dark;"];
  for (const [name, value] of Object.entries(rootVars)) rootLines.push(`${name}: ${value};`);
  for (const family of families) {
    for (const [shade, value] of Object.entries(shades)) rootLines.push(`--color-${family}-${shade}: ${value};`);
  }

  const css = [
    `:root.dark { ${rootLines.join(" ")} }`,
    `.dark body { background-color: hsl(var(--background)); color: hsl(var(--foreground)); }`,
    remap(["bg-white", ...each((f) => [`bg-${f}-50`])], "dark:bg-", "background-color: hsl(var(--card))"),
    remap(each((f) => [`bg-${f}-100`, `bg-${f}-200`]), "dark:bg-", "background-color: hsl(var(--muted))"),
    remap([...each((f) => [`hover:bg-${f}-50`, `hover:bg-${f}-100`]), "hover:bg-white"], "dark:hover:bg-",
          "background-color: hsl(var(--accent))", ":hover"),
    remap([...each((f) => [950, 900, 800, 700].map((s) => `text-${f}-${s}`)), "text-black"], "dark:text-",
          "color: hsl(var(--foreground))"),
    remap(each((f) => [600, 500, 400].map((s) => `text-${f}-${s}`)), "dark:text-",
          "color: hsl(var(--muted-foreground))"),
    remap(each((f) => [100, 200, 300].map((s) => `border-${f}-${s}`)), "dark:border-",
          "border-color: hsl(var(--border))"),
  ].join("\n");

  const insertStyle = () => {
    const root = document.documentElement;
    if (!root || document.getElementById("vantiro-desktop-shell")) return;
    const style = document.createElement("style");
    style.id = "vantiro-desktop-shell";
    style.textContent = css;
    (document.head || root).appendChild(style);
  };
  if (document.documentElement) insertStyle();
  document.addEventListener("DOMContentLoaded", insertStyle);

  if (modulePath === "/team-chat") {
    try {
      const counterKey = "vantiro-desktop-chat-relogin";
      const markerKey = "vantiro-teamchat-oidc-attempted";
      const count = Number(sessionStorage.getItem(counterKey) || 0);
      if (sessionStorage.getItem(markerKey) && count < 2) {
        sessionStorage.removeItem(markerKey);
        sessionStorage.setItem(counterKey, String(count + 1));
      }
    } catch (_) {
      // Storage may be refused; the page then signs in as it would anyway.
    }
  }

  const sent = new Set();
  const send = (name) => {
    const signal = "vantiro-desktop:" + name;
    const previous = document.title;
    document.title = signal;
    setTimeout(() => {
      if (document.title === signal) document.title = previous;
    }, 50);
  };
  const sendOnce = (name) => {
    if (sent.has(name)) return;
    sent.add(name);
    send(name);
  };

  const onDashboard = () => /^\/(dashboard|home)?\/?$/.test(location.pathname);
  const checkRoute = () => {
    if (onDashboard()) sendOnce("unavailable");
  };
  for (const name of ["pushState", "replaceState"]) {
    const original = history[name];
    history[name] = function (...args) {
      const result = original.apply(this, args);
      checkRoute();
      return result;
    };
  }
  window.addEventListener("popstate", checkRoute);

  let stableSince = 0;
  const timer = setInterval(() => {
    if (sent.has("ready") || sent.has("unavailable")) {
      clearInterval(timer);
      return;
    }
    const body = document.body;
    const rendered = !!body && body.getElementsByTagName("*").length > 150;
    if (!rendered || !location.pathname.startsWith(modulePath)) {
      stableSince = 0;
      return;
    }
    const now = Date.now();
    if (!stableSince) stableSince = now;
    else if (now - stableSince >= 400) sendOnce("ready");
  }, 100);

  let theme = dark;
  window.__vantiroSetTheme = (on) => {
    theme = !!on;
    const root = document.documentElement;
    if (root) root.classList.toggle("dark", theme);
  };
  window.__vantiroSetTheme(dark);
  if (!document.documentElement) {
    document.addEventListener("DOMContentLoaded", () => window.__vantiroSetTheme(theme));
  }
})();
