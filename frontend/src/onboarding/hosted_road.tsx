// Set-up with the vantiro account: signed in, the account's own transcription becomes the engine
// of recordings and imports in place of a local model, and completing leaves the provider
// settings as they are then, but for the summaries chosen here.
import { useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import type { VantiroStatus } from "../bridge/account_commands";
import type { EventStream } from "../bridge/event_stream";
import "../bridge/account_commands";
import { AccountSection } from "../settings/account_section";
import { selectService, serviceForm, storeService } from "../settings/transcription_service";
import { FinishCard, type Library, libraryHint, type RoadEnds, SUMMARY_MODEL, useFinish } from "./setup_parts";
import { SummaryStepCard, useSummaryStep } from "./summary_step";

// The account's transcription as a custom endpoint: the back end sends it the account's key.
async function chooseAccountTranscription(): Promise<void> {
  const form = { ...serviceForm("other"), address: await invoke("vantiro_inference_endpoint") };
  await storeService(form);
  await selectService(form);
}

export function HostedRoad({ events, library, ends, onBack }: {
  events: EventStream;
  library: Library;
  ends: RoadEnds;
  onBack: () => void;
}) {
  const [account, setAccount] = useState<VantiroStatus | null>(null);
  const { finishing, finish } = useFinish(ends);
  const signedIn = account?.connected === true;
  const summary = useSummaryStep(events, library.phase === "ready");

  const complete = async () => {
    await chooseAccountTranscription();
    await summary.store();
    await invoke("complete_onboarding", { model: SUMMARY_MODEL, hosted: true });
  };

  let hint = "Your vantiro account transcribes your meetings: recordings are sent to vantiro, and nothing is downloaded to this computer.";
  const waiting = libraryHint(library);
  if (account === null) hint = "Reading the account\u2026";
  else if (!signedIn) hint = "Sign in to your vantiro account first.";
  else if (waiting !== null) hint = waiting;
  else if (summary.waits !== null) hint = summary.waits;
  else if (summary.words === null) hint += " Summaries are not set up yet: no summary is written until you choose a model in Settings \u2192 Summaries.";
  else hint += " Summaries are written by " + summary.words + ".";
  return (
    <>
      <AccountSection onStatus={setAccount} events={events} />
      <SummaryStepCard step={summary} />
      <FinishCard hint={hint} ready={signedIn && summary.ready && library.phase === "ready"} finishing={finishing}
                  onFinish={() => void finish(complete)} onBack={onBack} />
    </>
  );
}
