// A page of the main window that hosts one embedded module under the header. Signed out it offers
// the account's sign-in; when the module pages have lost their web sign-in it asks for it again.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { Connection, EventStream } from "../bridge/event_stream";
import type { ModuleId } from "../bridge/module_commands";
import type { VantiroStatus } from "../bridge/vantiro_commands";
import "../bridge/vantiro_commands";
import { AccountSection } from "../settings/account_section";
import { inAppWindow } from "../ui/app_window";
import { useModuleBadges } from "../ui/module_badges";
import { PageHeader, type PageName } from "../ui/page_header";
import { ModuleArea, useModuleTheme } from "./module_area";

export interface HostedModule {
  module: ModuleId;
  page: PageName;
  title: string;
  opening: string;  // while the module's page loads
  purpose: string;  // what signing in brings to this page
}

function WebSignIn({ title }: { title: string }) {
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const signIn = async () => {
    setBusy(true);
    setProblem(null);
    try {
      await invoke("vantiro_web_sign_in");
    } catch (error) {
      const text = messageOf(error);
      // Closing the login window is the person's own choice, not a fault.
      if (!text.includes("cancelled")) setProblem(text);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="module-area">
      <section class="module-prompt card" aria-labelledby="web-sign-in-heading">
        <h2 id="web-sign-in-heading">Sign in to vantiro again</h2>
        <p class="muted">
          Your {title.toLowerCase()} and the other vantiro pages need you to sign in on the web once more. Your account in
          vantiro log stays connected.
        </p>
        {problem && <p class="inline-error" role="alert">{problem}</p>}
        <button type="button" class="primary" onClick={() => void signIn()} disabled={busy}>
          {busy ? "Signing in\u2026" : "Sign in to vantiro"}
        </button>
        {busy && <p class="muted" role="status">Finish signing in in the window or browser page that opened.</p>}
      </section>
    </div>
  );
}

export function ModulePage({ events, hosted }: { events: EventStream; hosted: HostedModule }) {
  const [connection, setConnection] = useState<Connection>(events.state);
  const [connected, setConnected] = useState<boolean | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [status, setStatus] = useState<VantiroStatus | null>(null);
  const signedIn = useRef(false);
  signedIn.current = connected === true;
  const { badges, read: badgesRead } = useModuleBadges(connection, events);
  useModuleTheme();

  useEffect(() => {
    const off = events.onConnection(setConnection);
    setConnection(events.state);
    return off;
  }, [events]);
  // Read at once, without waiting for the event stream, and again after each reconnect until the
  // account is connected; the sign-in below starts from this same answer.
  useEffect(() => {
    let gone = false;
    const read = () =>
      invoke("vantiro_get_status").then(
        (next) => {
          if (gone) return;
          setProblem(null);
          setStatus(next);
          setConnected((was) => was === true || next.connected);
        },
        (error) => {
          if (!gone) setProblem(messageOf(error));
        },
      );
    void read();
    const off = events.onConnected((again) => {
      if (again && !signedIn.current) void read();
    });
    return () => {
      gone = true;
      off();
    };
  }, [events]);

  return (
    <>
      <PageHeader current={hosted.page} connection={connection} events={events} ownHeading badges={badges} />
      <main class="module-page">
        <h1 class="visually-hidden">{hosted.title}</h1>
        {problem && connected === null && (
          <p class="inline-error module-notice" role="alert">{"Could not read the account: " + problem}</p>
        )}
        {(connected === null || (connected === true && !badgesRead)) && problem === null && (
          <div class="module-area">
            <p class="muted">Reading your account{"\u2026"}</p>
          </div>
        )}
        {connected === false && (
          <div class="module-signed-out">
            <p class="module-purpose">{hosted.purpose}</p>
            {!inAppWindow() && (
              <p class="muted module-window-note" role="note">
                {hosted.title + " itself shows only in the vantiro log window on your desktop; here you can sign in."}
              </p>
            )}
            <AccountSection known={status ?? undefined} events={events} onStatus={(next) => next.connected && setConnected(true)} />
          </div>
        )}
        {connected === true &&
          badgesRead &&
          (badges?.needsWebLogin ? (
            <WebSignIn title={hosted.title} />
          ) : (
            <ModuleArea module={hosted.module} name={hosted.title} opening={hosted.opening} />
          ))}
      </main>
    </>
  );
}
