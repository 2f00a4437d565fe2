// The address a media element plays a recording from. An element cannot send the bridge's token,
// so the request carries the HMAC-SHA-256 of the path keyed with the token instead: the bridge
// serves that one file for it, and the token itself never appears in an address.
import { bridgeToken } from "../bridge/token";

export async function mediaUrl(path: string): Promise<string> {
  const encoder = new TextEncoder();
  const key = await crypto.subtle.importKey("raw", encoder.encode(bridgeToken()), { name: "HMAC", hash: "SHA-256" }, false, [
    "sign",
  ]);
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", key, encoder.encode(path)));
  const signature = Array.from(mac, (b) => b.toString(16).padStart(2, "0")).join("");
  return "/media?path=" + encodeURIComponent(path) + "&sig=" + signature;
}
