// A page drawn in one pass: its parts say while their first reads are on their way, and the page
// stays out of sight until none is left (or a short time has passed), so that nothing a person has
// begun to read moves when a later answer comes in. Each page makes its own `FirstDraw`.
import { createContext } from "preact";
import { useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

// Longest a page stays out of sight for its parts' reads.
const MOST_WAIT_MS = 1500;

export class FirstDraw {
  private waiting = new Set<object>();
  private settled = false;
  // The page's own first reads are in, and its parts have said what they wait for.
  private opened = false;

  constructor(private readonly onDrawn: () => void) {}

  hold(part: object): void {
    if (!this.settled) this.waiting.add(part);
  }

  release(part: object): void {
    if (!this.waiting.delete(part)) return;
    this.check();
  }

  // Called once the page's own reads are in and every part has had its say; from then on the
  // last part released draws the page.
  open(): void {
    this.opened = true;
    this.check();
  }

  private check(): void {
    if (this.settled || !this.opened || this.waiting.size > 0) return;
    this.settle();
  }

  settle(): void {
    if (this.settled) return;
    this.settled = true;
    this.waiting.clear();
    this.onDrawn();
  }
}

export const FirstDrawContext = createContext<FirstDraw | null>(null);

// The page's side: the `FirstDraw` to provide, and whether the page may be seen. `ready`: what the
// page itself reads first is in.
export function useFirstDraw(ready: boolean): { draw: FirstDraw; drawn: boolean } {
  const [drawn, setDrawn] = useState(false);
  const draw = useMemo(() => new FirstDraw(() => setDrawn(true)), []);
  useEffect(() => {
    const timer = setTimeout(() => draw.settle(), MOST_WAIT_MS);
    return () => clearTimeout(timer);
  }, [draw]);
  useEffect(() => {
    if (!ready) return;
    // After the parts drawn with the page have said what they wait for.
    const frame = requestAnimationFrame(() => draw.open());
    return () => cancelAnimationFrame(frame);
  }, [draw, ready]);
  return { draw, drawn };
}

// A part's side: the page waits for it until `ready`.
export function useFirstRead(ready: boolean): void {
  const draw = useContext(FirstDrawContext);
  const part = useRef({});
  useLayoutEffect(() => {
    if (!draw) return;
    if (ready) draw.release(part.current);
    else draw.hold(part.current);
  }, [draw, ready]);
  useEffect(() => () => draw?.release(part.current), [draw]);
}
