#!/usr/bin/env python3
"""A bounded fault soak of the real service against local peers.

The service runs 200 entries every second with debug logging, against peers
on loopback that this script plays: ten Prometheus "lanes" and ten export
lanes (each entry uses the lane of its index), plus one healthy export port
that redirects lead to. The run has five phases:

  warm-up   everything healthy; resources are sampled at its end;
  faults    every lane cycles through the faults below, one at a time, a new
            one every few seconds, so that all of them are active at once on
            different lanes;
  recovery  everything healthy again; held connections are released at its
            start, and resources are sampled at its end;
  faults    the same round of faults again;
  recovery  and again; resources are sampled at its end.

Faults of a Prometheus lane: down (nothing listens), slow past the 10 s run
deadline, garbage, 503, a redirect loop, a gzip bomb. Faults of an export
lane: down, hangs (the request is held until the faults end), 500 with a
huge body, a redirect to another port.

Checks at the end:
  - every run has exactly one outcome in the log (its finish line or its
    run-failure line); only runs started in the last seconds before the
    shutdown may lack one;
  - every line on standard error is a JSON object with "level", "msg" and
    "time" in that order;
  - no configured secret (passwords in the auth records, in the addresses'
    user information, in the proxy variables) shows on standard error or
    standard output, raw or JSON-escaped;
  - threads and descriptors after each recovery are within 10% of their
    level before the faults;
  - RSS after the second recovery is within 10% of its level after the
    first: a second round of the same faults holds no more memory;
  - the service exits 0 on SIGTERM;
  - every fault was met by at least one request.

Why RSS is compared with its level after the first round rather than
before the faults: while a hung export target holds thousands of runs, each
loop thread's glibc arena grows by some 15 MB. Once the runs end, the heap in
use is back to its earlier size, but the live objects are scattered over the
grown arenas and glibc cannot give those pages back, so RSS settles higher
than before the faults (by some 13 MB in a 60-s soak). That is a one-time
step, not a leak; what would be a leak is a second round of faults raising
it again. The figure before the faults is printed beside the others.

Prints one line of figures and exits 1 when a check fails.

Usage: soak.py --binary PATH [--seconds N]
"""

import argparse
import asyncio
import gzip
import json
import logging
import os
import random
import re
import signal
import statistics
import sys
import tempfile
import time

LANES = 10
ENTRIES = 200
CALLSTAT_ENTRIES = 40  # of the 200; the others are link entries
TRICKY_ENTRIES = 4  # link entries whose address hides a password badly
RUN_DEADLINE = 10.0
RECOVERY_MIN = 100.0  # the pools' idle limit (90 s) and some
ROUNDS = 2  # rounds of faults, each followed by a recovery
FAULTS_MIN = 30.0  # seconds of each round of faults at least
HELD_LIMIT = 2000  # hung connections held at most; the oldest go first
HUGE_BODY = int(os.environ.get("SOAK_HUGE_BYTES", 1 << 20))  # a "huge" 500 body
# What the gzip bomb inflates to. A service that reads it whole holds this
# much per query in flight.
BOMB_MIB = int(os.environ.get("SOAK_BOMB_MIB", 16))
SLOW_SECONDS = RUN_DEADLINE + 2

FAULTS = [
    ("prometheus", "down"),
    ("prometheus", "slow"),
    ("prometheus", "garbage"),
    ("prometheus", "503"),
    ("prometheus", "redirect-loop"),
    ("prometheus", "gzip-bomb"),
    ("export", "down"),
    ("export", "hang"),
    ("export", "500-huge"),
    ("export", "redirect-port"),
    (None, "healthy"),
]


class Clock:
    """The phases of the soak, in seconds from its start."""

    def __init__(self, seconds):
        self.start = time.monotonic()
        self.warm_end = seconds / 6
        # Long enough for the runs held by a hung export target to reach
        # their peak in every round.
        faults = max(seconds * 7 / 12 / ROUNDS, FAULTS_MIN)
        # Connections a fault opened wait idle in the pools for up to 90 s
        # before they are closed; each recovery lasts long enough for that.
        recovery = max(seconds / 4 / ROUNDS, RECOVERY_MIN)
        # (start, end) of each round of faults; each recovery ends where the
        # next round starts, the last one at `total`.
        self.rounds = []
        t = self.warm_end
        for _ in range(ROUNDS):
            self.rounds.append((t, t + faults))
            t += faults + recovery
        self.total = t
        self.slot = max(2.0, min(10.0, seconds / 60))

    def now(self):
        return time.monotonic() - self.start

    def recovery_ends(self):
        """When each recovery ends."""
        return [start for start, _ in self.rounds[1:]] + [self.total]

    def round_start(self):
        """Start of the round of faults under way, or None."""
        t = self.now()
        return next((start for start, end in self.rounds if start <= t < end), None)

    def phase(self):
        t = self.now()
        if t < self.warm_end:
            return "warm-up"
        return "recovery" if self.round_start() is None else "faults"

    def fault(self, lane):
        """(role, fault) of `lane` now. Every round plays the same faults."""
        start = self.round_start()
        if start is None:
            return (None, "healthy")
        slot = int((self.now() - start) / self.slot)
        return FAULTS[(lane + slot) % len(FAULTS)]


class Peers:
    """The Prometheus and export lanes and the redirect target."""

    def __init__(self, clock):
        self.clock = clock
        # Requests met per fault; "down" is met by nobody, and counted by
        # the lanes that went down.
        self.served = {f"{r}:{f}": 0 for r, f in FAULTS if r and f != "down"} | {"healthy": 0}
        self.down_seen = set()
        self.release = asyncio.Event()
        self.held = []  # writers of hung requests, oldest first
        self.servers = {}  # (role, lane) -> asyncio server or None
        self.ports = {}
        self.conns = {}  # (role, lane) -> set of writers
        self.side_port = None
        self.bomb = gzip.compress(b"0" * (BOMB_MIB << 20), compresslevel=9)
        self.huge = ("".join(random.choice("abcdefghij ") for _ in range(1024)) *
                     (HUGE_BODY // 1024)).encode()

    async def start(self):
        for lane in range(LANES):
            for role in ("prometheus", "export"):
                self.conns[(role, lane)] = set()
                server = await asyncio.start_server(
                    lambda r, w, role=role, lane=lane: self.serve(r, w, role, lane),
                    "127.0.0.1", 0, reuse_address=True)
                self.servers[(role, lane)] = server
                self.ports[(role, lane)] = server.sockets[0].getsockname()[1]
        side = await asyncio.start_server(
            lambda r, w: self.serve(r, w, "side", 0), "127.0.0.1", 0)
        self.side_port = side.sockets[0].getsockname()[1]
        self.side = side
        self.watcher = asyncio.create_task(self.watch())

    async def watch(self):
        """Opens and closes the lanes' listeners as their faults say, and
        releases what is held once the faults are over."""
        while True:
            for (role, lane), server in list(self.servers.items()):
                down = self.clock.fault(lane) == (role, "down")
                if down and server is not None:
                    self.down_seen.add(role)
                    server.close()
                    for w in list(self.conns[(role, lane)]):
                        w.transport.abort()
                    self.servers[(role, lane)] = None
                elif not down and server is None:
                    port = self.ports[(role, lane)]
                    for _ in range(50):
                        try:
                            self.servers[(role, lane)] = await asyncio.start_server(
                                lambda r, w, role=role, lane=lane: self.serve(r, w, role, lane),
                                "127.0.0.1", port, reuse_address=True)
                            break
                        except OSError:
                            await asyncio.sleep(0.1)
            phase = self.clock.phase()
            if phase == "recovery" and not self.release.is_set():
                self.release.set()
                self.held.clear()
            elif phase == "faults" and self.release.is_set():
                self.release.clear()  # the next round holds again
            await asyncio.sleep(0.05)

    async def serve(self, reader, writer, role, lane):
        self.conns.setdefault((role, lane), set()).add(writer)
        try:
            while True:
                try:
                    head = await reader.readuntil(b"\r\n\r\n")
                except (asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                        ConnectionError):
                    return
                lines = head.decode("latin-1").split("\r\n")
                method, target = lines[0].split(" ")[:2]
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                length = int(headers.get("content-length", "0") or 0)
                if length:
                    await reader.readexactly(length)
                keep = await self.answer(writer, role, lane, method, target)
                if not keep or headers.get("connection", "").lower() == "close":
                    return
        except (ConnectionError, asyncio.IncompleteReadError):
            return
        finally:
            self.conns[(role, lane)].discard(writer)
            writer.close()

    @staticmethod
    def reply(writer, status, reason, body=b"", headers=()):
        head = f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
        for k, v in headers:
            head += f"{k}: {v}\r\n"
        writer.write(head.encode() + b"\r\n" + body)

    async def answer(self, writer, role, lane, method, target):
        """Answers one request; returns whether the connection stays open."""
        if role == "side":
            self.reply(writer, 200, "OK")
            await writer.drain()
            return True
        fault_role, fault = self.clock.fault(lane)
        if fault_role != role:
            fault = "healthy"
        if fault == "down":
            # Reached the listener just before it closed.
            writer.transport.abort()
            return False
        self.served["healthy" if fault == "healthy" else f"{role}:{fault}"] += 1
        port = self.ports[(role, lane)]
        if role == "prometheus":
            if fault == "slow":
                await asyncio.sleep(SLOW_SECONDS)
                fault = "healthy"
            if fault == "healthy":
                body = json.dumps({"status": "success", "data": {
                    "resultType": "vector", "result": [
                        {"metric": {"instance": f"lane-{lane}"},
                         "value": [time.time(), "6"]}]}}).encode()
                self.reply(writer, 200, "OK", body, [("Content-Type", "application/json")])
            elif fault == "garbage":
                self.reply(writer, 200, "OK", b"<html>" + os.urandom(512),
                           [("Content-Type", "application/json")])
            elif fault == "503":
                self.reply(writer, 503, "Service Unavailable", b"overloaded")
            elif fault == "redirect-loop":
                self.reply(writer, 302, "Found", b"",
                           [("Location", f"http://127.0.0.1:{port}{target}")])
            elif fault == "gzip-bomb":
                self.reply(writer, 200, "OK", self.bomb,
                           [("Content-Type", "application/json"), ("Content-Encoding", "gzip")])
        else:
            if fault == "hang":
                self.held.append(writer)
                if len(self.held) > HELD_LIMIT:
                    self.held.pop(0).transport.abort()
                await self.release.wait()
                return False
            if fault == "healthy":
                self.reply(writer, 200, "OK")
            elif fault == "500-huge":
                self.reply(writer, 500, "Internal Server Error", self.huge)
            elif fault == "redirect-port":
                self.reply(writer, 307, "Temporary Redirect", b"",
                           [("Location", f"http://127.0.0.1:{self.side_port}{target}")])
        await writer.drain()
        return True


def secrets():
    tag = "%08x" % random.getrandbits(32)
    return {name: f"{name}-{tag}" for name in
            ("PromPass", "ExportUrlPass", "AuthPass", "TrickyPass", "ProxyPass")}


def config_text(peers, sec):
    def prom(lane):
        return (f"http://soak:{sec['PromPass']}@127.0.0.1:"
                f"{peers.ports[('prometheus', lane)]}/lane{lane}")

    def targets(lane, indent):
        url = f"http://noc:{sec['ExportUrlPass']}@127.0.0.1:{peers.ports[('export', lane)]}/lane{lane}"
        pad = " " * indent
        return (f"{pad}- type: http\n{pad}  url: '{url}'\n{pad}  method: post\n"
                f"{pad}  name: kivo\n{pad}  auth: {{type: basic, username: noc, "
                f"password: '{sec['AuthPass']}'}}\n")

    tricky = [
        f"http://soak:{sec['TrickyPass']}#x@127.0.0.1:1",
        f"http:/soak:{sec['TrickyPass']}@127.0.0.1:1",
        f" http://soak:{sec['TrickyPass']}@127.0.0.1:1",
        f"http://soak:{sec['TrickyPass']}/y@127.0.0.1:1",
    ]
    out = ["logLevel: debug", "links:"]
    links = ENTRIES - CALLSTAT_ENTRIES
    for i in range(links):
        lane = i % LANES
        address = tricky[i] if i < TRICKY_ENTRIES else prom(lane)
        out.append(f"  - cron: '* * * * * *'\n    prometheus: '{address}'\n    query: up\n"
                   f"    siteuuid: site-{i}\n    linkid: link-{i}\n    linktype: sip\n"
                   f"    source: e{i}\n    dest: core\n    exportTargets:\n" +
                   targets(lane, 6).rstrip("\n"))
    out.append("callStats:")
    for j in range(CALLSTAT_ENTRIES):
        i = links + j
        lane = i % LANES
        out.append(f"  - cron: '* * * * * *'\n    prometheus: '{prom(lane)}'\n    source: e{i}\n"
                   f"    exportTargets:\n" + targets(lane, 6) +
                   f"    nodes:\n      - siteuuid: site-{i}\n        numberofactivecalls: up\n"
                   f"        numberofcalls: up\n        condition: up")
    return "\n".join(out) + "\n"


class Log:
    """What the service wrote, checked line by line as it arrives."""

    START = re.compile(r"Worker (\S+) start")
    FINISH = re.compile(r"Worker (\S+) finished")
    FAILURE = re.compile(r"Worker (?:Links|CallStats) \{.*? Source:(\S*) ")

    def __init__(self, clock, secret_texts):
        self.clock = clock
        self.needles = []
        for s in secret_texts:
            self.needles.append(s.encode())
            self.needles.append(json.dumps(s)[1:-1].encode())
        self.starts = {}  # source -> list of soak times
        self.outcomes = {}
        self.lines = 0
        self.bad_lines = []
        self.leaks = []
        self.stdout_lines = 0
        self.failures = 0
        self.finishes = 0

    def leak_check(self, where, raw):
        for n in self.needles:
            if n in raw:
                self.leaks.append(f"{where}: {n.decode()}")

    def stderr_line(self, raw):
        self.lines += 1
        self.leak_check("stderr", raw)
        try:
            pairs = json.loads(raw, object_pairs_hook=lambda p: p)
            keys = [k for k, _ in pairs]
            if keys != ["level", "msg", "time"]:
                raise ValueError("keys " + ",".join(keys))
            msg = pairs[1][1]
        except (ValueError, TypeError) as e:
            if len(self.bad_lines) < 5:
                self.bad_lines.append(f"{e}: {raw[:200]!r}")
            else:
                self.bad_lines.append("")
            return
        now = self.clock.now()
        m = self.START.fullmatch(msg)
        if m:
            self.starts.setdefault(m.group(1), []).append(now)
            return
        m = self.FINISH.fullmatch(msg)
        if m:
            self.finishes += 1
            self.outcomes[m.group(1)] = self.outcomes.get(m.group(1), 0) + 1
            return
        m = self.FAILURE.match(msg)
        if m:
            self.failures += 1
            self.outcomes[m.group(1)] = self.outcomes.get(m.group(1), 0) + 1

    def stdout_line(self, raw):
        self.stdout_lines += 1
        self.leak_check("stdout", raw)


async def pump(stream, handle):
    while True:
        try:
            line = await stream.readline()
        except ValueError:  # longer than the reader's limit
            continue
        if not line:
            return
        handle(line.rstrip(b"\n"))


def resources(pid):
    with open(f"/proc/{pid}/status") as f:
        status = f.read()
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    rss_kb = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return threads, fds, rss_kb


async def sample(pid, seconds):
    """Median threads, descriptors and RSS (KiB) over `seconds`."""
    rows = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rows.append(resources(pid))
        await asyncio.sleep(0.25)
    return tuple(statistics.median(col) for col in zip(*rows))


async def soak(binary, seconds):
    # Peers see resets and writes to closed connections all the time here.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    clock = Clock(seconds)
    peers = Peers(clock)
    await peers.start()
    sec = secrets()
    workdir = tempfile.mkdtemp(prefix="p2k-soak-")
    config = os.path.join(workdir, "config.yaml")
    with open(config, "w") as f:
        f.write(config_text(peers, sec))
    env = dict(os.environ)
    for k in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"):
        env.pop(k, None)
    # Loopback is never proxied: the variable is only a secret to keep.
    env["HTTP_PROXY"] = f"http://proxy:{sec['ProxyPass']}@127.0.0.1:9"
    log = Log(clock, sec.values())
    proc = await asyncio.create_subprocess_exec(
        binary, "-config", config, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, env=env, limit=64 << 20)
    pumps = [asyncio.create_task(pump(proc.stderr, log.stderr_line)),
             asyncio.create_task(pump(proc.stdout, log.stdout_line))]

    window = min(10.0, max(3.0, seconds / 12))
    await asyncio.sleep(max(0.0, clock.warm_end - window - clock.now()))
    before = await sample(proc.pid, window)
    peak = list(before)
    settled = []  # resources at the end of each recovery
    for end in clock.recovery_ends():
        while clock.now() < end - window:
            await asyncio.sleep(0.5)
            now = resources(proc.pid)
            peak = [max(a, b) for a, b in zip(peak, now)]
        settled.append(await sample(proc.pid, window))
    after = settled[-1]

    term_at = clock.now()
    proc.send_signal(signal.SIGTERM)
    try:
        code = await asyncio.wait_for(proc.wait(), 15)
    except asyncio.TimeoutError:
        proc.kill()
        code = await proc.wait()
        code = f"none in 15 s"
    await asyncio.gather(*pumps)

    problems = []
    # Runs started in the last seconds before the signal may have been cut
    # short by the exit.
    missing = 0
    extra = 0
    runs = 0
    for source, starts in log.starts.items():
        runs += len(starts)
        done = log.outcomes.get(source, 0)
        may_lack = sum(1 for t in starts if t > term_at - 3)
        if done > len(starts):
            extra += done - len(starts)
        elif done < len(starts) - may_lack:
            missing += len(starts) - may_lack - done
    for source in log.outcomes:
        if source not in log.starts:
            extra += log.outcomes[source]
    if missing:
        problems.append(f"{missing} runs without an outcome")
    if extra:
        problems.append(f"{extra} outcomes more than runs")
    if len(log.starts) != ENTRIES:
        problems.append(f"{len(log.starts)} of {ENTRIES} entries ran")
    if log.bad_lines:
        problems.append(f"{len(log.bad_lines)} log lines not JSON, e.g. {log.bad_lines[0]}")
    if log.leaks:
        problems.append(f"{len(log.leaks)} secrets shown, e.g. {log.leaks[0]}")
    for n, level in enumerate(settled, 1):
        for name, b, a in zip(("threads", "fds"), before, level):
            if a > max(b * 1.10, b + 1):
                problems.append(f"{name} {b:g} before the faults, {a:g} after recovery {n}")
    first_rss = settled[0][2]
    if after[2] > first_rss * 1.10:
        problems.append(f"rss {first_rss:g} after recovery 1, {after[2]:g} after recovery {len(settled)}")
    if code != 0:
        problems.append(f"exit status {code} on SIGTERM")
    unmet = [k for k, v in peers.served.items() if v == 0]
    unmet += [f"{r}:down" for r in ("prometheus", "export") if r not in peers.down_seen]
    if unmet:
        problems.append("faults never met: " + ", ".join(sorted(unmet)))

    def mib(kb):
        return f"{kb / 1024:.1f}MiB"

    print(f"soak {seconds:g}s: {runs} runs, {log.finishes} finished, {log.failures} failed, "
          f"{missing} without outcome; {log.lines} log lines, {len(log.bad_lines)} not JSON; "
          f"{log.stdout_lines} stdout lines; {len(log.leaks)} secrets shown; "
          f"threads {before[0]:g}->{after[0]:g} (peak {peak[0]:g}), "
          f"fds {before[1]:g}->{after[1]:g} (peak {peak[1]:g}), "
          f"rss {mib(before[2])}->" + "->".join(mib(s[2]) for s in settled) +
          f" (peak {mib(peak[2])}); "
          f"exit {code}; {sum(peers.served.values())} peer requests; "
          + ("PASS" if not problems else "FAIL: " + "; ".join(problems)))
    return 0 if not problems else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=600)
    args = parser.parse_args()
    if args.seconds < 30:
        sys.exit("soak: at least 30 seconds")
    sys.exit(asyncio.run(soak(args.binary, args.seconds)))


if __name__ == "__main__":
    main()
