// The settings page's sections to jump to, in the page's order, marking the one being read.
import { useEffect, useState } from "preact/hooks";

// Each section's heading and the words its link uses.
const SECTIONS: { heading: string; label: string }[] = [
  { heading: "account-heading", label: "Account" },
  { heading: "recordings-heading", label: "Recordings" },
  { heading: "notifications-heading", label: "Notifications" },
  { heading: "dictation-heading", label: "Dictation" },
  { heading: "dictation-history-heading", label: "Dictation history" },
  { heading: "transcription-heading", label: "Transcription" },
  { heading: "vocabulary-heading", label: "Vocabulary" },
  { heading: "language-heading", label: "Language" },
  { heading: "parakeet-heading", label: "Parakeet models" },
  { heading: "whisper-heading", label: "Whisper models" },
  { heading: "diarization-heading", label: "Speaker models" },
  { heading: "summary-heading", label: "Summary model" },
  { heading: "templates-heading", label: "Summary templates" },
  { heading: "builtin-heading", label: "Built-in models" },
  { heading: "ollama-heading", label: "Ollama models" },
  { heading: "webhooks-heading", label: "Webhooks" },
  { heading: "storage-heading", label: "Where your data is kept" },
];

export function SettingsNav() {
  const [reading, setReading] = useState<string | null>(null);

  useEffect(() => {
    let frame = 0;
    // The section being read: the one jumped to while its heading is in view; else the last one
    // whose top has passed a line 40 % down the window, or the last of all at the page's end.
    const look = () => {
      frame = 0;
      const target = location.hash.slice(1);
      const heading = SECTIONS.some((s) => s.heading === target) ? document.getElementById(target) : null;
      const box = heading?.getBoundingClientRect();
      if (box && box.top >= 0 && box.bottom <= innerHeight) {
        setReading(target);
        return;
      }
      const line = innerHeight * 0.4;
      const atEnd = scrollY + innerHeight >= document.documentElement.scrollHeight - 2;
      let found: string | null = null;
      for (const s of SECTIONS) {
        const section = document.getElementById(s.heading)?.closest("section");
        if (section && section.getBoundingClientRect().top <= line) found = s.heading;
      }
      setReading(atEnd && scrollY > 0 ? SECTIONS[SECTIONS.length - 1]!.heading : found);
    };
    const later = () => {
      if (frame === 0) frame = requestAnimationFrame(look);
    };
    addEventListener("scroll", later, { passive: true });
    addEventListener("resize", later);
    addEventListener("hashchange", later);
    look();
    return () => {
      removeEventListener("scroll", later);
      removeEventListener("resize", later);
      removeEventListener("hashchange", later);
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, []);

  return (
    <nav class="settings-nav" aria-label="Settings sections">
      <ul>
        {SECTIONS.map((s) => (
          <li key={s.heading}>
            <a href={"#" + s.heading} aria-current={reading === s.heading ? "location" : undefined}>{s.label}</a>
          </li>
        ))}
      </ul>
    </nav>
  );
}
