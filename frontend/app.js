"use strict";

// The start page: talks to the back end over the bridge on this page's own origin.
const APP_VERSION = "0.23.1";
const WINDOW_LABEL = "main";
const TOKEN_KEY = "vantiro-token";
const MAX_LISTED_EVENTS = 100;
const RECONNECT_DELAY_MS = 3000;

function bridgeHeaders() {
  return {
    "Authorization": "Bearer " + (sessionStorage.getItem(TOKEN_KEY) || ""),
    "X-Window-Label": WINDOW_LABEL,
  };
}

// Calls a back-end command; resolves with its JSON result, rejects with its error text.
async function invoke(command, args = {}) {
  const response = await fetch("/invoke/" + encodeURIComponent(command), {
    method: "POST",
    headers: { ...bridgeHeaders(), "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  let value = text;
  try {
    value = text === "" ? null : JSON.parse(text);
  } catch {
    // 401 and 403 answer plain text
  }
  if (!response.ok) {
    throw new Error(typeof value === "string" && value !== "" ? value : "Request failed (" + response.status + ")");
  }
  return value;
}

// Reads one Server-Sent-Events stream, calling onEvent(name, data) for each complete event.
async function readEvents(response, onEvent) {
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  let name = "message";
  let data = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buffer += value;
    let end;
    while ((end = buffer.search(/\r\n|\r|\n/)) >= 0) {
      const line = buffer.slice(0, end);
      buffer = buffer.slice(end + (buffer.startsWith("\r\n", end) ? 2 : 1));
      if (line === "") {
        if (data.length > 0) onEvent(name, data.join("\n"));
        name = "message";
        data = [];
        continue;
      }
      if (line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let content = colon < 0 ? "" : line.slice(colon + 1);
      if (content.startsWith(" ")) content = content.slice(1);
      if (field === "event") name = content;
      else if (field === "data") data.push(content);
    }
  }
}

function showError(message) {
  const box = document.getElementById("error");
  box.textContent = message;
  box.hidden = false;
}

function describeOnboarding(status) {
  if (status === null) return "Not started";
  if (status.completed) return "Completed";
  return "In progress, step " + status.current_step;
}

async function showOnboarding() {
  const target = document.getElementById("onboarding-status");
  try {
    target.textContent = describeOnboarding(await invoke("get_onboarding_status"));
  } catch (error) {
    target.textContent = "Unavailable";
    showError("Could not read the onboarding status: " + error.message);
  }
}

function listEvent(name, data) {
  const list = document.getElementById("events-list");
  const item = document.createElement("li");
  const label = document.createElement("strong");
  label.textContent = name;
  item.append(label, " " + data);
  list.prepend(item);
  while (list.children.length > MAX_LISTED_EVENTS) list.lastElementChild.remove();
}

async function followEvents() {
  const state = document.getElementById("events-state");
  for (;;) {
    try {
      const response = await fetch("/events?window=" + encodeURIComponent(WINDOW_LABEL), {
        headers: { ...bridgeHeaders(), "Accept": "text/event-stream" },
        cache: "no-store",
      });
      if (!response.ok) throw new Error((await response.text()) || "Request failed (" + response.status + ")");
      state.textContent = "Connected";
      await readEvents(response, listEvent);
      state.textContent = "Disconnected, reconnecting…";
    } catch (error) {
      state.textContent = "Disconnected: " + error.message;
    }
    await new Promise((resolve) => setTimeout(resolve, RECONNECT_DELAY_MS));
  }
}

document.getElementById("app-version").textContent = APP_VERSION;
showOnboarding();
followEvents();
