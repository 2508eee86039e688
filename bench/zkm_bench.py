"""What the Python benches share to drive zkm-host and kelvor-sim as
processes: the programs of a build, a simulator started on a port of its
own, the site file and signal file of a site, a web configuration with TLS
and a bcrypt user made as docs/running.md makes them, and one HTTP request
answered whole."""
import base64, json, os, re, socket, ssl, subprocess

INI = ("[AI]\nsupply_temp = 051301001,Supply air temperature\n"
       "[ALARM]\nhigh_temp = 051401001,Return air temperature high\n")


class Build:
    def __init__(self, folder):
        folder = os.path.abspath(folder)
        self.host = f"{folder}/tools/runner/zkm-host"
        self.sim = f"{folder}/tools/sim/kelvor-sim"
        self.plugin = f"{folder}/plugin/kelvor_3.so"


def start_sim(sim_bin, options, port=0, stderr=subprocess.DEVNULL):
    """A kelvor-sim and its port, once it says it listens; None and the
    process when it did not (its port taken, say)."""
    p = subprocess.Popen([sim_bin, "--port", str(port), *options], stdout=subprocess.PIPE,
                         stderr=stderr, text=True)
    line = p.stdout.readline()
    m = re.match(r"kelvor-sim listening on [0-9.]+:(\d+)$", line.strip())
    return p, (int(m.group(1)) if m else None)


def site_json(devices):
    """devices: dicts with number, port and optionally name."""
    entries = []
    for dev in devices:
        entry = {"number": dev["number"], "data_id": 7000 + dev["number"], "ip": "127.0.0.1",
                 "port": dev["port"]}
        if dev.get("name"):
            entry["name"] = dev["name"]
        entries.append(entry)
    return json.dumps({"devices": entries}, indent=1) + "\n"


def write_site(folder, devices):
    os.makedirs(f"{folder}/ini", exist_ok=True)
    with open(f"{folder}/ini/kelvor_3.ini", "w") as f:
        f.write(INI)
    with open(f"{folder}/site.json", "w") as f:
        f.write(site_json(devices))
    return f"{folder}/site.json"


def make_web_config(folder, host_bin, user, password, cost=10):
    """A self-signed certificate for 127.0.0.1 and a bcrypt hash from
    zkm-host hash-password, as the operator's recipe makes them; the path of
    the web configuration and of the certificate."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-keyout", f"{folder}/server.key", "-out", f"{folder}/server.crt",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(f"{folder}/server.key", 0o600)
    hashed = subprocess.run([host_bin, "hash-password", "--cost", str(cost)],
                            input=password + "\n", capture_output=True, text=True, check=True)
    path = f"{folder}/web-config.yml"
    with open(path, "w") as f:
        f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                "basic_auth_users:\n  %s: '%s'\n" % (user, hashed.stdout.strip()))
    return path, f"{folder}/server.crt"


def request(auth=None, path="/metrics", close=False):
    text = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if auth:
        text += "Authorization: Basic " + base64.b64encode(auth.encode()).decode() + "\r\n"
    if close:
        text += "Connection: close\r\n"
    return (text + "\r\n").encode()


def read_answer(s):
    """The status and body of one answer; 0 when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0, b""
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return 0, b""
        body += chunk
    return int(head.split()[1]), body


def connect(port, frm="127.0.0.1", timeout=60, tls=None):
    """A connection from address `frm`; wrapped in TLS with the context `tls`."""
    s = socket.socket()
    s.bind((frm, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return tls.wrap_socket(s) if tls else s


def tls_context(cafile):
    context = ssl.create_default_context(cafile=cafile)
    context.check_hostname = False  # an IP SAN; the certificate is still verified
    return context
