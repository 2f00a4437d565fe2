# The program's peak memory while N api_save_transcript bodies of about 60 MB arrive at once.
# usage: python3 bench/bridge/bodies_peak.py <the vantiro_log binary> [counts...]   (default 1 2 4 8)
import json, os, subprocess, sys, tempfile, threading, time, http.client
binary, counts = sys.argv[1], [int(x) for x in sys.argv[2:]] or [1, 2, 4, 8]
def body():
    rows = []
    line = "x" * 200
    i = 0
    size = 0
    while size < 60_000_000:
        r = {"id": "s%d" % i, "text": line, "timestamp": "00:00", "audio_start_time": i * 1.0, "audio_end_time": i + 0.5, "duration": 0.5}
        rows.append(r); size += 300; i += 1
    return json.dumps({"meetingTitle": "Big", "transcripts": rows, "folderPath": None}).encode()
data = body()
print("body bytes", len(data), flush=True)
def rss(pid, key):
    for l in open("/proc/%d/status" % pid):
        if l.startswith(key): return int(l.split()[1]) // 1024
for n in counts:
    root = tempfile.mkdtemp()
    for d in ["run", "data", "config", "home", "appdata"]: os.makedirs(os.path.join(root, d))
    env = dict(os.environ, XDG_RUNTIME_DIR=root + "/run", XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
               HOME=root + "/home", VANTIRO_DATA_DIR=root + "/appdata", NO_AT_BRIDGE="1")
    env.pop("DISPLAY", None); env.pop("WAYLAND_DISPLAY", None)
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bf = root + "/run/vantiro-log/bridge.json"
    while not os.path.exists(bf): time.sleep(0.1)
    time.sleep(0.3)
    info = json.load(open(bf)); port, token = info["port"], info["token"]
    def call(cmd, b, out):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        try:
            c.request("POST", "/invoke/" + cmd, body=b, headers={"Authorization": "Bearer " + token, "Origin": "http://127.0.0.1:%d" % port, "Content-Type": "application/json"})
            r = c.getresponse(); out.append((r.status, r.read()[:80]))
        except Exception as e:
            out.append(("error", str(e)[:80]))
    o = []; call("initialize_fresh_database", b"{}", o)
    time.sleep(1.0)
    idle = rss(p.pid, "VmRSS:")
    # VmHWM from here: reset via /proc/pid/clear_refs 5
    open("/proc/%d/clear_refs" % p.pid, "w").write("5")
    outs = []; ts = [threading.Thread(target=call, args=("api_save_transcript", data, outs)) for _ in range(n)]
    for t in ts: t.start()
    for t in ts: t.join()
    peak = rss(p.pid, "VmHWM:")
    print("bodies %d: idle %d MB, peak %d MB (+%d), answers %s" % (n, idle, peak, peak - idle, sorted(set(str(s) for s, _ in outs))), flush=True)
    p.terminate(); p.wait()
