#!/usr/bin/env python3
"""Whether idle or brute-forcing neighbours can keep a scraper out of
zkm-host's metrics server, as a network client sees it:
 1. 40 connections that send nothing (from 127.0.0.2), then a scrape from
    127.0.0.1 at once and 12 s later (past the first request's 10 s), then
    the same with the 40 from the scraper's own address;
 2. a wrong-password flood from 60 connections at 127.0.0.2 beside a scraper
    at 127.0.0.1 that sends the right password every second, 16 times.
Prints the status of each scrape and how many of the 16 were answered.
Usage: bench/metrics_neighbours.py BUILD_DIR   (about a minute)"""
import base64, os, socket, subprocess, sys, tempfile, threading, time, warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

build = sys.argv[1]
host_bin = f"{build}/tools/runner/zkm-host"
sim_bin = f"{build}/tools/sim/kelvor-sim"
plugin = f"{build}/plugin/kelvor_3.so" if os.path.exists(f"{build}/plugin/kelvor_3.so") else subprocess.check_output(["find", build, "-name", "kelvor_3.so"]).decode().split()[0]

def connect(port, frm):
    s = socket.socket()
    s.bind((frm, 0))
    s.connect(("127.0.0.1", port))
    s.settimeout(60)
    return s

def status(s, auth=None):
    req = "GET /metrics HTTP/1.1\r\nHost: x\r\n"
    if auth:
        req += "Authorization: Basic " + base64.b64encode(auth.encode()).decode() + "\r\n"
    try:
        s.sendall((req + "\r\n").encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                return 0
            data += chunk
        return int(data.split()[1])
    except OSError:
        return 0

def run(web):
    d = tempfile.mkdtemp()
    os.makedirs(f"{d}/site/ini")
    sim = subprocess.Popen([sim_bin, "--port", "0", "--quiet"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    line = sim.stdout.readline()
    port = int(line.strip().rsplit(":", 1)[1].split()[0]) if ":" in line else 1502
    open(f"{d}/site/site.json", "w").write('{"devices": [{"number": 1, "data_id": 7001, "ip": "127.0.0.1", "port": %d, "appSetting": {"b_mode": 1}}]}' % port)
    open(f"{d}/site/ini/kelvor_3.ini", "w").write("[AI]\nsupply_temp = 051301001,Supply air temperature\n[ALARM]\nhigh_temp = 051401001,Return air temperature high\n")
    args = [host_bin, "--plugin", plugin, "--config", f"{d}/site/site.json", "--metrics", "127.0.0.1:0", "--interval", "1"]
    if web:
        open(f"{d}/web.yml", "w").write(web)
        args += ["--web-config", f"{d}/web.yml"]
    host = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=None, text=True)
    while True:
        l = host.stdout.readline()
        if not l:
            sys.exit("zkm-host stopped: " + " ".join(args))
        if "metrics at http" in l:
            mport = int(l.strip().rsplit(":", 1)[1].split("/")[0])
            break
    threading.Thread(target=lambda: [None for _ in host.stdout], daemon=True).start()
    return sim, host, mport

def stop(sim, host):
    host.terminate(); host.wait(); sim.terminate(); sim.wait()

sim, host, port = run(None)
idle = [connect(port, "127.0.0.2") for _ in range(40)]
t0 = time.monotonic()
print("idle: a scrape at once:", status(connect(port, "127.0.0.1")))
time.sleep(12 - (time.monotonic() - t0))
print("idle: a scrape 12 s later:", status(connect(port, "127.0.0.1")))
# all 40 from the same address as the scraper, then 12 s later
idle2 = [connect(port, "127.0.0.1") for _ in range(40)]
time.sleep(12)
print("idle from the scraper's own address: a scrape 12 s later:", status(connect(port, "127.0.0.1")))
stop(sim, host)

hash_ = crypt.crypt("right", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
sim, host, port = run("basic_auth_users:\n  alice: '%s'\n" % hash_)
flooding = True
counts = {"401": 0, "other": 0}
def flood(i):
    n = 0
    while flooding:
        try:
            c = connect(port, "127.0.0.2")
            st = status(c, f"alice:wrong{i}-{n}")
            c.close()
        except OSError:
            st = 0
        counts["401" if st == 401 else "other"] += 1
        n += 1
threads = [threading.Thread(target=flood, args=(i,)) for i in range(60)]
for t in threads: t.start()
time.sleep(2)
results = []
for i in range(16):
    start = time.monotonic()
    c = connect(port, "127.0.0.1")
    results.append((status(c, "alice:right"), time.monotonic() - start))
    c.close()
    time.sleep(max(0, 1 - (time.monotonic() - start)))
flooding = False
for t in threads: t.join()
stop(sim, host)
ok = sum(1 for s, _ in results if s == 200)
print(f"flood: {ok} of 16 right scrapes answered 200; slowest {max(t for _, t in results):.3f} s; "
      f"the flood got {counts['401']} 401s and {counts['other']} refusals")
