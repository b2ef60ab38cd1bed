#!/usr/bin/python3
"""The command lines as users run them: `qvmail`, the curl command line and Python one-liners
doing the same retrievals and sends, each repetition a process of its own, timed from its start
to its exit, with the peak resident memory of that process (its own high-water mark, from
wait4's rusage), both taken by qvmail_bench_spawn, which starts it. Prints one JSON record for the case it runs, in anchors.py's form:

  cli_bench.py --list
  cli_bench.py --work WORK --client CLIENT [--repetitions N]

The servers and directories come from the environment that scripts/bench sets up; the qvmail
binary from QVBENCH_QVMAIL."""

import argparse
import json
import os
import subprocess
import sys
import time

HOST = "127.0.0.1"
SMOKE = os.environ.get("QVBENCH_SMOKE") == "1"
DATA = os.environ.get("QVBENCH_DATA_DIR", ".")
WORK = os.environ.get("QVBENCH_WORK_DIR", ".")
POP3_PORT = os.environ.get("QVMAIL_POP3_PORT", "0")
SINK_PORT = os.environ.get("QVBENCH_SINK_PORT", "0")
QVMAIL = os.environ.get("QVBENCH_QVMAIL", "qvmail")
SPAWN = os.environ.get("QVBENCH_SPAWN", "qvmail_bench_spawn")
CURL = "/usr/bin/curl"
PYTHON = "/usr/bin/python3"
SENDER = "bench@test.example"
TO, CC, BCC = "alice@test.example", "bob@test.example", "carol@test.example"

# The retrievals: work -> (account, seeded file, where the message goes).
RETRIEVALS = {
    "n_cli_retr_2k_file": ("alice", "pop_session.eml", "file"),
    "n_cli_retr_1m_file": ("dave", "pop_1m.eml", "file"),
    "n_cli_retr_20m_file": ("carol", "pop_large.eml", "file"),
    "n_cli_retr_20m_null": ("carol", "pop_large.eml", "null"),
    "n_cli_retr_100m_file": ("erin", "pop_100m.eml", "file"),
    "n_cli_retr_100m_null": ("erin", "pop_100m.eml", "null"),
}
# The sends: work -> (body file, wire text file for the clients that send a ready text).
SENDS = {
    "o_cli_send_2k": ("body_session.txt", "wire_session_cc.txt"),
    "o_cli_send_10m": ("body_data.txt", "wire_data_cc.txt"),
}
CLIENTS = ["qvmail_cli", "curl_cli", "python_cli"]
DEFAULT_REPETITIONS = {"n_cli_retr_2k_file": 20, "o_cli_send_2k": 20}

PY_RETR = (
    "import poplib,sys\n"
    "p=poplib.POP3(sys.argv[1],int(sys.argv[2]))\n"
    "p.user(sys.argv[3]);p.pass_(sys.argv[4])\n"
    "lines=p.retr(1)[1]\n"
    "with open(sys.argv[5],'wb') as f:\n"
    "  f.write(b'\\r\\n'.join(lines)+b'\\r\\n')\n"
    "p.quit()\n")
PY_SEND = (
    "import smtplib,sys\n"
    "s=smtplib.SMTP(sys.argv[1],int(sys.argv[2]))\n"
    "s.sendmail(sys.argv[3],sys.argv[4].split(','),open(sys.argv[5],'rb').read())\n"
    "s.quit()\n")


def qvmail_has(option):
    """Whether this qvmail build knows `option` (a newer one may need it for a plaintext port)."""
    try:
        with open(QVMAIL, "rb") as f:
            return option.encode() in f.read()
    except OSError:
        return False


def command(work, client):
    """(argv, environment additions, output path or None) of one repetition."""
    if work in RETRIEVALS:
        user, _, dest = RETRIEVALS[work]
        out = os.devnull if dest == "null" else os.path.join(WORK, "cli-%s.eml" % client)
        password = user + "pw"
        if client == "qvmail_cli":
            # To /dev/null through standard output ("--save -"), which this runner points there:
            # a saved file is written beside its name and renamed into place when whole.
            argv = [QVMAIL, "pop", "retr", "1", "--host", HOST, "--port", POP3_PORT, "--user",
                    user, "--save", "-" if dest == "null" else out]
            if qvmail_has("--plaintext"):
                argv.append("--plaintext")
            return argv, {"QVMAIL_PASSWORD": password}, out
        if client == "curl_cli":
            # The curl command line as its manual shows a POP3 retrieval: the URL names the
            # message, -o the file (curl buffers its writes through stdio).
            return [CURL, "-sS", "-u", "%s:%s" % (user, password),
                    "pop3://%s:%s/1" % (HOST, POP3_PORT), "-o", out], {}, out
        return [PYTHON, "-c", PY_RETR, HOST, POP3_PORT, user, password, out], {}, out
    body, wire = SENDS[work]
    if client == "qvmail_cli":
        argv = [QVMAIL, "send", "--host", HOST, "--port", SINK_PORT, "--from", SENDER, "--to", TO,
                "--cc", CC, "--bcc", BCC, "--subject", "Benchmark message", "--body-file",
                os.path.join(DATA, body), "--domain", "bench.test"]
        if qvmail_has("--plaintext"):
            argv.append("--plaintext")
        return argv, {}, None
    if client == "curl_cli":
        return [CURL, "-sS", "smtp://%s:%s/bench.test" % (HOST, SINK_PORT), "--mail-from", SENDER,
                "--mail-rcpt", TO, "--mail-rcpt", CC, "--mail-rcpt", BCC, "-T",
                os.path.join(DATA, wire)], {}, None
    return [PYTHON, "-c", PY_SEND, HOST, SINK_PORT, SENDER, ",".join([TO, CC, BCC]),
            os.path.join(DATA, wire)], {}, None


def run_once(argv, extra_env):
    """Wall time and peak RSS (KB) of one process, as qvmail_bench_spawn measures them: a
    child of that small program starts from its small address space, where a child of this
    interpreter would start from a copy of the interpreter's and be reported with at least its
    ~11 MB (Linux keeps the high-water mark across exec)."""
    env = dict(os.environ)
    env.update(extra_env)
    proc = subprocess.Popen([SPAWN] + argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit("cli_bench.py: %s failed: %s" % (
            os.path.basename(SPAWN), err.decode(errors="replace").strip()[-300:]))
    elapsed_ns, maxrss_kb, code = (int(x) for x in out.split())
    if code != 0:
        raise SystemExit("cli_bench.py: %s exited %d: %s" % (
            os.path.basename(argv[0]), code, err.decode(errors="replace").strip()[-300:]))
    return elapsed_ns / 1e9, maxrss_kb


def normalized(text):
    text = text.replace(b"\r\n", b"\n")
    return text.strip(b"\n")


def check_file(path, seeded):
    with open(path, "rb") as f:
        got = normalized(f.read())
    with open(os.path.join(DATA, seeded), "rb") as f:
        want = normalized(f.read())
    if got != want:
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        raise SystemExit("cli_bench.py: the message saved differs from %s at byte %d (%d bytes, "
                         "not %d)" % (seeded, at, len(got), len(want)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work")
    parser.add_argument("--client")
    parser.add_argument("--repetitions", type=int, default=0)
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        for work in list(RETRIEVALS) + list(SENDS):
            for client in CLIENTS:
                print("%s/%s %d" % (work, client, DEFAULT_REPETITIONS.get(work, 5)))
        return
    reps = args.repetitions or (1 if SMOKE else DEFAULT_REPETITIONS.get(args.work, 5))
    argv, env, out = command(args.work, args.client)
    times, peaks = [], []
    for _ in range(reps):
        elapsed, peak = run_once(argv, env)
        times.append(elapsed)
        peaks.append(peak)
    size = 0
    if args.work in RETRIEVALS:
        seeded = RETRIEVALS[args.work][1]
        size = os.path.getsize(os.path.join(DATA, seeded))
        if out != os.devnull:
            check_file(out, seeded)
            os.remove(out)
    else:
        size = os.path.getsize(os.path.join(DATA, SENDS[args.work][1]))
    # The peak is the process's own high-water mark, not one above an idle level: the whole
    # process is what a user runs.
    json.dump({"work": args.work, "client": args.client, "times_s": times, "bytes": size,
               "items": 1, "peak_kb": max(peaks), "peak_is_absolute": True}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
