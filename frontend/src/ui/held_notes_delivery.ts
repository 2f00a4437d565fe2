// Every page of the main window adds the notes held for recordings that are over to their stored
// meetings: when it loads or reconnects, and when a recording stops while it is open. The
// recorder page does so for its own stop as well; adding twice adds nothing twice.
import { useEffect, useRef } from "preact/hooks";
import type { Connection, EventStream } from "../bridge/event_stream";
import { deliverHeldNotes } from "../recording/held_notes";

export function useHeldNotesDelivery(enabled: boolean, connection: Connection, events: EventStream | undefined) {
  // One delivery at a time; asked for again meanwhile, it runs once more after.
  const busy = useRef(false);
  const again = useRef(false);

  useEffect(() => {
    if (!enabled || (connection !== "connected" && connection !== "full")) return;
    const deliver = async () => {
      if (busy.current) {
        again.current = true;
        return;
      }
      busy.current = true;
      try {
        do {
          again.current = false;
          try {
            await deliverHeldNotes();
          } catch {
            // the notes stay held; the next page load or stop tries again
          }
        } while (again.current);
      } finally {
        busy.current = false;
      }
    };
    void deliver();
    const off = events?.on("recording-stopped", () => void deliver());
    return () => off?.();
  }, [enabled, connection, events]);
}
