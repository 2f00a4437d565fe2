// Turns the keys a person presses into a shortcut text in the form the dictation settings store:
// key names joined by "+" ("Ctrl+Shift+D", "F13"); a single modifier on its own keeps its side
// ("CmdRight"). `shortcutWords` shows a stored shortcut with the key names of this desktop.

type Modifier = "Cmd" | "Ctrl" | "Alt" | "Shift";
const MODIFIER_ORDER: Modifier[] = ["Cmd", "Ctrl", "Alt", "Shift"];

const MODIFIER_CODES: Record<string, Modifier> = {
  MetaLeft: "Cmd", MetaRight: "Cmd", OSLeft: "Cmd", OSRight: "Cmd",
  ControlLeft: "Ctrl", ControlRight: "Ctrl",
  AltLeft: "Alt", AltRight: "Alt",
  ShiftLeft: "Shift", ShiftRight: "Shift",
};

const NAMED_KEYS: Record<string, string> = {
  Space: "Space", Enter: "Enter", Tab: "Tab", Backspace: "Backspace", Delete: "Delete", Insert: "Insert",
  Home: "Home", End: "End", PageUp: "PageUp", PageDown: "PageDown", ArrowUp: "Up", ArrowDown: "Down",
  ArrowLeft: "Left", ArrowRight: "Right", Minus: "Minus", Equal: "Equal", Comma: "Comma", Period: "Period",
  Slash: "Slash", Semicolon: "Semicolon", Backquote: "Backquote",
};

// The name of a key that is not a modifier, or null for a key a shortcut cannot use.
export function mainKeyName(code: string): string | null {
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1]!;
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1]!;
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return code;
  return NAMED_KEYS[code] ?? null;
}

export function isModifierCode(code: string): boolean {
  return code in MODIFIER_CODES;
}

function sideName(code: string): string {
  const modifier = MODIFIER_CODES[code]!;
  return modifier + (code.endsWith("Right") ? "Right" : "Left");
}

export type CaptureStep =
  | { kind: "pending" }
  | { kind: "done"; shortcut: string }
  | { kind: "unusable"; key: string };

// Follows one capture: feed it every key going down and up; it answers "done" with the shortcut
// once a key with its modifiers is pressed, or when modifiers alone were held and all let go.
export class ShortcutCapture {
  private held = new Set<string>();
  private pressed: string[] = [];

  down(code: string, key: string): CaptureStep {
    if (isModifierCode(code)) {
      this.held.add(code);
      if (!this.pressed.includes(code)) this.pressed.push(code);
      return { kind: "pending" };
    }
    const name = mainKeyName(code);
    if (name === null) return { kind: "unusable", key: key.length === 1 ? key.toUpperCase() : key || code };
    const modifiers = MODIFIER_ORDER.filter((m) => [...this.held].some((c) => MODIFIER_CODES[c] === m));
    return { kind: "done", shortcut: [...modifiers, name].join("+") };
  }

  up(code: string): CaptureStep {
    if (!isModifierCode(code)) return { kind: "pending" };
    this.held.delete(code);
    if (this.held.size > 0 || this.pressed.length === 0) return { kind: "pending" };
    if (this.pressed.length === 1) return { kind: "done", shortcut: sideName(this.pressed[0]!) };
    const modifiers = MODIFIER_ORDER.filter((m) => this.pressed.some((c) => MODIFIER_CODES[c] === m));
    return { kind: "done", shortcut: modifiers.join("+") };
  }
}

// The desktop's names for the stored modifier names.
const DESKTOP_NAMES: Record<string, string> = { Cmd: "Super", Ctrl: "Ctrl", Alt: "Alt", Shift: "Shift" };

// "CmdRight" -> "Right Super", "Cmd+Shift+D" -> "Super+Shift+D", "CtrlLeft" -> "Left Ctrl".
export function shortcutWords(stored: string): string {
  return stored.trim().split("+").map((part) => {
    const sided = /^(Cmd|Ctrl|Alt|Shift)(Left|Right)$/.exec(part);
    if (sided) return sided[2] + " " + DESKTOP_NAMES[sided[1]!];
    return DESKTOP_NAMES[part] ?? (part === "Super" || part === "Meta" ? "Super" : part);
  }).join("+");
}
