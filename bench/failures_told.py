#!/usr/bin/env python3
"""How each messy failure reaches the operator, as the service runs the
runner (--log-level notice, a notify socket): one site of four devices on
four kelvor-sims, polled every 2 s:
 1. a link that drops every other connection (kelvor-sim --flap 1:1);
 2. equipment that answers register 836 and returns exception 4 at 1000;
 3. a simulator stopped (SIGTERM) after the first rounds;
 4. a device whose signal file has no [ALARM] section (left out).
After 40 s it prints, for each device, its lines, the cause the page shows
and the fields of /status.json; then the status line the notify socket got
for a refused reload (a broken site file), and what a reload says once the
signal file is fixed and the site file put back.
Usage: bench/failures_told.py BUILD_DIR   (about a minute)"""
import json, os, re, signal, socket, subprocess, sys, tempfile, threading, time, urllib.request

build = os.path.abspath(sys.argv[1])
host_bin = f"{build}/tools/runner/zkm-host"
sim_bin = f"{build}/tools/sim/kelvor-sim"
plugin = f"{build}/plugin/kelvor_3.so"
ini = ("[AI]\nsupply_temp = 051301001,Supply air temperature\n"
       "[ALARM]\nhigh_temp = 051401001,Return air temperature high\n")
d = tempfile.mkdtemp(prefix="kelvor-told-")
os.makedirs(f"{d}/site/ini")
open(f"{d}/site/ini/kelvor_3.ini", "w").write(ini)
open(f"{d}/site/ini/7004.ini", "w").write("[AI]\nsupply_temp = 051301001,Supply air temperature\n")

children = []


def start(args, **kw):
    p = subprocess.Popen(args, **kw)
    children.append(p)
    return p


def sim(*options):
    p = start([sim_bin, "--port", "0", "--quiet", *options], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    m = re.match(r"kelvor-sim listening on 127\.0\.0\.1:(\d+)$", line.strip())
    if not m:
        sys.exit(f"kelvor-sim did not start: {line!r}")
    return p, int(m.group(1))


def site_file(ports):
    names = ["Flapping link", "Other firmware", "Stopped", "Left out"]
    devices = [{"number": i + 1, "data_id": 7001 + i, "ip": "127.0.0.1", "port": port,
                "name": names[i]} for i, port in enumerate(ports)]
    return json.dumps({"devices": devices}, indent=1) + "\n"


# The service manager's end of the notify socket.
notify_path = f"{d}/notify.sock"
notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
notify.bind(notify_path)
said = []


def read_notify():
    while True:
        try:
            said.append(notify.recv(4096).decode())
        except OSError:
            return


threading.Thread(target=read_notify, daemon=True).start()

try:
    sims = [sim("--flap", "1:1"), sim("--exception-at", "1000"), sim(), sim()]
    ports = [port for _, port in sims]
    open(f"{d}/site/site.json", "w").write(site_file(ports))
    # Both streams in one file, in the order they were written.
    out = open(f"{d}/out", "w")
    env = dict(os.environ, NOTIFY_SOCKET=notify_path)
    host = start([host_bin, "--plugin", plugin, "--config", f"{d}/site/site.json", "--interval",
                  "2", "--metrics", "127.0.0.1:0", "--log-level", "notice"],
                 stdout=out, stderr=subprocess.STDOUT, env=env)
    metrics = None
    deadline = time.monotonic() + 30
    while metrics is None and time.monotonic() < deadline:
        m = re.search(r"metrics at (http://[^ \n]+)/metrics", open(f"{d}/out").read())
        metrics = m.group(1) if m else None
        time.sleep(0.1)
    if metrics is None:
        sys.exit("zkm-host printed no metrics address:\n" + open(f"{d}/out").read())
    time.sleep(5)
    sims[2][0].send_signal(signal.SIGTERM)
    sims[2][0].wait()
    time.sleep(35)

    status = json.load(urllib.request.urlopen(metrics + "/status.json"))
    page = urllib.request.urlopen(metrics + "/").read().decode()
    lines = open(f"{d}/out").read()
    for dev in status["devices"]:
        n = dev["number"]
        print(f"== device {n} ({dev['name']})")
        for line in lines.splitlines():
            if line.startswith(f"zkm-host: device {n} "):
                print("  line: " + line)
        row = re.search(r'<tr id="d%d">.*?</tr>' % n, page, re.S)
        cause = re.search(r'class="c-cause">(.*?)</td>', row.group(0), re.S) if row else None
        print("  page: " + (cause.group(1) if cause else "(no cause cell)"))
        print("  status.json: " + json.dumps({k: dev[k] for k in (
            "state", "cause", "cause_detail", "register", "flapping", "state_changes")}))

    print("== a reload refused for a broken site file")
    open(f"{d}/site/site.json", "w").write('{"devices": [\n')
    before = len(said)
    host.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 30
    while not any(m.startswith("READY=1") for m in said[before:]) and time.monotonic() < deadline:
        time.sleep(0.05)
    for m in said[before:]:
        print("  notify: " + m.replace("\n", "\\n"))

    print("== the signal file fixed and the site file put back, then a reload")
    open(f"{d}/site/ini/7004.ini", "w").write(ini)
    open(f"{d}/site/site.json", "w").write(site_file(ports))
    before_lines = len(open(f"{d}/out").read().splitlines())
    before = len(said)
    host.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 30
    while not any(m.startswith("READY=1") for m in said[before:]) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1)
    for line in open(f"{d}/out").read().splitlines()[before_lines:]:
        print("  line: " + line)
    for m in said[before:]:
        print("  notify: " + m.replace("\n", "\\n"))
finally:
    for p in reversed(children):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    notify.close()
