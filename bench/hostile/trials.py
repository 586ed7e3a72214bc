#!/usr/bin/python3
"""Hostile peers and careless operators against a real `monserver serve`.

Each trial starts a fresh server on loopback (so that VmHWM is the trial's
own peak), sets its attackers on it from 127.0.0.2, and meanwhile times a
good client, which asks for the view of 100 destinations from 127.0.0.3
every 0.2 s. Every trial is bounded in time; the server is stopped after
each. Prints one line per trial and a Markdown table at the end.

usage: trials.py --monserver PATH [--only NAME,...] [--quick]
"""

import argparse
import http.client
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ATTACKER = "127.0.0.2"
GOOD = "127.0.0.3"
NAMESPACE = "urn:moncli:eventserver"
COLUMNS = "ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR"


def envelope(sql):
    sql = sql.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
            f'<soap:Body><Query xmlns="{NAMESPACE}"><sql>{sql}</sql></Query>'
            '</soap:Body></soap:Envelope>\n').encode()


def request_head(length, token, extra=""):
    return (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\n"
            f"SOAPAction: \"{NAMESPACE}#Query\"\r\nAuthorization: Bearer {token}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode()


def connect_from(source, port, rcvbuf=None, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def exchange(port, token, body, source, timeout):
    """One POST on a connection of its own: (status, body, seconds); status 0 on failure."""
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                          source_address=(source, 0))
        conn.request("POST", "/", body, {"Content-Type": "text/xml; charset=utf-8",
                                         "SOAPAction": f'"{NAMESPACE}#Query"',
                                         "Authorization": f"Bearer {token}"})
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer.status, data, time.monotonic() - start
    except (OSError, http.client.HTTPException) as e:
        return 0, type(e).__name__.encode(), time.monotonic() - start


def fault_words(data):
    text = data.decode(errors="replace")
    at = text.find("<faultstring>")
    if at < 0:
        return ""
    word = text[at + len("<faultstring>"):].split(":", 1)[0]
    return word[:40]


class GoodClient:
    """Asks for the view of 100 destinations every 0.2 s until stopped."""

    IDS = list(range(0, 1000, 10))

    def __init__(self, port, token):
        where = " OR ".join(f"ID = {i}" for i in self.IDS)
        self.body = envelope(f"SELECT {COLUMNS} FROM TQCAT.EVNTSERVER WHERE {where}")
        self.port, self.token = port, token
        self.times, self.failures = [], 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            status, data, took = exchange(self.port, self.token, self.body, GOOD, 30)
            self.times.append(took)
            if status != 200 or data.count(b"<row") < len(self.IDS):
                self.failures += 1
            self.stop.wait(0.2)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(35)

    def summary(self):
        if not self.times:
            return "no answer", float("nan")
        worst = max(self.times)
        text = f"{worst:.2f} s"
        if self.failures:
            text += f" ({self.failures}/{len(self.times)} failed)"
        return text, worst


class Server:
    def __init__(self, binary, db, workdir, extra=()):
        self.err = open(os.path.join(workdir, "serve.err"), "ab")
        self.proc = subprocess.Popen(
            [binary, "serve", "--db", db, "--listen", "127.0.0.1:0", "--quiet", "--grace", "1",
             *extra], stdout=subprocess.PIPE, stderr=self.err)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("listening on 127.0.0.1:"):
            raise RuntimeError(f"server did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1])

    def status(self, key):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1]) / 1024.0  # MiB
        except OSError:
            pass
        return float("nan")

    def sockets(self):
        """How many sockets the server has open."""
        try:
            fds = os.listdir(f"/proc/{self.proc.pid}/fd")
        except OSError:
            return 0
        count = 0
        for fd in fds:
            try:
                count += os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").startswith("socket:")
            except OSError:
                pass
        return count

    def stop(self):
        peak = self.status("VmHWM")
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(8)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        return peak


def make_database(binary, workdir):
    db = os.path.join(workdir, "events.db")
    subprocess.run([binary, "init", "--db", db], check=True, capture_output=True)
    con = sqlite3.connect(db)
    # 1,000 destinations of about 1 KB each: the whole table is a 1 MB answer.
    con.execute("DELETE FROM EVNTSERVER")
    con.executemany(
        "INSERT INTO EVNTSERVER (ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR) "
        "VALUES (?, ?, 'T', ?, 'ev1.example.net,ev2.example.net', '7101,7102', 'N')",
        [(i, f"DEST_{i}", f"destination {i} " + "d" * 900) for i in range(1000)])
    con.commit()
    con.close()
    tokens = {}
    for user, rights in (("viewer", ["--may-view"]), ("reader", ["--may-view"]),
                         ("editor", ["--may-view", "--may-edit"])):
        out = subprocess.run([binary, "add-user", "--db", db, user, *rights], check=True,
                             capture_output=True).stdout.decode().strip()
        tokens[user] = out
    return db, tokens


def hold_until(deadline):
    time.sleep(max(0.0, deadline - time.monotonic()))


# --- trials -------------------------------------------------------------


def trial_bad_token_bodies(ctx, server, quick):
    """200 connections with a bad token, each a 4 MiB body short of its last byte."""
    # The largest body the server takes (4 MiB with the headers), less its last byte.
    count, size = (50 if quick else 200), 4 * 1024 * 1024 - 1024
    chunk = b"x" * (256 * 1024)
    socks, refused, answered, cut = [], 0, 0, 0
    lock = threading.Lock()

    def attacker():
        nonlocal refused, answered, cut
        try:
            s = connect_from(ATTACKER, server.port, timeout=10)
        except OSError:
            with lock:
                refused += 1
            return
        with lock:
            socks.append(s)
        try:
            s.sendall(request_head(size, "0" * 64))
            left = size - 1
            while left > 0:
                n = s.send(chunk[:min(left, len(chunk))])
                left -= n
        except OSError:
            # The server ended it before the body was in: the point of the fix.
            try:
                s.settimeout(0.5)
                got = s.recv(64)
            except OSError:
                got = b""
            with lock:
                cut += 1
                answered += got.startswith(b"HTTP/1.1 401")
            socks.remove(s)
            s.close()

    deadline = time.monotonic() + 10
    with GoodClient(server.port, ctx.tokens["viewer"]) as good:
        threads = [threading.Thread(target=attacker, daemon=True) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(0.1, deadline - time.monotonic()))
        hold_until(deadline)
    for s in socks:
        try:
            s.settimeout(0.01)
            if s.recv(64).startswith(b"HTTP/1.1 401"):
                answered += 1
        except OSError:
            pass
        s.close()
    return good, (f"{count} connections; {cut} ended by the server before the body was in, "
                  f"{answered} answered 401, {refused} refused")


def trial_slow_readers(ctx, server, quick):
    """200 readers of the 1 MB answer (the whole table) taking 64 bytes a second."""
    count, hold = (50 if quick else 200), 20
    body = envelope(f"SELECT {COLUMNS} FROM TQCAT.EVNTSERVER")
    socks = []
    for _ in range(count):
        try:
            s = connect_from(ATTACKER, server.port, rcvbuf=4096)
            s.sendall(request_head(len(body), ctx.tokens["reader"]) + body)
            s.setblocking(False)
            socks.append(s)
        except OSError:
            pass
    start = time.monotonic()
    open_socks = set(socks)
    closed_at = []
    with GoodClient(server.port, ctx.tokens["viewer"]) as good:
        while time.monotonic() - start < hold and open_socks:
            for s in list(open_socks):
                try:
                    if s.recv(64) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    open_socks.discard(s)
                    closed_at.append(time.monotonic() - start)
            time.sleep(1)
    held = server.sockets() - 1  # less the listening socket
    for s in socks:
        s.close()
    last = f"last closed after {max(closed_at):.0f} s" if closed_at else "none closed"
    return good, (f"{len(socks)} readers; after {hold} s the server holds {held} connections, "
                  f"{len(open_socks)} readers have not reached the end, {last}")


def heavy_condition(target_bytes):
    terms, size, i = [], 0, 0
    while size < target_bytes:
        term = f"(ID = {i % 1000} AND SRVRNAME = 'NONE_{i}' AND SRVRTYPE = 'T')"
        terms.append(term)
        size += len(term) + 4
        i += 1
    return " OR ".join(terms)


def trial_heavy_queries(ctx, server, quick):
    """30 viewer queries at once, each a 3.5 MB condition of ANDs inside ORs."""
    count = 8 if quick else 30
    body = envelope(f"SELECT {COLUMNS} FROM TQCAT.EVNTSERVER WHERE "
                    + heavy_condition(int(3.5 * 1000 * 1000)))
    results = []

    def attacker():
        results.append(exchange(server.port, ctx.tokens["reader"], body, ATTACKER, 40))

    with GoodClient(server.port, ctx.tokens["viewer"]) as good:
        threads = [threading.Thread(target=attacker, daemon=True) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(45)
        time.sleep(0.5)
    statuses = {}
    for status, data, _ in results:
        words = data.decode() if status == 0 else fault_words(data) if status != 200 else ""
        key = f"{status} {words}".strip()
        statuses[key] = statuses.get(key, 0) + 1
    slowest = max((r[2] for r in results), default=float("nan"))
    shown = ", ".join(f"{n}× {k}" for k, n in sorted(statuses.items()))
    return good, f"{len(body) / 1e6:.1f} MB each; slowest {slowest:.1f} s; {shown}"


def trial_locked_database(ctx, server, quick):
    """Another process holds the write lock for 12 s while 32 changes arrive."""
    count, held = (8 if quick else 32), 12
    ready, release = threading.Event(), threading.Event()

    def holder():
        con = sqlite3.connect(ctx.db, timeout=0, isolation_level=None)
        con.execute("BEGIN IMMEDIATE")
        con.execute("UPDATE EVNTSERVER SET TEXT = TEXT WHERE ID = 0")
        ready.set()
        release.wait(held)
        con.execute("ROLLBACK")
        con.close()

    lock_thread = threading.Thread(target=holder, daemon=True)
    lock_thread.start()
    ready.wait(5)
    results = []

    def editor(i):
        body = envelope(f"UPDATE TQCAT.EVNTSERVER SET TEXT = 'changed {i}' WHERE ID = {i}")
        results.append(exchange(server.port, ctx.tokens["editor"], body, ATTACKER, 30))

    start = time.monotonic()
    with GoodClient(server.port, ctx.tokens["viewer"]) as good:
        threads = [threading.Thread(target=editor, args=(i,), daemon=True) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(max(0.1, start + held + 3 - time.monotonic()))
        hold_until(start + held)
    release.set()
    lock_thread.join(5)
    words = {}
    for status, data, _ in results:
        key = f"{status} {fault_words(data)}".strip()
        words[key] = words.get(key, 0) + 1
    slowest = max((r[2] for r in results), default=float("nan"))
    shown = ", ".join(f"{n}× {k}" for k, n in sorted(words.items()))
    return good, f"{count} changes, slowest answered after {slowest:.1f} s: {shown}"


def slowhttptest(mode):
    def trial(ctx, server, quick):
        connections, seconds = (200 if quick else 800), 15
        args = ["slowhttptest", mode, "-c", str(connections), "-r", "200", "-l", str(seconds),
                "-i", "5", "-u", f"http://127.0.0.1:{server.port}/", "-p", "3"]
        if mode == "-X":
            args += ["-k", "2", "-n", "5", "-w", "16", "-y", "64", "-z", "32"]
        if mode == "-B":
            args += ["-s", "8192", "-t", "POST"]
        out_file = os.path.join(ctx.workdir, "slowhttptest.out")
        with GoodClient(server.port, ctx.tokens["viewer"]) as good:
            with open(out_file, "wb") as out:
                try:
                    subprocess.run(args, stdout=out, stderr=subprocess.STDOUT, timeout=seconds + 15)
                except subprocess.TimeoutExpired:
                    pass
        text = open(out_file, "rb").read().decode(errors="replace")
        text = re.sub(r"\x1b\[[0-9;]*m", "", text)
        # Its last status line: "pending N", "connected N", "closed N", "service available".
        last = {}
        for key in ("pending", "connected", "error", "closed", "service available"):
            at = text.rfind(key + ":")
            if at >= 0:
                last[key] = text[at + len(key) + 1:].split("\n", 1)[0].strip()
        shown = ", ".join(f"{k} {v}" for k, v in last.items() if k != "pending")
        return good, f"{connections} connections; at its end {shown}"
    return trial


TRIALS = [
    ("bad-token bodies", "200 × 4 MiB body short of its last byte, bad token",
     trial_bad_token_bodies),
    ("slow readers", "200 readers of a 1 MB answer at 64 B/s", trial_slow_readers),
    ("heavy viewer queries", "30 × 3.5 MB condition of ANDs inside ORs", trial_heavy_queries),
    ("locked database", "write lock held 12 s by another process, 32 changes",
     trial_locked_database),
    ("slowloris", "slowhttptest -H, 800 connections, 15 s", slowhttptest("-H")),
    ("slow body", "slowhttptest -B, 800 connections, 15 s", slowhttptest("-B")),
    ("slow read", "slowhttptest -X, 800 connections, 15 s", slowhttptest("-X")),
]


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--monserver", required=True)
    parser.add_argument("--only", default="")
    parser.add_argument("--quick", action="store_true", help="fewer peers, for trying the harness")
    args = parser.parse_args()
    if shutil.which("slowhttptest") is None:
        sys.exit("slowhttptest is not installed (Debian package slowhttptest)")
    only = [w.strip() for w in args.only.split(",") if w.strip()]

    with tempfile.TemporaryDirectory(prefix="hostile.") as workdir:
        ctx = Context()
        ctx.workdir = workdir
        ctx.db, ctx.tokens = make_database(args.monserver, workdir)
        rows = []
        for name, what, run in TRIALS:
            if only and not any(o in name for o in only):
                continue
            server = Server(args.monserver, ctx.db, workdir)
            idle = server.status("VmRSS")
            started = time.monotonic()
            try:
                good, notes = run(ctx, server, args.quick)
            finally:
                peak = server.stop()
            text, _ = good.summary()
            took = time.monotonic() - started
            rows.append((name, what, idle, peak, text, notes))
            print(f"{name}: peak {peak:.0f} MiB (idle {idle:.0f}), good client worst {text}; "
                  f"{notes} [{took:.0f} s]", flush=True)
        print()
        print("| trial | what the peers do | server peak (idle) | good client's worst | what the peers got |")
        print("|---|---|---|---|---|")
        for name, what, idle, peak, text, notes in rows:
            print(f"| {name} | {what} | {peak:.0f} MiB ({idle:.0f}) | {text} | {notes} |")


if __name__ == "__main__":
    main()
