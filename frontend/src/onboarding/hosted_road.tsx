// Set-up with the vantiro account: signed in, the account's own transcription becomes the engine
// of recordings and imports in place of a local model, and completing leaves the provider
// settings as they are then.
import { useState } from "preact/hooks";
import { invoke } from "../bridge/client";
import type { VantiroStatus } from "../bridge/account_commands";
import "../bridge/account_commands";
import { AccountSection } from "../settings/account_section";
import { selectService, serviceForm, storeService } from "../settings/transcription_service";
import { FinishCard, type Library, libraryHint, type RoadEnds, SUMMARY_MODEL, useFinish } from "./setup_parts";

// The account's transcription as a custom endpoint: the back end sends it the account's key.
async function chooseAccountTranscription(): Promise<void> {
  const form = { ...serviceForm("other"), address: await invoke("vantiro_inference_endpoint") };
  await storeService(form);
  await selectService(form);
}

export function HostedRoad({ library, ends, onBack }: {
  library: Library;
  ends: RoadEnds;
  onBack: () => void;
}) {
  const [account, setAccount] = useState<VantiroStatus | null>(null);
  const { finishing, finish } = useFinish(ends);
  const signedIn = account?.connected === true;

  const complete = async () => {
    await chooseAccountTranscription();
    await invoke("complete_onboarding", { model: SUMMARY_MODEL, hosted: true });
  };

  let hint = "Your vantiro account transcribes your meetings: recordings are sent to vantiro, and nothing is downloaded to this computer.";
  const waiting = libraryHint(library);
  if (account === null) hint = "Reading the account\u2026";
  else if (!signedIn) hint = "Sign in to your vantiro account first.";
  else if (waiting !== null) hint = waiting;
  return (
    <>
      <AccountSection onStatus={setAccount} />
      <FinishCard hint={hint} ready={signedIn && library.phase === "ready"} finishing={finishing}
                  onFinish={() => void finish(complete)} onBack={onBack} />
    </>
  );
}
