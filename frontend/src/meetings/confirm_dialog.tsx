// A modal question with a confirming and a cancelling button. The browser's own dialog keeps the
// focus inside while it is open, closes on Escape and returns the focus where it was.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

export function ConfirmDialog(props: {
  title: string;
  confirm: string;
  busy: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  children: ComponentChildren;
}) {
  const { title, confirm, busy, onConfirm, onCancel, children } = props;
  const dialog = useRef<HTMLDialogElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const d = dialog.current;
    if (!d) return;
    // The control that opened the dialog, given the focus back when it closes: a dialog taken out
    // of the page would leave it on the body, and the place in a long list lost.
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    d.showModal();
    // The harmless answer has the focus first.
    cancelButton.current?.focus();
    return () => {
      d.close();
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  return (
    <dialog
      ref={dialog}
      class="confirm"
      aria-labelledby="confirm-title"
      onCancel={(e) => {
        e.preventDefault();
        if (!busy) onCancel();
      }}
    >
      <h2 id="confirm-title">{title}</h2>
      <div class="confirm-text">{children}</div>
      <div class="controls">
        <button type="button" class="danger" onClick={onConfirm} disabled={busy}>
          {confirm}
        </button>
        <button type="button" ref={cancelButton} onClick={onCancel} disabled={busy}>
          Cancel
        </button>
      </div>
    </dialog>
  );
}
