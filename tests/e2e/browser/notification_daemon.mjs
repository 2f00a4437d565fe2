// A private session bus with the notification daemon stand-in (python3-dbusmock's
// notification_daemon template), for a program whose notifications a test reads back: every
// Notify call the stand-in receives is logged to a file.
import { spawn, spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

export class NotificationDaemon {
  // `folder`: where the bus's and the stand-in's files go.
  constructor(folder) {
    this.log = join(folder, "notify-calls.log");
  }

  async start() {
    writeFileSync(this.log, "");
    this.bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
    this.address = await new Promise((resolve, reject) => {
      let text = "";
      this.bus.once("error", reject);
      this.bus.stdout.on("data", (d) => {
        text += d;
        if (text.includes("\n")) resolve(text.trim());
      });
    });
    // Debian's interpreter, where python3-dbusmock lives.
    this.mock = spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "notification_daemon", "-l", this.log],
                      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address }, stdio: "ignore" });
    for (let i = 0; i < 100; i++) {
      const owner = spawnSync("dbus-send", ["--bus=" + this.address, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"],
                              { encoding: "utf8" });
      if (owner.stdout?.includes("boolean true")) return;
      await sleep(50);
    }
    throw new Error("the notification daemon stand-in did not start");
  }

  // The environment that sends a program's notifications here.
  get env() { return { DBUS_SESSION_BUS_ADDRESS: this.address }; }

  // Each Notify call as { title, body, timeout }.
  calls() {
    const calls = [];
    for (const line of readFileSync(this.log, "utf8").split("\n")) {
      const m = /^\S+ Notify "(?:[^"\\]|\\.)*" \d+ "(?:[^"\\]|\\.)*" "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)" .* (-?\d+)$/.exec(line);
      if (m) calls.push({ title: m[1], body: m[2], timeout: Number(m[3]) });
    }
    return calls;
  }

  async waitForCalls(count, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    while (this.calls().length < count) {
      if (Date.now() > deadline) throw new Error("the daemon saw " + JSON.stringify(this.calls()) + ", not " + count + " calls");
      await sleep(50);
    }
    return this.calls();
  }

  stop() {
    this.mock?.kill();
    this.bus?.kill();
  }
}
