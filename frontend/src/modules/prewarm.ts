// The start page loads the module pages in the background once the account is connected, so that
// the inbox, chat and calendar open at once later. Without a program window there is nothing to
// load them into; that answer, like a lost back end, only leaves them to load when first shown.
import { useEffect } from "preact/hooks";
import { invoke } from "../bridge/client";
import type { Connection } from "../bridge/event_stream";
import "../bridge/module_commands";
import "../bridge/vantiro_commands";

// Not before the page has shown what it read: a page left at once never asks.
const SETTLE_MS = 1000;

export function usePrewarmModules(enabled: boolean, connection: Connection): void {
  useEffect(() => {
    if (!enabled || (connection !== "connected" && connection !== "full")) return;
    const timer = setTimeout(() => {
      invoke("vantiro_is_connected")
        .then((signedIn) => (signedIn ? invoke("vantiro_modules_prewarm") : null))
        .catch(() => {
          // loaded when first shown instead
        });
    }, SETTLE_MS);
    return () => clearTimeout(timer);
  }, [enabled, connection]);
}
