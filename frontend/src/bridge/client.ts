// Calls back-end commands over the loopback bridge of this page's own origin.
import type { ArgsOf, CommandName, ResultOf } from "./commands";
import { bridgeToken } from "./token";

// The window this page belongs to, named by the page's <meta name="window-label">; "main" when it
// names none. Commands and events are addressed by it.
export const WINDOW_LABEL =
  (typeof document !== "undefined" && document.querySelector('meta[name="window-label"]')?.getAttribute("content")) ||
  "main";

// A failed call; `message` is written for the person using the page.
export class BridgeError extends Error {
  override name = "BridgeError";
  constructor(message: string, readonly status: number) {
    super(message);
  }
}

export function bridgeHeaders(): Record<string, string> {
  return { Authorization: "Bearer " + bridgeToken(), "X-Window-Label": WINDOW_LABEL };
}

// What a call still waiting is told when vantiro log quits under it.
export const PROGRAM_CLOSED = "vantiro log was closed before this could finish. Start it again to carry on.";

// What a refused or failed answer means in plain words. A 422 carries the command's own error
// text as a JSON string; 401 and 403 answer with a short plain text.
export function describeFailure(status: number, body: string): string {
  if (status === 401 || status === 403) {
    return "vantiro log refused this window's request. Close the window and open it again from vantiro log.";
  }
  let text = body;
  try {
    const parsed: unknown = JSON.parse(body);
    if (typeof parsed === "string") text = parsed;
  } catch {
    // not JSON: keep the text as it came
  }
  text = text.trim();
  if (status === 422 && text === "The program is closing") return PROGRAM_CLOSED;
  return text !== "" ? text : "vantiro log could not do this (error " + status + ").";
}

// Resolves with the command's JSON result; rejects with a BridgeError carrying its error text.
export async function invoke<C extends CommandName>(name: C, ...rest: ArgsOf<C> extends Record<string, never> ? [] : [ArgsOf<C>]): Promise<ResultOf<C>> {
  const args = rest[0] ?? {};
  let response: Response;
  try {
    response = await fetch("/invoke/" + encodeURIComponent(name), {
      method: "POST",
      headers: { ...bridgeHeaders(), "Content-Type": "application/json" },
      body: JSON.stringify(args),
      cache: "no-store",
    });
  } catch {
    throw new BridgeError("vantiro log is not reachable. Is it still running?", 0);
  }
  const text = await response.text();
  if (!response.ok) throw new BridgeError(describeFailure(response.status, text), response.status);
  return (text === "" ? null : JSON.parse(text)) as ResultOf<C>;
}

// The text to show for anything a call or handler threw.
export function messageOf(error: unknown): string {
  if (error instanceof Error && error.message !== "") return error.message;
  return typeof error === "string" && error !== "" ? error : "Something went wrong.";
}
