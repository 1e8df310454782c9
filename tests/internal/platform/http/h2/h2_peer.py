#!/usr/bin/python3
"""A scripted HTTP/2 server over TLS for the delivery tests: it produces on
demand what a real server does only now and then. Every connection gets a
thread; every stream's fate is written to standard output, one line each:

  PORT <n>                     once, when it listens
  DONE <conn> <path> <bytes>   processed: the whole body was read, then answered
  ANSWERED <conn> <path>       answered before the body was read (early modes)
  REFUSED <conn> <path>        reset with REFUSED_STREAM, never processed
  IGNORED <conn> <path>        above the last stream id of a GOAWAY, never processed

Modes:
  plain         read the body, then answer
  early-reset   answer as soon as the request's headers arrive, then reset
                the stream with NO_ERROR and drop the body
  early-answer  answer as soon as the request's headers arrive, and let the
                body past the first 64 KB (the stream's first window) in only after
                --delay-ms
  refuse        every --every-th stream is refused (REFUSED_STREAM), each
                path at most once
  goaway        answers are held until --every streams are open at once on a
                connection; then it sends GOAWAY naming the eleventh-last of
                them, answers those up to it and leaves the ten above it
                unprocessed (answers held for 300 ms without that many
                streams open go out without GOAWAY)

The status of an answer is the number after /status/ in the path, else 200.
Runs until killed; the test that starts it ends it.
"""
import argparse
import socket
import ssl
import sys
import threading
import time
import traceback

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
from hyperframe.frame import GoAwayFrame

out_lock = threading.Lock()


def say(*words):
    with out_lock:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()


def status_of(path):
    parts = path.split("/")
    if "status" in parts:
        i = parts.index("status")
        if i + 1 < len(parts) and parts[i + 1].isdigit():
            return parts[i + 1]
    return "200"


class Peer:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.streams_seen = 0   # across connections (refuse)
        self.refused = set()    # paths refused once: sent again, they are taken
        self.connections = 0


class Connection:
    WINDOW = 1 << 30

    def __init__(self, peer, sock, number):
        self.peer = peer
        self.args = peer.args
        self.sock = sock
        self.number = number
        self.lock = threading.Lock()
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.paths = {}
        self.bodies = {}
        self.refused_here = set()  # stream ids reset with REFUSED_STREAM
        self.requests = 0
        self.last_stream_id = None  # set once GOAWAY went out
        self.open_below_last = set()
        self.windows_due = []  # (time, stream id): early-answer's late windows
        self.held = []  # streams whose answer waits for the GOAWAY decision
        self.held_since = None
        self.hold = self.args.mode == "goaway"

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def answer(self, stream_id, end=True):
        self.h2.send_headers(stream_id, [(":status", status_of(self.paths[stream_id])),
                                         ("content-length", "0")], end_stream=end)

    def run(self):
        try:
            self.serve()
        except Exception as e:  # shown by the test that reads the output
            say("PEER_ERROR", self.number, repr(e).replace(" ", "_"))
            traceback.print_exc()
            self.sock.close()

    def serve(self):
        with self.lock:
            self.h2.initiate_connection()
            # Bodies of reset streams still count against the connection's
            # window; a window this large never runs out in a test.
            self.h2.increment_flow_control_window(self.WINDOW - 65535)
            self.flush()
        draining = False
        # One thread reads and writes: an SSL socket is not for two.
        self.sock.settimeout(0.01)
        while True:
            self.open_due_windows()
            if self.held and time.monotonic() - self.held_since > 0.3:
                with self.lock:
                    self.answer_held()
                    self.flush()
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            if draining:
                continue  # after GOAWAY: the client closes when it is done
            with self.lock:
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    say("PROTOCOL_ERROR", self.number, e)
                    break
                for ev in events:
                    self.handle(ev)
                self.flush()
                if self.last_stream_id is not None and not self.open_below_last:
                    # Closing now, with the client's frames unread, would
                    # reset the connection and drop the answers in flight.
                    draining = True
        try:
            self.sock.close()
        except OSError:
            pass

    def handle(self, ev):
        args = self.args
        if isinstance(ev, h2.events.RequestReceived):
            sid = ev.stream_id
            headers = dict(ev.headers)
            self.paths[sid] = headers.get(":path", "")
            self.bodies[sid] = 0
            if self.last_stream_id is not None and sid > self.last_stream_id:
                say("IGNORED", self.number, self.paths[sid])
                return
            self.requests += 1
            if args.mode == "early-reset":
                self.answer(sid)
                try:
                    self.h2.reset_stream(sid, h2.errors.ErrorCodes.NO_ERROR)
                except h2.exceptions.StreamClosedError:
                    pass  # the whole body came with the headers: answered, closed
                say("ANSWERED", self.number, self.paths[sid])
            elif args.mode == "early-answer":
                self.answer(sid)
                say("ANSWERED", self.number, self.paths[sid])
                self.windows_due.append((time.monotonic() + args.delay_ms / 1000.0, sid))
            elif args.mode == "refuse":
                with self.peer.lock:
                    self.peer.streams_seen += 1
                    path = self.paths[sid]
                    refuse = self.peer.streams_seen % args.every == 0 and path not in self.peer.refused
                    if refuse:
                        self.peer.refused.add(path)
                if refuse:
                    self.refused_here.add(sid)
                    self.h2.reset_stream(sid, h2.errors.ErrorCodes.REFUSED_STREAM)
                    say("REFUSED", self.number, self.paths[sid])
            elif args.mode == "goaway":
                self.open_below_last.add(sid)
                if self.hold and len(self.open_below_last) == args.every:
                    open_ids = sorted(self.open_below_last)
                    last = open_ids[-11]
                    self.last_stream_id = last
                    # Written beside h2's own state machine, which would take
                    # a GOAWAY of its own for the end of the connection.
                    frame = GoAwayFrame(0)
                    frame.last_stream_id = last
                    frame.error_code = 0
                    self.flush()
                    self.sock.sendall(frame.serialize())
                    for above in open_ids[-10:]:
                        say("IGNORED", self.number, self.paths[above])
                        self.open_below_last.discard(above)
                    self.hold = False
                    self.answer_held()
        elif isinstance(ev, h2.events.DataReceived):
            sid = ev.stream_id
            if sid in self.bodies:
                self.bodies[sid] += len(ev.data)
            try:
                self.h2.acknowledge_received_data(ev.flow_controlled_length, sid)
            except (KeyError, h2.exceptions.StreamClosedError):
                pass  # the stream is over; the connection's window is ample
        elif isinstance(ev, h2.events.StreamEnded):
            sid = ev.stream_id
            path = self.paths.get(sid, "")
            if self.last_stream_id is not None and sid > self.last_stream_id:
                return
            if sid in self.refused_here:
                return  # its body came with its headers, in the same read
            if self.hold:
                if not self.held:
                    self.held_since = time.monotonic()
                self.held.append(sid)
                return
            if args.mode in ("early-reset", "early-answer"):
                if args.mode == "early-answer":
                    say("DONE", self.number, path, self.bodies.get(sid, 0))
                return
            self.answer(sid)
            self.open_below_last.discard(sid)
            say("DONE", self.number, path, self.bodies.get(sid, 0))

    def answer_held(self):
        held, self.held = self.held, []
        for sid in held:
            if self.last_stream_id is None or sid <= self.last_stream_id:
                self.answer(sid)
                self.open_below_last.discard(sid)
                say("DONE", self.number, self.paths[sid], self.bodies.get(sid, 0))

    def open_due_windows(self):
        now = time.monotonic()
        due = [sid for at, sid in self.windows_due if at <= now]
        if not due:
            return
        self.windows_due = [(at, sid) for at, sid in self.windows_due if at > now]
        for sid in due:
            try:
                self.h2.increment_flow_control_window(1 << 20, stream_id=sid)
            except (KeyError, h2.exceptions.StreamClosedError):
                pass  # the stream is over
        self.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--mode", default="plain",
                    choices=["plain", "early-reset", "early-answer", "refuse", "goaway"])
    ap.add_argument("--every", type=int, default=3)
    ap.add_argument("--delay-ms", type=int, default=100)
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["h2"])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(256)
    say("PORT", srv.getsockname()[1])
    peer = Peer(args)
    while True:
        raw, _ = srv.accept()
        try:
            tls = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        peer.connections += 1
        conn = Connection(peer, tls, peer.connections)
        threading.Thread(target=conn.run, daemon=True).start()


if __name__ == "__main__":
    main()
