// The vantiro account: who is signed in, signing in through the web browser (or the app's own
// sign-in window when the page runs in the app's window), connecting with a pasted API key, and
// signing out. Errors are shown in the page's own words.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import { accountProblem, type SignInWaiting, type VantiroStatus } from "../bridge/account_commands";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/account_commands";
import { formatTimeOfDay } from "../meetings/format";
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

// The moment a wait of `seconds` from `since` ends, written as the other pages write a time of day.
function clockAt(since: number, seconds: number): string {
  return formatTimeOfDay(new Date(since + seconds * 1000).toISOString());
}

// The browser sign-in while it waits: whether a browser was opened, the address to open by hand
// with its copy button, when it gives up, and Cancel.
function BrowserWaiting({ waiting, since, cancelling, onCancel }: {
  waiting: SignInWaiting | null;
  since: number;
  cancelling: boolean;
  onCancel: () => void;
}) {
  const [copied, setCopied] = useState<string | null>(null);
  const copy = async (address: string) => {
    try {
      await navigator.clipboard.writeText(address);
      setCopied("Copied.");
    } catch {
      setCopied("It could not be copied here: select the address and copy it yourself.");
    }
  };
  const opened = waiting?.browserOpened ?? true;
  return (
    <div class={"account-waiting" + (opened ? "" : " no-browser")} role="status" aria-label="Sign-in in progress">
      <p>
        <strong>{opened ? "Finish signing in in your web browser" : "No web browser could be opened"}</strong>
      </p>
      {waiting === null ? (
        <p class="muted">Preparing the sign-in{"\u2026"}</p>
      ) : (
        <>
          <p class="muted">
            {opened
              ? "A page of vantiro's login has opened in your browser. Once you have allowed vantiro log, come back here: this page updates by itself. If no page opened, open this address in a browser on this computer:"
              : "Open this address in a web browser on this computer to sign in. Once you have allowed vantiro log, come back here: this page updates by itself."}
          </p>
          <div class="account-address">
            <input type="text" readOnly value={waiting.address} aria-label="Sign-in address" spellcheck={false}
                   onFocus={(e) => (e.currentTarget as HTMLInputElement).select()} />
            <button type="button" onClick={() => void copy(waiting.address)}>Copy address</button>
          </div>
          {copied !== null && <p class="muted" role="status" aria-label="Copy state">{copied}</p>}
          <p class="muted">
            {"Without an answer the sign-in stops at " + clockAt(since, waiting.seconds) + "."}
          </p>
        </>
      )}
      <div class="controls">
        <button type="button" onClick={onCancel} disabled={cancelling}>{cancelling ? "Cancelling\u2026" : "Cancel sign-in"}</button>
      </div>
      <div class="progress" aria-hidden="true" />
    </div>
  );
}

// `onStatus` hears every account state the section learns, so a page can follow a sign-in.
// `known`: the account state the page has just read; the section then does not read it again.
// `events`: the program's events, which tell what the browser sign-in waits for.
export function AccountSection({ onStatus, known, events }: {
  onStatus?: (status: VantiroStatus) => void;
  known?: VantiroStatus | undefined;
  events?: EventStream | undefined;
} = {}) {
  const [status, setStatusOnly] = useState<VantiroStatus | null>(known ?? null);
  const setStatus = (next: VantiroStatus) => {
    setStatusOnly(next);
    onStatus?.(next);
  };
  const [waiting, setWaiting] = useState<Waiting>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const windowOffered = inAppWindow();
  const [waitingFor, setWaitingFor] = useState<{ waiting: SignInWaiting; since: number } | null>(null);
  const [cancelling, setCancelling] = useState(false);

  useEffect(() => events?.on("vantiro-sign-in-waiting", (w) => setWaitingFor({ waiting: w, since: Date.now() })), [events]);

  // The page gives up when it said it would, should the answer not come by then.
  useEffect(() => {
    if (waitingFor === null || waiting !== "browser") return;
    const timer = setTimeout(() => void invoke("vantiro_cancel_sign_in").catch(() => {}), waitingFor.waiting.seconds * 1000 + 5000);
    return () => clearTimeout(timer);
  }, [waitingFor, waiting]);

  const cancelSignIn = async () => {
    setCancelling(true);
    try {
      await invoke("vantiro_cancel_sign_in");
    } catch (error) {
      setNotice({ kind: "error", text: "The sign-in could not be cancelled: " + messageOf(error) });
    } finally {
      setCancelling(false);
    }
  };

  useEffect(() => {
    if (known) return;
    invoke("vantiro_get_status").then(setStatus, (error) => {
      setStatus({ connected: false, userEmail: null, userName: null, error: null });
      setNotice({ kind: "error", text: "vantiro log could not read the account. " + accountProblem(messageOf(error)) });
    });
  }, []);

  const run = async (kind: Exclude<Waiting, null>, work: () => Promise<VantiroStatus>, done: (s: VantiroStatus) => string) => {
    setWaiting(kind);
    setWaitingFor(null);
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
          {waiting === "browser" ? (
            <BrowserWaiting waiting={waitingFor?.waiting ?? null} since={waitingFor?.since ?? Date.now()} cancelling={cancelling}
                            onCancel={() => void cancelSignIn()} />
          ) : waiting === "window" ? (
            <div class="account-waiting" role="status" aria-label="Sign-in in progress">
              <p>
                <strong>Finish signing in in the vantiro window</strong>
              </p>
              <p class="muted">
                Sign in on the vantiro page that opened; the window closes by itself when you are done. Closing it cancels the sign-in.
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
