// Whether this page is shown in vantiro log's own window (a WebKitGTK view). A page opened in
// another browser comes from a run without a window of its own, which has no embedded pages,
// sign-in window or desktop shortcuts to offer.
export function inAppWindow(): boolean {
  const agent = navigator.userAgent;
  return /AppleWebKit/.test(agent) && !/Chrome|Chromium|Edg\//.test(agent);
}
