// The scheduling service on 127.0.0.1 for the browser tests, speaking its wire as the program's
// client expects it: the v4 routes and the root routes, each refused with 401 without the
// account's bearer key and user-id header; GET /v4/user/me for a known key (bearer only); and,
// given the login realm (tests/fakes/realm, an OpenID Connect provider run by node), POST
// /personal-access-token, which checks the realm's access token at its userinfo endpoint, as the
// service does, and answers a new key of that user. The test sets what the calendar, the appointment list,
// the scopes, the people's calendars and the searches answer, and keeps every request; a
// transcript upload is checked for the body the service takes and answered with the status set
// for that appointment (200 by default).
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const API_KEY = "sk-vantiro-browser-key";
export const USER_ID = "user-browser";

const REALM_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "fakes", "realm");
const USERS = {
  [USER_ID]: { id: USER_ID, email: "grace@example.org", givenName: "Grace", familyName: "Hopper" },
  "user-1": { id: "user-1", email: "ada@example.org", givenName: "Ada", familyName: "Lovelace" },
};

export class LoginRealm {
  async start() {
    this.child = spawn(process.execPath, ["server.mjs"], { cwd: REALM_DIR, stdio: ["pipe", "pipe", "inherit"] });
    this.origin = await new Promise((resolve, reject) => {
      let seen = "";
      this.child.stdout.on("data", (d) => {
        seen += d;
        const match = /realm listening (\S+)/.exec(seen);
        if (match) resolve(match[1]);
      });
      this.child.once("exit", (code) => reject(new Error("the realm ended: " + code)));
    });
    this.base = this.origin + "/realms/vantiro";
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin.end();
    await ended;
  }
}


export class VantiroService {
  // `realm`: the LoginRealm whose access tokens may buy personal access tokens.
  constructor(realm = null) {
    this.realm = realm;
    // key → user id; created personal access tokens join.
    this.keys = new Map([[API_KEY, USER_ID], ["sk-vantiro-good", "user-1"]]);
    this.created = 0;
    this.requests = [];
    this.calendar = [];
    this.appointments = [];
    this.scopes = [];
    this.people = new Map();
    this.contacts = [];
    this.conversations = [];
    // appointment id → [status, JSON answer]
    this.uploadAnswers = new Map();
  }

  async start() {
    this.server = createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", async () => {
        const url = new URL(req.url, "http://127.0.0.1");
        const body = Buffer.concat(chunks).toString("utf8");
        this.requests.push({ method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body });
        const [status, answer] = (await this.account_answer(req, url, body)) ?? this.answer(req, url, body);
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(answer));
      });
    });
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = "http://127.0.0.1:" + this.server.address().port;
  }

  // The two routes that take a bearer token without the user-id header; null for the others.
  async account_answer(req, url, body) {
    const auth = req.headers.authorization ?? "";
    const bearer = auth.startsWith("Bearer ") ? auth.slice(7) : "";
    if (req.method === "GET" && url.pathname === "/v4/user/me") {
      const user = this.keys.get(bearer);
      return user ? [200, USERS[user]] : [401, { error: "unauthorized" }];
    }
    if (req.method === "POST" && url.pathname === "/personal-access-token" && this.realm) {
      const info = await fetch(this.realm.base + "/protocol/openid-connect/userinfo", { headers: { Authorization: auth } });
      if (info.status !== 200) return [401, { error: "unauthorized" }];
      const { sub } = await info.json();
      const token = "pat-" + ++this.created;
      this.keys.set(token, sub);
      return [200, { token, name: JSON.parse(body).name }];
    }
    return null;
  }

  answer(req, url, body) {
    const path = url.pathname;
    if (req.headers.authorization !== "Bearer " + API_KEY || req.headers["x-vantiro-api-user-id"] !== USER_ID)
      return [401, { message: "Unauthorized" }];
    if (req.method === "GET") {
      if (path === "/v4/calendar/events") return [200, this.calendar];
      if (path === "/v4/appointment/today") return [200, this.appointments];
      if (path === "/v4/appointment/paginated") return [200, { data: this.appointments, total: this.appointments.length, page: 0, pageSize: 200 }];
      if (path === "/v4/notetaker/meetings/upcoming") return [200, []];
      if (path === "/scopes") return [200, { user: { items: this.scopes } }];
      if (path.startsWith("/calendar/v2/")) return [200, { events: this.people.get(decodeURIComponent(path.slice(13))) ?? [] }];
      if (path === "/crm") return [200, { result: this.contacts.map((item) => ({ item })) }];
      if (path === "/conversations") return [200, { conversations: this.conversations }];
      if (path === "/conversations/unread-summary") return [200, { unread: 0 }];
    }
    const upload = /^\/v4\/appointment\/([^/]+)\/transcription$/.exec(path);
    if (req.method === "PATCH" && upload) {
      const id = decodeURIComponent(upload[1]);
      let parsed;
      try {
        parsed = JSON.parse(body);
      } catch {
        return [400, { message: "The body must be a JSON object" }];
      }
      const allowed = new Set(["actualEndAt", "actualStartAt", "summary", "transcription"]);
      for (const [key, value] of Object.entries(parsed)) {
        if (!allowed.has(key)) return [400, { message: "Unknown field " + key }];
        if (typeof value !== "string") return [400, { message: key + " must be a string" }];
      }
      return this.uploadAnswers.get(id) ?? [200, { id, updated: Object.keys(parsed).length }];
    }
    return [404, { message: "Not Found" }];
  }

  to(method, path) {
    return this.requests.filter((r) => r.method === method && r.path === path);
  }

  async stop() {
    await new Promise((resolve) => this.server?.close(resolve) ?? resolve());
  }
}
