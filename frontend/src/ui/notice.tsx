// A message the page shows until it is dismissed. Both live regions are always present, so that
// assistive technology announces what appears in them: an error at once, a note politely.
import { Details } from "./problem";

// `details`: the program's own text behind a plain `text`, folded away.
export interface Notice {
  kind: "error" | "info";
  text: string;
  details?: string;
}

function Message({ notice, onDismiss }: { notice: Notice; onDismiss: () => void }) {
  return (
    <div class={"notice " + notice.kind}>
      <span>
        {notice.text}
        {notice.details !== undefined && <Details raw={notice.details} />}
      </span>
      <button type="button" class="quiet" onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}

// `label` names the polite region, for a page with one bar per section.
export function NoticeBar({ notice, onDismiss, label = "Notice" }: { notice: Notice | null; onDismiss: () => void; label?: string }) {
  return (
    <>
      <div class="notices" role="alert">
        {notice?.kind === "error" && <Message notice={notice} onDismiss={onDismiss} />}
      </div>
      <div class="notices" role="status" aria-label={label}>
        {notice?.kind === "info" && <Message notice={notice} onDismiss={onDismiss} />}
      </div>
    </>
  );
}
