// The vantiro account: who is signed in, signing in through the web browser (or the app's own
// sign-in window when the page runs in the app's window), connecting with a pasted API key, and
// signing out. Errors are shown in the page's own words.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import { accountProblem, type VantiroStatus } from "../bridge/account_commands";
import "../bridge/account_commands";
import { inAppWindow } from "../ui/app_window";
import { type Notice, NoticeBar } from "../ui/notice";

type Waiting = "browser" | "window" | "key" | "signout" | null;


function initials(status: VantiroStatus): string {
  const source = (status.userName ?? status.userEmail ?? "?").trim();
  const words = source.split(/[\s@._-]+/).filter((w) => w !== "");
  return (words.slice(0, 2).map((w) => w[0]!.toUpperCase()).join("") || "?");
}

function SignedIn({ status, busy, onSignOut }: { status: VantiroStatus; busy: boolean; onSignOut: () => void }) {
  const name = status.userName ?? status.userEmail ?? "your vantiro account";
  return (
    <div class="account-who" role="group" aria-label="Signed-in account">
      <span class="account-avatar" aria-hidden="true">{initials(status)}</span>
      <div class="account-name">
        <strong>{name}</strong>
        {status.userEmail && status.userName && <span class="muted">{status.userEmail}</span>}
      </div>
      <button type="button" onClick={onSignOut} disabled={busy}>{busy ? "Signing out\u2026" : "Sign out"}</button>
    </div>
  );
}

function KeyForm({ busy, checking, onConnect }: { busy: boolean; checking: boolean; onConnect: (key: string) => Promise<boolean> }) {
  const [key, setKey] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    if (await onConnect(key.trim())) setKey("");
  };
  return (
    <form class="account-key" onSubmit={submit} aria-label="Connect with an API key">
      <label for="account-key">API key</label>
      <div class="account-key-row">
        <input id="account-key" type="password" autoComplete="off" spellcheck={false} value={key}
               placeholder="Paste your vantiro API key" aria-describedby="account-key-hint"
               onInput={(e) => setKey((e.currentTarget as HTMLInputElement).value)} />
        <button type="submit" disabled={busy || key.trim() === ""}>{checking ? "Checking\u2026" : "Connect"}</button>
      </div>
      <p class="hint" id="account-key-hint">
        A personal access token from your vantiro account. vantiro log checks it with vantiro and keeps it protected on this
        computer.
      </p>
    </form>
  );
}

// `onStatus` hears every account state the section learns, so a page can follow a sign-in.
// `known`: the account state the page has just read; the section then does not read it again.
export function AccountSection({ onStatus, known }: { onStatus?: (status: VantiroStatus) => void; known?: VantiroStatus | undefined } = {}) {
  const [status, setStatusOnly] = useState<VantiroStatus | null>(known ?? null);
  const setStatus = (next: VantiroStatus) => {
    setStatusOnly(next);
    onStatus?.(next);
  };
  const [waiting, setWaiting] = useState<Waiting>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const windowOffered = inAppWindow();

  useEffect(() => {
    if (known) return;
    invoke("vantiro_get_status").then(setStatus, (error) => {
      setStatus({ connected: false, userEmail: null, userName: null, error: null });
      setNotice({ kind: "error", text: "vantiro log could not read the account. " + accountProblem(messageOf(error)) });
    });
  }, []);

  const run = async (kind: Exclude<Waiting, null>, work: () => Promise<VantiroStatus>, done: (s: VantiroStatus) => string) => {
    setWaiting(kind);
    setNotice(null);
    try {
      const next = await work();
      setStatus(next);
      setNotice({ kind: "info", text: done(next) });
      return true;
    } catch (error) {
      setNotice({ kind: "error", text: accountProblem(messageOf(error)) });
      return false;
    } finally {
      setWaiting(null);
    }
  };
  const welcome = (s: VantiroStatus) => "Signed in" + (s.userName ? " as " + s.userName : s.userEmail ? " as " + s.userEmail : "") + ".";
  const signIn = (window: boolean) =>
    void run(window ? "window" : "browser", () => invoke("vantiro_sign_in", window ? { window: true } : {}), welcome);
  const connect = (apiKey: string) => run("key", () => invoke("vantiro_connect", { apiKey }), welcome);
  const signOut = () =>
    void run("signout", async () => {
      await invoke("vantiro_disconnect");
      return { connected: false, userEmail: null, userName: null, error: null };
    }, () => "Signed out of vantiro. The API key and the sign-in were removed from this computer.");

  const busy = waiting !== null;
  return (
    <section class="card account" aria-labelledby="account-heading" aria-busy={busy}>
      <h2 id="account-heading">vantiro account</h2>
      <p class="muted">
        With your vantiro account, vantiro log shows today's meetings from your calendar, can start notes when one begins,
        and sends transcripts to their appointments.
      </p>
      <NoticeBar notice={notice} onDismiss={() => setNotice(null)} label="Account notice" />
      {status === null ? (
        <p class="muted">Reading the account{"\u2026"}</p>
      ) : status.connected ? (
        <SignedIn status={status} busy={waiting === "signout"} onSignOut={signOut} />
      ) : (
        <>
          {waiting === "browser" || waiting === "window" ? (
            <div class="account-waiting" role="status" aria-label="Sign-in in progress">
              <p>
                <strong>{waiting === "browser" ? "Finish signing in in your web browser" : "Finish signing in in the vantiro window"}</strong>
              </p>
              <p class="muted">
                {waiting === "browser"
                  ? "A page of vantiro's login has opened in your browser. Once you have allowed vantiro log, come back here: this page updates by itself. Without an answer the sign-in stops after 5 minutes."
                  : "Sign in on the vantiro page that opened; the window closes by itself when you are done. Closing it cancels the sign-in."}
              </p>
              <div class="progress" aria-hidden="true" />
            </div>
          ) : (
            <div class="account-sign-in">
              <button type="button" class="primary" onClick={() => signIn(false)} disabled={busy}>Sign in with your browser</button>
              {windowOffered && (
                <button type="button" onClick={() => signIn(true)} disabled={busy}>Sign in here in a window</button>
              )}
            </div>
          )}
          <div class="account-or" aria-hidden="true"><span>or</span></div>
          <KeyForm busy={busy} checking={waiting === "key"} onConnect={connect} />
        </>
      )}
    </section>
  );
}
