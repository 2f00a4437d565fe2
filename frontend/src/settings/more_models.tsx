// The full catalogue of a kind of model, behind "More models": the section itself offers the one
// choice, the catalogue is where models are downloaded and deleted.
import type { ComponentChildren } from "preact";

export function MoreModels({ children, open = false }: { children: ComponentChildren; open?: boolean }) {
  return (
    <details class="more-models" open={open}>
      <summary>More models</summary>
      <div class="more-models-body">{children}</div>
    </details>
  );
}
