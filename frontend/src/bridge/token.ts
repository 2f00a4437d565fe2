// The bridge token arrives in the page's URL fragment; it is kept for this tab only and taken
// out of the address bar and history at once, before anything else on the page runs.
const TOKEN_KEY = "vantiro-token";

export function adoptTokenFromAddress(): void {
  const match = /(?:^|&)token=([^&]*)/.exec(location.hash.slice(1));
  if (!match) return;
  sessionStorage.setItem(TOKEN_KEY, decodeURIComponent(match[1] ?? ""));
  history.replaceState(history.state, "", location.pathname + location.search);
}

export function bridgeToken(): string {
  return sessionStorage.getItem(TOKEN_KEY) ?? "";
}
