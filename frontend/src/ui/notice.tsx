// A message the page shows until it is dismissed. Both live regions are always present, so that
// assistive technology announces what appears in them: an error at once, a note politely.
export interface Notice {
  kind: "error" | "info";
  text: string;
}

function Message({ notice, onDismiss }: { notice: Notice; onDismiss: () => void }) {
  return (
    <p class={"notice " + notice.kind}>
      <span>{notice.text}</span>
      <button type="button" class="quiet" onClick={onDismiss}>
        Dismiss
      </button>
    </p>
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
