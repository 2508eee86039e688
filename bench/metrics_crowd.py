#!/usr/bin/env python3
"""Whether a crowd from four addresses can keep a scraper at a fifth out of
zkm-host's metrics server, and what it costs the polling. For each kind of
crowd, ten connections from each of 127.0.0.2..5 (the cap of 40) held for
30 s, each reconnecting when it is closed:
  idle        connects and sends nothing;
  trickle     scrapes once, then sends its next request a byte every 5 s;
  handshake   (TLS) sends the first 4 bytes of a handshake and stalls;
  password    sends a wrong password (bcrypt cost 10), again as soon as it
              is answered.
Meanwhile 127.0.0.6 scrapes once a second with the right password on a new
connection, and the runner polls one device each second. Prints, per kind,
the scrapes answered 200, their median and largest latency, the largest gap
between two published records, the runner's CPU and the connections it
closed or refused by reason.
Usage: bench/metrics_crowd.py BUILD_DIR   (about 3 minutes)"""
import os, re, ssl, subprocess, sys, tempfile, threading, time, warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

build = sys.argv[1]
host_bin = f"{build}/tools/runner/zkm-host"
sim_bin = f"{build}/tools/sim/kelvor-sim"
plugin = f"{build}/plugin/kelvor_3.so"
SECONDS = 30
CROWD = [f"127.0.0.{2 + i // 10}" for i in range(40)]
HERTZ = os.sysconf("SC_CLK_TCK")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zkm_bench import connect, read_answer, request  # noqa: E402


def start(d, tls):
    os.makedirs(f"{d}/site/ini", exist_ok=True)
    sim = subprocess.Popen([sim_bin, "--port", "0", "--quiet"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    port = int(sim.stdout.readline().strip().rsplit(":", 1)[1].split()[0])
    open(f"{d}/site/site.json", "w").write(
        '{"devices": [{"number": 1, "data_id": 7001, "ip": "127.0.0.1", "port": %d, '
        '"appSetting": {"b_mode": 1}}]}' % port)
    open(f"{d}/site/ini/kelvor_3.ini", "w").write(
        "[AI]\nsupply_temp = 051301001,Supply air temperature\n"
        "[ALARM]\nhigh_temp = 051401001,Return air temperature high\n")
    web = "basic_auth_users:\n  alice: '%s'\n" % crypt.crypt(
        "right", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    if tls:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", f"{d}/server.key",
                        "-out", f"{d}/server.crt", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        web = ("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + web)
    open(f"{d}/web.yml", "w").write(web)
    host = subprocess.Popen([host_bin, "--plugin", plugin, "--config", f"{d}/site/site.json",
                             "--metrics", "127.0.0.1:0", "--interval", "1", "--web-config",
                             f"{d}/web.yml"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    published, said = [], []
    while True:
        line = host.stdout.readline()
        if not line:
            sys.exit("zkm-host stopped")
        if "metrics at http" in line:
            mport = int(line.strip().rsplit(":", 1)[1].split("/")[0])
            break

    def follow():
        for line in host.stdout:
            if "record 5156 published" in line:
                published.append(time.monotonic())
            elif "metrics server" in line:
                said.append(line.strip())
    threading.Thread(target=follow, daemon=True).start()
    return sim, host, mport, published, said


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HERTZ


def crowd_member(kind, port, frm, n, running):
    """One of the crowd, reconnecting whenever its connection ends."""
    tries = 0
    while running.is_set():
        tries += 1
        try:
            s = connect(port, frm, timeout=SECONDS + 60)
            if kind == "idle":
                s.recv(1)  # until the server closes it
            elif kind == "trickle":
                s.sendall(request("alice:right"))
                read_answer(s)
                for byte in request("alice:right"):
                    if not running.is_set():
                        break
                    s.sendall(bytes([byte]))
                    if running.wait(5):
                        break
            elif kind == "handshake":
                s.sendall(b"\x16\x03\x01\x02")
                s.recv(1)
            elif kind == "password":
                s.sendall(request(f"alice:wrong{n}-{tries}"))
                read_answer(s)
            s.close()
        except OSError:
            time.sleep(0.05)


def measure(kind):
    tls = kind == "handshake"
    d = tempfile.mkdtemp()
    sim, host, port, published, said = start(d, tls)
    running = threading.Event()
    running.set()
    members = [threading.Thread(target=crowd_member, args=(kind, port, frm, n, running))
               for n, frm in enumerate(CROWD)]
    for m in members:
        m.start()
    time.sleep(2)  # the crowd holds the cap
    context = None
    if tls:
        context = ssl.create_default_context(cafile=f"{d}/server.crt")
    statuses, latencies = [], []
    cpu0, t0, polled0 = cpu_seconds(host.pid), time.monotonic(), len(published)
    body = b""
    for _ in range(SECONDS):
        begun = time.monotonic()
        try:
            s = connect(port, "127.0.0.6", timeout=10)
            if context:
                s = context.wrap_socket(s, server_hostname="127.0.0.1")
            s.sendall(request("alice:right"))
            status, body = read_answer(s)
            s.close()
        except (OSError, ssl.SSLError):
            status = 0
        statuses.append(status)
        latencies.append(time.monotonic() - begun)
        time.sleep(max(0, 1 - (time.monotonic() - begun)))
    elapsed = time.monotonic() - t0
    cpu = (cpu_seconds(host.pid) - cpu0) / elapsed * 100
    stamps = [t for t in published[polled0:] if t >= t0] or [t0]
    gaps = [b - a for a, b in zip([t0] + stamps, stamps + [time.monotonic()])]
    running.clear()
    host.terminate()
    host.wait()
    for m in members:
        m.join()
    sim.terminate()
    sim.wait()
    shed = dict(re.findall(rb'kelvor_http_connections_shed_total\{reason="(\w+)"\} (\d+)', body))
    shed = ", ".join(f"{k.decode()} {v.decode()}" for k, v in shed.items() if v != b"0")
    latencies.sort()
    print(f"{kind:9}  scrapes 200: {statuses.count(200)} of {len(statuses)}  "
          f"latency median {latencies[len(latencies) // 2] * 1000:.0f} ms, "
          f"largest {latencies[-1] * 1000:.0f} ms  polling's largest gap {max(gaps):.2f} s  "
          f"runner CPU {cpu:.0f} %  closed or refused: {shed or 'none'}")
    for line in said[:2]:
        print("           said:", line)


for kind in ["idle", "trickle", "handshake", "password"]:
    measure(kind)
