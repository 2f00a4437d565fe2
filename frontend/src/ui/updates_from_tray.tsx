// The tray's "Check for Updates": this program comes with the system's packages, so the page says
// where its updates come from instead of looking for them itself.
import { useEffect, useState } from "preact/hooks";
import { NoticeBar, type Notice } from "./notice";

const UPDATES_TEXT =
  "vantiro log is updated with your system's packages. Open your software updater, or run your package manager's upgrade, to get the newest version.";

export function UpdatesFromTray() {
  const [notice, setNotice] = useState<Notice | null>(null);
  useEffect(() => {
    const show = () => setNotice({ kind: "info", text: UPDATES_TEXT });
    window.addEventListener("check-updates-from-tray", show);
    return () => window.removeEventListener("check-updates-from-tray", show);
  }, []);
  if (!notice) return null;
  return <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Updates" />;
}
