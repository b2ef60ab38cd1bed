#!/usr/bin/python3
"""The Python anchor: poplib and smtplib doing the same work as qvmail_bench's cases, on the
same servers and messages. Prints one JSON record for the case it runs:

  anchors.py --work WORK [--repetitions N]

with the wall time of every repetition, the bytes and items of one repetition and the peak
resident memory above the level before the work (the kernel's high-water mark is reset first).
The servers and directories come from the same environment variables as qvmail_bench."""

import argparse
import json
import os
import poplib
import re
import smtplib
import ssl
import sys
import time

HOST = "127.0.0.1"
SMOKE = os.environ.get("QVBENCH_SMOKE") == "1"
DATA = os.environ.get("QVBENCH_DATA_DIR", ".")
WORK = os.environ.get("QVBENCH_WORK_DIR", ".")
POP3_PORT = int(os.environ.get("QVMAIL_POP3_PORT", "0") or 0)
EXIM_PORT = int(os.environ.get("QVMAIL_SMTP_PORT", "0") or 0)
SINK_PORT = int(os.environ.get("QVBENCH_SINK_PORT", "0") or 0)
PROXY_PORT = int(os.environ.get("QVBENCH_PROXY_PORT", "0") or 0)
POP3S_PORT = int(os.environ.get("QVMAIL_POP3S_PORT", "0") or 0)
SUBMISSION_PORT = int(os.environ.get("QVMAIL_SUBMISSION_PORT", "0") or 0)
CA_FILE = os.environ.get("QVMAIL_TLS_CA", "")
with open(os.path.join(DATA, "sizes.json")) as _f:
    _SIZES = json.load(_f)
BURST = _SIZES["burst_count"]
MEMBERS = _SIZES["list_members"]
SENDER = "bench@test.example"
RECIPIENTS = ["alice@test.example", "bob@test.example", "carol@test.example"]
DOMAIN = "bench.test"
LIST_NAME = "bigteam"


def status_kb(field):
    with open("/proc/self/status") as f:
        m = re.search(r"^%s:\s+(\d+)" % field, f.read(), re.M)
    return int(m.group(1)) if m else -1


class MemoryProbe:
    def __init__(self):
        self.baseline = status_kb("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")

    def peak_above_baseline(self):
        return status_kb("VmHWM") - self.baseline


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def tls_context():
    # The ssl module's documented recommendation: create_default_context verifies the peer and
    # its name; cafile makes the peers' CA the trusted root.
    return ssl.create_default_context(cafile=CA_FILE)


def login(user, password, tls=False):
    if tls:
        p = poplib.POP3_SSL(HOST, POP3S_PORT, timeout=30, context=tls_context())
    else:
        p = poplib.POP3(HOST, POP3_PORT, timeout=30)
    p.user(user)
    p.pass_(password)
    return p


LAST = {}


def retr_bytes(p):
    _, lines, octets = p.retr(1)
    LAST["lines"] = lines
    return lines, octets


def normalized(text):
    return text.replace(b"\r\n", b"\n").strip(b"\n")


def check_retrieved(seeded_file):
    """Fails unless the last retrieval is the seeded message (line ends aside), so that the
    anchor is seen to move the right bytes."""
    got = normalized(b"\n".join(LAST.get("lines", [])))
    if got != normalized(read(seeded_file)):
        raise SystemExit("anchors.py: the message retrieved differs from %s" % seeded_file)


def pop_session(tls=False):
    p = login("alice", "alicepw", tls)
    p.stat()
    _, octets = retr_bytes(p)
    p.quit()
    return octets, 1


def pop_retr_setup(user, password):
    return login(user, password)


def send_one(wire, recipients, tls=False, port=None):
    if port:
        # (v): exim offers PIPELINING, which smtplib does not use (sendmail sends MAIL and each
        # RCPT and reads each reply); it does give MAIL the SIZE exim offers.
        s = smtplib.SMTP(HOST, port, local_hostname=DOMAIN, timeout=30)
    elif tls:
        s = smtplib.SMTP(HOST, SUBMISSION_PORT, local_hostname=DOMAIN, timeout=30)
        s.starttls(context=tls_context())
        s.login("alice", "alicepw")
    else:
        s = smtplib.SMTP(HOST, SINK_PORT, local_hostname=DOMAIN, timeout=30)
    refused = s.sendmail(SENDER, recipients, wire)
    if refused:
        raise RuntimeError("refused %r" % refused)
    s.quit()


def expn(s):
    code, text = s.expn(LIST_NAME)
    if code != 250 or text.count(b"\n") + 1 != MEMBERS:
        raise RuntimeError("EXPN: %d, %d lines" % (code, text.count(b"\n") + 1))


def fetch_counts():
    counts = {}
    with open(os.path.join(DATA, "fetch.env")) as f:
        for line in f:
            if "=" in line:
                k, v = line.strip().split("=", 1)
                counts[k] = int(v)
    return counts


def fetch(user, count, port):
    """Every message of a session into a Maildir of its own, each written to tmp/, fsync'ed,
    renamed into new/ and new/ fsync'ed, as qvmail_bench's fetch clients store them."""
    base = os.path.join(WORK, "maildir-python")
    for sub in ("tmp", "new", "cur"):
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    for name in os.listdir(os.path.join(base, "new")):
        os.unlink(os.path.join(base, "new", name))
    p = poplib.POP3(HOST, port, timeout=30)
    p.user(user)
    p.pass_(user + "pw")
    total = 0
    for n in range(1, count + 1):
        _, lines, octets = p.retr(n)
        total += octets
        name = "%d.bench" % n
        tmp = os.path.join(base, "tmp", name)
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, b"\r\n".join(lines) + b"\r\n")
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, os.path.join(base, "new", name))
        dfd = os.open(os.path.join(base, "new"), os.O_RDONLY)
        os.fsync(dfd)
        os.close(dfd)
    p.quit()
    return total, count


def run(work, repetitions):
    """Returns (times, bytes, items, peak_kb) of `work`."""
    times = []
    state = {}
    setup = None
    teardown = None
    if work in ("a_pop_session", "p_pop_session_tls"):
        tls = work.startswith("p_")

        def once():
            return pop_session(tls)
    elif work in ("b_pop_retr_900k", "c_pop_retr_20m_file", "r_pop_retr_20m_tls"):
        user = "bob" if work.startswith("b_") else "carol"
        p = login(user, user + "pw", work.startswith("r_"))
        teardown = p.quit
        to_file = not work.startswith("b_")
        path = os.path.join(WORK, "capture-python.eml")

        def once():
            lines, octets = retr_bytes(p)
            if to_file:
                with open(path, "wb") as f:
                    f.write(b"\r\n".join(lines))
                    f.write(b"\r\n")
            return octets, 1
    elif work in ("d_smtp_send_2k", "q_smtp_send_tls"):
        wire = read("wire_session_cc.txt")
        tls = work.startswith("q_")

        def once():
            send_one(wire, RECIPIENTS, tls)
            return len(wire), 1
    elif work == "v_smtp_pipelined_2k":
        wire = read("wire_session_cc.txt")

        def once():
            send_one(wire, RECIPIENTS, port=EXIM_PORT)
            return len(wire), 1
    elif work == "e_smtp_send_1000":
        wire = read("wire_session.txt")

        def once():
            for _ in range(BURST):
                send_one(wire, RECIPIENTS[:1])
            return BURST * len(wire), BURST
    elif work == "f_smtp_data_10m":
        wire = read("wire_data.txt")

        def once():
            send_one(wire, RECIPIENTS[:1])
            return len(wire), 1
    elif work == "g_smtp_expand_1000":
        def once():
            s = smtplib.SMTP(HOST, EXIM_PORT, local_hostname=DOMAIN, timeout=30)
            s.helo(DOMAIN)
            expn(s)
            s.quit()
            return 0, MEMBERS
    elif work == "g_smtp_expn_1000":
        s = smtplib.SMTP(HOST, EXIM_PORT, local_hostname=DOMAIN, timeout=30)
        s.helo(DOMAIN)
        teardown = s.quit

        def once():
            expn(s)
            return 0, MEMBERS
    elif work in ("j_fetch_1000x2k", "k_fetch_100x1m", "l_fetch_100x2k_delayed"):
        counts = fetch_counts()
        user, count, port = {
            "j_fetch_1000x2k": ("frank", counts["fetch_small"], POP3_PORT),
            "k_fetch_100x1m": ("grace", counts["fetch_large"], POP3_PORT),
            "l_fetch_100x2k_delayed": ("frank", counts["fetch_delayed"], PROXY_PORT),
        }[work]

        def once():
            return fetch(user, count, port)
    else:
        raise SystemExit("anchors.py: no work %s" % work)

    # The short cases time several in a row per repetition, as qvmail_bench does.
    iterations = ITERATIONS.get(work, 1)
    probe = MemoryProbe()
    result = (0, 0)
    if work in ("b_pop_retr_900k", "c_pop_retr_20m_file", "f_smtp_data_10m",
                "r_pop_retr_20m_tls", "g_smtp_expn_1000"):
        # The first retrieval or send: not timed, but its memory counts. exim reads the list
        # on a connection's first EXPN, which every client leaves out of its time alike.
        once()
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(iterations):
            result = once()
        times.append((time.perf_counter() - start) / iterations)
    peak = probe.peak_above_baseline()
    if teardown:
        teardown()
    seeded = {"a_pop_session": "pop_session.eml", "b_pop_retr_900k": "pop_medium.eml",
              "c_pop_retr_20m_file": "pop_large.eml", "p_pop_session_tls": "pop_session.eml",
              "r_pop_retr_20m_tls": "pop_large.eml"}.get(work)
    if seeded:
        check_retrieved(seeded)
    return times, result[0], result[1], peak


ITERATIONS = {"a_pop_session": 5, "d_smtp_send_2k": 5, "p_pop_session_tls": 5,
              "q_smtp_send_tls": 5, "v_smtp_pipelined_2k": 5}
WORKS = ["a_pop_session", "b_pop_retr_900k", "c_pop_retr_20m_file", "d_smtp_send_2k",
         "e_smtp_send_1000", "f_smtp_data_10m", "g_smtp_expand_1000", "g_smtp_expn_1000",
         "j_fetch_1000x2k", "k_fetch_100x1m", "l_fetch_100x2k_delayed",
         "p_pop_session_tls", "q_smtp_send_tls", "r_pop_retr_20m_tls", "v_smtp_pipelined_2k"]
DEFAULT_REPETITIONS = {"a_pop_session": 20, "b_pop_retr_900k": 20, "c_pop_retr_20m_file": 10,
                       "d_smtp_send_2k": 20, "e_smtp_send_1000": 5, "f_smtp_data_10m": 10,
                       "g_smtp_expand_1000": 10, "g_smtp_expn_1000": 20,
                       "j_fetch_1000x2k": 20, "k_fetch_100x1m": 20, "l_fetch_100x2k_delayed": 3,
                       "p_pop_session_tls": 20, "q_smtp_send_tls": 20, "r_pop_retr_20m_tls": 10,
                       "v_smtp_pipelined_2k": 20}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work")
    parser.add_argument("--repetitions", type=int, default=0)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        for w in WORKS:
            print("%s/python %d" % (w, DEFAULT_REPETITIONS[w]))
        return
    reps = args.repetitions or (1 if SMOKE else DEFAULT_REPETITIONS[args.work])
    times, nbytes, items, peak = run(args.work, reps)
    json.dump({"work": args.work, "client": "python", "times_s": times, "bytes": nbytes,
               "items": items, "peak_kb": peak}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
