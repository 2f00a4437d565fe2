// The scheduling-service account commands of the settings page, added to the bridge's table of
// command signatures.
import { PROGRAM_CLOSED } from "./client";
import "./events";

type NoArgs = Record<string, never>;

// Whether an account is connected, and whose.
export interface VantiroStatus {
  connected: boolean;
  userEmail: string | null;
  userName: string | null;
  error: string | null;
}

// The browser sign-in waits: the address to open (by hand when no browser could be opened) and
// how long it waits.
export interface SignInWaiting {
  address: string;
  browserOpened: boolean;
  seconds: number;
}

declare module "./events" {
  interface Events {
    "vantiro-sign-in-waiting": SignInWaiting;
  }
}

declare module "./commands" {
  interface Commands {
    vantiro_get_status: { args: NoArgs; result: VantiroStatus };
    // Ends the sign-in under way as cancelled.
    vantiro_cancel_sign_in: { args: NoArgs; result: null };
    // `window`: sign in inside the app's own sign-in window instead of the system browser.
    vantiro_sign_in: { args: { window?: boolean }; result: VantiroStatus };
    vantiro_connect: { args: { apiKey: string }; result: VantiroStatus };
    vantiro_disconnect: { args: NoArgs; result: null };
    // The address of the account's own transcription: a service there is sent the account's key.
    vantiro_inference_endpoint: { args: NoArgs; result: string };
  }
}

// The words the page shows for a failed sign-in, connect or sign-out: never the service's own text.
export function accountProblem(text: string): string {
  if (text === PROGRAM_CLOSED) return "vantiro log was closed before the sign-in finished. Nothing was changed; start vantiro log and sign in again.";
  const rules: [RegExp, string][] = [
    [/^Authentication failed \((401|403)/, "vantiro did not accept this API key. Check that you copied all of it, or create a new one."],
    [/^Authentication failed/, "vantiro could not check this API key right now. Please try again in a moment."],
    [/^Could not determine user ID/, "This API key does not belong to a vantiro user. Check that you copied the right key."],
    [/^Could not reach vantiro login/, "vantiro's sign-in server cannot be reached. Check your internet connection and try again."],
    [/^(Failed to connect to vantiro API|Could not reach vantiro)/, "vantiro could not be reached. Check your internet connection and try again."],
    [/^Sign-in was cancelled/, "The sign-in was cancelled. Nothing was changed."],
    [/^Sign-in timed out/, "The sign-in took too long and was stopped. Please try again."],
    [/^Sign-in failed/, "vantiro's login did not complete the sign-in. Please try again."],
    [/^Sign-in response/, "The answer from vantiro's login did not belong to this sign-in. Please try again."],
    [/^Could not open the sign-in window/, "The sign-in window cannot open here. Sign in with your browser instead."],
    [/^Failed to open URL/, "Your web browser could not be opened. Sign in in a window, or paste an API key."],
    [/^vantiro did not accept the sign-in/, "vantiro did not accept the sign-in. Please try again, or paste an API key instead."],
    [/^(Sign-in could not be completed|Unexpected login response|Unexpected response from vantiro)/,
      "vantiro's login answered in a way vantiro log did not expect. Please try again later."],
    [/^(Failed to (open|save|clear) credential|Failed to save credentials|Failed to clear credentials)/,
      "vantiro log could not store the account on this computer. Check that your home folder has room and can be written."],
    [/^Could not prepare the sign-in/, "vantiro log could not prepare the sign-in on this computer. Please try again."],
  ];
  for (const [pattern, words] of rules) if (pattern.test(text)) return words;
  return "Something went wrong while talking to vantiro. Please try again.";
}
