// The one control that chooses the summary model: the provider's list when it has one, with
// "Other model…" revealing a field for a name the list does not hold; a field alone when the
// provider lists nothing.
import { useEffect, useState } from "preact/hooks";

export interface ListedModel {
  id: string;
  label: string;
}

const OTHER = "\u0000other";

export function SummaryModelChoice(props: {
  // null while the list is asked for; empty when the provider lists nothing.
  models: ListedModel[] | null;
  model: string;
  // false for a provider that can only run what it lists, such as the built-in models.
  allowOther: boolean;
  // What to say when the list is empty and no other name can be typed; "" for nothing.
  emptyWords: string;
  // `typed`: a name typed rather than picked, stored once typing pauses.
  onChange: (model: string, typed: boolean) => void;
}) {
  const { models, model, allowOther, emptyWords, onChange } = props;
  const listed = models !== null && models.some((m) => m.id === model);
  const [other, setOther] = useState(false);
  // A list that arrives without the chosen model shows it as another name.
  useEffect(() => {
    if (models !== null && models.length > 0 && model !== "" && !listed && allowOther) setOther(true);
  }, [models, model, listed, allowOther]);

  if (models !== null && models.length === 0) {
    if (!allowOther) return emptyWords === "" ? null : <p class="muted" role="note">{emptyWords}</p>;
    return (
      <div class="field">
        <label for="summary-model">Summary model</label>
        <input id="summary-model" type="text" autocomplete="off" spellcheck={false}
               value={model} onInput={(e) => onChange((e.currentTarget as HTMLInputElement).value, true)} />
      </div>
    );
  }

  const typing = allowOther && (other || (model !== "" && models !== null && !listed));
  const value = models === null ? "" : typing ? OTHER : listed ? model : "";
  return (
    <div class="field">
      <label for="summary-model">Summary model</label>
      <select id="summary-model" value={value} disabled={models === null}
              onChange={(e) => {
                const chosen = (e.currentTarget as HTMLSelectElement).value;
                setOther(chosen === OTHER);
                onChange(chosen === OTHER ? "" : chosen, false);
              }}>
        {models === null ? (
          <option value="" disabled>{model !== "" ? model + " (listing the models\u2026)" : "Listing the models\u2026"}</option>
        ) : (
          <>
            <option value="" disabled>Choose a model</option>
            {models.map((m) => <option key={m.id} value={m.id}>{m.label}</option>)}
            {allowOther && <option value={OTHER}>Other model{"\u2026"}</option>}
          </>
        )}
      </select>
      {typing && (
        <>
          <label for="summary-model-name" class="revealed">Model name</label>
          <input id="summary-model-name" type="text" autocomplete="off" spellcheck={false} placeholder="As the provider names it"
                 value={model} onInput={(e) => onChange((e.currentTarget as HTMLInputElement).value, true)} />
        </>
      )}
    </div>
  );
}
