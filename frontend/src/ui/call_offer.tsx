// The offer to record a call that a meeting app started: shown on every page once per call (the
// back end offers each call once, and only while nothing records or dictates and the setting
// allows it), on pages opened later too, until it is answered or the call ends. Record starts a
// recording on the recorder's preferred devices and opens the recorder.
import { useEffect, useState } from "preact/hooks";
import { invoke, messageOf } from "../bridge/client";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/call_offer_events";

interface Offer {
  appKey: string;
  appName: string;
  browser: boolean;
}

export function CallOffer({ events, onRecorder }: { events: EventStream; onRecorder: boolean }) {
  const [offer, setOffer] = useState<Offer | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    // Set once an event has said more than the first answer can.
    let fresh = false;
    const offs = [
      events.on("meeting-call-detected", (d) => {
        fresh = true;
        setError(null);
        setOffer({ appKey: d.app_key, appName: d.app_name, browser: d.browser });
      }),
      events.on("meeting-call-offer-closed", (c) => {
        fresh = true;
        setOffer((o) => (o?.appKey === c.app_key ? null : o));
      }),
      // A recording started from anywhere answers the offer.
      events.on("recording-started", () => {
        fresh = true;
        setOffer(null);
      }),
    ];
    // An offer made before this page opened.
    invoke("get_meeting_call_offer").then(
      (d) => {
        if (d && !fresh) setOffer({ appKey: d.app_key, appName: d.app_name, browser: d.browser });
      },
      () => undefined,
    );
    return () => offs.forEach((off) => off());
  }, [events]);

  const decline = () => {
    setOffer(null);
    invoke("dismiss_meeting_call_offer").catch(() => undefined);
  };

  const record = async (o: Offer) => {
    setOffer(null);
    try {
      await invoke("start_recording_with_devices_and_meeting", {
        micDeviceName: null, systemDeviceName: null, meetingName: "Call in " + o.appName,
      });
      // Answered: the page the recorder opens in does not offer it again.
      await invoke("dismiss_meeting_call_offer").catch(() => undefined);
      if (!onRecorder) window.location.href = "/index.html";
    } catch (e) {
      setError("The call was not recorded: " + messageOf(e));
    }
  };

  if (offer === null && error === null) return null;
  return (
    <section class="announcements" aria-label="Call offer">
      {error && (
        <p class="notice error" role="alert">
          <span>{error}</span>
          <button type="button" class="quiet" onClick={() => setError(null)}>Dismiss</button>
        </p>
      )}
      {offer && (
        <p class="notice info" role="status">
          <span>
            <strong>{offer.appName}</strong>
            {offer.browser ? " in your browser is using the microphone." : " is using the microphone."} Record this call?
          </span>
          <button type="button" onClick={() => void record(offer)}>Record</button>
          <button type="button" class="quiet" onClick={decline}>Not now</button>
        </p>
      )}
    </section>
  );
}
