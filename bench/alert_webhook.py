#!/usr/bin/env python3
"""The receiving end of bench/alerts.sh, and the reader of what it received.

  alert_webhook.py serve LOG
      An Alertmanager webhook receiver on 127.0.0.1, on a free port: prints
      "alert_webhook listening on 127.0.0.1:PORT" once it listens, then
      appends one JSON line per notification to LOG: the time it came (Unix
      time, this machine's clock), and each alert's status, labels and
      annotations. Until SIGTERM.
  alert_webhook.py report LOG FAULTS
      One line per alert that a notification said firing, in the order they
      came: its name, its device, the time of its fault, the time of the
      first notification that carried it, and the seconds between. FAULTS
      has a line per expected alert, "ALERTNAME DEVICE UNIX_TIME WHAT"; an
      alert not in it is printed with no fault time. Then the description
      each carried first. Exits 1 when an expected alert was not notified.
"""
import http.server
import json
import signal
import sys
import time


def serve(log_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            received = time.time()
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            message = json.loads(body)
            entry = {
                "received": received,
                "group": message.get("groupLabels", {}),
                "alerts": [{"status": a["status"], "labels": a["labels"],
                            "annotations": a.get("annotations", {})}
                           for a in message.get("alerts", [])],
            }
            with open(log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"alert_webhook listening on 127.0.0.1:{server.server_port}", flush=True)
    server.serve_forever()


def clock(t):
    return time.strftime("%H:%M:%S", time.localtime(t))


def report(log_path, faults_path):
    faults = {}
    with open(faults_path) as f:
        for line in f:
            name, device, at, what = line.rstrip("\n").split(" ", 3)
            faults[(name, device)] = (float(at), what)
    first = {}  # (name, device) -> (received, joined, description)
    try:
        with open(log_path) as log:
            notifications = [json.loads(line) for line in log]
    except FileNotFoundError:
        notifications = []
    for n in notifications:
        firing = [a for a in n["alerts"] if a["status"] == "firing"]
        keys = [(a["labels"].get("alertname", "?"), a["labels"].get("device", "-"))
                for a in firing]
        # Alerts of the group that an earlier notification told: one new
        # beside them joined the group at its turn (group_interval).
        told = [k[1] for k in keys if k in first]
        for a, key in zip(firing, keys):
            if key not in first:
                first[key] = (n["received"], told, a["annotations"].get("description", ""))
    print(f"  {'alert':<22} {'device':>6}  {'fault':>8}  {'notified':>8}  {'seconds':>7}  what")
    for key, (received, joined, _) in sorted(first.items(), key=lambda kv: kv[1][0]):
        name, device = key
        fault = faults.get(key)
        what = fault[1] if fault else "not expected"
        if joined:
            what += f"; joined the group of device {', '.join(joined)}, told before"
        if fault:
            print(f"  {name:<22} {device:>6}  {clock(fault[0]):>8}  {clock(received):>8}"
                  f"  {received - fault[0]:7.0f}  {what}")
        else:
            print(f"  {name:<22} {device:>6}  {'-':>8}  {clock(received):>8}  {'-':>7}  {what}")
    missing = [k for k in faults if k not in first]
    for name, device in missing:
        print(f"  {name:<22} {device:>6}  {clock(faults[(name, device)][0]):>8}"
              f"  {'none':>8}  {'-':>7}  {faults[(name, device)][1]}: NOT NOTIFIED")
    print("\ndescriptions as first notified:")
    for (name, device), (_, _, description) in sorted(first.items(), key=lambda kv: kv[1][0]):
        print(f"  {name} {device}: {description}")
    return 1 if missing else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        sys.exit(report(sys.argv[2], sys.argv[3]))
    else:
        sys.exit("usage: alert_webhook.py serve LOG | report LOG FAULTS")
