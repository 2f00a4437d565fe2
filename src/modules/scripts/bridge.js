// The desktop API of an embedded page: queues that the desktop drains, and notifications that
// wait for it. Both objects are fixed on the window, so the page can neither replace nor change
// them.
(() => {
  if (window.__vantiroDesktop) return;

  let notifications = [];
  let calls = [];

  const fix = (name, value) => {
    Object.defineProperty(window, name, {
      value: Object.freeze(value), writable: false, configurable: false, enumerable: false,
    });
  };

  fix("__vantiroDesktop", {
    drain() {
      const out = { notifications, calls, host: location.hostname, path: location.pathname };
      notifications = [];
      calls = [];
      return out;
    },
  });

  const signal = "vantiro-desktop:bridge";
  const call = (action, value) => {
    let data;
    try {
      data = JSON.parse(JSON.stringify(value === undefined || value === null ? {} : value));
    } catch (_) {
      return;
    }
    calls.push({ action, data });
    const previous = document.title;
    document.title = signal;
    setTimeout(() => {
      if (document.title === signal) document.title = previous;
    }, 50);
  };

  fix("vantiroDesktop", {
    version: 1,
    startNotes(meeting) { call("startNotes", meeting); },
    reportApps(apps) { call("reportApps", apps); },
  });

  const text = (value) => (value === undefined || value === null ? "" : String(value));

  class DesktopNotification extends EventTarget {
    constructor(title, options = {}) {
      super();
      this.title = text(title);
      this.body = text(options && options.body);
      this.tag = options ? options.tag : undefined;
      this.onclick = null;
      notifications.push({ title: this.title, body: this.body });
    }
    close() {}
    static get permission() { return "granted"; }
    static requestPermission(callback) {
      if (typeof callback === "function") callback("granted");
      return Promise.resolve("granted");
    }
  }
  window.Notification = DesktopNotification;
})();
