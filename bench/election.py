#!/usr/bin/env python3
"""The leader election measured: its traffic and idle CPU, and failover.

Starts a one-member etcd, a Prometheus without scrapes and a local receiver
on loopback, then two instances of the service with one configuration of 20
entries due every second.

  traffic   requests per second to etcd of a leader and of a standby (from
            etcd's own gRPC counters) and their CPU over a window, with no
            entries at all, beside an instance without an election
  failover  per ttl and way of ending the leader (kill -9, SIGTERM), the
            time from the end of the leader to the first delivery of the
            standby, over N tries; duplicated and missed deliveries counted
            per (second, entry)

  bench/election.py [--binary build/prom2kivo] [--tries 10] [--window 30]
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ENTRIES = 20
QUERY = 'label_replace(vector(6), "instance", "sbc-1:9100", "", "")'


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(done, limit, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(step)
    return done()


class Receiver:
    def __init__(self):
        self.arrivals = []  # (wall time, path)
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with outer.lock:
                    outer.arrivals.append((time.time(), self.path))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # A new leader opens a connection per entry at once; the default
            # backlog of 5 would drop the rest of them, and their second try,
            # a second later, would land in the next second.
            request_queue_size = 256

        self.server = Server(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def after(self, t):
        with self.lock:
            return [a for a in self.arrivals if a[0] > t]


class Etcd:
    def __init__(self, work):
        self.port, peer = free_port(), free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen(
            ["etcd", "--name=b", "--data-dir=" + work + "/etcd",
             "--listen-client-urls=" + self.url, "--advertise-client-urls=" + self.url,
             "--listen-peer-urls=http://127.0.0.1:%d" % peer,
             "--initial-advertise-peer-urls=http://127.0.0.1:%d" % peer,
             "--initial-cluster=b=http://127.0.0.1:%d" % peer, "--logger=zap", "--log-level=error"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(self.ready, 15), "etcd did not start"

    def ready(self):
        try:
            urllib.request.urlopen(self.url + "/health", timeout=1).read()
            return True
        except Exception:
            return False

    def grpc_requests(self):
        text = urllib.request.urlopen(self.url + "/metrics", timeout=2).read().decode()
        total = 0.0
        for line in text.splitlines():
            if line.startswith("grpc_server_started_total{") and 'grpc_service="etcdserverpb.' in line:
                total += float(line.rsplit(" ", 1)[1])
        return total

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Prometheus:
    def __init__(self, work):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        with open(work + "/prometheus.yml", "w") as f:
            f.write("global:\n  evaluation_interval: 1m\n")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + work + "/prometheus.yml",
             "--storage.tsdb.path=" + work + "/prom", "--web.listen-address=127.0.0.1:%d" % self.port,
             "--log.level=error"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(self.ready, 20), "prometheus did not start"

    def ready(self):
        try:
            return urllib.request.urlopen(self.url + "/-/ready", timeout=1).status == 200
        except Exception:
            return False

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Instance:
    def __init__(self, binary, config, work, n):
        self.log = open("%s/instance-%d.log" % (work, n), "w+")
        self.proc = subprocess.Popen([binary, "-config", config], stdout=self.log, stderr=self.log)

    def text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def leads(self):
        t = self.text()
        lead, down = t.rfind("Leader election: leading"), t.rfind("Leader election: stepped down")
        return lead >= 0 and down < lead

    def cpu_seconds(self):
        # Time on CPU from the scheduler, to the nanosecond: utime and stime
        # count whole ticks, which a process waking briefly on a timer can
        # be charged for many times over.
        total = 0
        for task in os.listdir("/proc/%d/task" % self.proc.pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (self.proc.pid, task)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
        return total / 1e9

    def end(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=10)


def config_text(etcd, key, ttl, prom=None, receiver=None):
    text = "logLevel: info\nleaderElection:\n  endpoints: [%s]\n  key: %s\n  ttl: %s\n" % (etcd, key, ttl)
    if prom is None:
        return text + "links: []\n"
    text += "links:\n"
    for i in range(ENTRIES):
        text += ("  - cron: '* * * * * *'\n    prometheus: %s\n    query: '%s'\n    siteuuid: site-%d\n"
                 "    linkid: trunk-a\n    linktype: sip\n    source: edge-1\n    dest: core-1\n"
                 "    exportTargets:\n      - type: http\n        url: %s\n        method: post\n"
                 "        name: kivo\n") % (prom, QUERY, i, receiver)
    return text


def traffic(args, work, etcd):
    config = work + "/idle.yaml"
    with open(config, "w") as f:
        f.write(config_text(etcd.url, "/bench/idle", "10s"))
    bare = work + "/bare.yaml"
    with open(bare, "w") as f:
        f.write("links: []\n")
    z = Instance(args.binary, bare, work, 99)
    a = Instance(args.binary, config, work, 100)
    assert wait_until(a.leads, 10)
    b = Instance(args.binary, config, work, 101)
    assert wait_until(lambda: "standing by" in b.text(), 10)
    time.sleep(2)
    r0, ca0, cb0, cz0, t0 = etcd.grpc_requests(), a.cpu_seconds(), b.cpu_seconds(), z.cpu_seconds(), time.monotonic()
    time.sleep(args.window)
    r1, ca1, cb1, cz1, t1 = etcd.grpc_requests(), a.cpu_seconds(), b.cpu_seconds(), z.cpu_seconds(), time.monotonic()
    z.end(signal.SIGKILL)
    b.end(signal.SIGKILL)
    time.sleep(1)
    r2, t2 = etcd.grpc_requests(), time.monotonic()
    time.sleep(args.window)
    r3, t3 = etcd.grpc_requests(), time.monotonic()
    a.end(signal.SIGKILL)
    both = (r1 - r0) / (t1 - t0)
    leader = (r3 - r2) / (t3 - t2)
    print("traffic, ttl 10s, window %ds:" % args.window)
    print("  leader:  %.2f requests/s to etcd, CPU %.3f ms/s" % (leader, 1000 * (ca1 - ca0) / (t1 - t0)))
    print("  standby: %.2f requests/s to etcd, CPU %.3f ms/s" % (both - leader, 1000 * (cb1 - cb0) / (t1 - t0)))
    print("  without an election: CPU %.3f ms/s" % (1000 * (cz1 - cz0) / (t1 - t0)))


def failover(args, work, etcd, prom, receiver, ttl, sig, tries):
    key = "/bench/%s/%d" % (ttl, sig)
    config = "%s/%s-%d.yaml" % (work, ttl, sig)
    with open(config, "w") as f:
        f.write(config_text(etcd.url, key, ttl, prom.url, receiver.url))
    start = time.time()
    insts = [Instance(args.binary, config, work, 2 * sig), Instance(args.binary, config, work, 2 * sig + 1)]
    assert wait_until(lambda: any(i.leads() for i in insts), 15)
    assert wait_until(lambda: receiver.after(start), 15)
    first = min(a[0] for a in receiver.after(start))
    gaps, windows = [], []
    for n in range(tries):
        time.sleep(3)
        leader = next(i for i in insts if i.leads())
        other = next(i for i in insts if i is not leader)
        t = time.time()
        leader.end(sig)
        # Runs the old leader had under way end with it (kill -9) or
        # within milliseconds (SIGTERM): later deliveries are the standby's.
        if not wait_until(lambda: receiver.after(t + 0.3), 30):
            print("  try %d: no delivery within 30 s" % n)
            continue
        resumed = receiver.after(t + 0.3)[0][0]
        gaps.append(resumed - t)
        windows.append((t, resumed))
        assert wait_until(other.leads, 5)
        insts = [other, Instance(args.binary, config, work, 10 + n)]
        wait_until(lambda: "standing by" in insts[1].text(), 10)
    time.sleep(2)
    end = time.time()
    for i in insts:
        i.end(signal.SIGKILL)
    # Duplicated and missed deliveries per (second, entry), from the first
    # full second after the first delivery to the last full second.
    per = {}
    for at, path in receiver.after(start):
        per[(int(at), path)] = per.get((int(at), path), 0) + 1
    seconds = range(int(first) + 1, int(end) - 1)
    paths = ["/kivo/KivoNOC/statistics/site-%d/links" % i for i in range(ENTRIES)]
    dup = sum(max(0, per.get((s, p), 0) - 1) for s in seconds for p in paths)
    for s in seconds:
        for p in paths:
            if per.get((s, p), 0) > 1:
                print("  duplicate: %s in second %d: %s" % (p, s, " ".join(
                    "%.3f" % at for at, q in receiver.after(start) if q == p and int(at) == s)))
    # Seconds that fall in no failover gap (from the end of the leader to
    # the first delivery after it) must each carry every entry.
    def in_gap(s):
        return any(int(a) <= s <= int(b) for a, b in windows)
    missed = sum(1 for s in seconds for p in paths if per.get((s, p), 0) == 0 and not in_gap(s))
    gap_missed = sum(1 for s in seconds for p in paths if per.get((s, p), 0) == 0 and in_gap(s))
    name = "kill -9" if sig == signal.SIGKILL else "SIGTERM"
    print("failover, ttl %s, %s, %d tries: median %.2f s, worst %.2f s; of %d deliveries due: "
          "duplicated %d, missed outside the gaps %d, not made in the gaps %d"
          % (ttl, name, len(gaps), statistics.median(gaps), max(gaps), len(seconds) * ENTRIES, dup,
             missed, gap_missed))
    print("  each: " + " ".join("%.2f" % g for g in gaps))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default="build/prom2kivo")
    p.add_argument("--tries", type=int, default=10)
    p.add_argument("--window", type=int, default=30)
    p.add_argument("--only", choices=["traffic", "failover"])
    args = p.parse_args()
    args.binary = os.path.abspath(args.binary)
    work = tempfile.mkdtemp(prefix="p2k-election-")
    etcd = Etcd(work)
    try:
        if args.only != "failover":
            traffic(args, work, etcd)
        if args.only != "traffic":
            prom, receiver = Prometheus(work), Receiver()
            try:
                for ttl in ("3s", "10s"):
                    for sig in (signal.SIGKILL, signal.SIGTERM):
                        failover(args, work, etcd, prom, receiver, ttl, sig, args.tries)
                        sys.stdout.flush()
            finally:
                prom.stop()
    finally:
        etcd.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
