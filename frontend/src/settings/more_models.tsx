// The full catalogue of a kind of model, behind "More models": the section itself offers the one
// choice, the catalogue is where models are downloaded and deleted.
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

// `open`: whether it opens at first; after that it stays as the person leaves it.
export function MoreModels({ children, open = false }: { children: ComponentChildren; open?: boolean }) {
  const [first] = useState(open);
  return (
    <details class="more-models" open={first}>
      <summary>More models</summary>
      <div class="more-models-body">{children}</div>
    </details>
  );
}
