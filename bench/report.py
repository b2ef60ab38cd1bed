#!/usr/bin/python3
"""Writes results.md (the table) and results.png (a bar chart of the ratios) from the raw
results of one scripts/bench run.

  report.py --raw DIR --out DIR [--profiles DIR] [--notes FILE] [--missed FILE]
            [--previous DIR]

DIR holds one file per case and round: WORK__CLIENT__rN.json (Google Benchmark's JSON, or the
one-line record of anchors.py and cli_bench.py) or WORK__CLIENT__rN.err (that round failed; the
file holds its last words). --missed names a file that gets one "WORK/CLIENT" line per case
whose goal was missed or tied, for profiling. --previous names the raw results of the run
before, whose verdicts the headline sets beside this run's.

Every ratio is a ratio of times, ours over theirs: lower is better, 1 is as fast. A verdict of
win or loss needs the two clients apart (their interquartile ranges not overlapping) in most
rounds and the difference outside the spread (each one's median beyond the other's fastest or
slowest round); anything else is a tie."""

import argparse
import datetime
import glob
import json
import os
import platform
import statistics
import subprocess

WORKS = [
    ("a_pop_session", "(a) POP3 session: connect, USER, PASS, STAT, RETR of 2 KB, QUIT", "dovecot"),
    ("b_pop_retr_900k", "(b) RETR of a 900 KB message (logged in)", "dovecot"),
    ("c_pop_retr_20m_file", "(c) RETR of a 20 MB message into the capture file", "dovecot"),
    ("d_smtp_send_2k", "(d) SendMail of 2 KB to three recipients", "sink"),
    ("e_smtp_send_1000", "(e) 1,000 messages of 2 KB, one connection each", "sink"),
    ("f_smtp_data_10m", "(f) SendMail of a 10 MB body through DATA", "sink"),
    ("g_smtp_expand_1000", "(g) ExpandMailList of 1,000 members: connect, HELO, EXPN, QUIT",
     "exim"),
    ("g_smtp_expn_1000", "(g') EXPN of 1,000 members alone, on an open connection", "exim"),
    ("h_remove_dot_stuffing_1m", "(h) RemoveDotStuffing, 1 MB", "-"),
    ("h_remove_dot_stuffing_10m", "(h) RemoveDotStuffing, 10 MB", "-"),
    ("h_add_dot_stuffing_1m", "(h) AddDotStuffing, 1 MB", "-"),
    ("h_add_dot_stuffing_10m", "(h) AddDotStuffing, 10 MB", "-"),
    ("h_parse_message_1m", "(h) ParseMessage, 1 MB", "-"),
    ("h_parse_message_10m", "(h) ParseMessage, 10 MB", "-"),
    ("h_compose_message_1m", "(h) ComposeMessage, 1 MB body", "-"),
    ("h_compose_message_10m", "(h) ComposeMessage, 10 MB body", "-"),
    ("i_mime_compose_10m", "(i) a message with a 10 MB attachment composed as DATA sends it",
     "-"),
    ("i_mime_parse_10m", "(i) a message with a 10 MB attachment read into its parts", "-"),
    ("j_fetch_1000x2k", "(j) fetch of 1,000 messages of 2 KB into a Maildir, one session",
     "dovecot"),
    ("k_fetch_100x1m", "(k) fetch of 100 messages of 1 MB into a Maildir, one session", "dovecot"),
    ("l_fetch_100x2k_delayed",
     "(l) fetch of 100 messages of 2 KB through a proxy adding 20 ms each way", "dovecot"),
    ("m_fetch_30m", "(m) fetch of a 30 MB message into a Maildir (peak memory)", "dovecot"),
    ("n_cli_retr_2k_file", "(n) command line: retrieve 2 KB into a file", "dovecot"),
    ("n_cli_retr_1m_file", "(n) command line: retrieve 1 MB into a file", "dovecot"),
    ("n_cli_retr_20m_file", "(n) command line: retrieve 20 MB into a file", "dovecot"),
    ("n_cli_retr_20m_null", "(n) command line: retrieve 20 MB to /dev/null", "dovecot"),
    ("n_cli_retr_100m_file", "(n) command line: retrieve 100 MB into a file", "dovecot"),
    ("n_cli_retr_100m_null", "(n) command line: retrieve 100 MB to /dev/null", "dovecot"),
    ("o_cli_send_2k", "(o) command line: send 2 KB to three recipients", "sink"),
    ("o_cli_send_10m", "(o) command line: send 10 MB to three recipients", "sink"),
    ("p_pop_session_tls", "(p) POP3 session over implicit TLS: connect, USER, PASS, STAT, RETR "
     "of 2 KB, QUIT", "dovecot"),
    ("q_smtp_send_tls", "(q) SendMail of 2 KB to three recipients over STARTTLS with AUTH",
     "exim"),
    ("r_pop_retr_20m_tls", "(r) RETR of a 20 MB message over TLS into the capture file",
     "dovecot"),
    ("v_smtp_pipelined_2k", "(v) SendMail of 2 KB to three recipients, the server offering "
     "PIPELINING", "exim"),
    ("w_smtp_rcpt_1000", "(w) SendMail of 2 KB to 1,000 recipients, pipelined", "sink"),
]
ANCHORS = ["python", "curl", "poco", "curl_cli", "python_cli"]
FLOORS = ["floor", "floor_500", "floor_large", "copy"]
OURS = ["qvmail", "qvmail_quiet", "qvmail_fn", "qvmail_cli", "qvmail_piece64k",
        "qvmail_serial"]
CLIENT_LABELS = {
    "qvmail": "qvmail, FastReply True",
    "qvmail_quiet": "qvmail, FastReply False (quiet rule)",
    "qvmail_fn": "qvmail's function",
    "qvmail_piece64k": "qvmail, FastReply True, DataPieceSize 65,536",
    "qvmail_serial": "qvmail, one command at a time",
    "python": "Python poplib/smtplib",
    "curl": "libcurl",
    "poco": "POCO Net",
    "floor": "floor (raw socket)",
    "floor_500": "floor, 500-character writes",
    "floor_large": "floor, large writes",
    "copy": "floor: a copy of the input",
    "qvmail_cli": "qvmail command",
    "curl_cli": "curl command line",
    "python_cli": "Python one-liner",
}
# The command line's memory goal: its peak at most this many times the curl command line's.
CLI_MEMORY_FACTOR = 1.5
# The retrievals' goal: at least 0.8 of the floor's throughput, i.e. at most 1.25 times its time.
FLOOR_TIME_GOAL = 1.25
# The replies each quiet-rule session waits out (500 ms of quiet after each): all but the
# answer to QUIT, after which the server closes the connection, which ends the wait at once.
QUIET_REPLIES = {"a_pop_session": 5, "d_smtp_send_2k": 8}
SHORT = {
    "a_pop_session": "(a) session", "b_pop_retr_900k": "(b) RETR 900 KB",
    "c_pop_retr_20m_file": "(c) RETR 20 MB to file", "d_smtp_send_2k": "(d) send 2 KB",
    "e_smtp_send_1000": "(e) 1,000 sends", "f_smtp_data_10m": "(f) DATA 10 MB",
    "g_smtp_expand_1000": "(g) ExpandMailList", "g_smtp_expn_1000": "(g') EXPN",
    "h_remove_dot_stuffing_1m": "RemoveDotStuffing 1 MB",
    "h_remove_dot_stuffing_10m": "RemoveDotStuffing 10 MB",
    "h_add_dot_stuffing_1m": "AddDotStuffing 1 MB", "h_add_dot_stuffing_10m": "AddDotStuffing 10 MB",
    "h_parse_message_1m": "ParseMessage 1 MB", "h_parse_message_10m": "ParseMessage 10 MB",
    "h_compose_message_1m": "ComposeMessage 1 MB",
    "h_compose_message_10m": "ComposeMessage 10 MB",
    "n_cli_retr_2k_file": "cli retr 2 KB", "n_cli_retr_1m_file": "cli retr 1 MB",
    "n_cli_retr_20m_file": "cli retr 20 MB", "n_cli_retr_20m_null": "cli retr 20 MB null",
    "n_cli_retr_100m_file": "cli retr 100 MB", "n_cli_retr_100m_null": "cli retr 100 MB null",
    "o_cli_send_2k": "cli send 2 KB", "o_cli_send_10m": "cli send 10 MB",
    "i_mime_compose_10m": "MIME compose 10 MB", "i_mime_parse_10m": "MIME parse 10 MB",
    "j_fetch_1000x2k": "(j) fetch 1,000 × 2 KB", "k_fetch_100x1m": "(k) fetch 100 × 1 MB",
    "l_fetch_100x2k_delayed": "(l) fetch, 20 ms away", "m_fetch_30m": "(m) fetch 30 MB",
    "p_pop_session_tls": "(p) TLS session", "q_smtp_send_tls": "(q) STARTTLS send 2 KB",
    "r_pop_retr_20m_tls": "(r) TLS RETR 20 MB",
    "v_smtp_pipelined_2k": "(v) pipelined send 2 KB", "w_smtp_rcpt_1000": "(w) 1,000 recipients",
}
# The fetch of one huge message keeps its memory to the buffers: at most this much above idle.
FETCH_MEMORY_BOUND_KB = 4096


# The pipelined sends' goals: (v) at most 0.6 times the fastest anchor's time, (w) at most twice
# the raw pipelined client's (the floor: MAIL and every RCPT in one write).
PIPELINED_GOALS = {
    "v_smtp_pipelined_2k": (("python", "curl", "poco"), 0.6, "the fastest anchor's"),
    "w_smtp_rcpt_1000": (("floor",), 2.0, "the raw pipelined client's"),
}


def factor_verdict(inside, n, ratio, factor):
    """A time goal of at most `factor` times another's: met when most rounds are within it and
    so is the ratio of the medians, missed when neither is, and a tie when only one of them is."""
    rounds_ok = inside * 2 > n
    median_ok = ratio <= factor
    if rounds_ok and median_ok:
        return True
    if not rounds_ok and not median_ok:
        return False
    return "tie"


def pipelined_goal(cases, work, c):
    """The goal of PIPELINED_GOALS[work], judged by factor_verdict."""
    others, factor, whose = PIPELINED_GOALS[work]
    o = fastest(cases, work, others)
    if o is None:
        return (False, "no other client finished")
    return factor_goal(c, o, factor, whose)


def factor_goal(c, o, factor, whose, aside=""):
    """(verdict, text) of the goal that `c` take at most `factor` times the time of `o`
    (`whose`: how the text names o's time), judged by factor_verdict."""
    ratio = c.median / o.median
    inside, n = rounds_within(c, o, factor)
    met = factor_verdict(inside, n, ratio, factor)
    text = ("%.2f× %s time (%s; %.2f×–%.2f× over %d rounds, within %.2f× in %d of them; goal "
            "≤ %.2f×%s)" % (ratio, whose, CLIENT_LABELS[o.client], c.low / o.median,
                            c.high / o.median, n, factor, inside, factor, aside))
    if ratio > factor:
        text += ": over the goal by %.0f%%" % ((ratio / factor - 1) * 100)
    elif met is not True:
        text += ": within it by the medians, but in only %d of %d rounds" % (inside, n)
    return (met, text)


def fetch_goal(cases, work, c):
    """The goals of the fetch works (j)-(m), or None for another work."""
    if work in ("j_fetch_1000x2k", "k_fetch_100x1m"):
        f = cases.get((work, "floor"))
        if f is None or not f.ok:
            return (False, "the floor did not finish")
        inside, n = rounds_within(c, f, FLOOR_TIME_GOAL)
        met = factor_verdict(inside, n, c.median / f.median, FLOOR_TIME_GOAL)
        text = ("%.2f× the floor's time (within %.2f× in %d of %d rounds; goal ≤ %.2f×, i.e. "
                "≥ 0.8× its throughput)" % (c.median / f.median, FLOOR_TIME_GOAL, inside, n,
                                           FLOOR_TIME_GOAL))
        for name in ("python", "curl"):
            a = cases.get((work, name))
            if a is None or not a.ok:
                continue
            verdict = compare(c, a)
            if verdict == "loss":
                met = False
            elif verdict == "tie" and met is True:
                met = "tie"
            text += "; %.2f× %s's time (%s)" % (c.median / a.median, CLIENT_LABELS[name],
                                                compare_words(verdict, c.median / a.median))
        return (met, text)
    if work == "l_fetch_100x2k_delayed":
        texts = []
        met = True
        for name in ("qvmail_serial", "python", "curl"):
            o = cases.get((work, name))
            if o is None or not o.ok:
                continue
            inside, n = rounds_within(c, o, 0.1)  # at least ten times faster
            met = met and inside * 2 > n
            texts.append("%.1f× faster than %s (10× or more in %d of %d rounds)"
                         % (o.median / c.median, CLIENT_LABELS[name], inside, n))
        return (met, "; ".join(texts) + ("" if met else " (goal: 10×)"))
    if work == "m_fetch_30m":
        if c.peak_kb is None:
            return (False, "no peak memory")
        met = c.peak_kb <= FETCH_MEMORY_BOUND_KB
        return (met, "peak %s above idle for a message of %s, bound %s"
                % (fmt_kb(c.peak_kb), fmt_kb(c.bytes / 1024.0), fmt_kb(FETCH_MEMORY_BOUND_KB)))
    return None


# The RETR memory bound: three times the kept reply plus this.
MEMORY_CONSTANT_KB = 256
REPLY_CAP = 1000000


def quantile(values, q):
    t = sorted(values)
    if len(t) == 1:
        return t[0]
    pos = q * (len(t) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(t) - 1)
    return t[lo] + (t[hi] - t[lo]) * (pos - lo)


class Case:
    """One client doing one work, over the rounds: rounds[r] is the list of its repetition
    times in round r."""

    def __init__(self, work, client):
        self.work, self.client = work, client
        self.rounds = {}
        self.bytes = 0.0
        self.items = 0.0
        self.peak_kb = None
        self.peak_is_absolute = False
        self.error = None

    @property
    def ok(self):
        return self.error is None and bool(self.rounds)

    @property
    def times(self):
        return [t for r in sorted(self.rounds) for t in self.rounds[r]]

    def round_median(self, r):
        return statistics.median(self.rounds[r])

    @property
    def round_medians(self):
        return [self.round_median(r) for r in sorted(self.rounds)]

    @property
    def median(self):
        """The median of the round medians."""
        return statistics.median(self.round_medians)

    @property
    def low(self):
        return min(self.round_medians)

    @property
    def high(self):
        return max(self.round_medians)

    def range(self, r):
        """The interquartile range of round r."""
        return quantile(self.rounds[r], 0.25), quantile(self.rounds[r], 0.75)


def add_peak(c, kb):
    if kb is not None and kb >= 0:
        c.peak_kb = kb if c.peak_kb is None else max(c.peak_kb, kb)


def load(raw):
    cases = {}
    if not raw or not os.path.isdir(raw):
        return cases
    for path in sorted(glob.glob(os.path.join(raw, "*__*.*"))):
        name, ext = os.path.splitext(os.path.basename(path))
        parts = name.split("__")
        work, client = parts[0], parts[1]
        rnd = int(parts[2][1:]) if len(parts) > 2 and parts[2].startswith("r") else 0
        c = cases.setdefault((work, client), Case(work, client))
        if ext == ".err":
            with open(path, errors="replace") as f:
                lines = [l.strip() for l in f if l.strip()]
            c.error = "round %d: %s" % (rnd, lines[-1] if lines else "failed")
            continue
        if ext != ".json":
            continue
        with open(path) as f:
            data = json.load(f)
        times = []
        if "benchmarks" in data:
            for b in data["benchmarks"]:
                if b.get("run_type") != "iteration" or b.get("error_occurred"):
                    continue
                scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
                times.append(b["real_time"] * scale)
                c.bytes = b.get("bytes_per_iteration", 0.0)
                c.items = b.get("items_per_iteration", 0.0)
                add_peak(c, b.get("peak_kb", -1))
        else:
            times = data["times_s"]
            c.bytes = data["bytes"]
            c.items = data["items"]
            add_peak(c, data["peak_kb"])
            c.peak_is_absolute = bool(data.get("peak_is_absolute"))
        if times:
            c.rounds[rnd] = times
    return cases


def fmt_time(s):
    if s >= 1:
        return "%.2f s" % s
    if s >= 1e-3:
        return "%.2f ms" % (s * 1e3)
    return "%.1f µs" % (s * 1e6)


def fmt_rate(c):
    if not c.ok:
        return ""
    if c.work.startswith(("e_", "g_")):
        return "%.0f msg/s" % (c.items / c.median) if c.work.startswith("e_") else \
            "%.0f members/s" % (c.items / c.median)
    if c.bytes:
        rate = c.bytes / c.median / 1e6
        return ("%.0f MB/s" if rate >= 10 else "%.2f MB/s") % rate
    return ""


def fmt_kb(kb):
    if kb is None or kb < 0:
        return "n/a"
    if kb >= 1024:
        return "%.1f MB" % (kb / 1024.0)
    return "%d KB" % kb


def fastest(cases, work, clients):
    best = None
    for cl in clients:
        c = cases.get((work, cl))
        if c and c.ok and (best is None or c.median < best.median):
            best = c
    return best


def floor_of(cases, work):
    for cl in ("floor_500", "floor", "copy"):
        c = cases.get((work, cl))
        if c and c.ok:
            return c
    return None


def compare(ours, other):
    """'win', 'tie' or 'loss' of `ours` against `other`. A win (loss) needs both:
    - ours faster (slower) with the two interquartile ranges apart in most of the rounds that
      both ran: what one process shows, repetition against repetition;
    - the difference outside the spread: our median below (above) the other's fastest (slowest)
      round and its median above (below) our slowest (fastest). The round medians are how far
      the same program moves from one process to the next (a slow moment of a server or of the
      disk lasts a whole process, and a round's few repetitions share it), which a round's
      range does not show; a difference inside that spread is a tie, however the rounds fell."""
    common = sorted(set(ours.rounds) & set(other.rounds))
    if not common:
        return "tie"
    outside_below = ours.median < other.low and other.median > ours.high
    outside_above = ours.median > other.high and other.median < ours.low
    wins = losses = 0
    for r in common:
        o25, o75 = ours.range(r)
        t25, t75 = other.range(r)
        if o75 < t25:
            wins += 1
        elif o25 > t75:
            losses += 1
    if wins * 2 > len(common) and outside_below:
        return "win"
    if losses * 2 > len(common) and outside_above:
        return "loss"
    return "tie"


def compare_words(verdict, ratio):
    """The words of a verdict of compare for a headline."""
    if verdict == "win":
        return "faster in most rounds and beyond the spread"
    if verdict == "loss":
        return "slower in most rounds and beyond the spread, by %.0f%%" % ((ratio - 1) * 100)
    return "a tie (the medians %.0f%% apart, %s)" % (
        abs(ratio - 1) * 100, "ours above" if ratio > 1 else "ours below")


def rounds_within(ours, other, factor):
    """(rounds in which ours took at most `factor` times other's round median, rounds)."""
    common = sorted(set(ours.rounds) & set(other.rounds))
    inside = sum(1 for r in common if ours.round_median(r) <= factor * other.round_median(r))
    return inside, len(common)


def below_floor(cases, c):
    """True when `c` beat the floor beyond the noise (a win by compare, whose spread test puts
    its median below the floor's fastest round): the floor only moves the bytes, so a client
    faster than it shows a fault of the measurement, not a win."""
    floors = ["floor_large"] if c.work == "f_smtp_data_10m" else ["floor", "copy"]
    for cl in floors:
        f = cases.get((c.work, cl))
        if f and f.ok and c is not f and compare(c, f) == "win":
            return True
    return False


def goal(cases, work, client):
    """(verdict, text) for the goal of one of our cases, or None when it has none. The verdict
    is True (met), False (missed) or "tie" (the evidence split: a goal of at most k times
    another's time met by the medians or by most rounds, not by both; a fetch only as fast as
    an anchor it has to beat)."""
    c = cases.get((work, client))
    if c is None:
        return None
    if not c.ok:
        return (False, "the case failed: %s" % c.error)
    if below_floor(cases, c):
        return (False, "%s is below the floor's time: a measurement fault, not a win"
                % fmt_time(c.median))
    if work[:2] in ("j_", "k_", "l_", "m_"):
        return fetch_goal(cases, work, c) if client == "qvmail" else None
    if work in PIPELINED_GOALS:
        return pipelined_goal(cases, work, c) if client == "qvmail" else None
    if client == "qvmail_quiet":
        n = QUIET_REPLIES.get(work)
        if not n:
            return None
        per = c.median / n
        met = 0.45 <= per <= 0.75
        return (met, "%s for %d replies = %.0f ms per reply (the quiet rule's 500 ms each)"
                % (fmt_time(c.median), n, per * 1e3))
    if work in ("a_pop_session", "d_smtp_send_2k", "p_pop_session_tls", "q_smtp_send_tls") or \
            client == "qvmail_cli":
        anchors = ["curl_cli", "python_cli"] if client == "qvmail_cli" else \
            ["python", "curl", "poco"]
        a = fastest(cases, work, anchors)
        if a is None:
            return (False, "no anchor finished")
        ratio = c.median / a.median
        verdict = compare(c, a)
        spread = "%.2f×–%.2f× over %d rounds" % (c.low / a.median, c.high / a.median,
                                                  len(c.rounds))
        # The goal: at most the fastest anchor's time, or a tie.
        result = (verdict != "loss", "%.2f× the fastest anchor's time (%s; %s): %s"
                  % (ratio, CLIENT_LABELS[a.client], spread, compare_words(verdict, ratio)))
        if client == "qvmail_cli":
            curl = cases.get((work, "curl_cli"))
            if curl and curl.ok and c.peak_kb and curl.peak_kb:
                factor = c.peak_kb / curl.peak_kb
                mem_met = factor <= CLI_MEMORY_FACTOR
                text = "%s; peak RSS %s, %.2f× curl's %s (goal ≤ %.1f×)" % (
                    result[1], fmt_kb(c.peak_kb), factor, fmt_kb(curl.peak_kb),
                    CLI_MEMORY_FACTOR)
                verdict_word = result[0] if mem_met else False
                result = (verdict_word, text)
        return result
    if client == "qvmail_piece64k":
        a = cases.get((work, "curl"))
        if a is None or not a.ok:
            return (False, "libcurl did not finish")
        ratio = c.median / a.median
        verdict = compare(c, a)
        # As every send: at most libcurl's time, or a tie.
        return (verdict != "loss", "%.2f× libcurl's time (%.2f×–%.2f× over %d rounds; %s)" % (
            ratio, c.low / a.median, c.high / a.median, len(c.rounds),
            compare_words(verdict, ratio)))
    if work in ("b_pop_retr_900k", "c_pop_retr_20m_file", "f_smtp_data_10m",
                "r_pop_retr_20m_tls"):
        f = floor_of(cases, work)
        if f is None:
            return (False, "the floor did not finish")
        met, text = factor_goal(c, f, FLOOR_TIME_GOAL, "the floor's",
                                ", i.e. ≥ 0.8× its throughput")
        if work == "f_smtp_data_10m":
            # A send is also held to the fastest anchor: at most its time, or a tie.
            a = cases.get((work, "curl"))
            if a and a.ok:
                verdict = compare(c, a)
                if verdict == "loss":
                    met = False
                text += "; %.2f× libcurl's time (%s)" % (
                    c.median / a.median, compare_words(verdict, c.median / a.median))
            o = cases.get((work, "floor_large"))
            if o and o.ok:
                text += "; %.2f× the large-write floor's time" % (c.median / o.median)
        mem = memory_goal(c, work)
        if mem is not None:
            if not mem[0]:
                met = False
            text += "; " + mem[1]
        return (met, text)
    if work.startswith("i_mime_"):
        rate = c.bytes / c.median
        met = rate >= 5e8
        return (met, "%.0f MB/s%s" % (rate / 1e6, "" if met else ": below 500 MB/s by %.0f%%"
                                      % ((5e8 - rate) / 5e8 * 100)))
    if work.startswith("h_"):
        rate = c.bytes / c.median
        met = rate >= 1e9
        return (met, "%.2f GB/s%s" % (rate / 1e9, "" if met else ": below 1 GB/s by %.0f%%"
                                      % ((1e9 - rate) / 1e9 * 100)))
    return None


def memory_goal(c, work):
    if c.peak_kb is None or c.peak_kb < 0 or work == "f_smtp_data_10m":
        return None
    kept = c.bytes if work.startswith("b_") else min(c.bytes, REPLY_CAP)
    bound_kb = 3 * kept / 1024.0 + MEMORY_CONSTANT_KB
    met = c.peak_kb <= bound_kb
    return (met, "peak %s above idle, bound %s (3 × %s kept + %d KB)%s"
            % (fmt_kb(c.peak_kb), fmt_kb(bound_kb), fmt_kb(kept / 1024.0), MEMORY_CONSTANT_KB,
               "" if met else ": over by %.0f%%" % ((c.peak_kb - bound_kb) / bound_kb * 100)))


def machine_lines(raw):
    # The run's date: when its first result was written.
    stamps = [os.path.getmtime(p) for p in glob.glob(os.path.join(raw, "*"))]
    when = datetime.datetime.fromtimestamp(min(stamps)) if stamps else datetime.datetime.now()
    lines = ["- Date: %s" % when.strftime("%Y-%m-%d %H:%M"),
             "- Cores: %d (%s)" % (os.cpu_count() or 0, cpu_model()),
             "- Kernel: %s %s" % (platform.system(), platform.release())]
    versions = []
    for pkg in ("libcurl4-openssl-dev", "libpoco-dev", "libbenchmark-dev", "dovecot-core",
                "exim4-daemon-light", "python3"):
        try:
            v = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True,
                               text=True).stdout.strip()
        except OSError:
            v = ""
        if v:
            versions.append("%s %s" % (pkg, v))
    if versions:
        lines.append("- Packages: " + ", ".join(versions))
    return lines


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def ratio_text(c, other):
    if other is None or not c.ok or other is c:
        return ""
    return "%.2f× (%s)" % (c.median / other.median, compare(c, other))


def floor_text(cases, c):
    if c.work == "f_smtp_data_10m":
        parts = []
        for cl, what in (("floor_500", "500-character writes"), ("floor_large", "large writes")):
            f = cases.get((c.work, cl))
            if f and f.ok:
                parts.append("%s vs %s" % (ratio_text(c, f), what))
        return "; ".join(parts)
    return ratio_text(c, floor_of(cases, c.work))


def table(cases):
    rows = []
    rows.append("| Work | Client | Median | Spread across rounds | rounds × reps | Throughput "
                "| Peak RSS | × fastest anchor's time | × floor's time |")
    rows.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    chart = []
    missed = []
    goals = []
    for work, title, server in WORKS:
        clients = [cl for cl in OURS + ANCHORS + FLOORS if (work, cl) in cases]
        if not clients:
            continue
        anchor = fastest(cases, work, [a for a in ANCHORS if (a.endswith("_cli")) ==
                                        work.startswith(("n_cli", "o_cli"))])
        floor = floor_of(cases, work)
        first = True
        for cl in clients:
            c = cases[(work, cl)]
            label = CLIENT_LABELS.get(cl, cl)
            name = "%s [%s]" % (title, server) if first else ""
            first = False
            if not c.ok:
                rows.append("| %s | %s | failed: %s | | | | | | |"
                            % (name, label, (c.error or "no result").replace("|", "/")))
                continue
            is_ours = cl in OURS
            fault = cl not in FLOORS and below_floor(cases, c)
            reps = sorted(set(len(t) for t in c.rounds.values()))
            rows.append("| %s | %s | %s | %s–%s | %d × %s | %s | %s%s | %s | %s |" % (
                name, ("**%s**" % label) if is_ours else label,
                fmt_time(c.median) + (" (below the floor: measurement fault)" if fault else ""),
                fmt_time(c.low), fmt_time(c.high), len(c.rounds),
                "/".join(str(n) for n in reps), fmt_rate(c), fmt_kb(c.peak_kb),
                " (process)" if c.peak_is_absolute else " above idle",
                ratio_text(c, anchor) if cl not in FLOORS else "",
                floor_text(cases, c) if cl not in FLOORS else ""))
            if is_ours:
                suffix = {"qvmail": ", fast", "qvmail_quiet": ", quiet"}.get(cl, "")
                chart.append((SHORT.get(work, work) + suffix,
                              c.median / anchor.median if anchor else None,
                              c.median / floor.median if floor else None))
                g = goal(cases, work, cl)
                if g is not None:
                    goals.append((work, cl, title, g))
                    if g[0] is not True:
                        missed.append("%s/%s" % (work, cl))
    return rows, chart, missed, goals


def verdict_word(met):
    return "tie" if met == "tie" else ("met" if met else "missed")


def write_markdown(cases, raw, out, notes, profiles, smoke, previous):
    rows, chart, missed, goals = table(cases)
    before = {}
    if previous:
        for work, cl, _, g in table(previous)[3]:
            before[(work, cl)] = verdict_word(g[0])

    md = ["# Benchmark results", ""]
    if smoke:
        md += ["**Smoke run** (tiny sizes, one repetition): proves the benchmark runs; the figures "
               "mean nothing.", ""]
    md += machine_lines(raw)
    n_rounds = max((len(c.rounds) for c in cases.values()), default=0)
    md += ["- One run of `scripts/bench`: every client on the same servers (dovecot and exim of "
           "`scripts/peers`, the SMTP sink of `bench/`) and the same messages, in %d interleaved "
           "rounds per work: each round runs every client once, each in a process of its own, "
           "the order rotated and reversed from round to round." % n_rounds,
           "- Median: the median of the rounds' medians of one repetition's wall time; spread: "
           "the lowest and highest round median. Every ratio is ours over theirs, of times: "
           "lower is better, 1 is as fast (a throughput goal of 0.8× the floor is a time ratio "
           "of at most 1.25×).",
           "- Win or loss: the two clients' interquartile ranges apart, ours below (above), in "
           "most rounds, and the difference outside the spread (our median below the other's "
           "fastest round and its median above our slowest, or the other way round); anything "
           "else is a tie. A goal of at most an anchor's time or a tie is met by a win or a tie; "
           "a goal of being faster (the fetches') only by a win. A client faster than the floor "
           "in this sense is flagged as a measurement fault, never counted as a win.",
           "- A goal of at most k times another's time (the floor's, a raw client's): met when "
           "most rounds are within k and so is the ratio of the medians, missed when neither is, "
           "a tie when only one is.",
           "- Peak RSS above idle: the process's high-water mark during the work minus its "
           "resident size just before (the kernel's mark is reset first); for the command lines "
           "(process): the whole process's high-water mark.",
           "- MB = 10^6 bytes.", "", "## Headline", ""]
    if before:
        agree = sum(1 for w, cl, _, g in goals if before.get((w, cl)) == verdict_word(g[0]))
        md += ["The previous run's verdict follows each headline; %d of %d agree." %
               (agree, len(goals)), ""]
    for work, cl, title, (met, text) in goals:
        word = verdict_word(met)
        prev = ""
        if before:
            was = before.get((work, cl), "not measured")
            prev = " (previous run: %s%s)" % (was, "" if was == word else ", differs")
        md.append("- %s — %s: %s — **%s**%s" % (title, CLIENT_LABELS[cl], text, word, prev))
    md += ["", "![ratios](results.png)", "", "## Table", ""] + rows + [""]
    if notes and os.path.exists(notes):
        with open(notes) as f:
            md += ["## Analysis", "", f.read().strip(), ""]
    if profiles and os.path.isdir(profiles):
        files = sorted(glob.glob(os.path.join(profiles, "*.txt")))
        if files:
            md += ["## Profiles of the goals missed or tied", ""]
            for p in files:
                with open(p, errors="replace") as f:
                    md += ["### %s" % os.path.basename(p)[:-4].replace("__", "/"), "", "```",
                           f.read().strip(), "```", ""]
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    return chart, missed


def write_chart(chart, out):
    # gnuplot refuses a histogram column without one valid point (a run of some works only,
    # --only, may have no floor ratio or no anchor ratio at all).
    columns = [(2, "÷ fastest anchor"), (3, "÷ floor")]
    columns = [(n, t) for n, t in columns if any(row[n - 1] for row in chart)]
    if not columns:
        return
    data = os.path.join(out, ".results.dat")
    plots = ", ".join("'%s' using %d%s title \"%s\"" % (data if i == 0 else "", n,
                                                       ":xtic(1)" if i == 0 else "", t)
                      for i, (n, t) in enumerate(columns))
    with open(data, "w") as f:
        f.write("label anchor floor\n")
        for label, a, fl in chart:
            f.write('"%s" %s %s\n' % (label, "%.4f" % a if a else "NaN",
                                       "%.4f" % fl if fl else "NaN"))
    script = """
set terminal pngcairo size 1500,760 font ",10" noenhanced
set output '%s'
set title "qvmail's median time over the fastest anchor's and over the floor's (lower is better; 1 = as fast)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [0.1:*]
set grid ytics
set ylabel "ratio of median wall times (log scale)"
set xtics rotate by -45 scale 0
set key top left
set bmargin 11
set rmargin 10
set offsets 0.5, 0.5, 0, 0
set arrow from graph 0, first 1 to graph 1, first 1 nohead lc rgb "red" lw 2
set arrow from graph 0, first 1.25 to graph 1, first 1.25 nohead lc rgb "red" lw 1 dt 2
set label "red: 1 = as fast; dashed: 1.25 = 0.8x the floor's throughput" at graph 0.01, graph 0.86 tc rgb "red"
plot %s
""" % (os.path.join(out, "results.png"), plots)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--raw", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--profiles")
    p.add_argument("--notes")
    p.add_argument("--missed")
    p.add_argument("--smoke", action="store_true")
    p.add_argument("--previous")
    args = p.parse_args()
    cases = load(args.raw)
    previous = load(args.previous) if args.previous else None
    chart, missed = write_markdown(cases, args.raw, args.out, args.notes, args.profiles,
                                   args.smoke, previous)
    write_chart(chart, args.out)
    if args.missed:
        with open(args.missed, "w") as f:
            f.write("".join(m + "\n" for m in missed))


if __name__ == "__main__":
    main()
