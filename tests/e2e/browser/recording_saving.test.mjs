// The recorder page while the disk of its recordings folder is full: it says when saving the
// audio stopped, at which moment of the recording, and when it resumed once there was room. The
// folder is a small tmpfs, which mounting needs root for; without root the test is skipped.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readdirSync, readFileSync, rmdirSync, rmSync, statSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { CloudTranscriptionFake } from "./cloud_fake.mjs";
import { RunningApp, launchBrowser, openPage, eventually } from "./harness.mjs";
import { screenshots } from "./screens.mjs";

const root = process.getuid?.() === 0;
const app = new RunningApp();
const cloud = new CloudTranscriptionFake("the quarterly budget review is on track");
let context;
let disk;

// Takes every byte the disk has left.
function fill() {
  const fd = openSync(join(disk, "filler"), "w");
  const block = Buffer.alloc(1024 * 1024, 0x5a);
  try {
    for (;;) writeSync(fd, block);
  } catch (error) {
    assert.equal(error.code, "ENOSPC");
  } finally {
    closeSync(fd);
  }
}

before(async () => {
  if (!root) return;
  await cloud.start();
  await app.start();
  await app.initializeDatabase();
  cloud.useIn(app);
  disk = app.folder("disk");
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=16m", "tmpfs", disk]);
  assert.equal((await app.call("set_recordings_folder", { folder: disk })).status, 200);
  context = await launchBrowser(app);
});

after(async () => {
  await context?.close();
  // Off the disk before the program's folders are removed with it.
  if (disk) execFileSync("umount", ["-l", disk]);
  if (root) {
    await app.stop();
    await cloud.stop();
  }
});

// Starts recording `name` from the test microphone and sink on the page, then fills the disk.
async function recordOnAFullDisk(page, name) {
  const mic = page.getByRole("combobox", { name: "Microphone" });
  await mic.locator("option").filter({ hasText: "VirtualMic" }).waitFor({ state: "attached" });
  await page.getByRole("textbox", { name: "Meeting name" }).fill(name);
  await mic.selectOption({ label: "VirtualMic" });
  await page.getByRole("combobox", { name: "System audio" }).selectOption({ label: "MeetSink" });
  await page.getByRole("button", { name: "Start recording" }).click();
  await page.getByRole("status", { name: "Recording state" }).filter({ hasText: /^Recording/ }).waitFor();
  fill();
}

test("the recorder says when saving stopped on a full disk and when it resumed", { skip: !root && "mounting a small disk needs root" }, async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url);
  try {
    await recordOnAFullDisk(page, "Full disk");

    // The first checkpoint, 30 s in, cannot be written.
    const notice = page.getByRole("status", { name: "Saving the recording" });
    await notice.filter({ hasText: "Saving stopped" }).waitFor({ timeout: 90000 });
    await eventually(async () =>
      assert.match(await notice.textContent(), /Saving stopped: the audio from 0:00 on is not on the disk yet\. The disk is full/));
    await eventually(async () => assert.match(await notice.textContent(), /held in memory until the disk has room/));
    // The system track beside it cannot be written either: its silence is named too.
    await notice.filter({ hasText: /System audio not saved from 0:\d\d on\. Its track is silent from here/ }).waitFor();
    await screenshots(page, "recording-saving-stopped");

    rmSync(join(disk, "filler"));
    await notice.filter({ hasText: "Saving resumed" }).waitFor({ timeout: 60000 });
    await eventually(async () =>
      assert.match(await notice.textContent(), /Saving resumed: the audio up to 0:\d\d is on the disk\. Nothing was lost\./));
    await eventually(async () => assert.doesNotMatch(await notice.textContent(), /held in memory/));
    await notice.filter({ hasText: /System audio saved again from 0:\d\d\. \d+ s of it could not be written and are silence in its track\./ })
      .waitFor({ timeout: 60000 });
    await screenshots(page, "recording-saving-resumed");

    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.waitForURL(/\/meeting-details\.html\?id=/, { timeout: 120000 });
    const missing = page.getByRole("list", { name: "Missing from this recording" });
    await missing.filter({ hasText: /\d+:\d\d\u2013\d+:\d\d has no system audio: the disk was full/ }).waitFor();
    const folder = readdirSync(disk).find((name) => name.startsWith("Full disk"));
    const metadata = JSON.parse(readFileSync(join(disk, folder, "metadata.json"), "utf8"));
    const system = metadata.missing.filter((m) => m.what === "system_audio");
    assert.ok(system.length > 0 && system.every((m) => m.reason === "disk_full" && m.length_seconds > 0), JSON.stringify(metadata.missing));
    assert.deepEqual(errors.filter((e) => !e.includes("422")), []);
  } finally {
    await page.close();
  }
});

// Stopped while the disk is still full: the notice says how much of the system audio is lost.
// (Adding it once there is room, and its page naming the loss, is followed by the full-disk
// recording tests of the program.)
test("a recording stopped on a full disk says on the notice how much system audio is lost", { skip: !root && "mounting a small disk needs root" }, async () => {
  const { page, errors } = await openPage(context, app.bridge.info.url, { viewport: { width: 900, height: 700 } });
  try {
    await recordOnAFullDisk(page, "Stopped full");
    const notice = page.getByRole("status", { name: "Saving the recording" });
    await notice.filter({ hasText: /System audio not saved from 0:\d\d on\./ }).waitFor({ timeout: 60000 });
    // Long enough that its audio, held in memory, cannot be written at the stop either.
    await sleep(35000);
    await page.getByRole("button", { name: "Stop recording" }).click();
    await notice.filter({ hasText: /The recording ended before its system audio could be written again: \d+ s of it are silence in its track\./ })
      .waitFor({ timeout: 120000 });
    await screenshots(page, "recording-saving-ended-full");
    assert.deepEqual(errors.filter((e) => !e.includes("422")), []);
  } finally {
    await page.close();
    rmSync(join(disk, "filler"), { force: true });
  }
});

const cpuRoot = "/sys/fs/cgroup/cpu";

// A cpu controller group that lets its members run 10 % of one processor, or null where none can
// be made here. Groups an earlier run left (its test process is gone) are removed first.
function starvingGroup() {
  const group = cpuRoot + "/vantiro-starved-" + process.pid;
  try {
    for (const name of readdirSync(cpuRoot)) {
      const owner = /^vantiro-starved-(\d+)$/.exec(name);
      if (owner && !existsSync("/proc/" + owner[1])) {
        try { rmdirSync(join(cpuRoot, name)); } catch { /* still in use */ }
      }
    }
  } catch { /* no cpu controller here */ }
  try {
    mkdirSync(group);
    writeFileSync(join(group, "cpu.cfs_period_us"), "100000");
    writeFileSync(join(group, "cpu.cfs_quota_us"), "10000");
    return group;
  } catch {
    return null;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Moves every process still in the group back (the program's children started while it was
// starved are there too) and removes the group once the kernel has emptied it.
async function removeGroup(group) {
  for (let tries = 0; ; ++tries) {
    let members;
    try {
      members = readFileSync(join(group, "cgroup.procs"), "utf8").split("\n").filter(Boolean);
    } catch {
      return;  // gone already
    }
    for (const pid of members) {
      try { writeFileSync(join(cpuRoot, "cgroup.procs"), pid); } catch { /* ended meanwhile */ }
    }
    if (members.length === 0) {
      try {
        rmdirSync(group);
        return;
      } catch (e) {
        if (e.code !== "EBUSY") throw e;
      }
    }
    assert.ok(tries < 200, `the group ${group} is emptied; still in it: ${members.join(", ")}`);
    await sleep(50);
  }
}

test("a recording starved of processor time is as long as the time it recorded, on both tracks",
     { skip: !root && "moving the program into a starving group needs root" }, async (t) => {
  const group = starvingGroup();
  if (!group) return t.skip("no cpu controller group can be made here");
  const folder = app.folder("starved");
  assert.equal((await app.call("set_recordings_folder", { folder })).status, 200);
  try {
    for (let run = 1; run <= Number(process.env.VL_STARVED_RUNS ?? 1); ++run) {
      const started = await app.call("start_recording_with_devices_and_meeting", {
        micDeviceName: "VirtualMic (input)", systemDeviceName: "MeetSink (output)", meetingName: "Starved " + run });
      assert.equal(started.status, 200, JSON.stringify(started.body));
      const meeting = (await app.call("get_meeting_folder_path")).body;
      await sleep(3000);
      // Starved for 10 s: the capture falls behind and the sound server hands the rest over late.
      writeFileSync(join(group, "cgroup.procs"), String(app.process.pid));
      await sleep(10000);
      writeFileSync(join(cpuRoot, "cgroup.procs"), String(app.process.pid));
      await sleep(4000);
      const stopped = await app.call("stop_recording", { args: { save_path: join(meeting, "audio.mp4") } });
      assert.equal(stopped.status, 200, JSON.stringify(stopped.body));
      let metadata;
      for (let tries = 0; ; ++tries) {
        metadata = JSON.parse(readFileSync(join(meeting, "metadata.json"), "utf8"));
        if (metadata.status === "completed" && metadata.duration_seconds && existsSync(join(meeting, "audio.mp4"))) break;
        assert.ok(tries < 600, "the recording is saved: " + JSON.stringify(metadata));
        await sleep(100);
      }
      const probe = spawnSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", join(meeting, "audio.mp4")],
                              { encoding: "utf8" });
      const recording = Number(probe.stdout.trim());
      const system = (statSync(join(meeting, "audio_system.wav")).size - 44) / 32000;
      const active = metadata.duration_seconds;
      console.log(`# starved run ${run}: active ${active.toFixed(2)} s, audio.mp4 ${recording.toFixed(2)} s, ` +
                  `audio_system.wav ${system.toFixed(2)} s`);
      // The active time is taken as the stop begins; the streams still deliver while it ends them.
      assert.ok(Math.abs(recording - active) <= 0.6, `audio.mp4 is ${recording} s for ${active} s recorded`);
      assert.ok(Math.abs(system - active) <= 0.6, `audio_system.wav is ${system} s for ${active} s recorded`);
    }
  } finally {
    await removeGroup(group);
  }
});
