// Reads which commands the program binds and which events it sends, and which of them the
// interface's code really calls (invoke) or listens to (events.on). Names that only stand in the
// bridge's type tables, in comments or in other texts do not count. A call or emit whose name the
// reader cannot tell is reported, so that nothing slips past unseen.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";

function files(dir, pattern) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...files(path, pattern));
    else if (pattern.test(name)) out.push(path);
  }
  return out;
}

// The text with its comments blanked out (line breaks kept); strings, C++ raw strings included,
// are kept as they are.
export function stripComments(text) {
  let out = "";
  let i = 0;
  let quote = null;
  while (i < text.length) {
    const c = text[i];
    const n = text[i + 1];
    if (quote) {
      out += c;
      if (c === "\\") {
        out += n ?? "";
        i += 2;
        continue;
      }
      if (c === quote) quote = null;
      i++;
      continue;
    }
    if (c === "/" && n === "/") {
      while (i < text.length && text[i] !== "\n") i++;
      continue;
    }
    if (c === "/" && n === "*") {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      out += text.slice(i, stop).replace(/[^\n]/g, " ");
      i = stop;
      continue;
    }
    if (c === "R" && n === '"' && !/\w/.test(text[i - 1] ?? "")) {
      const open = text.indexOf("(", i);
      const delimiter = text.slice(i + 2, open);
      const end = text.indexOf(")" + delimiter + '"', open);
      const stop = end < 0 ? text.length : end + delimiter.length + 2;
      out += text.slice(i, stop);
      i = stop;
      continue;
    }
    if (c === '"' || c === "'" || c === "`") quote = c;
    out += c;
    i++;
  }
  return out;
}

// The top-level arguments of the call whose "(" is at `open`, as texts; and where the call ends.
function callArgs(text, open) {
  const parts = [];
  let depth = 0;
  let start = open + 1;
  let quote = null;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === "\\") i++;
      else if (c === quote) quote = null;
      continue;
    }
    if (c === '"' || c === "'" || c === "`") quote = c;
    else if ("({[".includes(c)) depth++;
    else if (")}]".includes(c)) {
      depth--;
      if (depth === 0) {
        const last = text.slice(start, i).trim();
        if (last || parts.length) parts.push(last);
        return { parts, end: i };
      }
    } else if (c === "," && depth === 1) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  return { parts, end: text.length };
}

const EVENT = /"([a-z][a-z0-9]*(?:-[a-z0-9]+)+)"/g;
const literalEvents = (text) => [...text.matchAll(EVENT)].map((m) => m[1]);
const lineOf = (text, at) => text.slice(0, at).split("\n").length;

// The body of the function `name` (its first definition among `sources`), or "".
function functionBody(sources, name) {
  for (const { text } of sources) {
    for (const m of text.matchAll(new RegExp(`\\b${name}\\s*\\(`, "g"))) {
      const { end } = callArgs(text, m.index + m[0].length - 1);
      const rest = text.slice(end + 1);
      const brace = rest.search(/\S/);
      if (rest[brace] !== "{" && !/^(?:const\s*)?(?:->[^{;]+)?\{/.test(rest.slice(brace))) continue;
      const open = end + 1 + rest.indexOf("{");
      return text.slice(open, callArgs(text, open).end + 1);
    }
  }
  return "";
}

// Event names the back end sends: the event argument of every call of the bus (App::emit and its
// kin) and of every forwarder, a function value taking the event's name that hands it to the bus.
export function emittedEvents(root) {
  const sources = files(join(root, "src"), /\.(cpp|hpp)$/)
    .map((f) => ({ file: relative(root, f), text: stripComments(readFileSync(f, "utf8")) }))
    // The logger's emit writes log records, not events.
    .filter(({ file }) => !file.endsWith(join("support", "log.hpp")));
  const constants = new Map();
  for (const { text } of sources)
    for (const m of text.matchAll(/constexpr[^=;]*\b(k\w+)\s*(?:\[\])?\s*=\s*"([a-z][a-z0-9]*(?:-[a-z0-9]+)+)"/g))
      constants.set(m[1], m[2]);

  const callees = new Set(["emit", "emit_ordered", "emit_to", "emit_ordered_to", "emit_", "emit_all"]);
  // Forwarders stored under another name (services.send_to_main = [..](std::string_view event, ..)
  // { app.emit..(event, ..) }).
  for (const { text } of sources)
    for (const m of text.matchAll(/\b(\w+)\s*=\s*\[[^\]]*\]\s*\(\s*std::string_view\s+(\w+)\s*,/g)) {
      const body = text.slice(m.index + m[0].length, m.index + m[0].length + 400);
      if (new RegExp(`\\bemit\\w*\\(\\s*(?:"[^"]*"\\s*,\\s*)?${m[2]}\\b`).test(body)) callees.add(m[1]);
    }

  const names = new Set();
  const unreadable = [];
  const pattern = new RegExp(`\\b(${[...callees].join("|")})\\s*\\(`, "g");
  for (const { file, text } of sources) {
    for (const m of text.matchAll(pattern)) {
      const { parts } = callArgs(text, m.index + m[0].length - 1);
      const event = m[1].endsWith("_to") ? parts[1] : parts[0];
      if (event === undefined || event === "") continue;
      const at = `${file}:${lineOf(text, m.index)}`;
      const literal = event.match(/^"([a-z][a-z0-9]*(?:-[a-z0-9]+)+)"$/);
      let found = literal ? [literal[1]] : [];
      if (found.length === 0 && constants.has(event)) found = [constants.get(event)];
      const before = text.slice(Math.max(0, m.index - 400), m.index);
      // A declaration or definition (a type before the name), or a stored emitter initialised in a
      // constructor's member list.
      if (found.length === 0 && /^[\w:<>]+[\s&*]+\w+$/.test(event)) continue;
      if (found.length === 0 && /\)\s*:[^{;]*$/.test(before) && /^(?:std::move\()?\w+\)?$/.test(event)) continue;
      if (found.length === 0 && /^\w+$/.test(event)) {
        // A forwarder's own parameter: its callers name the events.
        if (new RegExp(`(?:std::string_view|std::string&|const char\\*)\\s+${event}\\b`).test(before)) continue;
        // An emitter made by a function: the events are in that function.
        const made = text.match(new RegExp(`\\b${m[1]}\\s*=\\s*(\\w+)\\(`));
        if (made) found = literalEvents(functionBody(sources, made[1]));
        if (found.length === 0 && /^k\w+$/.test(event)) unreadable.push(`${at}: ${m[1]}(${event}) names an unknown constant`);
      }
      // A field of a table (c.event): the events are the table's entries in this file.
      if (found.length === 0 && /^\w+\.event$/.test(event))
        found = text
          .split("\n")
          .filter((l) => !/\blog::|\bfail\(/.test(l))
          .flatMap(literalEvents);
      if (found.length === 0) {
        if (!unreadable.some((u) => u.startsWith(at))) unreadable.push(`${at}: ${m[1]}(${event}) sends a name that cannot be read`);
        continue;
      }
      for (const n of found) names.add(n);
    }
  }
  // Window labels travel on the same calls.
  for (const label of ["dictation-pill"]) names.delete(label);
  return { names: [...names], unreadable };
}

// The names of the fixed command table.
export function boundCommands(root) {
  const table = readFileSync(join(root, "src", "app", "command_table.cpp"), "utf8");
  return [...table.matchAll(/\{"([a-z0-9_:|]+)",\s*CommandKind::/g)].map((m) => m[1]);
}

// What the interface's code calls and listens to: invoke("name", ..) and .on("name", ..), with
// names handed in through a list (LIST.map((name) => events.on(name, ..)), for (const c of LIST))
// or a union type of a parameter (command: Opener) read from their definitions.
export function interfaceUse(root) {
  const sources = files(join(root, "frontend", "src"), /\.tsx?$/).map((f) => ({
    file: relative(root, f),
    text: stripComments(readFileSync(f, "utf8")),
  }));
  const all = sources.map((s) => s.text).join("\n");
  const quotedNames = (text) => [...text.matchAll(/["'`]([a-z][a-z0-9_:|-]*)["'`]/g)].map((m) => m[1]);
  const resolve = (text, id) => {
    const list = text.match(new RegExp(`\\b(\\w+)\\.(?:map|forEach)\\(\\s*\\(?\\s*${id}\\b`)) ??
      text.match(new RegExp(`for\\s*\\(\\s*const\\s+${id}\\s+of\\s+(\\w+)`));
    if (list) {
      const defined = all.match(new RegExp(`\\b(?:const|let)\\s+${list[1]}\\b[^=]*=\\s*\\[([^\\]]*)\\]`));
      if (defined) return quotedNames(defined[1]);
    }
    const typed = text.match(new RegExp(`\\b${id}\\s*:\\s*(\\w+)`));
    if (typed) {
      const type = all.match(new RegExp(`\\btype\\s+${typed[1]}\\s*=\\s*([^;]+);`));
      if (type) return quotedNames(type[1]);
    }
    const local = text.match(new RegExp(`\\b(?:const|let)\\s+${id}\\s*=\\s*([^;]+);`));
    return local ? quotedNames(local[1]) : [];
  };
  const calls = new Set();
  const listens = new Set();
  const unreadable = [];
  const kinds = [
    { set: calls, pattern: /\binvoke\s*(?:<[^>()]*>)?\(\s*/g, what: "invoke" },
    { set: listens, pattern: /\.on\(\s*/g, what: ".on" },
  ];
  for (const { file, text } of sources)
    for (const { set, pattern, what } of kinds)
      for (const m of text.matchAll(pattern)) {
        // The bridge client's own definition.
        if (/\bfunction\s+$/.test(text.slice(Math.max(0, m.index - 20), m.index))) continue;
        const rest = text.slice(m.index + m[0].length);
        const literal = rest.match(/^["'`]([a-z][a-z0-9_:|-]*)["'`]/);
        if (literal) {
          set.add(literal[1]);
          continue;
        }
        const id = rest.match(/^([A-Za-z_$][\w$]*)\s*[,)]/);
        const names = id ? resolve(text, id[1]) : [];
        if (names.length === 0) unreadable.push(`${file}:${lineOf(text, m.index)}: ${what}(${rest.slice(0, 30).split("\n")[0]}`);
        for (const n of names) set.add(n);
      }
  return { calls, listens, unreadable };
}

// The names that neither the interface uses nor a reason covers, the listed ones it has come to
// use, and the listed ones the program no longer has.
export function reach(names, used, listed) {
  const reasons = new Map();
  for (const [reason, list] of Object.entries(listed)) for (const name of list) reasons.set(name, reason);
  return {
    unreached: names.filter((n) => !used.has(n) && !reasons.has(n)),
    nowUsed: [...reasons.keys()].filter((n) => used.has(n)),
    gone: [...reasons.keys()].filter((n) => !names.includes(n)),
  };
}
