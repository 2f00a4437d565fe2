// The settings page's sections to jump to, in the page's order, marking the one being read.
import { useEffect, useState } from "preact/hooks";

// Each section's heading and the words its link uses.
const SECTIONS: { heading: string; label: string }[] = [
  { heading: "recordings-heading", label: "Recordings" },
  { heading: "notifications-heading", label: "Notifications" },
  { heading: "transcription-heading", label: "Transcription" },
  { heading: "vocabulary-heading", label: "Vocabulary" },
  { heading: "language-heading", label: "Language" },
  { heading: "parakeet-heading", label: "Parakeet models" },
  { heading: "whisper-heading", label: "Whisper models" },
  { heading: "diarization-heading", label: "Speaker models" },
  { heading: "summary-heading", label: "Summary model" },
  { heading: "builtin-heading", label: "Built-in models" },
  { heading: "ollama-heading", label: "Ollama models" },
  { heading: "storage-heading", label: "Where your data is kept" },
];

export function SettingsNav() {
  const [reading, setReading] = useState<string | null>(null);

  useEffect(() => {
    const shown = new Map<string, boolean>();
    const observer = new IntersectionObserver((entries) => {
      for (const entry of entries) shown.set(entry.target.getAttribute("aria-labelledby") ?? "", entry.isIntersecting);
      // The first section in the page's order that is on screen.
      setReading(SECTIONS.find((s) => shown.get(s.heading))?.heading ?? null);
    }, { rootMargin: "0px 0px -55% 0px" });
    for (const s of SECTIONS) {
      const section = document.getElementById(s.heading)?.closest("section");
      if (section) observer.observe(section);
    }
    return () => observer.disconnect();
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
