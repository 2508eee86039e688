#!/usr/bin/env python3
"""Memory of zkm-host --metrics while clients send scrapes and never read.

Starts kelvor-sim with one unit per device and zkm-host polling them every
second with --metrics, takes one ordinary scrape (so the baseline holds a
rendered page) and one asking for gzip, printing both sizes and their ratio,
then opens CLIENTS connections that each send 50 scrape
requests with a 4 KB receive buffer and never read. Prints the runner's RSS
(and peak) before, while they hang on, and after they are gone.

Usage: bench/metrics_flood.py BUILD_DIR DEVICES CLIENTS [zkm-host option ...]
  e.g. bench/metrics_flood.py build 20 300
       bench/metrics_flood.py build 20 300 --metrics-max-connections 300
       bench/metrics_flood.py build 1000 0 --interval 60   (the page of a large site)
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time


def record_data_id():
    """The data id records are published under, from the record layout."""
    layout = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'modbus',
                          'kelvor_3_data.h')
    return int(re.search(r'\bkKelvor3DataId = (\d+);', open(layout).read()).group(1))


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build, devices, clients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    extra = sys.argv[4:]
    first = 21000
    with tempfile.TemporaryDirectory() as site:
        os.makedirs(os.path.join(site, 'ini'))
        with open(os.path.join(site, 'ini', 'kelvor_3.ini'), 'w') as f:
            f.write('[AI]\nsupply_temp = 051301001,x\n[ALARM]\nhigh_temp = 051401001,y\n')
        with open(os.path.join(site, 'site.json'), 'w') as f:
            json.dump({'devices': [{'number': i + 1, 'data_id': 7001 + i, 'ip': '127.0.0.1',
                                    'port': first + i} for i in range(devices)]}, f)
        sim = subprocess.Popen([os.path.join(build, 'tools/sim/kelvor-sim'), '--ports',
                                f'{first}-{first + devices - 1}', '--quiet'],
                               stdout=subprocess.PIPE, text=True)
        print(sim.stdout.readline().strip())
        host = subprocess.Popen([os.path.join(build, 'tools/runner/zkm-host'), '--plugin',
                                 os.path.join(build, 'plugin/kelvor_3.so'), '--config',
                                 os.path.join(site, 'site.json'), '--metrics', '127.0.0.1:0']
                                + ([] if '--interval' in extra else ['--interval', '1']) + extra,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            run(host, devices, clients)
        finally:
            host.terminate()
            host.wait()
            sim.terminate()
            sim.wait()


def scrape(port, headers=''):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(f'GET /metrics HTTP/1.1\r\nConnection: close\r\n{headers}\r\n'.encode())
    data = b''
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    s.close()
    return len(data.split(b'\r\n\r\n', 1)[1])


def run(host, devices, clients):
    port = None
    while port is None:
        line = host.stdout.readline()
        if not line:
            sys.exit('zkm-host ended before serving its metrics')
        if 'metrics at' in line:
            port = int(line.rsplit(':', 1)[1].split('/')[0])
    published = threading.Semaphore(0)
    published_line = f'record {record_data_id()} published'

    def read_output():
        for line in host.stdout:
            if published_line in line:
                published.release()
    threading.Thread(target=read_output, daemon=True).start()

    def rss():
        status = open(f'/proc/{host.pid}/status').read().splitlines()
        get = lambda key: int([x for x in status if x.startswith(key)][0].split()[1]) // 1024
        return f'RSS {get("VmRSS:")} MB (peak {get("VmHWM:")} MB)'

    # Every device's first record, so the page holds all of them.
    for _ in range(devices):
        if not published.acquire(timeout=600):
            sys.exit('not every device published a record within 10 minutes')
    time.sleep(2)  # the calls' counters are committed just after the lines
    plain = scrape(port)
    gzipped = scrape(port, 'Accept-Encoding: gzip\r\n')
    print(f'page of {plain} bytes, gzip {gzipped} bytes ({100.0 * gzipped / plain:.1f} %); '
          f'before: {rss()}')
    stalled = []
    for _ in range(clients):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(('127.0.0.1', port))
        c.sendall(b'GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n' * 50)
        stalled.append(c)
    for elapsed in (1, 3, 8, 20):
        time.sleep(elapsed - (0 if elapsed == 1 else {3: 1, 8: 3, 20: 8}[elapsed]))
        print(f'{elapsed} s after {clients} scrapes that are never read: {rss()}')
    for c in stalled:
        c.close()
    time.sleep(3)
    print(f'clients gone: {rss()}')


if __name__ == '__main__':
    main()
