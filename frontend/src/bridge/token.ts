// The bridge token arrives in the page's URL fragment; it is kept for this tab only and taken
// out of the address bar and history at once, before anything else on the page runs. The rest of
// the fragment ("#summaries&token=…") stays for the page.
const TOKEN_KEY = "vantiro-token";

export function adoptTokenFromAddress(): void {
  const fragment = location.hash.slice(1);
  const match = /(?:^|&)token=([^&]*)/.exec(fragment);
  if (!match) return;
  sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(match[1] ?? ""));
  const rest = fragment.split("&").filter((part) => !part.startsWith("token=")).join("&");
  history.replaceState(history.state, "", location.pathname + location.search + (rest !== "" ? "#" + rest : ""));
}

export function bridgeToken(): string {
  return sessionStorage.getItem(TOKEN_KEY) ?? "";
}
