// Markdown written by a model (summaries, answers) shown as HTML: parsed by marked, then
// cleaned by DOMPurify so that no script, handler, frame, form or style from the text reaches
// the page.
import DOMPurify from "dompurify";
import { Marked } from "marked";

const parser = new Marked({ gfm: true, breaks: false, async: false });

const purifier = DOMPurify(window);
purifier.addHook("afterSanitizeAttributes", (node) => {
  // Links leave the interface; they never get a handle on it.
  if (node.tagName === "A") {
    node.setAttribute("rel", "noopener noreferrer");
    node.setAttribute("target", "_blank");
  }
});

const CLEAN = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed"],
  FORBID_ATTR: ["style"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

export function renderMarkdown(text: string): string {
  const html = parser.parse(text) as string;
  return purifier.sanitize(html, CLEAN);
}

export function Markdown({ text, label }: { text: string; label?: string }) {
  return <div class="markdown" aria-label={label} dangerouslySetInnerHTML={{ __html: renderMarkdown(text) }} />;
}
