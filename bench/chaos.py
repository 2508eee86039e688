#!/usr/bin/env python3
"""A chaos run of the whole runner with an oracle that reads only its outside.

zkm-host runs as its service would (history, record file, metrics over TLS
with one bcrypt user, a notify socket with a watchdog, --log-level notice)
and polls D devices, each on a kelvor-sim of its own with --vary, so every
record names the one generation it was read from. Faults drawn from
random.Random(seed), overlapping: simulators restarted with a fault option
or killed, reloads of a changed and of a broken site file, scrapes (good,
wrong password, idle connections, a slow reader), the runner killed (-9) or
stopped (SIGTERM) and started again, a byte of the history changed while it
is stopped, and, as root, a full tmpfs under the history and record file.

Then the oracle checks its promises:
 (1) every record in the record file and the history is one generation that
     its device's simulator served; fresh ones only go up per device; a
     restore copies the newest entry that checks, and is marked;
 (2) per run that ended by SIGTERM: rounds + restores = stored + said lost,
     and the record file took them all but those it said it left out;
 (3) down stretches: down, up and flapping lines alternate per device; a
     device whose simulator fails every round for long has its down line;
     the causes fit the faults; scrapes meanwhile show it failing;
 (4) watchdog pings keep within WATCHDOG_USEC, SIGTERM ends a run within the
     grace, every exit status is documented, good scrapes are answered;
 (5) descriptors, threads and resident memory stay within the bounds below.

--plant KIND changes what the oracle is handed (never the runner), so each
check is seen to catch its fault: record-byte (1), lost-uncounted (2),
down-line (3), watchdog-gap (4). --check-plants does it for every kind after
the run itself kept every promise, on the same run: no second run is needed.

Usage: bench/chaos.py BUILD_DIR [--calls N] [--seed S] [--devices D]
                      [--interval SECONDS] [--plant KIND | --check-plants] [--keep]
Exit: 0 all promises kept (and, with --check-plants, every plant caught by the
promise it breaks), 1 a broken promise (seed and evidence printed) or a plant
missed."""
import argparse, os, re, shutil, signal, socket, sqlite3, struct, subprocess, sys, tempfile
import threading, time, zlib
import random

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zkm_bench  # noqa: E402

PLANTS = {"record-byte": 1, "lost-uncounted": 2, "down-line": 3, "watchdog-gap": 4}
RECORD = 1579
WATCHDOG_USEC = 15_000_000
GRACE = 10 + 3 + 30  # rounds' grace, lines' grace, and room for a loaded machine
USER, PASSWORD = "prometheus", "chaos-right"
INV257 = pow(257, -1, 65536)
# Registers where a value starts, in each unit (see the record format).
FAULT_REGISTERS = [836, 900, 1000, 1204, 1400]
HARD = {"refuse", "killed", "exception", "close-after", "malformed", "delay"}
ALWAYS = {"unknown", "no_reply"}  # not looked yet, or a busy machine timed a read out


class Broken(Exception):
    def __init__(self, promise, what, evidence):
        super().__init__(what)
        self.promise, self.what, self.evidence = promise, what, evidence


def now():
    return time.monotonic()


# ---------------------------------------------------------------- the site

class Sim:
    """One device's simulator; its lives' stderr are kept for the oracle."""

    def __init__(self, h, number):
        self.h, self.number, self.lives = h, number, 0
        self.proc, self.port, self.fault = None, 0, None
        self.next_generation = 0

    def served(self):
        gens = []
        for k in range(self.lives):
            with open(f"{self.h.d}/sim{self.number}-{k}.err") as f:
                gens += [int(g) for g in re.findall(r"accepted \(generation (\d+)\)", f.read())]
        return gens

    def start(self, fault=None):
        options = ["--vary", "--generation", str(self.next_generation)] + (fault[1] if fault else [])
        for _ in range(50):
            err = open(f"{self.h.d}/sim{self.number}-{self.lives}.err", "w")
            proc, port = zkm_bench.start_sim(self.h.build.sim, options, self.port, stderr=err)
            err.close()
            self.lives += 1
            if port is not None:
                self.proc, self.port, self.fault = proc, port, fault
                self.h.event("sim-start", dev=self.number, fault=fault and fault[0],
                             reg=fault and str(fault[2]), options=options)
                return
            proc.wait()
            time.sleep(0.2)  # the port still held by the killed one
        raise RuntimeError(f"kelvor-sim of device {self.number} cannot listen on {self.port}")

    def stop(self, kill=False):
        self.h.event("sim-stop", dev=self.number, fault=self.fault and self.fault[0], kill=kill)
        self.proc.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
        self.proc.wait()
        self.proc = None
        # Past anything it served, so generations stay unique per device.
        self.next_generation = max(self.served(), default=self.next_generation - 1) + 1


class Life:
    def __init__(self, index):
        self.index = index
        self.lines, self.notify, self.samples, self.scrapes = [], [], [], []
        self.start_t = now()
        self.ready_t = self.stop_t = self.end_t = None
        self.status = self.how = None
        self.port = None
        self.rec_start = self.rec_end = 0
        self.hist_start = self.hist_end = 0
        self.full_disk = False


class Harness:
    def __init__(self, a):
        self.a = a
        self.rng = random.Random(a.seed)
        self.build = zkm_bench.Build(a.build)
        self.d = tempfile.mkdtemp(prefix="kelvor-chaos-")
        self.events, self.lives, self.counts = [], [], {}
        self.lock = threading.Lock()
        self.proc = None
        self.life = None
        self.filler = None
        self.removed = set()
        self.names = {}
        self.full_until = 0
        self.damaged = []  # (entry id, before life index)
        self.done = False
        self.tmpfs = None

    def event(self, kind, **kw):
        with self.lock:
            self.events.append(dict(kind=kind, t=now(), life=self.life and self.life.index, **kw))

    def count(self, kind):
        self.counts[kind] = self.counts.get(kind, 0) + 1

    # ---- set-up

    def set_up(self):
        site = f"{self.d}/site"
        os.makedirs(f"{site}/ini")
        data = self.d
        if os.geteuid() == 0:
            self.tmpfs = f"{self.d}/tmpfs"
            os.makedirs(self.tmpfs)
            size = max(64, self.a.calls * 4 // 1000 + 32)  # MB: record and entry, 3.3 kB a call
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}m", "tmpfs", self.tmpfs])
            if r.returncode == 0:
                data = self.tmpfs
            else:
                self.tmpfs = None
        self.history, self.records = f"{data}/history.sqlite", f"{data}/records.bin"
        self.web, self.cert = zkm_bench.make_web_config(self.d, self.build.host, USER, PASSWORD)
        self.tls = zkm_bench.tls_context(self.cert)
        self.sims = {n: Sim(self, n) for n in range(1, self.a.devices + 1)}
        for sim in self.sims.values():
            sim.start()
        self.names = {n: f"Unit {n}" for n in self.sims}
        self.site = f"{site}/site.json"
        self.write_site()

    def write_site(self):
        zkm_bench.write_site(os.path.dirname(self.site), [
            {"number": n, "port": s.port, "name": self.names[n]} for n, s in self.sims.items()
            if n not in self.removed])

    # ---- the runner

    def start_runner(self):
        for attempt in range(5):
            life = Life(len(self.lives))
            self.lives.append(life)
            life.rec_start = os.path.getsize(self.records) if os.path.exists(self.records) else 0
            life.hist_start = self.max_id()
            sock_path = f"{self.d}/notify{life.index}.sock"
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sock.bind(sock_path)
            env = dict(os.environ, NOTIFY_SOCKET=sock_path, WATCHDOG_USEC=str(WATCHDOG_USEC))
            env.pop("WATCHDOG_PID", None)
            env.pop("JOURNAL_STREAM", None)
            proc = subprocess.Popen(
                [self.build.host, "--plugin", self.build.plugin, "--config", self.site,
                 "--interval", str(self.a.interval), "--log-level", "notice",
                 "--history", self.history, "--history-max-mb", "0", "--record-out", self.records,
                 "--metrics", "127.0.0.1:0", "--web-config", self.web],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
            self.proc, self.life = proc, life
            self.event("runner-start")
            threading.Thread(target=self.read_lines, args=(proc, life), daemon=True).start()
            threading.Thread(target=self.read_notify, args=(sock, life), daemon=True).start()
            threading.Thread(target=self.sample, args=(proc, life), daemon=True).start()
            deadline = now() + 120
            while now() < deadline and proc.poll() is None:
                if any(m.startswith("READY=1") for _, m in list(life.notify)):
                    break
                time.sleep(0.05)
            if proc.poll() is None and now() < deadline:
                life.ready_t = now()
                for _, line in list(life.lines):
                    m = re.search(r"metrics at https://127\.0\.0\.1:(\d+)/metrics", line)
                    if m:
                        life.port = int(m.group(1))
                return
            if proc.poll() is None:
                raise Broken(4, "the runner was not ready within 120 s of its start",
                             self.tail(life))
            self.ended(life, proc.wait(), "self")
            if life.status == 1 and self.full_until:
                self.make_room()
                continue
            raise Broken(4, f"the runner ended at its start with status {life.status}",
                         self.tail(life))
        raise Broken(4, "the runner did not start in 5 attempts", self.tail(self.lives[-1]))

    def tail(self, life, n=15):
        return "\n".join(f"  [life {life.index}] {t - life.start_t:7.2f} s  {text}"
                         for t, text in life.lines[-n:])

    def read_lines(self, proc, life):
        for raw in proc.stdout:
            life.lines.append((now(), raw.decode(errors="replace").rstrip("\n")))

    def read_notify(self, sock, life):
        sock.settimeout(0.5)
        while life.end_t is None or now() < life.end_t + 1:
            try:
                life.notify.append((now(), sock.recv(4096).decode()))
            except socket.timeout:
                continue
            except OSError:
                break
        sock.close()

    def sample(self, proc, life):
        while proc.poll() is None:
            try:
                fds = len(os.listdir(f"/proc/{proc.pid}/fd"))
                status = open(f"/proc/{proc.pid}/status").read()
                threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
                rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
                if proc.poll() is None:
                    life.samples.append((now(), fds, threads, rss))
            except (OSError, AttributeError):
                pass
            time.sleep(1)

    def ended(self, life, status, how):
        life.status, life.how, life.end_t = status, how, now()
        life.rec_end = os.path.getsize(self.records) if os.path.exists(self.records) else 0
        life.hist_end = self.max_id()
        life.full_disk = life.full_disk or bool(self.full_until)
        self.event("runner-end", status=status, how=how)
        time.sleep(0.1)  # the reader has the last lines

    def stop_runner(self, kill):
        life, proc = self.life, self.proc
        life.stop_t = now()
        if kill:
            proc.send_signal(signal.SIGKILL)
            status = proc.wait()
        else:
            proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=GRACE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise Broken(4, f"SIGTERM did not end the runner within {GRACE} s",
                             self.tail(life))
        proc.stdout and time.sleep(0.2)
        self.ended(life, status, "kill" if kill else "term")
        self.proc = None

    def max_id(self):
        if not os.path.exists(self.history):
            return 0
        db = sqlite3.connect(f"file:{self.history}?mode=ro", uri=True)
        try:
            return db.execute("SELECT coalesce(max(id), 0) FROM entries").fetchone()[0]
        finally:
            db.close()

    # ---- faults

    def sim_fault(self):
        free = [s for s in self.sims.values() if s.fault is None and s.proc is not None]
        if not free:
            return
        sim = self.rng.choice(free)
        reg = str(self.rng.choice(FAULT_REGISTERS))
        kind, options = self.rng.choice([
            ("exception", ["--exception-at", reg]),
            ("close-after", ["--close-after", str(self.rng.choice([0, 5, 300]))]),
            ("delay", ["--delay-at", reg, "--delay-ms", "800"]),
            ("malformed", ["--malformed-at", reg]),
            ("frame", ["--mbap-length-at", reg, "--mbap-length", str(self.rng.choice([3, 200]))]),
            ("frame", ["--unit-at", reg, "--reply-unit", "9"]),
            ("frame", ["--byte-count-at", reg, "--byte-count-offset",
                       str(self.rng.choice([-2, 2]))]),
            ("dribble", ["--dribble-at", reg, "--dribble-ms", str(self.rng.choice([30, 700]))]),
            ("refuse", ["--refuse"]),
            ("flap", ["--flap", self.rng.choice(["1:1", "2:1"])]),
        ])
        sim.stop()
        sim.start((kind, options, int(reg)))
        self.count(f"simulator restarted with {kind}")
        self.timers.append((now() + self.rng.uniform(3, 30) * self.a.scale, self.clear_fault,
                            sim))

    def clear_fault(self, sim):
        if sim.proc is not None:
            sim.stop()
        sim.start()

    def sim_kill(self):
        alive = [s for s in self.sims.values() if s.proc is not None and s.fault is None]
        if not alive:
            return
        sim = self.rng.choice(alive)
        sim.stop(kill=True)
        sim.fault = ("killed", [], 0)
        self.event("sim-down", dev=sim.number)
        self.count("simulator killed (-9)")
        self.timers.append((now() + self.rng.uniform(2, 30) * self.a.scale, self.clear_fault,
                            sim))

    def wait_reload(self, since):
        deadline = now() + 60
        while now() < deadline and self.proc.poll() is None:
            if any(t > since and m.startswith("READY=1") for t, m in list(self.life.notify)):
                return
            time.sleep(0.05)
        if self.proc.poll() is None:
            raise Broken(4, "a reload got no READY=1 within 60 s", self.tail(self.life))

    def reload(self, broken):
        if broken:
            with open(self.site, "w") as f:
                f.write('{"devices": [\n')
            self.count("reload of a broken site file")
        else:
            n = self.rng.choice(sorted(self.sims))
            if n in self.removed:
                self.removed.discard(n)
            elif self.rng.random() < 0.3 and len(self.removed) < len(self.sims) - 1:
                self.removed.add(n)
            else:
                self.names[n] = f"Unit {n} v{self.rng.randrange(1000)}"
            self.write_site()
            self.count("reload of a changed site file")
            self.event("reload", dev=n, removed=n in self.removed)
        t = now()
        self.proc.send_signal(signal.SIGHUP)
        self.wait_reload(t)
        self.event("reload-done", dev=None if broken else n)
        if broken:
            self.write_site()

    def scrape(self, frm="127.0.0.1", password=PASSWORD, path="/metrics"):
        life = self.life
        if life is None or life.port is None:
            return None
        t = now()
        try:
            s = zkm_bench.connect(life.port, frm, timeout=30, tls=self.tls)
            s.sendall(zkm_bench.request(f"{USER}:{password}", path, close=True))
            status, body = zkm_bench.read_answer(s)
            s.close()
        except (OSError, ValueError, AttributeError) as e:
            status, body = -1, str(e).encode()
        return t, life, status, body

    def scraper(self):
        while not self.done:
            r = self.scrape()
            if r:
                t, life, status, body = r
                life.scrapes.append((t, now(), status, parse_metrics(body) if status == 200
                                     else body[:200]))
                self.count_scrape(status)
            time.sleep(1.5)

    def count_scrape(self, status):
        with self.lock:
            self.counts[f"scrapes answered {status}"] = \
                self.counts.get(f"scrapes answered {status}", 0) + 1

    def wrong_password(self):
        r = self.scrape("127.0.0.4", "wrong")
        if r:
            t, life, status, body = r
            life.scrapes.append((t, now(), ("wrong", status), None))
            self.count("wrong-password scrapes")

    def idle(self, n, hold):
        life = self.life
        held = []
        try:
            for _ in range(n):
                held.append(zkm_bench.connect(life.port, "127.0.0.2", timeout=5))
        except OSError:
            pass
        time.sleep(hold)
        for s in held:
            s.close()

    def slow_reader(self, seconds):
        life = self.life
        try:
            s = zkm_bench.connect(life.port, "127.0.0.3", timeout=30, tls=self.tls)
            s.sendall(zkm_bench.request(f"{USER}:{PASSWORD}"))
            end = now() + seconds
            while now() < end and s.recv(512):
                time.sleep(0.5)
            s.close()
        except OSError:
            pass

    def background(self, target, *args):
        threading.Thread(target=target, args=args, daemon=True).start()

    def fill_disk(self):
        if not self.tmpfs or self.full_until:
            return
        self.filler = f"{self.tmpfs}/filler"
        with open(self.filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 20))
                    f.flush()
            except OSError:
                pass
        self.full_until = now() + self.rng.uniform(3, 12) * self.a.scale
        self.life.full_disk = True
        self.event("disk-full")
        self.count("full disk (tmpfs)")

    def make_room(self):
        if self.filler and os.path.exists(self.filler):
            os.unlink(self.filler)
        self.full_until = 0
        self.event("disk-room")

    def damage_history(self):
        """With the runner stopped: a byte changed in the newest entry of a
        device, which the next start must pass over."""
        db = sqlite3.connect(self.history)
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        rows = db.execute("SELECT id, data FROM entries WHERE id IN "
                          "(SELECT max(id) FROM entries GROUP BY device)").fetchall()
        db.close()
        if not rows:
            return
        entry, data = self.rng.choice(rows)
        blob = open(self.history, "rb").read()
        at = blob.find(data)
        if at < 0 or blob.find(data, at + 1) >= 0:
            self.count("history byte not changed (entry not in the file once)")
            return
        with open(self.history, "r+b") as f:
            f.seek(at + 10)
            byte = f.read(1)
            f.seek(at + 10)
            f.write(bytes([byte[0] ^ 0x5A]))
        self.damaged.append((entry, len(self.lives)))
        self.event("history-damaged", entry=entry)
        self.count("history byte changed while stopped")

    def restart_runner(self, kill):
        if self.full_until:
            return
        self.stop_runner(kill)
        self.count("runner killed (-9) and started" if kill else "runner stopped (SIGTERM) and started")
        if self.rng.random() < 0.4:
            self.damage_history()
        self.start_runner()

    def calls_so_far(self):
        total = 0
        for life in self.lives:
            last = [s for s in life.scrapes if isinstance(s[2], int) and s[2] == 200]
            if last:
                total += sum(v for (name, labels), v in last[-1][3].items()
                             if name == "kelvor_polling_calls_total")
        return total

    # ---- the run

    def run(self):
        self.timers = []
        self.set_up()
        self.start_runner()
        threading.Thread(target=self.scraper, daemon=True).start()
        started = now()
        actions = [
            (18, self.sim_fault), (8, self.sim_kill),
            (5, lambda: self.reload(False)), (3, lambda: self.reload(True)),
            (4, self.wrong_password),
            (3, lambda: self.background(self.idle, self.rng.randint(1, 8),
                                        self.rng.uniform(2, 15))),
            (2, lambda: self.background(self.slow_reader, self.rng.uniform(2, 15))),
            (3, lambda: self.restart_runner(True)), (2, lambda: self.restart_runner(False)),
            (2 if self.tmpfs else 0, self.fill_disk),
        ]
        weights = [w for w, _ in actions]
        told = now()
        while self.calls_so_far() < self.a.calls:
            if now() - told >= 30:
                told = now()
                print(f"chaos: {now() - started:.0f} s: {self.calls_so_far()} calls, "
                      f"{len(self.lives)} runner lives", flush=True)
            time.sleep(self.rng.uniform(0.3, 3.0) * self.a.scale)
            for timer in [t for t in self.timers if t[0] <= now()]:
                self.timers.remove(timer)
                timer[1](timer[2])
            if self.full_until and now() >= self.full_until:
                self.make_room()
            if self.proc.poll() is not None:
                self.ended(self.life, self.proc.wait(), "self")
                raise Broken(4, f"the runner ended by itself with status {self.life.status}",
                             self.tail(self.life))
            self.rng.choices(actions, weights)[0][1]()
            if now() - started > self.a.limit:
                raise Broken(4, f"{self.a.calls} calls not made in {self.a.limit} s",
                             f"  {self.calls_so_far()} calls counted by the scrapes")
        # The end: every simulator serving again, the disk with room, and a
        # last life long enough for a few pings, then SIGTERM.
        self.make_room()
        for _, fn, sim in self.timers:
            fn(sim)
        time.sleep(3 * self.a.interval + 2)
        self.done = True
        self.stop_runner(kill=False)
        self.count("runner stopped (SIGTERM) at the end")
        for sim in self.sims.values():
            sim.stop()

    def close(self):
        self.done = True
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for sim in getattr(self, "sims", {}).values():
            if sim.proc is not None:
                sim.proc.kill()
                sim.proc.wait()
        if self.a.keep:
            for path in (self.records, self.history, self.history + "-wal"):
                if os.path.exists(path) and not path.startswith(self.d + "/history"):
                    shutil.copy(path, self.d)
            with open(f"{self.d}/events.txt", "w") as f:
                for e in self.events:
                    f.write(repr(e) + "\n")
            for life in self.lives:
                with open(f"{self.d}/life{life.index}.txt", "w") as f:
                    f.write(f"start {life.start_t} ready {life.ready_t} stop {life.stop_t} end "
                            f"{life.end_t} status {life.status} how {life.how} records "
                            f"{life.rec_start}..{life.rec_end} history {life.hist_start}.."
                            f"{life.hist_end}\n")
                    f.writelines(f"{t:.3f} {line}\n" for t, line in life.lines)
                    f.writelines(f"{t:.3f} notify {m!r}\n" for t, m in life.notify)
        if self.tmpfs:
            # The oracle's copies are outside it.
            subprocess.run(["umount", self.tmpfs])
        if not self.a.keep:
            shutil.rmtree(self.d, ignore_errors=True)


def parse_metrics(body):
    out = {}
    for line in body.decode(errors="replace").splitlines():
        if not line.startswith("kelvor_") or line.startswith("kelvor_register{"):
            continue
        m = re.match(r"(\w+)(?:\{(.*)\})? (\S+)$", line)
        if m:
            labels = tuple(sorted(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or "")))
            out[(m.group(1), labels)] = float(m.group(3))
    return out


def device_value(metrics, name, device, **want):
    for (n, labels), v in metrics.items():
        d = dict(labels)
        if n == name and d.get("device") == str(device) and all(d.get(k) == w
                                                                 for k, w in want.items()):
            return v
    return None


# ---------------------------------------------------------------- the oracle

def generation(data):
    """The one generation a record was read from, or why there is none."""
    regs = struct.unpack_from("<784H", data, 4)
    gens = {((v - (836 + i) * 40503) * INV257) % 65536 for i, v in enumerate(regs)}
    return gens.pop() if len(gens) == 1 else None


class Oracle:
    def __init__(self, h, records, history, plant):
        self.h, self.plant = h, plant
        self.records = open(records, "rb").read()
        db = sqlite3.connect(f"file:{history}?mode=ro", uri=True)
        self.rows = db.execute("SELECT id, device, data_id, data, restored_from, checksum "
                               "FROM entries ORDER BY id").fetchall()
        db.close()
        self.served = {n: set(s.served()) for n, s in h.sims.items()}
        self.stats = {}

    def check_all(self):
        self.check_records()
        self.check_accounts()
        self.check_lines()
        self.check_liveness()
        self.check_resources()

    # (1)
    def check_records(self):
        if len(self.records) % RECORD:
            raise Broken(1, "the record file holds a part of a record",
                         f"  {len(self.records)} bytes, not a multiple of {RECORD}")
        # A record the history has not (a kill -9 took its entry with it) can
        # still be a restore: then it copies an earlier record of its device
        # and is its first in the run, or the first after a reload set it up.
        seen = {bytes(r[3])[4:1572] for r in self.rows}
        top, first_in_life = {}, set()
        for k in range(len(self.records) // RECORD):
            rec = self.records[k * RECORD:(k + 1) * RECORD]
            dev = struct.unpack_from("<I", rec)[0] - 7000
            g = generation(rec)
            life = next((x for x in self.h.lives if x.rec_start <= k * RECORD < x.rec_end), None)
            where = f"  record {k + 1} of the record file (byte {k * RECORD}), device {dev}"
            if dev not in self.served:
                raise Broken(1, "a record with a data id of no device", where)
            if g is None or g not in self.served[dev]:
                raise Broken(1, "a record that is not one generation its simulator served",
                             where + (f", registers of several generations" if g is None
                                      else f", generation {g} never served"))
            first = life is not None and (life.index, dev) not in first_in_life
            if life is not None:
                first_in_life.add((life.index, dev))
            if g <= top.get(dev, -1):
                reloaded = life is not None and any(
                    e["kind"] == "reload" and e.get("dev") == dev and e["life"] == life.index
                    for e in self.h.events)
                if rec[4:1572] not in seen or not (first or reloaded):
                    raise Broken(1, "a record repeats or goes back a generation and is no "
                                 "restore", where + f", generation {g} after {top[dev]}, "
                                 f"{'the first' if first else 'not the first'} of its device in "
                                 f"life {life and life.index}")
            seen.add(rec[4:1572])
            top[dev] = max(top.get(dev, -1), g)
        by_id = {r[0]: r for r in self.rows}
        fresh_top, newest = {}, {}
        damaged = dict(self.h.damaged)
        for entry, dev, data_id, data, restored_from, checksum in self.rows:
            data = bytes(data)
            where = f"  history entry {entry}, device {dev}"
            if zlib.crc32(data) != checksum and entry not in damaged:
                raise Broken(1, "a history entry whose data does not match its checksum, "
                             "though nobody changed it", where)
            if entry in damaged:
                newest.setdefault(dev, []).append(entry)
                continue
            g = generation(data)
            if data_id != 7000 + dev or g is None or g not in self.served.get(dev, ()):
                raise Broken(1, "a history entry that is not one generation its device's "
                             "simulator served", where + f", data id {data_id}, generation {g}")
            if restored_from is None:
                if g <= fresh_top.get(dev, -1):
                    raise Broken(1, "a fresh history entry does not go up a generation "
                                 "(a restore taken for a fresh round?)",
                                 where + f", generation {g} after {fresh_top[dev]}")
                fresh_top[dev] = g
            else:
                life = self.life_of(entry)
                usable = [e for e in newest.get(dev, [])
                          if not (e in damaged and damaged[e] <= life)]
                src = by_id.get(restored_from)
                if not usable or restored_from != usable[-1] or src is None \
                        or bytes(src[3])[:1572] != data[:1572]:
                    raise Broken(1, "a restore that is not a copy of the device's newest "
                                 "entry that checks", where + f", restored from {restored_from}, "
                                 f"newest that checks {usable[-1] if usable else None}")
            newest.setdefault(dev, []).append(entry)
        self.stats["records in the record file"] = len(self.records) // RECORD
        self.stats["history entries"] = len(self.rows)
        self.stats["restores in the history"] = sum(1 for r in self.rows if r[4] is not None)

    def life_of(self, entry):
        for life in self.h.lives:
            if life.hist_start < entry <= life.hist_end:
                return life.index
        return len(self.h.lives)

    # (2)
    def check_accounts(self):
        rounds = stored = said_lost = 0
        for life in self.h.lives:
            if life.how not in ("term",) or life.status != 0:
                continue
            text = [t for _, t in life.lines]
            published = restores = 0
            for line in text:
                m = re.match(r"  device \d+.*?: (\d+) polling calls?, (\d+) records? published",
                             line)
                if m:
                    published += int(m.group(2))
                    restores += "history record restored first" in line
            rows = [r for r in self.rows if life.hist_start < r[0] <= life.hist_end]
            close = [re.search(r": (\d+) entries stored in this run, (\d+) dropped \(queue full\), "
                               r"(\d+) lost \(not written\)(?:, (\d+) refused)?", t) for t in text]
            close = [m for m in close if m]
            lost = 0
            if close:
                m = close[-1]
                told_stored = int(m.group(1))
                lost = int(m.group(2)) + int(m.group(3)) + int(m.group(4) or 0)
                if told_stored != len(rows):
                    raise Broken(2, "the history holds other than the entries the run says "
                                 "it stored", f"  life {life.index}: said {told_stored}, "
                                 f"the file has {len(rows)} (ids {life.hist_start + 1}.."
                                 f"{life.hist_end})\n  {m.group(0)}")
            evidence = (f"  life {life.index}: {published} rounds and {restores} restores "
                        f"(summary), {len(rows)} entries stored (ids {life.hist_start + 1}.."
                        f"{life.hist_end}), {lost} said lost")
            if published + restores != len(rows) + lost:
                raise Broken(2, "completed rounds and restores are not the entries stored "
                             "plus those said lost", evidence)
            appended = (life.rec_end - life.rec_start) // RECORD
            left = sum(int(m.group(1)) for m in (re.search(
                r"takes records again; (\d+) records? (?:was|were) left out", t) for t in text)
                if m)
            failing = sum("cannot write the record file" in t for t in text)
            resumed = sum("takes records again" in t for t in text)
            if failing == resumed and appended + left != published + restores:
                raise Broken(2, "the record file did not take every record published but those "
                             "said left out", evidence + f"; {appended} records appended, "
                             f"{left} said left out")
            rounds += published
            stored += len(rows)
            said_lost += lost
        self.stats["rounds (runs stopped by SIGTERM)"] = rounds
        self.stats["entries stored (those runs)"] = stored
        self.stats["entries said lost (those runs)"] = said_lost

    # (3)
    def lenient(self, dev, t):
        """From a reload of the device until 15 s after it was done: its old
        instance may still end a round beside its new one."""
        start = None
        for e in self.h.events:
            if e["kind"] == "reload" and e.get("dev") == dev:
                start = e["t"]
            if e["kind"] == "reload-done" and e.get("dev") == dev and start is not None:
                if start - 1 <= t <= e["t"] + 15:
                    return True
                start = None
        return start is not None and t >= start - 1

    def faults_near(self, dev, t0, t1):
        """The fault kinds of the device's simulator in [t0, t1] (with the
        register of an exception), and whether it was restarted then."""
        kinds, restarted, current = set(), False, None

        def close(end):
            if current and current[0] and current[1] <= t1 and end >= t0:
                kinds.add((current[0], current[2]))

        for e in self.h.events:
            if e.get("dev") != dev or e["kind"] not in ("sim-start", "sim-stop", "sim-down"):
                continue
            close(e["t"])
            if e["kind"] != "sim-down" and t0 <= e["t"] <= t1:
                restarted = True
            current = ((e["fault"], e["t"], e["reg"]) if e["kind"] == "sim-start" else
                       ("killed", e["t"], None) if e["kind"] == "sim-down" else None)
        close(float("inf"))
        return kinds, restarted

    def cause_fits(self, dev, t, detail):
        if "refused the connection" in detail:
            cause = "refused"
        elif "did not answer the connection" in detail:
            cause = "connect_timeout"
        elif "with Modbus exception" in detail:
            cause = "exception"
        elif re.search(r"answered register \d+ with a ", detail):
            cause = "malformed"
        elif "closed the connection" in detail:
            cause = "closed"
        elif "did not answer a read" in detail or "began answering" in detail:
            cause = "no_reply"
        else:
            cause = "unknown"
        if cause in ALWAYS:
            return True
        kinds, restarted = self.faults_near(dev, t - 20, t)
        allowed = set()
        if restarted:
            allowed |= {"refused", "closed", "connect_timeout"}
        for kind, reg in kinds:
            allowed |= {"refuse": {"refused"}, "killed": {"refused"}, "close-after": {"closed"},
                        "delay": set(), "malformed": {"malformed", "closed"},
                        "frame": {"malformed", "closed"}, "dribble": {"closed"},
                        "flap": {"closed"}, "exception": set()}[kind]
            if kind == "exception" and cause == "exception":
                m = re.search(r"answered register (\d+) with Modbus exception", detail)
                if m and m.group(1) == reg:
                    return True
        return cause in allowed

    def check_lines(self):
        downs = ups = flaps = 0
        dropped = None
        if self.plant == "down-line":
            dropped = self.pick_down_line()
        for life in self.h.lives:
            state = {}
            for i, (t, line) in enumerate(life.lines):
                if (life.index, i) == dropped:
                    continue
                m = re.match(r"zkm-host: device (\d+)(?: \([^)]*\))? (is down|is still down|"
                             r"is up again after|is up after|is flapping|is still flapping|"
                             r"is steady again)(.*)$", line)
                if not m:
                    continue
                dev, what, rest = int(m.group(1)), m.group(2), m.group(3)
                evidence = f"  [life {life.index}] {t - life.start_t:.2f} s after its start: {line}"
                before = state.get(dev, "up")
                if self.lenient(dev, t):
                    before = None
                if what == "is down":
                    downs += 1
                    if before not in (None, "up"):
                        raise Broken(3, "a down line for a device already down", evidence)
                    state[dev] = "down"
                elif what == "is still down":
                    if before not in (None, "down"):
                        raise Broken(3, "a still-down line for a device not said down",
                                     evidence)
                    state[dev] = "down"
                elif what.startswith("is up"):
                    ups += 1
                    if before not in (None, "down"):
                        raise Broken(3, "an up line for a device not said down (its down "
                                     "line is missing)", evidence)
                    state[dev] = "up"
                elif what == "is flapping":
                    flaps += 1
                    state[dev] = "flapping"
                elif what == "is still flapping":
                    if before not in (None, "flapping"):
                        raise Broken(3, "a still-flapping line for a device not flapping",
                                     evidence)
                elif what == "is steady again":
                    if before not in (None, "flapping"):
                        raise Broken(3, "a steady line for a device not flapping", evidence)
                    state[dev] = "down" if "; it is down" in rest else "up"
                detail = None
                if what == "is down":
                    detail = rest.split("): ", 1)[-1]
                elif what == "is still down" and "the cause" in rest:
                    detail = rest.split(": ", 1)[-1]
                if detail and not self.cause_fits(dev, t, detail):
                    raise Broken(3, "a down line whose cause does not fit the fault at the "
                                 "device's simulator", evidence + "\n  faults there: " +
                                 repr(self.faults_near(dev, t - 20, t)))
            self.check_outages(life, dropped)
        self.stats["down lines"] = downs
        self.stats["up lines"] = ups
        self.stats["flapping lines"] = flaps

    def line_state(self, life, dev, t, dropped):
        state = "up"
        for i, (lt, line) in enumerate(life.lines):
            if lt > t:
                break
            if (life.index, i) == dropped:
                continue
            m = re.match(r"zkm-host: device %d(?: \([^)]*\))? (is down|is still down|is up|"
                         r"is flapping|is steady again.*; it is (?:down|up))" % dev, line)
            if m:
                w = m.group(1)
                state = ("down" if w.startswith("is down") or w.startswith("is still down")
                         or w.endswith("it is down") else "flapping" if w == "is flapping"
                         else "up")
        return state

    def outages(self, dev):
        """Stretches in which every round of the device fails: its simulator
        down or with a fault no round passes."""
        out, begin = [], None
        for e in self.h.events:
            if e.get("dev") != dev:
                continue
            if e["kind"] == "sim-down" or (e["kind"] == "sim-start" and e["fault"] in HARD):
                begin = e["t"]
            elif e["kind"] == "sim-stop" and begin is not None and not e.get("kill"):
                out.append((begin, e["t"]))
                begin = None
            elif e["kind"] == "sim-start" and begin is not None:
                out.append((begin, e["t"]))
                begin = None
        return out

    def check_outages(self, life, dropped):
        if life.ready_t is None:
            return
        end = life.stop_t or life.end_t or now()
        margin = 3 * self.h.a.interval + 15
        for dev in self.h.sims:
            for b, e in self.outages(dev):
                if b < life.ready_t or e > end or e - b < margin or self.lenient(dev, b) \
                        or self.lenient(dev, e) or self.removed_between(dev, b, e):
                    continue
                state = self.line_state(life, dev, e, dropped)
                if state == "up":
                    raise Broken(3, "a device whose every round failed for long has no down "
                                 "line", f"  device {dev}, simulator failing from "
                                 f"{b - life.start_t:.1f} s to {e - life.start_t:.1f} s after the "
                                 f"start of life {life.index}")
                for t0, t1, status, metrics in life.scrapes:
                    if status != 200 or not (b + margin <= t0 and t1 <= e):
                        continue
                    up = device_value(metrics, "kelvor_device_up", dev)
                    failing = device_value(metrics, "kelvor_device_state", dev, state="failing")
                    if up is not None and (up != 0 or failing != 1):
                        raise Broken(3, "a scrape shows a device up while every round of it "
                                     "failed", f"  device {dev}, scrape at "
                                     f"{t0 - life.start_t:.1f} s of life {life.index}: up {up}, "
                                     f"failing {failing}")

    def removed_between(self, dev, b, e):
        """Whether a reload touched the device near the stretch, or it was out
        of the site during it."""
        removed = False
        for x in self.h.events:
            if x["kind"] != "reload" or x.get("dev") != dev:
                continue
            if x["t"] > e:
                break
            if x["t"] >= b - 30:
                return True
            removed = x["removed"]
        return removed

    def pick_down_line(self):
        for life in self.h.lives:
            for i, (t, line) in enumerate(life.lines):
                m = re.match(r"zkm-host: device (\d+)(?: \([^)]*\))? is down:", line)
                if not m or self.lenient(int(m.group(1)), t):
                    continue
                for t2, later in life.lines[i + 1:]:
                    n = re.match(r"zkm-host: device %s(?: \([^)]*\))? is (up|flapping|still)"
                                 % m.group(1), later)
                    if n:
                        if n.group(1) == "up" and not self.lenient(int(m.group(1)), t2):
                            return life.index, i
                        break
        raise SystemExit("chaos: --plant down-line: no down line followed by its up line")

    # (4)
    def check_liveness(self):
        documented = {0, 1, 2, 78, 130}
        for life in self.h.lives:
            if life.how == "kill" and life.status == -signal.SIGKILL:
                pass
            elif life.how == "term" and life.status != 0:
                raise Broken(4, f"SIGTERM ended the runner with status {life.status}, not 0",
                             self.h.tail(life))
            elif life.status not in documented:
                raise Broken(4, f"the runner ended with an undocumented status {life.status}",
                             self.h.tail(life))
            if life.ready_t is None:
                continue
            pings = [t for t, m in life.notify if "WATCHDOG=1" in m.split("\n")]
            if self.plant == "watchdog-gap" and life is self.longest():
                pings = pings[:1] + pings[3:]
            marks = [life.ready_t] + pings + [life.stop_t or life.end_t]
            for a, b in zip(marks, marks[1:]):
                if b - a > WATCHDOG_USEC / 1e6:
                    raise Broken(4, "the watchdog went unpinged longer than WATCHDOG_USEC",
                                 f"  life {life.index}: {b - a:.1f} s without WATCHDOG=1 from "
                                 f"{a - life.start_t:.1f} s after its start (WATCHDOG_USEC "
                                 f"{WATCHDOG_USEC})")
            for t0, t1, status, _ in life.scrapes:
                alive = t0 >= life.ready_t and t1 <= (life.stop_t or life.end_t)
                if not alive:
                    continue
                if status not in (200, ("wrong", 401)):
                    raise Broken(4, "a scrape of a running runner was not answered as it "
                                 "should be", f"  life {life.index}, at {t0 - life.start_t:.1f} "
                                 f"s: {status}")
        self.stats["watchdog pings"] = sum(
            sum("WATCHDOG=1" in m for _, m in life.notify) for life in self.h.lives)

    def longest(self):
        return max(self.h.lives, key=lambda life: sum("WATCHDOG=1" in m for _, m in life.notify))

    # (5)
    def check_resources(self):
        d = self.h.a.devices
        fds, threads, rss = 4 * d + 100, 3 * d + 40, 256 * 1024
        self.stats["bounds"] = f"fds <= {fds}, threads <= {threads}, RSS <= {rss // 1024} MB"
        for life in self.h.lives:
            for t, f, th, r in life.samples:
                if f > fds or th > threads or r > rss:
                    raise Broken(5, "the runner went past its resource bounds",
                                 f"  life {life.index} at {t - life.start_t:.1f} s: {f} fds, "
                                 f"{th} threads, {r} kB resident ({self.stats['bounds']})")
        samples = [s for life in self.h.lives for s in life.samples]
        if samples:
            self.stats["first sample"] = "%d fds, %d threads, %d kB" % samples[0][1:]
            self.stats["last sample"] = "%d fds, %d threads, %d kB" % samples[-1][1:]
            self.stats["largest"] = "%d fds, %d threads, %d kB" % tuple(
                max(s[i] for s in samples) for i in (1, 2, 3))


def planted_copies(h, plant, folder):
    records, history = f"{folder}/records.bin", f"{folder}/history.sqlite"
    shutil.copyfile(h.records, records)
    for suffix in ("", "-wal"):
        if os.path.exists(h.history + suffix):
            shutil.copyfile(h.history + suffix, history + suffix)
    if plant == "record-byte":
        n = os.path.getsize(records) // RECORD
        with open(records, "r+b") as f:
            f.seek((n // 2) * RECORD + 500)
            b = f.read(1)
            f.seek((n // 2) * RECORD + 500)
            f.write(bytes([b[0] ^ 1]))
    elif plant == "lost-uncounted":
        last = h.lives[-1]
        db = sqlite3.connect(history)
        db.execute("DELETE FROM entries WHERE id = (SELECT max(id) FROM entries WHERE id > ? AND "
                   "id <= ? AND restored_from IS NULL)", (last.hist_start, last.hist_end))
        db.commit()
        db.close()
    return records, history


def judge(h, plant):
    """The oracle's verdict on the run's outside, with `plant` put in the copies it reads;
    raises Broken at the first promise broken."""
    folder = tempfile.mkdtemp(prefix="kelvor-chaos-oracle-")
    try:
        records, history = planted_copies(h, plant, folder)
        o = Oracle(h, records, history, plant)
        o.check_all()
        return o
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check_plants(h):
    """Each planted fault handed to the oracle on the same run: the plants it missed, or that
    it took for another promise than the one they break."""
    missed = []
    for plant, promise in sorted(PLANTS.items()):
        try:
            judge(h, plant)
        except Broken as b:
            said = f"promise ({b.promise}): {b.what}"
            if b.promise == promise:
                print(f"chaos: planted {plant}: caught, broken {said}", flush=True)
                continue
            print(f"chaos: planted {plant}: taken for broken {said}, not promise ({promise})",
                  flush=True)
        except SystemExit as e:  # the run gave the plant no place to go
            print(f"chaos: planted {plant}: not tried: {e}", flush=True)
        else:
            print(f"chaos: planted {plant}: not caught", flush=True)
        missed.append(plant)
    return missed


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("build")
    p.add_argument("--calls", type=int, default=10000, help="device-calls to make (10000)")
    p.add_argument("--seed", type=int, default=None, help="default: from the time")
    p.add_argument("--devices", type=int, default=20)
    p.add_argument("--interval", type=float, default=1.0)
    p.add_argument("--scale", type=float, default=1.0, help="times between faults, scaled")
    p.add_argument("--limit", type=float, default=None, help="seconds the calls may take")
    p.add_argument("--plant", choices=sorted(PLANTS))
    p.add_argument("--check-plants", action="store_true",
                   help="after a run that kept every promise, hand the oracle each planted "
                        "fault in turn: each must be caught, by the promise it breaks")
    p.add_argument("--keep", action="store_true", help="keep the working folder")
    a = p.parse_args()
    if a.seed is None:
        a.seed = int(time.time())
    if a.limit is None:
        a.limit = 600 + 2 * a.calls * a.interval / a.devices * 3
    print(f"chaos: seed {a.seed}, {a.devices} devices every {a.interval} s, {a.calls} calls"
          + (f", planted {a.plant}" if a.plant else ""), flush=True)
    h = Harness(a)
    began = time.monotonic()
    try:
        if os.geteuid() != 0:
            print("chaos: not root: the full-disk fault (a small tmpfs) is left out", flush=True)
        h.run()
        o = judge(h, a.plant)
        missed = check_plants(h) if a.check_plants else []
    except Broken as b:
        print(f"\nchaos: seed {a.seed}: broken promise ({b.promise}): {b.what}\n{b.evidence}",
              flush=True)
        print(f"chaos: working folder {h.d}" if a.keep else "", flush=True)
        h.close()
        return 1
    except BaseException:
        print(f"chaos: seed {a.seed}: the harness failed", flush=True)
        h.close()
        raise
    h.close()
    rows = sorted(h.counts.items()) + [("polling calls (scrapes, per life)", h.calls_so_far()),
                                       ("runner lives", len(h.lives))] + list(o.stats.items())
    print(f"\nchaos: seed {a.seed}, {time.monotonic() - began:.0f} s, every promise kept")
    width = max(len(k) for k, _ in rows)
    for k, v in rows:
        print(f"  {k:<{width}}  {v}")
    if missed:
        print(f"chaos: seed {a.seed}: the oracle missed planted faults: {', '.join(missed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
